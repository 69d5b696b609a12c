// Handing a second start over to the running instance on a private session bus: two instances
// over different data folders each get their own raise requests.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"

namespace talvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the default main context (where the exports answer) until `done` is ready.
template <typename T> T serveUntil(std::future<T>& done) {
  while (done.wait_for(0s) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done.get();
}

bool activate(const std::vector<fs::path>& folders, const std::string& token) {
  auto done =
      std::async(std::launch::async, [&] { return activateRunningInstance(folders, token); });
  return serveUntil(done);
}

// Lets the bus hand the names out.
void settle() {
  for (int i = 0; i < 200; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SingleInstance, EachDataFolderRaisesItsOwnInstance) {
  std::vector<std::string> a, b;
  ApplicationExport first({"/home/u/.config/Talvex"},
                          [&](const std::string& t) { a.push_back(t); });
  ApplicationExport second({"/home/u/other/.config/Talvex", "/data/chosen"},
                           [&](const std::string& t) { b.push_back(t); });
  settle();

  EXPECT_TRUE(activate({"/home/u/.config/Talvex/"}, "token-a"));
  EXPECT_TRUE(activate({"/home/u/other/.config/Talvex"}, "token-b"));
  // A start with another default folder that asks for the chosen one finds its holder too.
  EXPECT_TRUE(activate({"/home/u/third/.config/Talvex", "/data/./chosen"}, ""));
  EXPECT_FALSE(activate({"/nobody/holds/this"}, ""));
  settle();
  EXPECT_EQ(a, (std::vector<std::string>{"token-a"}));
  EXPECT_EQ(b, (std::vector<std::string>{"token-b", ""}));
}

TEST(SingleInstance, NamesAreValidAndStable) {
  const std::string name = applicationBusName("/home/u/.config/Talvex");
  EXPECT_TRUE(g_dbus_is_name(name.c_str())) << name;
  EXPECT_EQ(name, applicationBusName("/home/u/.config/Talvex/"));
  EXPECT_NE(name, applicationBusName("/home/u/.config/Talvex2"));
}

}  // namespace
}  // namespace talvex::platform

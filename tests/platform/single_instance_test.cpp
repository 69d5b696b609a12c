// Handing a second start over to the running instance on a private session bus: two instances
// over different data folders each get their own raise requests.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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

// Runs the default main context (where the names are asked for and the exports answer) until
// `done` holds; false after a ceiling that only a hang reaches.
bool iterateUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether someone owns the bus name of this data folder.
bool owned(const fs::path& folder) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", applicationBusName(folder).c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(answer, "(b)", &has);
  g_variant_unref(answer);
  return has == TRUE;
}

TEST(SingleInstance, EachDataFolderRaisesItsOwnInstance) {
  std::vector<std::string> a, b;
  ApplicationExport first({"/home/u/.config/Talvex"},
                          [&](const std::string& t) { a.push_back(t); });
  ApplicationExport second({"/home/u/other/.config/Talvex", "/data/chosen"},
                           [&](const std::string& t) { b.push_back(t); });
  ASSERT_TRUE(iterateUntil([] {
    return owned("/home/u/.config/Talvex") && owned("/home/u/other/.config/Talvex") &&
           owned("/data/chosen");
  })) << "the exports never owned their names";

  EXPECT_TRUE(activate({"/home/u/.config/Talvex/"}, "token-a"));
  EXPECT_TRUE(activate({"/home/u/other/.config/Talvex"}, "token-b"));
  // A start with another default folder that asks for the chosen one finds its holder too.
  EXPECT_TRUE(activate({"/home/u/third/.config/Talvex", "/data/./chosen"}, ""));
  EXPECT_FALSE(activate({"/nobody/holds/this"}, ""));
  EXPECT_TRUE(iterateUntil([&] { return a.size() >= 1 && b.size() >= 2; }));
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

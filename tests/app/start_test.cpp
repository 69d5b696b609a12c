// Building the App for a run of the program: the data-directory session, the App over the folder
// it chose, and the release of every lock on the failure paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/start.h"
#include "app_fixture.h"
#include "core/atomic_file.h"
#include "instance/lock.h"

namespace talvex::app {
namespace {

namespace fs = std::filesystem;

class StartTest : public testkit::TempDirTest {
protected:
  fs::path defaultDir() const { return dir() / "config" / "Talvex"; }
  Result<std::unique_ptr<App>> start(std::string_view requested = "") {
    return newAppWithDataDir(requested, keys, AppOptions{}, defaultDir());
  }
  std::string dataPath(App& app) {
    auto b = app.bootstrap();
    EXPECT_TRUE(b.has_value());
    return b ? b->dataPath : std::string();
  }
  // The lock file can be taken: nobody holds it any more.
  bool lockFree(const fs::path& folder) {
    auto lock = instance::Lock::acquire(folder / "app.lock");
    return lock.has_value();
  }
  testing::MemoryKeys keys;
};

TEST_F(StartTest, FirstStartUsesTheDefaultFolderAndHoldsItsLock) {
  auto app = start();
  ASSERT_TRUE(app.has_value()) << app.error().text();
  EXPECT_EQ(dataPath(**app), (defaultDir() / "talvex.db").string());
  EXPECT_TRUE(fs::exists(defaultDir() / "app.lock"));
  EXPECT_FALSE(fs::exists(defaultDir() / "data-location.json"));

  auto second = start();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is(second.error(), instance::ErrAlreadyRunning));
  EXPECT_EQ(second.error().text(),
            "Talvex уже работает с этой базой. Используйте существующее окно или локальный API");

  ASSERT_TRUE((*app)->close().has_value());
  EXPECT_TRUE(lockFree(defaultDir()));
}

TEST_F(StartTest, ChosenFolderIsRecordedAndFollowedLater) {
  // A prepared copy: a data folder made by an earlier run.
  const fs::path chosen = dir() / "copy";
  {
    auto first = newAppWithDataDir("", keys, AppOptions{}, chosen);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE((*first)->close().has_value());
  }
  {
    auto app = start(chosen.string());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(dataPath(**app), (chosen / "talvex.db").string());
    EXPECT_TRUE(fs::exists(defaultDir() / "data-location.json"));
    // Both folders are held while the App is open.
    EXPECT_FALSE(lockFree(chosen));
    EXPECT_FALSE(lockFree(defaultDir()));
    ASSERT_TRUE((*app)->close().has_value());
  }
  EXPECT_TRUE(lockFree(chosen));
  EXPECT_TRUE(lockFree(defaultDir()));
  auto later = start();
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_EQ(dataPath(**later), (chosen / "talvex.db").string());
}

TEST_F(StartTest, FailuresReleaseEveryLock) {
  // An unreadable local configuration fails after the database was opened.
  ASSERT_TRUE(ensureDir(defaultDir(), 0755).has_value());
  ASSERT_TRUE(writeFileAtomic(defaultDir() / "config.json", "{not json", 0600).has_value());
  auto broken = start();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text().rfind("прочитать локальные настройки: ", 0), 0u)
      << broken.error().text();
  EXPECT_TRUE(lockFree(defaultDir()));

  // A requested folder that is no data folder.
  fs::remove(defaultDir() / "config.json");
  const fs::path empty = dir() / "empty";
  fs::create_directories(empty);
  auto refused = start(empty.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(lockFree(defaultDir()));
  EXPECT_TRUE(lockFree(empty));
  EXPECT_FALSE(fs::exists(empty / "talvex.db"));
}

}  // namespace
}  // namespace talvex::app

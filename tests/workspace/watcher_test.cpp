/*
 * Runs Watcher against real folders in a temporary directory. Each test registers folders with
 * add(), changes the file system and reads the resulting batches from next(), mostly through a
 * helper that polls until an expected event or a deadline. Covered are the kinds of event, the
 * one-level scope, the treatment of symbolic links and the wake-up on close().
 */
#include "workspace/watcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/temp_dir.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;

class WatcherTest : public testkit::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so its failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    auto created = Watcher::create();
    ASSERT_TRUE(created.has_value()) << created.error().text();
    watcher = std::move(*created);
  }

  // Events until one of `kind` for `path`, for at most five seconds.
  std::vector<WatchEvent> until(const fs::path& path, Kind kind) {
    std::vector<WatchEvent> seen;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // Short waits let the loop recheck its deadline; one long wait could overrun it.
      auto events = watcher->next(100ms);
      // An empty optional means the watcher is closed, unlike an empty batch, which just continues
      // the loop.
      if (!events) break;
      for (auto& e : *events) {
        seen.push_back(e);
        // Later events of the same batch are dropped here, so a following call will not see them.
        if (e.path == path && e.kind == kind) return seen;
      }
    }
    // On timeout the caller gets whatever arrived, so it must still look for its event with has().
    return seen;
  }

  static bool has(const std::vector<WatchEvent>& events, Kind kind, const fs::path& path,
                  bool directory) {
    for (const WatchEvent& e : events) {
      if (e.kind == kind && e.path == path && e.directory == directory) return true;
    }
    return false;
  }

  std::unique_ptr<Watcher> watcher;
};

TEST_F(WatcherTest, ReportsWritesMovesInAndNewFoldersOneLevelDeep) {
  const fs::path root = dir() / "root";
  fs::create_directories(root / "old");
  ASSERT_TRUE(watcher->add(root).has_value());

  testkit::writeAll(root / "a.tvp", "TVP1xxxx");
  auto events = until(root / "a.tvp", Kind::written);
  EXPECT_TRUE(has(events, Kind::written, root / "a.tvp", false));

  // Writing outside the watched folder first leaves the rename as the only change the watch can
  // see.
  testkit::writeAll(dir() / "outside.tvr", "TVR1");
  fs::rename(dir() / "outside.tvr", root / "b.tvr");
  EXPECT_TRUE(has(until(root / "b.tvr", Kind::movedIn), Kind::movedIn, root / "b.tvr", false));

  fs::create_directory(root / "new");
  EXPECT_TRUE(has(until(root / "new", Kind::created), Kind::created, root / "new", true));

  // Not recursive: a folder that was not added reports nothing until it is.
  testkit::writeAll(root / "old" / "c.tva", "TVA1");
  // This later write in the watched folder serves as a marker: once it is reported, the check for
  // the earlier write need not wait out a full timeout.
  testkit::writeAll(root / "d.tva", "TVA1");
  events = until(root / "d.tva", Kind::written);
  for (const WatchEvent& e : events)
    EXPECT_NE(e.path, root / "old" / "c.tva");
  ASSERT_TRUE(watcher->add(root / "old").has_value());
  testkit::writeAll(root / "old" / "c.tva", "TVA1 again");
  EXPECT_TRUE(has(until(root / "old" / "c.tva", Kind::written), Kind::written,
                  root / "old" / "c.tva", false));
}

TEST_F(WatcherTest, NeverFollowsLinks) {
  const fs::path root = dir() / "root";
  fs::create_directories(root);
  fs::create_directories(dir() / "elsewhere");
  fs::create_directory_symlink(dir() / "elsewhere", dir() / "link");
  auto added = watcher->add(dir() / "link");
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().text().find("наблюдать за папкой"), std::string::npos);

  ASSERT_TRUE(watcher->add(root).has_value());
  // A link to a folder is reported with directory false, so it does not look like a new folder to
  // add.
  fs::create_directory_symlink(dir() / "elsewhere", root / "inner");
  EXPECT_TRUE(has(until(root / "inner", Kind::created), Kind::created, root / "inner", false));
}

TEST_F(WatcherTest, CloseWakesAWaitingNextAtOnce) {
  ASSERT_TRUE(watcher->add(dir()).has_value());
  // Starts out holding a value, so the empty result checked below must have come from next().
  std::optional<std::vector<WatchEvent>> got = std::vector<WatchEvent>{};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { got = watcher->next(30s); });
  // Gives the thread time to enter next(), so that close() meets a wait in progress.
  std::this_thread::sleep_for(50ms);
  watcher->close();
  // Joining first makes it safe to read got, which the other thread writes.
  waiter.join();
  // Far below the wait's 30 s, far above a busy machine's thread start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(got.has_value());
  // Closing is lasting: a later next() also returns empty, and add() fails with its own message.
  EXPECT_FALSE(watcher->next(0ms).has_value());
  EXPECT_EQ(watcher->add(dir()).error().text(), "наблюдение закрыто");
}

}  // namespace
}  // namespace talvex::workspace

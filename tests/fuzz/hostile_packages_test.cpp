// Forged packages of a few hundred bytes dropped into a watched sync folder: each is refused, and
// what the device holds meanwhile stays a few MiB, not the gigabytes they declare.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "fuzz/hostile.h"
#include "testkit/allocations/allocations.h"
#include "testkit/store_fixture.h"
#include "workspace/errors.h"
#include "workspace/manager.h"

namespace talvex::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace allocations = testkit::allocations;

constexpr const char* kRemote = "device-00000000beef";

store::WorkspaceProject goodProject() {
  store::WorkspaceProject p = forgedProjectHead("p");
  p.eventId = "aaaaaaaaaaaaaaaaaaaaaaa0";
  p.deviceId = kRemote;
  p.project.name = "Окна";
  p.project.keywords.push_back({"окна", true, ""});
  return p;
}

store::WorkspaceRun goodRun() {
  store::WorkspaceRun r = forgedRunHead("p");
  r.eventId = "bbbbbbbbbbbbbbbbbbbbbbb1";
  r.deviceId = kRemote;
  r.checkId = "c-good";
  store::WorkspaceResult cell;
  cell.phrase = "окна";
  cell.engine = "yandex";
  cell.position = 3;
  cell.provider = "xmlriver";
  r.results.push_back(cell);
  return r;
}

// Each forged package as the manager reads it: the stream decompressed as it is taken, a run
// decoded piece by piece, any other package gathered and decoded whole.
class HostilePackage : public testkit::TempDirTest {};

TEST_F(HostilePackage, EachIsRefusedWithinWhatItsSizeCanHold) {
  const struct {
    const char* name;
    std::string bytes;
  } forged[] = {
      {"run of 6,000,000 empty results", forgedRunOfEmptyResults("p", 6'000'000)},
      {"project of 6,000,000 empty keywords", forgedProjectOfEmptyKeywords("q", 6'000'000)},
      {"1 GiB of zeros", zeroBomb(workspace::kProjectMagic, std::size_t{1} << 30)},
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f.name);
    const fs::path path = dir() / "forged";
    testkit::writeAll(path, f.bytes);
    allocations::startCounting();
    Status read = ok();
    {
      auto reader = workspace::PackageReader::open(path);
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      if ((*reader)->magic() == workspace::kRunMagic) {
        auto run = workspace::decodeWorkspaceRunInPieces([&] { return (*reader)->next(); });
        if (!run) read = fail(run.error());
      } else {
        std::string whole;
        for (;;) {
          auto piece = (*reader)->next();
          if (!piece) {
            read = fail(piece.error());
            break;
          }
          if (piece->empty()) break;
          whole.append(*piece);
        }
        if (read) {
          auto project = workspace::decodeWorkspaceProject(whole);
          if (!project) read = fail(project.error());
        }
      }
    }
    allocations::stopCounting();
    std::printf("%s: %zu bytes, peak held %.1f MiB\n", f.name, f.bytes.size(),
                static_cast<double>(allocations::peakHeldCounted()) / (1 << 20));
    ASSERT_FALSE(read) << "decoded";
    EXPECT_EQ(read.error().text(), workspace::errors::kPayloadTooLarge);
    // What its size can honestly unpack to (1 MiB for these few hundred bytes, 16 MiB for the
    // bomb's 32 KiB), gathered in a growing string, and the reader's own few MiB.
    EXPECT_LT(allocations::peakHeldCounted(),
              2 * workspace::packagePayloadCap(f.bytes.size() - 4) + (std::size_t{4} << 20));
  }
}

class HostilePackages : public testkit::StoreTest {
protected:
  void TearDown() override {
    if (manager) (void)manager->close();
    manager.reset();
    StoreTest::TearDown();
  }

  void put(const fs::path& relative, std::string_view data) {
    fs::create_directories((dir() / "sync" / relative).parent_path());
    testkit::writeAll(dir() / "sync" / relative, data);
  }

  std::unique_ptr<workspace::Manager> manager;
};

TEST_F(HostilePackages, AreRefusedWithoutHoldingWhatTheyDeclare) {
  const struct {
    const char* path;
    std::string bytes;
  } forged[] = {
      {"runs/p/1-empty-results.tvr", forgedRunOfEmptyResults("p", 6'000'000)},
      {"projects/q/snapshots/1-empty-keywords.tvp", forgedProjectOfEmptyKeywords("q", 6'000'000)},
      {"projects/r/snapshots/1-zeros.tvp",
       zeroBomb(workspace::kProjectMagic, std::size_t{1} << 30)},
  };
  for (const auto& f : forged) {
    // As small as a forger makes them.
    EXPECT_LT(f.bytes.size(), 40u << 10) << f.path;
  }
  fs::create_directories(dir() / "sync/projects/p/snapshots");
  fs::create_directories(dir() / "sync/runs/p");
  ASSERT_TRUE(workspace::writePackage(dir() / "sync/projects/p/snapshots/0-good.tvp",
                                      workspace::kProjectMagic,
                                      *workspace::encodeWorkspaceProject(goodProject()))
                  .has_value());

  std::mutex mu;
  std::set<std::string> read;
  workspace::ManagerOptions options;
  options.rescanPeriod = 1h;
  options.retryStep = 10ms;
  options.readForTesting = [&](const fs::path& path) {
    std::lock_guard lock(mu);
    read.insert(path.filename().string());
  };
  auto opened = workspace::Manager::open(Context::background(), (dir() / "sync").string(),
                                         "device-00000000a11e", store(), nullptr, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  manager = std::move(*opened);
  const auto waitFor = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return manager->info().status != "syncing"; }));
  ASSERT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='p'"), 1);

  // Dropped into the watched folder; then, once each has been taken up, a good run, which the
  // manager reads after them.
  allocations::startCounting();
  for (const auto& f : forged)
    put(f.path, f.bytes);
  const bool taken = waitFor([&] {
    std::lock_guard lock(mu);
    for (const auto& f : forged)
      if (!read.contains(fs::path(f.path).filename().string())) return false;
    return true;
  });
  ASSERT_TRUE(workspace::writePackage(dir() / "sync/runs/p/9-good.tvr", workspace::kRunMagic,
                                      *workspace::encodeWorkspaceRun(goodRun()))
                  .has_value());
  const bool applied =
      waitFor([&] { return count("SELECT COUNT(*) FROM positions WHERE check_id='c-good'") == 1; });
  allocations::stopCounting();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(applied);

  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE id='forged-check'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id IN ('q', 'r')"), 0);
  // The device held a few MiB for them, not the gigabytes they declare.
  std::printf("the three in a watched folder: peak held %.1f MiB\n",
              static_cast<double>(allocations::peakHeldCounted()) / (1 << 20));
  EXPECT_LT(allocations::peakHeldCounted(), std::size_t{48} << 20)
      << "peak held " << (allocations::peakHeldCounted() >> 20) << " MiB";
}

}  // namespace
}  // namespace talvex::fuzz

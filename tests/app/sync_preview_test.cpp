// Two previews of the program, each with its own data folder and device id, over one sync
// folder: an edit through one's loopback interface appears in the other's, and the other's event
// stream carries "sync:event".
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_devices.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/corrections.h"
#include "testkit/preview_process.h"
#include "testkit/sha256.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"
#include "workspace/codec.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using devices::eventually;
using devices::expectSettled;
using devices::Preview;
using devices::projectAnswer;

class SyncPreviewTest : public testkit::TempDirTest {
protected:
  // The body of ARunWrittenElsewhereAndAHeadDatedAheadEndTheSameOnBoth for one writing device.
  void runWrittenElsewhere(const std::string& writer);
};

TEST_F(SyncPreviewTest, AnEditOnOneDeviceAppearsOnTheOther) {
  const fs::path sync = dir() / "sync";
  Preview a(dir() / "home-a", sync, "device-00000000000a");
  Preview b(dir() / "home-b", sync, "device-00000000000b");
  a.start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  b.followEvents();
  ASSERT_FALSE(HasFatalFailure());

  // The first scan runs in the background once the program serves.
  ASSERT_TRUE(eventually(
      [&] { return b.call("Bootstrap", Json::array())["sync"]["status"] != "syncing"; }));
  const Json started = b.call("Bootstrap", Json::array());
  EXPECT_EQ(started["sync"]["enabled"], true) << started["sync"].dump();
  EXPECT_EQ(started["sync"]["path"], sync.string());
  EXPECT_EQ(started["sync"]["deviceId"], "device-00000000000b");
  EXPECT_EQ(started["sync"]["status"], "ready");

  const Json created =
      a.call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(a.call("AddKeywords", Json::array({id, "окна\nдвери"})), 2);
  ASSERT_TRUE(eventually([&] {
    const Json detail = b.call("GetProject", Json::array({id}));
    return detail.contains("keywords") && detail["keywords"].size() == 2;
  }));

  a.call("UpdateProjectMetadata",
         Json::array({Json{{"projectId", id}, {"name", "Окна и двери"}, {"color", ""}}}));
  ASSERT_TRUE(eventually([&] {
    const Json detail = b.call("GetProject", Json::array({id}));
    return detail.contains("project") && detail["project"]["name"] == "Окна и двери";
  }));
  ASSERT_TRUE(eventually([&] { return b.stream().find("sync:event") != std::string::npos; }))
      << b.stream();

  // Choosing a folder needs the window.
  EXPECT_EQ(b.call("ConfigureSyncFolder", Json::array())["error"],
            "выберите папку синхронизации в desktop-приложении Talvex");

  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

// A device whose clock runs an hour ahead wrote a project with a labelled run and a corrected
// cell; one of the two previews then edits the project. Both end with the same answer. The
// writer is a third device, or the first preview itself before its database was moved away.
TEST_F(SyncPreviewTest, ARunWrittenElsewhereAndAHeadDatedAheadEndTheSameOnBoth) {
  for (const char* writer : {"device-000000000003", "device-00000000000a"}) {
    SCOPED_TRACE(writer);
    runWrittenElsewhere(writer);
    if (HasFatalFailure()) return;
  }
}

void SyncPreviewTest::runWrittenElsewhere(const std::string& writer) {
  const fs::path top = dir() / writer;
  const fs::path sync = top / "sync";
  const store::WorkspaceProject project = devices::projectWrittenBy(
      writer, "Окна", "aaaaaaaaaaaaaaaaaaaaaaa0", formatUTCNano(nowTime() + std::chrono::hours(1)));
  const store::WorkspaceRun run = devices::runWrittenBy(writer);
  store::WorkspaceReportCorrections corrections;
  corrections.deviceId = writer;
  corrections.projectId = "t";
  corrections.checkId = "c1";
  model::ReportCellCorrection cell;
  cell.phrase = "окна";
  cell.engine = "google";
  cell.position = 7;
  cell.url = "https://example.com/7";
  cell.provider = "xmlriver";
  cell.status = "found";
  cell.depth = 10;
  cell.revisionNs = 1'700'000'000'000'000'000;
  cell.eventId = std::string(32, 'd');
  corrections.cells.push_back(cell);
  auto contentId = workspace::correctionEventID(corrections);
  ASSERT_TRUE(contentId.has_value());
  corrections.eventId = *contentId;
  workspace::AnnotationPackage label;
  label.deviceId = writer;
  label.annotation = {"t", "c1", "апрель", "", 1'700'000'000'000'000'000, std::string(32, 'c')};
  auto write = [&](const fs::path& relative, std::string_view magic, Result<std::string> payload) {
    ASSERT_TRUE(payload.has_value());
    fs::create_directories((sync / relative).parent_path());
    ASSERT_TRUE(workspace::writePackage(sync / relative, magic, *payload).has_value());
  };
  write("projects/t/snapshots/20261201T100000.000000000Z-d-e.tvp", workspace::kProjectMagic,
        workspace::encodeWorkspaceProject(project));
  write("runs/t/20261201T100001.000000000Z-d-e.tvr", workspace::kRunMagic,
        workspace::encodeWorkspaceRun(run));
  write("annotations/t/00000000000000000001-c.tva", workspace::kAnnotationMagic,
        workspace::encodeAnnotationPackage(label));
  write("corrections/t/c1-" + *contentId + ".tvc", workspace::kCorrectionsMagic,
        workspace::encodeReportCorrections(corrections));
  ASSERT_FALSE(HasFatalFailure());

  Preview a(top / "home-a", sync, "device-00000000000a");
  Preview b(top / "home-b", sync, "device-00000000000b");
  a.start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  for (Preview* device : {&a, &b}) {
    ASSERT_TRUE(eventually([&] {
      const Json detail = device->call("GetProject", Json::array({"t"}));
      return detail.contains("history") && detail["history"].size() == 1 &&
             detail["history"][0].value("label", "") == "апрель" &&
             detail["keywords"].dump().find("\"googlePosition\":7") != std::string::npos;
    })) << projectAnswer(*device, "t");
  }

  b.call("UpdateProjectMetadata",
         Json::array({Json{{"projectId", "t"}, {"name", "Окна и двери"}, {"color", ""}}}));
  EXPECT_EQ(b.call("AddKeywords", Json::array({"t", "крыши"})), 1);
  ASSERT_TRUE(eventually([&] {
    const Json detail = a.call("GetProject", Json::array({"t"}));
    return detail["project"]["name"] == "Окна и двери" && detail["keywords"].size() == 3;
  })) << projectAnswer(a, "t");
  EXPECT_TRUE(eventually([&] { return projectAnswer(a, "t") == projectAnswer(b, "t"); }))
      << projectAnswer(a, "t") << "\n"
      << projectAnswer(b, "t");
  std::printf("GetProject checksum: %s %s\n", testkit::sha256Hex(projectAnswer(a, "t")).c_str(),
              testkit::sha256Hex(projectAnswer(b, "t")).c_str());
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

// A refuses an edit's package while the folder takes no writes, quits, and a kill has left one of
// its temporary files; B edits later; A starts with the folder writable again: A's edit reaches B
// (its keyword, inactive beside B's later name), the temporary file is gone, both answer alike.
TEST_F(SyncPreviewTest, AnEditRefusedBeforeAQuitReachesTheOtherDeviceAfterTheStart) {
  const fs::path sync = dir() / "sync";
  std::optional<Preview> a;
  a.emplace(dir() / "home-a", sync, "device-00000000000a");
  Preview b(dir() / "home-b", sync, "device-00000000000b");
  a->start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  const Json created =
      a->call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(a->call("AddKeywords", Json::array({id, "общий1"})), 1);
  expectSettled({&*a, &b}, id, "created");

  const fs::path snapshots = sync / "projects" / id / "snapshots";
  testkit::blockFolder(snapshots);
  std::printf("refused: %s\n", a->call("AddKeywords", Json::array({id, "ключ A1"})).dump().c_str());
  EXPECT_EQ(a->stop(), 0);
  a.reset();
  testkit::unblockFolder(snapshots);
  b.call("UpdateProjectMetadata",
         Json::array({Json{{"projectId", id}, {"name", "Имя B"}, {"color", ""}}}));
  // What a kill in the middle of a write leaves behind.
  const fs::path partial = snapshots / ".talvex-device-00000000000a-4242.partial";
  testkit::writeAll(partial, "cut");

  a.emplace(dir() / "home-a", sync, "device-00000000000a");
  const auto started = std::chrono::steady_clock::now();
  a->start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] {
    return b.call("GetProject", Json::array({id}))["keywords"].dump().find("ключ A1") !=
           std::string::npos;
  })) << projectAnswer(b, id);
  std::printf("refused edit -> the other device after the start: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  expectSettled({&*a, &b}, id, "refused edit, quit, later edit elsewhere, start");
  EXPECT_EQ(a->call("GetProject", Json::array({id}))["project"]["name"], "Имя B");
  EXPECT_FALSE(fs::exists(partial));

  // Both again after a restart of each.
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a->stop(), 0);
  a.emplace(dir() / "home-a", sync, "device-00000000000a");
  a->start();
  ASSERT_FALSE(HasFatalFailure());
  Preview again(dir() / "home-b", sync, "device-00000000000b");
  again.start();
  ASSERT_FALSE(HasFatalFailure());
  expectSettled({&*a, &again}, id, "the same, both restarted");
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(a->stop(), 0);
}

// A and B share a folder; A's settings then name an empty one while the first stays on disk. A's
// start fills the new folder with its projects and runs, and a third device joining it sees all.
TEST_F(SyncPreviewTest, ANewFolderGetsEveryProjectAndAThirdDeviceJoinsIt) {
  const fs::path first = dir() / "sync";
  const fs::path second = dir() / "sync-2";
  Preview a(dir() / "home-a", first, "device-00000000000a");
  Preview b(dir() / "home-b", first, "device-00000000000b");
  a.start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  const Json created =
      b.call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(b.call("AddKeywords", Json::array({id, "окна\nдвери"})), 2);
  expectSettled({&a, &b}, id, "shared first folder");
  EXPECT_EQ(a.stop(), 0);

  Preview moved(dir() / "home-a", second, "device-00000000000a");
  moved.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually(
      [&] { return moved.call("Bootstrap", Json::array())["sync"]["status"] == "ready"; }));
  Preview c(dir() / "home-c", second, "device-00000000000c");
  c.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] {
    const Json detail = c.call("GetProject", Json::array({id}));
    return detail.contains("keywords") && detail["keywords"].size() == 2;
  })) << projectAnswer(c, id);
  expectSettled({&b, &moved, &c}, id, "new folder, third device joined");
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(moved.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A measured run of two previews over one folder, not part of the suite (it waits for the
// program's own periods): the time an edit takes to reach the other device, the time from a
// folder that takes writes again to the waiting edit on the other device, and the answers'
// checksums after each scenario. Run with --gtest_also_run_disabled_tests.
std::string importedSnapshot(const std::vector<std::string>& keywords) {
  testkit::vantrel::ProjectSnapshot p;
  p.keywords = keywords;
  p.wordstat = testkit::vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = testkit::vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = testkit::vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return testkit::vantrel::projectSnapshot(p);
}

// The peak resident memory a call adds to a process.
std::uint64_t peakOf(pid_t pid, const std::function<void()>& call) {
  EXPECT_TRUE(testkit::resetPeakResident(pid));
  const std::uint64_t before = testkit::peakResidentBytes(pid);
  call();
  const std::uint64_t after = testkit::peakResidentBytes(pid);
  return after > before ? after - before : 0;
}

// Device A imports a data folder of the other program while it shares a folder with device B:
// A's publication and B's apply cost no more than the import itself does alone (without a sync
// folder, in a process of its own), and B ends with A's history.
TEST_F(SyncPreviewTest, AnImportWithTheFolderOpenReachesTheOtherDeviceWithinTheImportsMemory) {
  constexpr int kKeywords = 12'000;
  testkit::vantrel::DataFolder data(dir() / "source");
  std::vector<std::string> phrases;
  for (int i = 0; i < kKeywords; ++i)
    phrases.push_back("пластиковые окна в москве недорого " + std::to_string(i));
  std::mt19937_64 rng(59);
  data.file("Projects/Большой/1705296600 большой.dat",
            testkit::vantrel::write(testkit::vantrel::smallCellsSnapshot(phrases, rng)).bytes);
  data.file("Projects/Малый/1705296700.dat", importedSnapshot({"окна", "двери"}));
  data.file("Projects/Малый/1705296800.dat", importedSnapshot({"окна"}));
  const std::vector<std::string> source{"--vantrel-source", data.base().string()};
  // Under the address sanitizer freed memory would wait in its quarantine and count as held.
  const std::string unquarantined =
      "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

  std::uint64_t alone = 0;
  {
    testkit::PreviewProcess c(dir() / "home-c", TALVEX_EXECUTABLE);
    c.addEnvironment(unquarantined);
    c.start(source);
    ASSERT_FALSE(HasFatalFailure());
    alone = peakOf(c.pid(), [&] {
      const Json report = c.call("ImportVantrelFolder", Json::array({0}));
      EXPECT_EQ(report.value("projects", Json()), 2) << report.dump();
    });
    EXPECT_EQ(c.stop(), 0);
  }
  ASSERT_GT(alone, 0u);

  const fs::path sync = dir() / "sync";
  Preview a(dir() / "home-a", sync, "device-00000000000a");
  Preview b(dir() / "home-b", sync, "device-00000000000b");
  a.addEnvironment(unquarantined);
  b.addEnvironment(unquarantined);
  a.start(source);
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually(
      [&] { return b.call("Bootstrap", Json::array())["sync"]["status"] != "syncing"; }));
  ASSERT_TRUE(testkit::resetPeakResident(b.pid()));
  const std::uint64_t bBefore = testkit::peakResidentBytes(b.pid());

  std::string id;
  const std::uint64_t published = peakOf(a.pid(), [&] {
    const Json report = a.call("ImportVantrelFolder", Json::array({0}));
    EXPECT_EQ(report.value("projects", Json()), 2) << report.dump();
    const Json started = a.call("Bootstrap", Json::array());
    for (const Json& p : started["projects"]) {
      if (p["name"] == "Большой") id = p["id"];
    }
    ASSERT_FALSE(id.empty());
    // Waited for on B: A's publication is over once B holds the whole history.
    EXPECT_TRUE(eventually(
        [&] {
          const Json detail = b.call("GetProject", Json::array({id}));
          return detail.contains("history") && detail["history"].size() == 1 &&
                 detail["keywords"].size() == static_cast<std::size_t>(kKeywords);
        },
        180s))
        << b.call("Bootstrap", Json::array())["sync"].dump();
  });
  const std::uint64_t applied = testkit::peakResidentBytes(b.pid()) - bBefore;
  EXPECT_EQ(projectAnswer(a, id), projectAnswer(b, id));
  EXPECT_EQ(a.call("Bootstrap", Json::array())["sync"]["status"], "ready");

  // The other device's share is the snapshot's, not the import's file and its parse: a margin
  // of half again, and a little for the sync's own work.
  const std::uint64_t bound = alone + alone / 2 + (std::uint64_t{16} << 20);
  EXPECT_LE(published, bound) << "the import alone: " << alone;
  EXPECT_LE(applied, bound) << "the import alone: " << alone;
  RecordProperty("import_alone_bytes", std::to_string(alone));
  RecordProperty("import_with_sync_bytes", std::to_string(published));
  RecordProperty("apply_bytes", std::to_string(applied));
  std::printf("import alone %llu, with sync %llu, other device's apply %llu bytes\n",
              static_cast<unsigned long long>(alone), static_cast<unsigned long long>(published),
              static_cast<unsigned long long>(applied));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(SyncPreviewTest, DISABLED_MeasuredScenarios) {
  using Clock = std::chrono::steady_clock;
  const fs::path sync = dir() / "sync";
  // A restart is a new process over the same home.
  std::optional<Preview> a;
  a.emplace(dir() / "home-a", sync, "device-00000000000a");
  Preview b(dir() / "home-b", sync, "device-00000000000b");
  a->start();
  ASSERT_FALSE(HasFatalFailure());
  b.start();
  ASSERT_FALSE(HasFatalFailure());
  auto status = [](Preview& d) { return d.call("Bootstrap", Json::array())["sync"]; };
  auto name = [](Preview& d, const std::string& id) {
    return d.call("GetProject", Json::array({id}))["project"].value("name", "");
  };
  auto rename = [](Preview& d, const std::string& id, const std::string& to) {
    return d.call("UpdateProjectMetadata",
                  Json::array({Json{{"projectId", id}, {"name", to}, {"color", ""}}}));
  };
  auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  auto settled = [&](const std::string& id, const char* scenario) {
    const bool same = eventually([&] {
      return projectAnswer(*a, id) == projectAnswer(b, id) && status(*a)["status"] == "ready" &&
             status(b)["status"] == "ready";
    });
    EXPECT_TRUE(same) << scenario << "\n"
                      << projectAnswer(*a, id) << "\n"
                      << projectAnswer(b, id) << "\n"
                      << status(*a).dump() << "\n"
                      << status(b).dump();
    std::printf("%s: A %s, B %s; name %s; status %s / %s\n", scenario,
                testkit::sha256Hex(projectAnswer(*a, id)).c_str(),
                testkit::sha256Hex(projectAnswer(b, id)).c_str(), name(*a, id).c_str(),
                status(*a)["status"].get<std::string>().c_str(),
                status(b)["status"].get<std::string>().c_str());
  };
  ASSERT_TRUE(eventually(
      [&] { return status(*a)["status"] != "syncing" && status(b)["status"] != "syncing"; }));

  const Json created =
      a->call("CreateProject", Json::array({Json{{"name", "Окна"}, {"domain", "example.com"}}}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(a->call("AddKeywords", Json::array({id, "общий1\nобщий2"})), 2);
  settled(id, "created");

  // An edit reaching the other device.
  for (int i = 0; i < 5; ++i) {
    const std::string to = "Правка " + std::to_string(i);
    const auto start = Clock::now();
    rename(i % 2 == 0 ? *a : b, id, to);
    Preview& other = i % 2 == 0 ? b : *a;
    ASSERT_TRUE(eventually([&] { return name(other, id) == to; }));
    std::printf("edit %d reached the other device in %.3f s\n", i, seconds(start));
  }
  settled(id, "edits");

  // The folder refuses writes, then takes them again; then a later edit on the other device.
  const fs::path snapshots = sync / "projects" / id / "snapshots";
  auto block = [&] { testkit::blockFolder(snapshots); };
  auto unblock = [&] { testkit::unblockFolder(snapshots); };
  block();
  std::printf("rename while blocked: %s\n", rename(*a, id, "Имя A").dump().c_str());
  std::this_thread::sleep_for(3s);
  std::printf("A while blocked: %s\n", status(*a).dump().c_str());
  unblock();
  auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return name(b, id) == "Имя A"; }));
  std::printf("writable again -> waiting edit on the other device: %.3f s\n", seconds(start));
  rename(b, id, "Имя B");
  settled(id, "read-only then a later edit elsewhere");
  EXPECT_EQ(name(*a, id), "Имя B");

  // Offline keyword additions on both.
  block();
  a->call("AddKeywords", Json::array({id, "ключ A1"}));
  b.call("AddKeywords", Json::array({id, "ключ B1"}));
  std::this_thread::sleep_for(1s);
  unblock();
  start = Clock::now();
  settled(id, "offline keyword additions on both");
  std::printf("  settled in %.3f s\n", seconds(start));

  // An offline edit, a restart, and the other device's later edit.
  block();
  rename(*a, id, "Перезапуск A");
  EXPECT_EQ(a->stop(), 0);
  a.reset();
  unblock();
  rename(b, id, "Перезапуск B");
  a.emplace(dir() / "home-a", sync, "device-00000000000a");
  a->start();
  ASSERT_FALSE(HasFatalFailure());
  settled(id, "offline edit, restart, later edit elsewhere");
  EXPECT_EQ(name(*a, id), "Перезапуск B");

  // The root moved away and back.
  const fs::path away = dir() / "sync-away";
  fs::rename(sync, away);
  std::this_thread::sleep_for(2s);
  std::printf("A with the root away: %s\n", status(*a).dump().c_str());
  std::printf("rename with the root away: %s\n", rename(*a, id, "Корень A").dump().c_str());
  fs::rename(away, sync);
  start = Clock::now();
  ASSERT_TRUE(eventually([&] { return status(*a)["status"] == "ready"; }));
  std::printf("root back -> A ready: %.3f s\n", seconds(start));
  ASSERT_TRUE(eventually([&] { return name(b, id) == "Корень A"; }));
  std::printf("root back -> waiting edit on the other device: %.3f s\n", seconds(start));
  settled(id, "root moved away and back");

  // A third device's failed run, trashed on B; that device's corrections of it arrive while it
  // is in B's trash, and B restores it: both show the run as its cells say.
  const std::string writer = "device-000000000003";
  store::WorkspaceProject project;
  project.eventId = "aaaaaaaaaaaaaaaaaaaaaaa5";
  project.deviceId = writer;
  project.createdAt = formatUTCNano(nowTime());
  project.project.id = "t5";
  project.project.name = "Исправления";
  project.project.domain = "example.com";
  project.project.yandexRegionId = 225;
  project.project.yandexRegion = "Россия";
  project.project.googleCountryId = 2643;
  project.project.googleRegionId = 2643;
  project.project.googleRegion = "Russia";
  project.project.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  store::WorkspaceRun failed;
  failed.eventId = "bbbbbbbbbbbbbbbbbbbbbbb5";
  failed.deviceId = writer;
  failed.projectId = "t5";
  failed.checkId = "c5";
  failed.status = "failed";
  failed.error = store::fetchErrorsText(2, 2);
  failed.startedAt = "2026-12-01T13:00:00+03:00";
  failed.completedAt = "2026-12-01T13:05:00+03:00";
  store::WorkspaceReportCorrections mended;
  mended.deviceId = writer;
  mended.projectId = "t5";
  mended.checkId = "c5";
  for (const char* phrase : {"двери", "окна"}) {
    store::WorkspaceResult cell;
    cell.phrase = phrase;
    cell.engine = "yandex";
    cell.provider = "xmlriver";
    cell.checkDepth = 10;
    cell.error = "таймаут";
    failed.results.push_back(cell);
    model::ReportCellCorrection fixed;
    fixed.phrase = phrase;
    fixed.engine = "yandex";
    fixed.position = 4;
    fixed.url = "https://example.com/";
    fixed.provider = "xmlriver";
    fixed.status = "found";
    fixed.depth = 10;
    fixed.revisionNs = 1'700'000'000'000'000'000;
    fixed.eventId = std::string(31, 'e') + std::to_string(mended.cells.size());
    mended.cells.push_back(fixed);
  }
  mended.eventId = *workspace::correctionEventID(mended);
  auto write = [&](const fs::path& relative, std::string_view magic, Result<std::string> payload) {
    ASSERT_TRUE(payload.has_value());
    fs::create_directories((sync / relative).parent_path());
    ASSERT_TRUE(workspace::writePackage(sync / relative, magic, *payload).has_value());
  };
  write("projects/t5/snapshots/" + workspace::packageStamp(nowTime()) + "-d-e.tvp",
        workspace::kProjectMagic, workspace::encodeWorkspaceProject(project));
  write("runs/t5/20261201T100001.000000000Z-d-e.tvr", workspace::kRunMagic,
        workspace::encodeWorkspaceRun(failed));
  ASSERT_FALSE(HasFatalFailure());
  for (Preview* device : {&*a, &b}) {
    ASSERT_TRUE(eventually([&] {
      const Json detail = device->call("GetProject", Json::array({"t5"}));
      return detail.contains("history") && detail["history"].size() == 1;
    }));
  }
  std::printf("B trashes the run: %s\n",
              b.call("ArchiveCheck", Json::array({"t5", "c5"})).dump().c_str());
  write("corrections/t5/c5-" + mended.eventId + ".tvc", workspace::kCorrectionsMagic,
        workspace::encodeReportCorrections(mended));
  std::this_thread::sleep_for(2s);
  std::printf("B with the corrections parked: %s\n", status(b).dump().c_str());
  std::printf("B restores the run: %s\n",
              b.call("RestoreCheck", Json::array({"t5", "c5"})).dump().c_str());
  settled("t5", "corrections of a run in the trash, then restored");
  for (Preview* device : {&*a, &b}) {
    const Json detail = device->call("GetProject", Json::array({"t5"}));
    std::printf("  run: %s %s\n", detail["history"][0].value("status", "").c_str(),
                detail["history"][0].value("error", "").c_str());
  }

  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a->stop(), 0);
}

}  // namespace
}  // namespace talvex

// The update controller through the App against a loopback catalog: states and events, the
// settings file, downloads kept per version, and the guards of installing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "app/dispatch.h"
#include "core/json.h"
#include "update_fixture.h"

namespace talvex::app::testing {
namespace {

using namespace std::chrono_literals;

// Polls done on the calling thread every 10 ms of real time. The condition is tested before the
// deadline, so one that already holds succeeds even with a zero limit. A timeout comes back as
// false rather than as a test failure, which is why callers wrap the call in ASSERT_TRUE.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An empty address is a state, not an error: the check succeeds and reports not_configured. The
// empty event list and the zero request count show that it returned before announcing a check or
// touching the network.
TEST_F(UpdateAppTest, WithoutAnAddressNothingIsChecked) {
  AppOptions o = updateOptions();
  o.updates.defaultManifestUrl.clear();
  openUpdates(std::move(o), false);
  EXPECT_EQ(app->getUpdateStatus().status, "not_configured");
  auto checked = app->checkForUpdates();
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  EXPECT_EQ(checked->status, "not_configured");
  EXPECT_TRUE(updateEvents().empty());
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(UpdateAppTest, SettingsAreTrimmedCheckedAndReplacedWhole) {
  openUpdates(updateOptions(), false);
  const auto file = dir() / "updates.json";
  // The address is padded with spaces, a tab and a newline. Both the returned settings and the
  // file must hold it without them.
  UpdateSettings s{"  " + catalogUrl() + "\t\n", false};
  auto saved = app->saveUpdateSettings(s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->settings.manifestUrl, catalogUrl());
  EXPECT_EQ(saved->status, "idle");
  // The file is compared byte for byte, so the key order and the absence of spaces are part of
  // what the test fixes.
  const std::string first = "{\"manifestUrl\":\"" + catalogUrl() + "\",\"automatic\":false}";
  EXPECT_EQ(readAll(file), first);

  // One address is absolute but not HTTPS, the other has no scheme or host. Both attempts also
  // carry automatic = true while the file holds false, so even a partial save would show in the
  // comparison with first.
  for (const std::string bad : {"http://example.com/talvex/stable.json", "/talvex/stable.json"}) {
    auto refused = app->saveUpdateSettings(UpdateSettings{bad, true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "для обновлений нужен полный HTTPS-адрес");
    EXPECT_EQ(readAll(file), first);
  }

  // The file is replaced, never rewritten in place: a reader of the old one still reads it whole.
  const int held = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  auto cleared = app->saveUpdateSettings(UpdateSettings{"", true});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->status, "not_configured");
  EXPECT_EQ(readAll(file), "{\"manifestUrl\":\"\",\"automatic\":true}");
  std::string old(256, '\0');
  // This reads through the descriptor opened before the second save. A rename leaves the old inode
  // intact behind that descriptor, while truncating and rewriting the same file would show the new
  // text here.
  const ssize_t n = ::pread(held, old.data(), old.size(), 0);
  ::close(held);
  // pread returns -1 on failure, which would turn into a huge size when cast. Clamped to 0, it
  // gives an empty string, and the comparison below fails plainly.
  old.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_EQ(old, first);

  // A new App reads the file over the defaults.
  ASSERT_TRUE(app->saveUpdateSettings(UpdateSettings{catalogUrl() + "?v=2", false}).has_value());
  (void)app->close();
  app.reset();
  openUpdates(updateOptions(), false);
  // The options alone would give catalogUrl() with automatic on. Both fields differ from that
  // here, so equality shows that each of them came from the file.
  EXPECT_EQ(app->getUpdateStatus().settings, (UpdateSettings{catalogUrl() + "?v=2", false}));
}

TEST_F(UpdateAppTest, CheckThenDownloadWithProgressEventsApart) {
  // The body is paced so that the download outlasts several progress intervals. At 80 ms per chunk
  // of 20000 bytes, 1.2 s means about 15 chunks, or roughly 300000 bytes. A much smaller release
  // would finish too soon for the time and progress checks below.
  testkit::TlsResponse slow;
  slow.body = release;
  slow.chunk = 20000;
  slow.pause = 80ms;  // about 1.2 s in all
  setFileResponse(slow);
  open(updateOptions(false));  // the real clock; no periodic task

  auto checked = app->checkForUpdates();
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  EXPECT_EQ(checked->status, "available");
  EXPECT_EQ(checked->latestVersion, "0.5.0");
  EXPECT_EQ(checked->notes, "Новая версия 0.5.0");
  EXPECT_EQ(checked->publishedAt, "2026-02-01T10:00:00Z");
  EXPECT_EQ(checked->totalBytes, static_cast<std::int64_t>(release.size()));
  EXPECT_EQ(checked->downloadedBytes, 0);
  // The real clock runs here, so only the shape of the time can be checked: 10 characters of date,
  // the T, 8 of time and the Z make 20.
  EXPECT_EQ(checked->checkedAt.size(), 20u);  // "2026-02-01T10:00:00Z"
  EXPECT_EQ(checked->checkedAt.back(), 'Z');
  EXPECT_FALSE(checked->canInstall);
  // Events pile up from the opening of the App, and the slice taken after the download relies on
  // exactly these two coming first.
  auto seen = updateEvents();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["status"], "checking");
  EXPECT_EQ(seen[1]["status"], "available");

  // The measured time serves twice: as proof that the body really arrived slowly, and as the base
  // of the event limit at the end. For 1.2 s that limit is 1200 / 250 = 4, plus 1 for the
  // immediate first event, so 5.
  const auto before = std::chrono::steady_clock::now();
  auto downloaded = app->downloadUpdate();
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GT(took, 900ms);
  EXPECT_EQ(downloaded->status, "downloaded");
  EXPECT_EQ(downloaded->downloadedBytes, static_cast<std::int64_t>(release.size()));
  EXPECT_EQ(readAll(versionFolder() / "talvex"), release);
  EXPECT_EQ(readAll(versionFolder() / "stable.json"), catalog);

  seen = updateEvents();
  // Drops the two events of the check at the front and the final downloaded event at the back.
  // What is left must be progress only.
  std::vector<Json> progress(seen.begin() + 2, seen.end() - 1);
  ASSERT_GE(progress.size(), 2u);
  for (const Json& e : progress)
    EXPECT_EQ(e["status"], "downloading");
  EXPECT_EQ(seen.back()["status"], "downloaded");
  EXPECT_EQ(seen.back()["downloadedBytes"], static_cast<std::int64_t>(release.size()));
  // At most one progress event per 250 ms, the first at once.
  EXPECT_LE(progress.size(), static_cast<std::size_t>(took / 250ms) + 1);
}

// The server outlives both Apps and keeps counting, so a total that is still 1 at the end means
// the second App fetched no file at all.
TEST_F(UpdateAppTest, ACachedDownloadNeedsNoRequest) {
  open(updateOptions());
  ASSERT_TRUE(app->checkForUpdates().has_value());
  ASSERT_TRUE(app->downloadUpdate().has_value());
  EXPECT_EQ(requestsFor("/files/talvex"), 1u);

  // A later program finds it in its folder.
  (void)app->close();
  app.reset();
  open(updateOptions());
  auto checked = app->checkForUpdates();
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  // The check itself finds the finished file in the version's folder and goes straight to
  // downloaded, skipping available. The byte count is filled in from it as well, so a page shows a
  // complete download.
  EXPECT_EQ(checked->status, "downloaded");
  EXPECT_EQ(checked->downloadedBytes, checked->totalBytes);
  auto again = app->downloadUpdate();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->status, "downloaded");
  EXPECT_EQ(requestsFor("/files/talvex"), 1u);
}

// A failed check changes the status and the error but leaves the details of the release known
// before, so the page can go on showing them.
TEST_F(UpdateAppTest, AFailedCheckKeepsTheLastRelease) {
  open(updateOptions());
  ASSERT_TRUE(app->checkForUpdates().has_value());
  setCatalogResponse(testkit::TlsResponse{404, {}, "", 0, {}, 0, {}});
  auto failed = app->checkForUpdates();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "каталог обновлений: HTTP 404");
  const UpdateStatus s = app->getUpdateStatus();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "каталог обновлений: HTTP 404");
  EXPECT_EQ(s.latestVersion, "0.5.0");
  EXPECT_EQ(s.notes, "Новая версия 0.5.0");
  // The version is still displayed, yet a download is refused: it depends on the state left by the
  // last check, not on whether a version is known.
  auto download = app->downloadUpdate();
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().text(), "сначала проверьте доступную версию");
}

// The catalog offers 0.4.12, the version that is running. The check succeeds as current, and with
// nothing available a download is refused with the same text as after a failed check.
TEST_F(UpdateAppTest, TheRunningVersionIsCurrent) {
  serveRelease("0.4.12");
  open(updateOptions());
  auto checked = app->checkForUpdates();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->status, "current");
  auto download = app->downloadUpdate();
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().text(), "сначала проверьте доступную версию");
}

TEST_F(UpdateAppTest, AReplayedOlderCatalogNeverMovesTheStatusBack) {
  open(updateOptions());
  ASSERT_TRUE(app->checkForUpdates().has_value());
  ASSERT_TRUE(app->downloadUpdate().has_value());
  // A mirror serves an older release, properly signed.
  serveRelease("0.4.13");
  // 0.4.13 is newer than the running 0.4.12, so comparing with the program alone would accept it.
  // It is refused because 0.5.0 was already checked.
  auto replayed = app->checkForUpdates();
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().text(),
            "каталог обновлений предлагает версию 0.4.13 ниже уже проверенной 0.5.0");
  // Unlike an HTTP failure, this refusal does not turn the status into error: the finished
  // download of 0.5.0 stays usable.
  UpdateStatus s = app->getUpdateStatus();
  EXPECT_EQ(s.status, "downloaded");
  EXPECT_EQ(s.latestVersion, "0.5.0");
  EXPECT_TRUE(app->downloadUpdate().has_value());  // the checked release is still the one kept
  EXPECT_EQ(app->getUpdateStatus().latestVersion, "0.5.0");

  // Remembered by the installation, not by the process.
  (void)app->close();
  app.reset();
  open(updateOptions());
  // The server still offers 0.4.13, and this App has made no successful check of its own. Only
  // what the earlier one left in the folder can cause the refusal.
  replayed = app->checkForUpdates();
  ASSERT_FALSE(replayed.has_value());
  // The refused catalog leaves no trace in the status. Nor is 0.5.0 brought back from the disk,
  // although its folder is there: the version stays empty until a check succeeds.
  EXPECT_EQ(app->getUpdateStatus().status, "idle");
  EXPECT_EQ(app->getUpdateStatus().latestVersion, "");
  // A newer one is offered as usual.
  serveRelease("0.6.0");
  auto newer = app->checkForUpdates();
  ASSERT_TRUE(newer.has_value()) << newer.error().text();
  EXPECT_EQ(newer->status, "available");
  EXPECT_EQ(newer->latestVersion, "0.6.0");
}

TEST_F(UpdateAppTest, AFailedInstallationIsShownAfterTheRestart) {
  std::filesystem::create_directories(versionFolder());
  writeAll(versionFolder() / "install-error.txt",
           "файл установки уже существует; прежняя программа восстановлена и запущена");
  open(updateOptions());
  // The message is the text of install-error.txt behind a prefix naming the version, which matches
  // the name of the folder the file lies in. It is shown right after opening, before any check.
  const std::string shown = "установка версии 0.5.0 не удалась: файл установки уже существует; "
                            "прежняя программа восстановлена и запущена";
  EXPECT_EQ(app->getUpdateStatus().error, shown);
  // The first check offers the same release again, with the reason beside it.
  auto checked = app->checkForUpdates();
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  EXPECT_EQ(checked->status, "available");
  EXPECT_EQ(checked->error, shown);
  // An older version's record is not this installation's news.
  (void)app->close();
  app.reset();
  std::filesystem::remove(versionFolder() / "install-error.txt");
  // 0.4.12 is the version now running, so a record in its folder says nothing about an update
  // still to come. The 0.5.0 record is removed first, since it would otherwise still be shown.
  std::filesystem::create_directories(dir() / "updates" / "0.4.12");
  writeAll(dir() / "updates" / "0.4.12" / "install-error.txt", "давно");
  open(updateOptions());
  EXPECT_EQ(app->getUpdateStatus().error, "");
}

TEST_F(UpdateAppTest, OldVersionFoldersBackupsAndAbandonedDownloadsAreRemoved) {
  const std::filesystem::path updates = dir() / "updates";
  // The folders lie on both sides of the running 0.4.12. 0.3.0 and 0.4.10 must go, 0.4.11 stays as
  // the nearest older one, the two newer ones stay, and latest is not a version number, so it is
  // left alone.
  for (const char* v : {"0.3.0", "0.4.10", "0.4.11", "0.4.12", "0.4.13", "0.5.0", "latest"})
    std::filesystem::create_directories(updates / v);
  // Both partial files belong to versions newer than the running one. The difference is that the
  // catalog offers 0.5.0: its partial file stays, while the one in 0.4.13 goes and its folder
  // remains.
  writeAll(updates / "0.4.13" / "talvex.part", "half of a release no longer offered");
  writeAll(updates / "0.5.0" / "talvex.part", "half of the offered release");
  // Makes backups dated 20260101 to 20260105. The names sort by time, and the three latest, 03 to
  // 05, are the ones expected to survive.
  for (int i = 1; i <= 5; ++i)
    writeAll(updates / "0.4.12" / ("before-update-2026010" + std::to_string(i) + "-000000.db"),
             "db");
  // By its name the link would count as an old version. It must be neither removed nor followed,
  // and it is still listed after its target 0.3.0 has gone, because the iterator reports dangling
  // links too.
  std::filesystem::create_directory_symlink(updates / "0.3.0", updates / "0.2.0");
  open(updateOptions());
  ASSERT_TRUE(app->checkForUpdates().has_value());
  // Comparing whole sets catches both a folder removed by mistake and one left behind. Single
  // existence checks would miss the names nobody thought of.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(updates))
    left.insert(e.path().filename().string());
  // The running version's folder, the one before it, the newer ones, and what is not ours.
  EXPECT_EQ(left, (std::set<std::string>{"0.2.0", "0.4.11", "0.4.12", "0.4.13", "0.5.0", "latest",
                                         "verified-version"}));
  EXPECT_FALSE(std::filesystem::exists(updates / "0.4.13" / "talvex.part"));
  EXPECT_TRUE(std::filesystem::exists(updates / "0.5.0" / "talvex.part"));
  std::set<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(updates / "0.4.12"))
    backups.insert(e.path().filename().string());
  EXPECT_EQ(backups, (std::set<std::string>{"before-update-20260103-000000.db",
                                            "before-update-20260104-000000.db",
                                            "before-update-20260105-000000.db"}));
}

// What a killed helper left is swept while the App starts, not beside its first operations: a
// download begun at once writes its temporary files into the same folder, and a sweep running
// alongside took them for leftovers ("заменить файл …/stable.json: нет такого файла или папки").
TEST_F(UpdateAppTest, AHelpersLeftoversAreGoneOnceTheAppHasStarted) {
  const std::filesystem::path folder = versionFolder();
  std::filesystem::create_directories(folder);
  // One name is a partial copy of the previous program, the other a hidden temporary file with a
  // number in it. The sweep has to recognise both forms.
  const std::vector<std::filesystem::path> leftovers = {folder / "previous-talvex.part",
                                                        folder / ".install-error-12345.tmp"};
  for (const auto& p : leftovers)
    writeAll(p, "left by a killed helper");
  // No operation is called between opening and looking, so a sweep that ran later, or in the
  // background, would fail here.
  openUpdates(updateOptions(), false);
  // A fatal assertion inside a helper returns from that helper only. Without this line the test
  // would go on with an App that did not open.
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& p : leftovers)
    EXPECT_FALSE(std::filesystem::exists(p)) << p << " is left";
  // A temporary file of this run's own, written after the start, stays.
  writeAll(folder / ".stable.json-1.tmp", "a download's file being written");
  // The check runs its own clean-up of the updates folder. That one must leave temporary files
  // alone, since a download may be writing them.
  ASSERT_TRUE(app->checkForUpdates().has_value());
  EXPECT_TRUE(std::filesystem::exists(folder / ".stable.json-1.tmp"));
}

TEST_F(UpdateAppTest, OneOperationAtATimeAndCloseEndsADownload) {
  testkit::TlsResponse stall;
  stall.body = release;
  // The server sends 1000 bytes and then falls silent, which holds the download open for as long
  // as the test needs it.
  stall.stallAfter = 1000;
  setFileResponse(stall);
  open(updateOptions());
  ASSERT_TRUE(app->checkForUpdates().has_value());
  // Declared before the thread so that it outlives it. The thread writes it and the test reads it
  // only after join, so no lock is needed.
  std::optional<Result<UpdateStatus>> result;
  std::jthread running([&] { result = app->downloadUpdate(); });
  // Waits for received bytes rather than for a status, so that the calls below certainly meet a
  // transfer in progress.
  ASSERT_TRUE(waitFor([&] { return app->getUpdateStatus().downloadedBytes > 0; }));

  // A second download, a check and a change of settings are each refused at once with their own
  // text, instead of queueing behind the running operation.
  auto second = app->downloadUpdate();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "операция обновления уже выполняется");
  auto check = app->checkForUpdates();
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().text(), "проверка обновления уже выполняется");
  auto save = app->saveUpdateSettings(UpdateSettings{"", true});
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().text(), "дождитесь завершения проверки обновления");

  ASSERT_TRUE(app->close().has_value());  // stops the controller and waits for the download
  running.join();
  // Two layers are checked: the optional being set means downloadUpdate returned, and the empty
  // Result inside it means it returned an error.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "скачивание обновления прервано");
  EXPECT_EQ(app->getUpdateStatus().status, "error");
  // An interrupted download removes its partial file, even though 1000 bytes had been received.
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "talvex.part"));
  EXPECT_EQ(updateEvents().back()["status"], "error");
  // After close nothing is running any more, yet a check is still turned away, with the same text
  // as when another operation is busy.
  auto afterClose = app->checkForUpdates();
  ASSERT_FALSE(afterClose.has_value());
  EXPECT_EQ(afterClose.error().text(), "проверка обновления уже выполняется");
}

TEST_F(UpdateAppTest, ThePeriodicPassChecksAndDownloadsOnItsOwn) {
  openUpdates(updateOptions(), false);
  // The task has to be asleep on the fake clock before time is moved. Advancing earlier could pass
  // the moment before its wait has begun.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(4s);
  // The fake clock only releases the pass. Its requests run on another thread in real time, hence
  // the polling.
  ASSERT_TRUE(waitFor([&] { return app->getUpdateStatus().status == "downloaded"; }));
  EXPECT_EQ(requestsFor("/talvex/stable.json"), 1u);
  // The next pass comes 6 hours after the end of this one; a manual setting stops it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(app->saveUpdateSettings(UpdateSettings{catalogUrl(), false}).has_value());
  // Moves to the time of the next pass. The wait for a sleeper afterwards lets the task settle
  // again before the requests are counted; the count must still be 1.
  clock.advance(6h);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(requestsFor("/talvex/stable.json"), 1u);
}

// ---- installing ----

class InstallTest : public UpdateAppTest {
protected:
  // The base class has to come first, because dir() is used right after it. A fatal failure there
  // does not stop this function by itself, so it is tested before any file is written.
  void SetUp() override {
    UpdateAppTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir() / "bin");
    executable = dir() / "bin" / "talvex";
    writeAll(executable, "the running program");
  }
  // Options for an App that could install: a program file named talvex, the arguments to restart
  // it with, and a helper start that only records its call. Nothing is executed. The lambda reads
  // startResult when it is called, so a test may change the result after building the options.
  AppOptions installOptions() {
    AppOptions o = updateOptions();
    o.updates.executable = executable;
    o.updates.arguments = {"--api", "--preview-port", "5300"};
    o.updates.startHelper = [this](const std::filesystem::path& helper,
                                   const std::vector<std::string>& args) -> Status {
      std::lock_guard lock(mu);
      started.emplace_back(helper, args);
      return startResult;
    };
    return o;
  }
  // Brings the App to the point where installing is allowed: opened with a window, checked and
  // downloaded. It returns void because the ASSERT macros need that.
  void downloaded(AppOptions o) {
    openUpdates(std::move(o), true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->checkForUpdates().has_value());
    auto d = app->downloadUpdate();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    ASSERT_TRUE(d->canInstall);
  }
  // Folds success and failure into one string, so a single comparison covers both and a mismatch
  // prints the actual error text.
  std::string install() {
    auto st = app->installUpdate();
    return st ? std::string("ok") : st.error().text();
  }

  std::filesystem::path executable;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
  // What the recorded helper start answers. Left at its default it means success.
  Status startResult;
};

TEST_F(InstallTest, HandsOverToTheHelper) {
  downloaded(installOptions());
  EXPECT_EQ(install(), "ok");
  ASSERT_EQ(started.size(), 1u);
  // The helper is a copy of the running program placed in the version's folder, as its contents
  // below confirm. It can therefore work while the original file is being replaced.
  EXPECT_EQ(started[0].first, versionFolder() / "update-helper");
  EXPECT_EQ(started[0].second,
            (std::vector<std::string>{"--apply-update", versionFolder().string()}));
  EXPECT_EQ(readAll(versionFolder() / "update-helper"), "the running program");
  // The plan carries what the helper needs: which file to replace, which process to wait for, the
  // hash of the file being replaced and the arguments for the restart. The App runs inside the
  // test process, so the parent is getpid().
  auto plan = parseStrictJson(readAll(versionFolder() / "install.json"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["target"], executable.string());
  EXPECT_EQ((*plan)["parentPid"], ::getpid());
  EXPECT_EQ((*plan)["oldSha256"], testkit::sha256Hex("the running program"));
  EXPECT_EQ((*plan)["version"], "0.5.0");
  EXPECT_EQ((*plan)["arguments"], Json::parse(R"(["--api","--preview-port","5300"])"));
  // The database is backed up before the handover, into the folder of the new version.
  bool backup = false;
  for (const auto& entry : std::filesystem::directory_iterator(versionFolder())) {
    const std::string name = entry.path().filename().string();
    // "before-update-20260101-000000.db" from the fake clock.
    if (name == "before-update-20260101-000000.db") backup = true;
  }
  EXPECT_TRUE(backup);
  // Nothing starts any more: the program is about to end.
  model::CreateProjectInput project;
  project.name = "Окна";
  project.domain = "okna.ru";
  auto created = app->createProject(project);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "программа закрывается");
}

TEST_F(InstallTest, AProgramFolderThatCannotBeWrittenIsRefusedBeforeQuitting) {
  // The program's folder on a read-only file system: as root, permissions alone would not stop
  // the helper's writes, a read-only mount does.
  const std::filesystem::path folder = dir() / "readonly";
  std::filesystem::create_directories(folder);
  // Unmounts on every way out, including the early returns of ASSERT and GTEST_SKIP. The flag
  // keeps it from unmounting when the mount was not made, and MNT_DETACH works even if the folder
  // is still in use.
  struct Unmount {
    std::filesystem::path folder;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    }
  } unmount{folder};
  if (::geteuid() == 0) {
    // Mounted writable at first, because the program file still has to be put into it. Only the
    // remount below makes it read-only.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "no read-only file system to test with";
    }
    unmount.mounted = true;
  }
  executable = folder / "talvex";
  writeAll(executable, "the running program");
  if (unmount.mounted) {
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  } else {
    // For an ordinary user the permission bits are enough: the program can be read and its folder
    // entered, but nothing can be created there.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
  }
  downloaded(installOptions());
  const std::string refused = install();
  // Only the beginning is compared. The rest is the system's reason, which differs between a
  // read-only file system and missing permissions.
  EXPECT_TRUE(
      refused.starts_with("нет доступа на запись в папку программы " + folder.string() + ": "))
      << refused;
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "install.json"));
  // No backup either: the folder is tested before any preparation begins, so a refusal leaves
  // nothing to tidy up.
  for (const auto& e : std::filesystem::directory_iterator(versionFolder()))
    EXPECT_FALSE(e.path().filename().string().starts_with("before-update-")) << e.path();
  // The program goes on: nothing was handed over.
  model::CreateProjectInput project;
  project.name = "Окна";
  project.domain = "okna.ru";
  EXPECT_TRUE(app->createProject(project).has_value());
  EXPECT_FALSE(app->getDesktopState().exiting);
  // Gives the write permission back so that the folder's contents can be deleted afterwards. A
  // mounted folder is handled by the guard instead.
  if (!unmount.mounted) std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

TEST_F(InstallTest, RefusalsChangeNothing) {
  // Without the window.
  openUpdates(installOptions(), false);
  EXPECT_EQ(install(), "установка обновления доступна в desktop-программе");
  EXPECT_FALSE(app->getUpdateStatus().canInstall);
  (void)app->close();
  app.reset();

  downloaded(installOptions());
  {
    // Not downloaded yet.
    ASSERT_TRUE(app->saveUpdateSettings(UpdateSettings{catalogUrl(), true}).has_value());
    // Saving the settings, even with the same values, drops the downloaded state. The file is
    // still on the disk, and the next check finds it and restores the state.
    EXPECT_EQ(install(), "обновление ещё не скачано");
    ASSERT_TRUE(app->checkForUpdates().has_value());
  }
  {
    // The kept catalog no longer verifies.
    const std::string kept = readAll(versionFolder() / "stable.json");
    std::string changed = kept;
    // Turns the first 0.5.0 into 7.5.0. The length and the JSON syntax stay intact, so it is the
    // signature that must catch the change.
    changed[changed.find("0.5.0")] = '7';
    writeAll(versionFolder() / "stable.json", changed);
    EXPECT_EQ(install(), "обновление не готово к установке: подпись обновления не подтверждена");
    // A failed verification takes the status back from downloaded to available. Restoring the file
    // is not enough; a new check has to recognise the download again.
    EXPECT_EQ(app->getUpdateStatus().status, "available");
    writeAll(versionFolder() / "stable.json", kept);
    ASSERT_TRUE(app->checkForUpdates().has_value());
    EXPECT_EQ(app->getUpdateStatus().status, "downloaded");
  }
  {
    // An import runs.
    app->admissionForTesting().setImportRunningForTesting(true);
    EXPECT_EQ(install(), "дождитесь завершения съёмов и импорта перед обновлением");
    app->admissionForTesting().setImportRunningForTesting(false);
  }
  // Checked once after all the refusals: none of them may have started a helper, written a plan or
  // left a copy of the program.
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "install.json"));
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "update-helper"));
}

TEST_F(InstallTest, RefusedWhileACheckRunsAndOnceClosing) {
  downloaded(installOptions());
  addProject("p", "Окна", {"окна"});
  model::ProviderConfig config;
  config.id = "xmlriver";
  config.enabled = true;
  config.user = river.user();
  config.key = river.key();
  config.priority = 1;
  config.maxConcurrency = 4;
  ASSERT_TRUE(app->saveProvider(config).has_value());
  // Neither search engine answers, so the job stays active until it is cancelled and the refusal
  // below does not depend on timing.
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(install(), "дождитесь завершения съёмов и импорта перед обновлением");
  ASSERT_TRUE(app->cancelCheck(job->id).has_value());
  ASSERT_TRUE(events.waitDone(job->id));
  // The done event may arrive before the job leaves the list, so the test also waits for the list
  // to be empty.
  ASSERT_TRUE(waitFor([&] { return app->getJobs().empty(); }));

  ASSERT_TRUE(app->close().has_value());
  // With the jobs gone, closing alone leads to the same refusal and the same text.
  EXPECT_EQ(install(), "дождитесь завершения съёмов и импорта перед обновлением");
  EXPECT_TRUE(started.empty());
}

// Another instance of the same program file installed an update meanwhile: this one runs the
// replaced program and is told to restart, not offered the same release again.
TEST_F(InstallTest, AProgramFileReplacedWhileRunningAsksForARestart) {
  const std::string restart = "программа уже обновлена; перезапустите Talvex";
  // Writes the new program beside the old one and renames it over. The path then leads to a
  // different file in one step, with no moment when it is absent or half written.
  auto replace = [this] {
    writeAll(dir() / "bin" / "talvex.new", "the new program");
    std::filesystem::rename(dir() / "bin" / "talvex.new", executable);
  };
  openUpdates(installOptions(), true);
  EXPECT_EQ(app->getUpdateStatus().status, "idle");  // as the page asks at its start
  replace();
  auto checked = app->checkForUpdates();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), restart);
  EXPECT_EQ(app->getUpdateStatus().error, restart);
  // The replaced file is noticed before the catalog is asked, so not a single request goes out.
  EXPECT_EQ(requestsFor("/talvex/stable.json"), 0u);
  auto loaded = app->downloadUpdate();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), restart);
  EXPECT_EQ(requestsFor("/files/talvex"), 0u);
  (void)app->close();
  app.reset();

  // Replaced after the download: the installation is refused the same way.
  writeAll(executable, "the running program");
  // The first program text was put back while no App was open, so this App takes that file for its
  // own and the download succeeds.
  downloaded(installOptions());
  replace();
  EXPECT_EQ(install(), restart);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "install.json"));
  EXPECT_FALSE(app->getDesktopState().exiting);
}

// Two instances of one program file, B with its release downloaded: once A's update replaces the
// file, B's status asks for a restart without B doing anything, and so does every B operation
// after that.
TEST_F(InstallTest, TheOtherInstanceLearnsAtOnceThatItsFileWasReplaced) {
  const std::string restart = "программа уже обновлена; перезапустите Talvex";
  downloaded(installOptions());
  writeAll(dir() / "bin" / "talvex.new", "A's new program");
  std::filesystem::rename(dir() / "bin" / "talvex.new", executable);

  // No operation is called after the replacement: reading the status is itself enough to notice it
  // and to withdraw canInstall.
  const UpdateStatus shown = app->getUpdateStatus();
  EXPECT_EQ(shown.status, "error");
  EXPECT_EQ(shown.error, restart);
  EXPECT_FALSE(shown.canInstall);
  // The second round shows that no operation clears the condition, not even saving the settings,
  // which otherwise resets the state.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(install(), restart);
    auto checked = app->checkForUpdates();
    EXPECT_EQ(checked ? std::string("checked") : checked.error().text(), restart);
    auto loaded = app->downloadUpdate();
    EXPECT_EQ(loaded ? std::string("downloaded") : loaded.error().text(), restart);
    auto saved = app->saveUpdateSettings(UpdateSettings{catalogUrl(), true});
    EXPECT_EQ(saved ? std::string("saved") : saved.error().text(), restart);
    EXPECT_EQ(app->getUpdateStatus().error, restart);
  }
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(requestsFor("/talvex/stable.json"), 1u);  // the check before A's update only
  EXPECT_FALSE(app->getDesktopState().exiting);
}

// The helper of the previous attempt still holds the version's folder while it watches the
// program it started again: a second helper would end at once and leave no program running, so
// this one is refused before the program quits.
TEST_F(InstallTest, AHelperStillAtWorkOnTheVersionIsWaitedForBeforeQuitting) {
  downloaded(installOptions());
  // An flock belongs to the open file description, so a lock taken through this descriptor
  // conflicts with one the App takes through its own, even within one process. That lets the test
  // play the helper.
  const int helperHold = ::open(versionFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(helperHold, 0);
  ASSERT_EQ(::flock(helperHold, LOCK_EX), 0);
  EXPECT_EQ(install(), "установка этой версии уже выполняется");
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(std::filesystem::exists(versionFolder() / "install.json"));
  EXPECT_FALSE(app->getDesktopState().exiting);
  model::CreateProjectInput project;
  project.name = "Окна";
  project.domain = "okna.ru";
  EXPECT_TRUE(app->createProject(project).has_value());
  ::close(helperHold);
  // The same App installs without a new check or download, so the refusal left its downloaded
  // state untouched.
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(InstallTest, OnlyTheReleaseProgramWithPlainArgumentsInstalls) {
  // Each case alters otherwise valid options, or the result of the helper start, and names the
  // exact error expected.
  struct Case {
    std::string name;
    std::function<void(AppOptions&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another file name",
       [this](AppOptions& o) {
         // The name differs from talvex only in the case of its first letter, so the comparison
         // has to be exact. The file must exist, or the refusal could have another cause.
         o.updates.executable = dir() / "bin" / "Talvex";
         writeAll(o.updates.executable, "the running program");
       },
       "обновление устанавливается только из релизной программы talvex"},
      {"the helper's option",
       [](AppOptions& o) {
         // The option is joined to its value by an equals sign, so looking for an argument equal
         // to --apply-update would miss it.
         o.updates.arguments = {"--api", "--apply-update=/tmp"};
       },
       "неверные параметры перезапуска"},
      {"a failing start", [this](AppOptions&) { startResult = fail("запуск запрещён"); },
       "запуск запрещён"},
  };
  // Every case opens a new App over the same folder, so each must close and release the previous
  // one first.
  for (const auto& [name, change, error] : cases) {
    AppOptions o = installOptions();
    change(o);
    downloaded(std::move(o));
    EXPECT_EQ(install(), error) << name;
    // The App goes on: nothing was handed over.
    model::CreateProjectInput project;
    project.name = "Окна";
    project.domain = "okna.ru";
    EXPECT_TRUE(app->createProject(project).has_value()) << name;
    (void)app->close();
    app.reset();
    // Cleared so that the failure set by one case cannot reach the next.
    startResult = {};
  }
}

TEST_F(UpdateAppTest, TheFiveOperationsInTheTable) {
  openUpdates(updateOptions(), false);
  auto status = invoke(*app, {}, "GetUpdateStatus", Json::array());
  ASSERT_TRUE(status.has_value());
  // The whole answer is compared as text, which fixes the names, the order and the empty values of
  // the fields as a page receives them.
  EXPECT_EQ(dumpJson(*status),
            "{\"currentVersion\":\"0.4.12\",\"status\":\"idle\",\"latestVersion\":\"\","
            "\"notes\":\"\",\"publishedAt\":\"\",\"checkedAt\":\"\",\"downloadedBytes\":0,"
            "\"totalBytes\":0,\"error\":\"\",\"settings\":{\"manifestUrl\":\"" +
                catalogUrl() + "\",\"automatic\":true},\"canInstall\":false}");
  // The key is spelled ManifestURL here, while answers use manifestUrl. The check below shows that
  // the address was still read: an empty one would give not_configured instead of available.
  auto saved =
      invoke(*app, {}, "SaveUpdateSettings",
             Json::parse("[{\"ManifestURL\":\"" + catalogUrl() + "\",\"automatic\":false}]"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ((*saved)["settings"]["automatic"], false);
  auto checked = invoke(*app, {}, "CheckForUpdates", Json::array());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)["status"], "available");
  auto downloaded = invoke(*app, {}, "DownloadUpdate", Json::array());
  ASSERT_TRUE(downloaded.has_value());
  EXPECT_EQ((*downloaded)["status"], "downloaded");
  EXPECT_EQ((*downloaded)["canInstall"], false);  // the preview has no window
  auto installed = invoke(*app, {}, "InstallUpdate", Json::array());
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "установка обновления доступна в desktop-программе");
}

}  // namespace
}  // namespace talvex::app::testing

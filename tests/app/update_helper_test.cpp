// The update helper: the plan's checks, the replacement with its roll-back, waiting for the old
// process, watching the new one's first seconds, and which folders it accepts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "app/update_controller.h"
#include "app/update_helper.h"
#include "core/json.h"
#include "ending_parent.h"
#include "testkit/temp_dir.h"
#include "testkit/update_catalog.h"
#include "updater/installation.h"

// Drives the update helper in-process against a temporary tree holding an installed program, a
// helper copy, a staged release and a signed catalog. The fixture swaps the helper's three outside
// operations for fakes, so a test sees what was started and when while the file replacement stays
// real. Tests shape the tree or the plan first, then call the install once and compare its
// message, the files left behind and the recorded starts. Tests of waiting, starting and sweeping
// run real processes, signals and folder locks instead. The last group goes through the full
// entry, which takes its plan from disk rather than from the fixture.
extern char** environ;

namespace talvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::readAll;

// Sets the mode after writing, because the default has to include the execute bit: the tests start
// some of these files as scripts. A caller that needs a plain data file passes read and write
// only.
void writeAll(const fs::path& path, const std::string& data,
              fs::perms perms = fs::perms::owner_all) {
  testkit::writeAll(path, data);
  fs::permissions(path, perms);
}

// Declared ahead of its definition because a test above the process section already needs a real
// running parent.
pid_t spawnProgram(const fs::path& program, std::vector<std::string> args);

class HelperTest : public testkit::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folder = dir() / "updates" / "0.5.0";
    fs::create_directories(folder);
    fs::create_directories(dir() / "bin");
    target = dir() / "bin" / "talvex";
    helper = folder / "update-helper";
    // The helper gets the same bytes as the installed program. The plan's digest is checked
    // against the helper too, so differing contents would be refused before anything else a test
    // wants to reach.
    writeAll(target, oldProgram);
    writeAll(helper, oldProgram);
    writeAll(folder / "talvex", newProgram);
    testkit::TestRelease r;
    r.files = {testkit::artifactFor(newProgram, "https://example.com/talvex")};
    writeAll(folder / "stable.json", testkit::signedCatalog(testkit::manifestJson(r)),
             fs::perms::owner_read | fs::perms::owner_write);
    plan.target = target.string();
    // Passes the plan's range check, and the faked wait below does not look the process up. Tests
    // that use the real wait put a live or ended process id here first.
    plan.parentPid = 1;
    plan.oldSha256 = testkit::sha256Hex(oldProgram);
    plan.version = "0.5.0";
    plan.arguments = {"--api"};
    // Reads the member at call time, so a test that moves the version folder has to repoint
    // `helper` as well, or the helper would be sought at its former path.
    ops.ownExecutable = [this]() -> Result<fs::path> { return helper; };
    ops.waitForParent = [this](const updater::UpdateInstallation&) -> Status {
      ++waits;
      return ok();
    };
    ops.start = [this](const fs::path& path, const std::vector<std::string>& args) -> Status {
      // Records the file's contents at the moment of the start, not its path: the new and the old
      // program run from the same path, and the contents tell which one was there. A plain run
      // gives the new script followed by "|--api".
      starts.push_back(readAll(path) + "|" + (args.empty() ? "" : args[0]));
      if (startFailures > 0) {
        // One failure is used up per start. With a count of 1 the new program fails and the
        // restart of the old one, the second call, succeeds.
        --startFailures;
        // Runs after the new program was put in place but before the helper learns of the failure,
        // which lets a test change files just ahead of the roll-back.
        if (onFailedStart) onFailedStart();
        return fail("программа завершилась, не начав работу, с кодом 1");
      }
      return ok();
    };
  }
  std::string apply() {
    // The version given here is that of the installed program. It lies below the staged 0.5.0, so
    // the catalog's "newer" check passes unless a test changes one of the two.
    auto st = applyUpdateInstallation(folder, testkit::testUpdatePublicKey(), "0.4.12", "amd64",
                                      plan, ops);
    return st ? std::string("ok") : st.error().text();
  }

  const std::string oldProgram = "#!/bin/sh\necho old\n";
  const std::string newProgram = "#!/bin/sh\necho new\n";
  fs::path folder, target, helper;
  updater::UpdateInstallation plan;
  UpdateHelperOps ops;
  int waits = 0;
  int startFailures = 0;
  std::function<void()> onFailedStart;
  std::vector<std::string> starts;
};

TEST_F(HelperTest, InstallsAndStartsTheNewProgram) {
  EXPECT_EQ(apply(), "ok");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(readAll(target), newProgram);
  EXPECT_EQ(readAll(folder / "previous-talvex"), oldProgram);
  EXPECT_EQ(starts, (std::vector<std::string>{newProgram + "|--api"}));
}

// These errors carry no note about a restored program: the refusal comes before the wait, so
// nothing was replaced and nothing has to be started again.
TEST_F(HelperTest, APlanThatDoesNotFitIsRefusedBeforeTheWait) {
  struct Case {
    std::string name;
    std::function<void(updater::UpdateInstallation&)> change;
    std::string error;
  };
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value; cut down to a 32-bit process
  // id it would turn into 0. The file name case differs from the accepted one in a capital letter
  // alone.
  const std::vector<Case> cases = {
      {"version other than the folder", [](auto& p) { p.version = "0.5.1"; },
       "неверная цель установки"},
      {"parent 0", [](auto& p) { p.parentPid = 0; }, "неверная цель установки"},
      {"parent too large", [](auto& p) { p.parentPid = 4294967296; }, "неверная цель установки"},
      {"relative target", [](auto& p) { p.target = "bin/talvex"; }, "неверная цель установки"},
      {"another file name", [this](auto& p) { p.target = (dir() / "bin" / "Talvex").string(); },
       "неверная цель установки"},
      {"helper option",
       [](auto& p) {
         p.arguments = {"--apply-update", "/x"};
       },
       "неверные параметры перезапуска"},
      {"helper is another program", [](auto& p) { p.oldSha256 = testkit::sha256Hex("other"); },
       "помощник установки не совпадает с прежней программой"},
  };
  const updater::UpdateInstallation good = plan;
  for (const auto& [name, change, error] : cases) {
    // Starting from the untouched plan keeps the cases apart: a refusal can come from the one
    // field just changed and not from an earlier case's edit.
    plan = good;
    change(plan);
    EXPECT_EQ(apply(), error) << name;
  }
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(readAll(target), oldProgram);
}

TEST_F(HelperTest, AFailedReplacementStartsTheOldProgramAgain) {
  // The contents match neither program, so the helper treats the file as someone else's and
  // refuses to overwrite it. The same name holding exactly the new release is accepted, as the
  // interrupted-install cases show.
  writeAll(target.string() + ".talvex-update.new", "leftover");
  EXPECT_EQ(apply(), "файл установки уже существует; прежняя программа восстановлена и запущена");
  EXPECT_EQ(readAll(target), oldProgram);
  EXPECT_EQ(starts, (std::vector<std::string>{oldProgram + "|--api"}));
}

// What a helper broken off at any point leaves behind, each followed by an install that goes
// through.
TEST_F(HelperTest, AnInterruptedInstallNeverBlocksTheNextOne) {
  const fs::path next = target.string() + ".talvex-update.new";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The first five bytes of either script are "#!/bi", a cut-off copy that must be written anew.
  // Files under the final names are complete, and the install has to go through with them already
  // in place.
  const std::vector<Case> cases = {
      {"half a backup",
       [&] { writeAll(folder / "previous-talvex.part", oldProgram.substr(0, 5)); }},
      {"half a next file", [&] { writeAll(next.string() + ".part", newProgram.substr(0, 5)); }},
      {"the whole next file of this release", [&] { writeAll(next, newProgram); }},
      {"a finished backup and next file",
       [&] {
         writeAll(folder / "previous-talvex", oldProgram);
         writeAll(next, newProgram);
       }},
  };
  for (const auto& [name, arrange] : cases) {
    // The previous round ended in a successful install, leaving a backup and the new program at
    // the target. Both are put back to the starting state before the case adds its own leftovers.
    fs::remove(folder / "previous-talvex");
    writeAll(target, oldProgram);
    starts.clear();
    arrange();
    EXPECT_EQ(apply(), "ok") << name;
    EXPECT_EQ(readAll(target), newProgram) << name;
    EXPECT_EQ(readAll(folder / "previous-talvex"), oldProgram) << name;
    EXPECT_EQ(starts, (std::vector<std::string>{newProgram + "|--api"})) << name;
    for (const auto& e : fs::directory_iterator(dir() / "bin"))
      EXPECT_EQ(e.path().filename(), "talvex") << name << ": left beside the program";
    EXPECT_FALSE(fs::exists(folder / "previous-talvex.part")) << name;
  }
}

TEST_F(HelperTest, AParentThatOutlivesTheWaitIsStartedAgain) {
  // The installed program is a copy of sleep still running under the plan's id.
  fs::copy_file("/bin/sleep", target, fs::copy_options::overwrite_existing);
  // The helper has to change along with the target, and the digest below with both; otherwise the
  // plan would be refused before the wait is reached.
  fs::copy_file("/bin/sleep", helper, fs::copy_options::overwrite_existing);
  plan.oldSha256 = testkit::sha256Hex(readAll(target));
  // Five seconds against a limit of 100 ms: the process is still alive when the wait gives up.
  const pid_t running = spawnProgram(target, {"5"});
  plan.parentPid = running;
  ops.waitForParent = [](const updater::UpdateInstallation& p) {
    return waitForUpdateParent(p, 100ms);
  };
  EXPECT_EQ(apply(),
            "программа не завершилась; установка отменена; прежняя программа восстановлена и "
            "запущена");
  ASSERT_EQ(starts.size(), 1u);
  // The target still holds the copy of sleep, so its contents identify the restarted program just
  // as the scripts do elsewhere.
  EXPECT_EQ(starts[0], readAll(target) + "|--api");
  EXPECT_FALSE(fs::exists(folder / "previous-talvex"));  // nothing was replaced
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST_F(HelperTest, ANewProgramThatEndsAtOnceIsRolledBack) {
  startFailures = 1;
  EXPECT_EQ(apply(),
            "новая программа не запустилась: программа завершилась, не начав работу, с кодом 1; "
            "прежняя программа восстановлена и запущена");
  EXPECT_EQ(readAll(target), oldProgram);
  // The roll-back keeps the rejected release under another name in the version folder instead of
  // deleting it.
  EXPECT_EQ(readAll(folder / "failed-talvex"), newProgram);
  EXPECT_EQ(starts, (std::vector<std::string>{newProgram + "|--api", oldProgram + "|--api"}));
}

// The old program reads its update status once, as it starts: the reason must be on disk by then.
TEST_F(HelperTest, TheRestartedOldProgramShowsTheReasonFromItsStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"replacement refused",
       [this] { writeAll(target.string() + ".talvex-update.new", "leftover"); },
       "файл установки уже существует"},
      {"new program ended at once", [this] { startFailures = 1; },
       "новая программа не запустилась: программа завершилась, не начав работу, с кодом 1"},
  };
  // A copy of the fixture's own fake. The loop below assigns `ops.start` anew, so the wrapper
  // needs this copy to pass calls on without calling itself.
  const auto recorded = ops.start;
  for (const auto& [name, arrange, reason] : cases) {
    fs::remove(target.string() + ".talvex-update.new");
    fs::remove(folder / "install-error.txt");
    fs::remove(folder / "previous-talvex");
    fs::remove(folder / "failed-talvex");
    writeAll(target, oldProgram);
    startFailures = 0;
    arrange();
    // Stays in place if the old program is not started at all, which sets that failure apart from
    // a start with an empty error.
    std::string shown = "(not started)";
    ops.start = [&](const fs::path& path, const std::vector<std::string>& args) -> Status {
      // Builds a controller at the very moment the old program would come up, so it sees just what
      // is on disk then. A reason written after the start would leave `shown` without it. The new
      // program's start skips this branch.
      if (readAll(path) == oldProgram) {
        UpdateController::Hooks hooks;
        hooks.dataDirectory = dir();
        UpdateController started(UpdateOptions{}, hooks);
        shown = started.status().error;
      }
      return recorded(path, args);
    };
    EXPECT_EQ(apply(), reason + "; прежняя программа восстановлена и запущена") << name;
    EXPECT_EQ(shown, "установка версии 0.5.0 не удалась: " + reason +
                         "; прежняя программа восстановлена и запущена")
        << name;
  }
}

TEST_F(HelperTest, AProgramChangedBySomeoneElseIsLeftAlone) {
  startFailures = 1;
  // Changes the target between the failed start and the roll-back. The helper then finds neither
  // file it knows there, so it keeps its hands off and starts nothing more, leaving the one
  // recorded start.
  onFailedStart = [this] { writeAll(target, "someone else's"); };
  EXPECT_EQ(apply(),
            "новая программа не запустилась: программа завершилась, не начав работу, с кодом 1; "
            "прежняя программа не запущена автоматически: файл программы изменился; автоматический "
            "откат отменён");
  EXPECT_EQ(readAll(target), "someone else's");
  EXPECT_EQ(starts.size(), 1u);
}

TEST_F(HelperTest, TheKeptCatalogIsCheckedAgain) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Applies the change before signing, so the catalog's signature is valid and the refusal comes
  // from what the release says. The "edited" case does the opposite and appends a byte to a
  // catalog already signed.
  auto catalogOf = [this](auto change) {
    testkit::TestRelease r;
    r.files = {testkit::artifactFor(newProgram, "https://example.com/talvex")};
    change(r);
    writeAll(folder / "stable.json", testkit::signedCatalog(testkit::manifestJson(r)));
  };
  // The catalog is read after the wait, when the old program has already gone, so these errors end
  // with its restart. A minimum of 0.4.13 is just above the 0.4.12 that `apply` passes.
  const std::vector<Case> cases = {
      {"edited",
       [this] { writeAll(folder / "stable.json", readAll(folder / "stable.json") + "x"); },
       "неверный каталог обновлений"},
      {"another version", [&] { catalogOf([](auto& r) { r.version = "0.6.0"; }); },
       "версия установки не совпадает с каталогом"},
      {"minimum above", [&] { catalogOf([](auto& r) { r.minimumVersion = "0.4.13"; }); },
       "релиз несовместим с установленной версией"},
      {"no file for Linux", [&] { catalogOf([](auto& r) { r.files[0].os = "windows"; }); },
       "нет файла обновления Linux/amd64"},
  };
  for (const auto& [name, arrange, error] : cases) {
    starts.clear();
    arrange();
    EXPECT_EQ(apply(), error + "; прежняя программа восстановлена и запущена") << name;
    EXPECT_EQ(readAll(target), oldProgram) << name;
    EXPECT_EQ(starts, (std::vector<std::string>{oldProgram + "|--api"})) << name;
  }
  // A release that is not newer than the helper itself.
  starts.clear();
  // The catalog is valid again at 0.5.0, and the call below gives the installed version as 0.5.0
  // too: equal counts as not newer.
  catalogOf([](auto&) {});
  auto st =
      applyUpdateInstallation(folder, testkit::testUpdatePublicKey(), "0.5.0", "amd64", plan, ops);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().text(),
      "обновление не новее установленной программы; прежняя программа восстановлена и запущена");
}

// ---- processes ----

pid_t spawnProgram(const fs::path& program, std::vector<std::string> args) {
  // The array holds pointers into `program` and `args`, both of which outlive the spawn call.
  // Taking `args` by value gives writable strings, as the argument array's type requires.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST_F(HelperTest, WaitingForTheParent) {
  // Gone already.
  const pid_t gone = spawnProgram("/bin/true", {});
  ::waitpid(gone, nullptr, 0);
  updater::UpdateInstallation p = plan;
  p.parentPid = gone;
  // The child was already reaped, so its id names no process, and the wait counts that as the
  // parent having ended.
  EXPECT_TRUE(waitForUpdateParent(p, 100ms).has_value());

  // Another program under the id.
  fs::copy_file("/bin/sleep", dir() / "bin" / "talvex", fs::copy_options::overwrite_existing);
  // The target is a byte-for-byte copy of this program, yet the process is refused: it runs from
  // another file, and equal contents do not make it the parent.
  const pid_t other = spawnProgram("/bin/sleep", {"5"});
  p.parentPid = other;
  auto st = waitForUpdateParent(p, 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "родительский процесс не совпадает с программой");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // The program itself: still running after the limit, then ending within it.
  const pid_t running = spawnProgram(dir() / "bin" / "talvex", {"0.6"});
  p.parentPid = running;
  st = waitForUpdateParent(p, 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "программа не завершилась; установка отменена");
  // Reaps the child while the wait below is under way. The program sleeps 0.6 s, longer than the
  // first limit of 100 ms and far shorter than the 10 s given now.
  std::jthread reaper([running] { ::waitpid(running, nullptr, 0); });
  EXPECT_TRUE(waitForUpdateParent(p, 10s).has_value());
}

// A program on its way out whose main thread has ended: its executable can no longer be read.
TEST_F(HelperTest, AParentWhoseMainThreadHasEndedIsWaitedFor) {
  ending::EndingParent parent;
  updater::UpdateInstallation p = plan;
  p.parentPid = parent.pid();
  // The unreadable executable must not be taken for a foreign program: the expected result is the
  // time limit's message, not the mismatch one.
  auto st = waitForUpdateParent(p, 100ms);
  EXPECT_EQ(st ? std::string("ok") : st.error().text(),
            "программа не завершилась; установка отменена");

  // Ending while it is waited for.
  std::atomic<pid_t> waiter{0};
  std::atomic<bool> done{false};
  Status ended;
  std::jthread waiting([&] {
    // Publishes the thread's own id before waiting, since whether something sleeps in poll is
    // looked up per thread and the main thread is busy elsewhere.
    waiter = ::gettid();
    ended = waitForUpdateParent(p, 20s);
    done = true;
  });
  // Holds the release back until the thread really sleeps in poll, so the test covers being woken
  // by the exit and not finding the process gone beforehand. `done` ends this loop if the wait
  // returns early.
  ASSERT_TRUE(ending::waitUntil(
      [&] { return done || (waiter != 0 && ending::waitsInPoll(::getpid(), waiter)); }));
  parent.release();
  // `ended` is a plain variable written by the other thread; joining first makes reading it here
  // well defined.
  waiting.join();
  EXPECT_TRUE(ended.has_value()) << ended.error().text();
}

// The old program was told to quit: whatever the wait ends with, a program is left running.
TEST_F(HelperTest, WhateverEndsTheWaitBadlyStartsTheOldProgramAgain) {
  const std::vector<std::string> failures = {
      "программа не завершилась; установка отменена",
      "родительский процесс не совпадает с программой",
      "не удалось дождаться завершения программы: pidfd_open: Too many open files",
      "poll: Interrupted system call",
  };
  for (const std::string& failure : failures) {
    starts.clear();
    // Without this, the record checked at the end of the round could be the one an earlier failure
    // wrote.
    fs::remove(folder / "install-error.txt");
    ops.waitForParent = [&](const updater::UpdateInstallation&) -> Status { return fail(failure); };
    EXPECT_EQ(apply(), failure + "; прежняя программа восстановлена и запущена");
    EXPECT_EQ(starts, (std::vector<std::string>{oldProgram + "|--api"})) << failure;
    EXPECT_EQ(readAll(target), oldProgram) << failure;
    EXPECT_EQ(readAll(folder / "install-error.txt"),
              failure + "; прежняя программа восстановлена и запущена");
  }

  // A real parent whose main thread has ended and which outlives the wait.
  ending::EndingParent parent;
  // The real wait runs here in place of the fake, so the same outcome is proved with a process
  // that does outlive its 100 ms.
  plan.parentPid = parent.pid();
  starts.clear();
  ops.waitForParent = [](const updater::UpdateInstallation& p) {
    return waitForUpdateParent(p, 100ms);
  };
  EXPECT_EQ(apply(),
            "программа не завершилась; установка отменена; прежняя программа восстановлена и "
            "запущена");
  EXPECT_EQ(starts, (std::vector<std::string>{oldProgram + "|--api"}));
}

TEST_F(HelperTest, TheFirstSecondsOfAStartedProgramAreWatched) {
  const fs::path script = dir() / "bin" / "program";
  struct Case {
    std::string body;
    std::string error;
  };
  // A restarted program may end within the 300 ms watched as long as its code is 0, while "sleep
  // 1" is still running when the watch stops. A non-zero code or a signal counts as failure.
  for (const auto& [body, error] : std::vector<Case>{
           {"exit 0", ""},
           {"sleep 1", ""},
           {"exit 3", "программа завершилась сразу после запуска с кодом 3"},
           {"kill -9 $$", "программа завершилась сразу после запуска по сигналу 9"},
       }) {
    writeAll(script, "#!/bin/sh\n" + body + "\n");
    auto st = restartUpdateProgram(script, {}, 300ms);
    EXPECT_EQ(st ? std::string() : st.error().text(), error) << body;
  }
}

// The new program counts as started only once it says it works; until then any end is a failure,
// and a program silent for the whole wait is stopped with everything it started.
TEST_F(HelperTest, TheNewProgramMustSayItWorks) {
  const fs::path script = dir() / "bin" / "program";
  const fs::path mark = folder / "ready";
  const fs::path pids = dir() / "pids.txt";
  // The mark has to carry the writer's process id, which the shell gives as $$. The case that
  // writes 1 instead is treated as not having reported at all.
  const std::string says = "echo $$ > '" + mark.string() + "'";
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& [body, error] : std::vector<Case>{
           {says + "\nexec sleep 600", ""},
           {says + "\nexit 0", ""},
           {"sleep 0.3\n" + says + "\nexec sleep 600", ""},
           {"exit 0", "программа завершилась, не начав работу, с кодом 0"},
           {"sleep 0.3\nexit 1", "программа завершилась, не начав работу, с кодом 1"},
           {"kill -SEGV $$", "программа завершилась, не начав работу, по сигналу 11"},
           {"echo 1 > '" + mark.string() + "'\nexit 0",
            "программа завершилась, не начав работу, с кодом 0"},
           {"sleep 600 &\necho $! >> '" + pids.string() + "'\nwait",
            "программа не начала работу за 5 с и остановлена"},
       }) {
    SCOPED_TRACE(body);
    fs::remove(pids);
    // A mark from an earlier run must not vouch for this one: the bare "exit 0" case would pass if
    // the stale file were believed.
    writeAll(mark, "a mark left from earlier");
    // The script notes its own id before the case's body runs, so the processes can be checked
    // later however it ends. Ids are appended because the last case adds its background child's as
    // well.
    writeAll(script, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\n" + body + "\n");
    auto st = startUpdatedProgram(script, {}, mark, 5s);
    EXPECT_EQ(st ? std::string() : st.error().text(), error);
    EXPECT_FALSE(fs::exists(mark));
    std::istringstream started(readAll(pids));
    for (pid_t pid = 0; started >> pid;) {
      // "exec" replaces the shell without changing its id, so the noted id is also that of the
      // long sleep and killing it leaves nothing behind.
      if (error.empty()) {
        // A program that works goes on: it is the test's to end.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      } else {
        // In the silent case this covers two processes, the shell and the background sleep it
        // started; stopping the shell alone would leave the second one running.
        EXPECT_TRUE(ending::gone(pid)) << pid << " is left running";
      }
    }
  }
}

// A program that cannot be started is told in the user's words.
TEST_F(HelperTest, AProgramThatCannotStartIsToldInRussian) {
  const fs::path garbled = dir() / "bin" / "garbled";
  // The file has the execute bit but neither a valid program header nor a "#!" line, so the system
  // rejects its format. The next file is the reverse, a proper script line without the execute
  // bit.
  writeAll(garbled, "\x7f\x01\x02 not a program");
  const fs::path plain = dir() / "bin" / "plain";
  writeAll(plain, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string words;
  };
  for (const auto& [program, words] : std::vector<Case>{
           {dir() / "bin" / "missing", "нет такого файла или папки"},
           {garbled, "неверный формат исполняемого файла"},
           {plain, "нет доступа"},
       }) {
    auto st = restartUpdateProgram(program, {}, 100ms);
    EXPECT_EQ(st ? std::string("started") : st.error().text(),
              "запустить программу " + program.string() + ": " + words);
  }
}

// The next start's sweep leaves a helper at work alone, and the download in progress, links and
// other names always.
TEST_F(HelperTest, TheSweepLeavesAHelperAtWorkAlone) {
  const fs::path part = folder / "previous-talvex.part";
  const fs::path next = target.string() + ".talvex-update.new";
  writeAll(part, oldProgram);
  writeAll(next, newProgram);
  writeAll(folder / "talvex.part", "a download");
  // The name ends like a leftover, but the link points at the installed program. The sweep has to
  // pass it over, and the target must survive.
  fs::create_symlink(target, folder / "linked.part");
  // A flock belongs to the open file, not to the process, so this descriptor stands in for a
  // helper even though the sweep runs in the same process. Closing it releases the hold, and the
  // second sweep may then clear both leftovers.
  const int hold = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(::flock(hold, LOCK_EX), 0);
  updater::sweepInstallLeftovers(dir() / "updates", target);
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(next));
  ::close(hold);
  updater::sweepInstallLeftovers(dir() / "updates", target);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(next));
  EXPECT_TRUE(fs::exists(folder / "talvex.part"));
  EXPECT_TRUE(fs::is_symlink(folder / "linked.part"));
  EXPECT_EQ(readAll(target), oldProgram);
  EXPECT_EQ(readAll(folder / "talvex"), newProgram);
}

// ---- folders ----

class HelperFolderTest : public HelperTest {
protected:
  // Points the configuration folder into the temporary tree, so the folder check works on test
  // data and not on the user's own settings. The variable is process-wide, which is why the
  // teardown removes it again.
  void SetUp() override {
    HelperTest::SetUp();
    config = dir() / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    fs::create_directories(config / "Talvex" / "updates" / "0.5.0");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    HelperTest::TearDown();
  }
  // Unlike `apply`, this reads the plan from install.json in the folder. Changing `plan` has no
  // effect here until a test writes it out.
  std::string run(const fs::path& f) {
    auto st = runUpdateHelper(f, testkit::kTestUpdatePublicKey, ops);
    return st ? std::string("ok") : st.error().text();
  }
  fs::path config;
};

TEST_F(HelperFolderTest, OnlyVersionFoldersOfTheProgramsUpdates) {
  const fs::path own = config / "Talvex" / "updates" / "0.5.0";
  EXPECT_EQ(run(folder), "папка обновления не принадлежит Talvex");  // outside the data folders
  EXPECT_EQ(run(config / "Talvex" / "updates"), "папка обновления не принадлежит Talvex");
  EXPECT_EQ(run(own / "sub"), "папка обновления не принадлежит Talvex");
  // The link leads to a complete version folder and has a proper version name, yet is refused: a
  // folder is not accepted through a link.
  fs::create_directory_symlink(folder, config / "Talvex" / "updates" / "0.6.0");
  EXPECT_EQ(run(config / "Talvex" / "updates" / "0.6.0"), "папка обновления не принадлежит Talvex");
  fs::create_directories(config / "Talvex" / "updates" / "latest");
  EXPECT_EQ(run(config / "Talvex" / "updates" / "latest"), "неверная версия \"latest\"");
  // A refused folder gets no error record, since the helper must not write into a place it has not
  // accepted.
  EXPECT_FALSE(fs::exists(config / "Talvex" / "updates" / "latest" / "install-error.txt"));

  // Accepted: the plan is read next, and its failure is written beside it.
  const std::string missing = run(own);
  // Compares the beginning of the message alone, since the system's reason follows the path.
  EXPECT_EQ(missing.rfind("открыть файл " + (own / "install.json").string(), 0), 0u) << missing;
  EXPECT_EQ(readAll(own / "install-error.txt"), missing);
  struct stat info {};
  ASSERT_EQ(::stat((own / "install-error.txt").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the record is readable and
  // writable by its owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // 65537 bytes is one more than 64 KiB. The plan after it is proper JSON but lacks the fields an
  // install needs, and both are reported alike.
  writeAll(own / "install.json", std::string(65537, ' '));
  EXPECT_EQ(run(own), "неверный план установки");
  writeAll(own / "install.json", "{\"version\":1}");
  EXPECT_EQ(run(own), "неверный план установки");
}

TEST_F(HelperFolderTest, ASecondHelperOnTheFolderLeavesItAlone) {
  const fs::path own = config / "Talvex" / "updates" / "0.5.0";
  fs::remove_all(own);
  fs::rename(folder, own);
  // The fixture's paths have to follow the move, because the faked own path and the checks below
  // go through them. The target stays where it was, outside the version folder.
  folder = own;
  helper = folder / "update-helper";
  writeAll(folder / "install.json", dumpJson(updater::toJson(plan)));
  // The first helper holds the folder for its whole run.
  const int first = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::flock(first, LOCK_EX), 0);
  writeAll(folder / "install-error.txt", "the first helper's record");
  // Neither the wait nor a restart may happen, and the existing record must stay as it is: it
  // belongs to the helper that holds the folder.
  EXPECT_EQ(run(folder), "установка этой версии уже выполняется");
  EXPECT_EQ(readAll(target), oldProgram);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(readAll(folder / "install-error.txt"), "the first helper's record");
  ::close(first);
  EXPECT_EQ(run(folder), "ok");
  EXPECT_EQ(readAll(target), newProgram);
}

TEST_F(HelperFolderTest, TheLocatorsDataFolderCountsToo) {
  const fs::path chosen = dir() / "elsewhere";
  fs::create_directories(chosen / "updates");
  fs::rename(folder, chosen / "updates" / "0.5.0");
  folder = chosen / "updates" / "0.5.0";
  helper = folder / "update-helper";
  // The locator in the configuration folder names another data folder, which makes the version
  // folder under it acceptable although it lies outside the configuration tree.
  writeAll(config / "Talvex" / "data-location.json",
           "{\"version\":1,\"directory\":\"" + chosen.string() +
               "\",\"deviceId\":\"device-000000000001\"}");
  writeAll(folder / "install.json", dumpJson(updater::toJson(plan)));
  writeAll(folder / "install-error.txt", "an earlier failure");
  EXPECT_EQ(run(folder), "ok");
  EXPECT_EQ(readAll(target), newProgram);
  // A successful install clears the record of an earlier failure, so the next start has no
  // outdated reason to show.
  EXPECT_FALSE(fs::exists(folder / "install-error.txt"));
}

}  // namespace
}  // namespace talvex::app

// `talvex --apply-update` as the installing program starts it: in a temporary configuration
// folder, with a "new release" that is a script recording its arguments. The program under test
// is the entry built with the test key (talvex_with_test_key), installed as "talvex".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "ending_parent.h"
#include "testkit/preview_process.h"
#include "testkit/temp_dir.h"
#include "testkit/update_catalog.h"

extern char** environ;

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::readAll;
using testkit::writeAll;

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ApplyUpdateProcess : public testkit::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config = dir() / "config";
    folder = config / "Talvex" / "updates" / "99.0.0";
    fs::create_directories(folder);
    fs::create_directories(dir() / "install");
    target = dir() / "install" / "talvex";
    record = dir() / "arguments.txt";
  }

  // The installed program and the helper: copies of the program under test.
  void install() {
    fs::copy_file(TALVEX_EXECUTABLE, target);
    fs::copy_file(TALVEX_EXECUTABLE, folder / "update-helper");
    program = readAll(target);
  }

  // The release: a script that records its arguments and ends with `exitCode`, having said that
  // it works (as the program does once it has started) when the code is 0.
  void stage(int exitCode) { stage(exitCode, 0); }
  // With `parent` the plan names that process; otherwise one that has ended already.
  void stage(int exitCode, pid_t parent) {
    stage((exitCode == 0 ? works() : std::string()) + "exit " + std::to_string(exitCode), parent);
  }
  // What a release that works does first: its process id in the version folder's "ready".
  std::string works() const { return "echo $$ > '" + (folder / "ready").string() + "'\n"; }
  // A release whose script runs `body` after recording its arguments and its process id.
  void stage(const std::string& body, pid_t parent,
             const std::vector<std::string>& arguments = {"--help", "два слова"}) {
    install();
    release = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + record.string() + "\necho $$ >> " +
              (dir() / "release-pids.txt").string() + "\n" + body + "\n";
    writeAll(folder / "talvex", release);
    fs::permissions(folder / "talvex", fs::perms::owner_all);
    testkit::TestRelease r;
    r.version = "99.0.0";
    r.files = {testkit::artifactFor(release, "https://example.com/talvex")};
    writeAll(folder / "stable.json", testkit::signedCatalog(testkit::manifestJson(r)));
    pid_t gone = parent;
    if (gone == 0) {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ASSERT_EQ(::posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, environ), 0);
      ::waitpid(gone, nullptr, 0);
    }
    std::string args;
    for (const std::string& a : arguments)
      args += (args.empty() ? "" : ",") + jsonText(a);
    writeAll(folder / "install.json",
             "{\"target\":" + jsonText(target.string()) + ",\"parentPid\":" + std::to_string(gone) +
                 ",\"oldSha256\":\"" + testkit::sha256Hex(program) +
                 "\",\"version\":\"99.0.0\",\"arguments\":[" + args + "]}");
  }
  // The processes the release's scripts ran as.
  std::vector<pid_t> releasePids() const {
    std::istringstream in(readAll(dir() / "release-pids.txt"));
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;)
      out.push_back(pid);
    return out;
  }

  // Runs the helper as the installing program does; its standard error goes to a file.
  int runHelper() { return runHelper(folder / "update-helper"); }
  int runHelper(const fs::path& helper) { return endOf(startHelper(helper)); }
  static int endOf(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Releases `parent` once the helper waits for it (or has given up), then waits for the helper.
  int runHelperWhile(ending::EndingParent& parent) {
    const pid_t pid = startHelper(folder / "update-helper");
    EXPECT_TRUE(ending::waitUntil([&] {
      if (ending::waitsInPoll(pid)) return true;
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    })) << "the helper neither waits nor ended";
    parent.release();
    return endOf(pid);
  }
  pid_t startHelper(const fs::path& helper) {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(), "HOME=" + dir().string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string folderArg = folder.string();
    std::vector<char*> argv = {const_cast<char*>(helper.c_str()),
                               const_cast<char*>("--apply-update"), folderArg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string errFile = (dir() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  fs::path config, folder, target, record;
  std::string program, release;
};

// The processes running the executable at `path`.
std::vector<pid_t> runningFrom(const fs::path& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(e.path() / "exe", linkError) == path) out.push_back(std::stoi(name));
  }
  return out;
}

// The session cookie of a preview serving on `port`; empty while it does not answer.
std::string sessionOf(int port) {
  auto page = testkit::roundTrip(port,
                                 "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n",
                                 std::chrono::seconds(5));
  if (!page || page->status != 200) return {};
  const auto at = page->head.find("talvex_session=");
  return at == std::string::npos ? std::string() : page->head.substr(at + 15, 64);
}

Json callPreview(int port, const std::string& cookie, const std::string& name) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string body = "{\"args\":[]}";
  auto reply =
      testkit::roundTrip(port, "POST /api/" + name + " HTTP/1.1\r\nHost: " + host +
                                   "\r\nCookie: talvex_session=" + cookie +
                                   "\r\nX-Talvex-Preview: 1\r\nContent-Type: application/json\r\n" +
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body);
  if (!reply) return Json();
  auto json = parseStrictJson(reply->body);
  return json ? *json : Json();
}

// Later than the 5 s in which the helper used to watch a started program.
constexpr auto kPastTheOldWatch = 7s;

// Releases that never come to work: each ends with the old program serving again and the reason
// both in the version folder and in the old program's update status. The old program is started
// as a preview, so that its serving can be seen.
TEST_F(ApplyUpdateProcess, AReleaseThatNeverWorksGivesTheOldProgramBack) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  const std::string seconds = std::to_string(kPastTheOldWatch.count());
  const std::vector<Case> cases = {
      {"exits 3 at once", "exit 3", "программа завершилась, не начав работу, с кодом 3"},
      {"killed by SIGSEGV", "kill -SEGV $$",
       "программа завершилась, не начав работу, по сигналу 11"},
      {"exits 0 at once", "exit 0", "программа завершилась, не начав работу, с кодом 0"},
      {"exits 1 after " + seconds + " s", "sleep " + seconds + "\nexit 1",
       "программа завершилась, не начав работу, с кодом 1"},
      {"never becomes ready", "exec sleep 600", "программа не начала работу за 30 с и остановлена"},
  };
  for (const auto& [name, body, reason] : cases) {
    SCOPED_TRACE(name);
    for (const fs::path& p : {folder, dir() / "install", config / "Talvex" / "talvex.db"})
      fs::remove_all(p);
    fs::remove(dir() / "release-pids.txt");
    fs::create_directories(folder);
    fs::create_directories(dir() / "install");
    const int port = testkit::freeLoopbackPort();
    stage(body, 0, {"--preview", "--preview-port", std::to_string(port)});
    ASSERT_FALSE(HasFatalFailure());

    // Served while the helper may still watch the old program's first seconds.
    const auto began = std::chrono::steady_clock::now();
    const pid_t helper = startHelper(folder / "update-helper");
    std::string cookie;
    const bool serves =
        ending::waitUntil([&] { return !(cookie = sessionOf(port)).empty(); }, 120s);
    const auto served = std::chrono::steady_clock::now();
    EXPECT_EQ(endOf(helper), 0);
    const std::string expected = "новая программа не запустилась: " + reason +
                                 "; прежняя программа восстановлена и запущена";
    EXPECT_EQ(readAll(folder / "install-error.txt"), expected);
    EXPECT_TRUE(readAll(target) == program) << "the old program is not back";
    for (pid_t pid : releasePids())
      EXPECT_TRUE(ending::gone(pid)) << "the release's process " << pid << " is left running";
    EXPECT_TRUE(serves) << "the old program does not serve:\n" << readAll(dir() / "stderr.txt");
    if (serves) {
      std::cout << name << ": the old program serves again "
                << std::chrono::duration_cast<std::chrono::milliseconds>(served - began).count()
                << " ms after the helper's start\n";
      const Json status = callPreview(port, cookie, "GetUpdateStatus");
      EXPECT_EQ(status["data"]["error"], "установка версии 99.0.0 не удалась: " + expected)
          << status.dump();
    }
    for (pid_t pid : releasePids())
      ::kill(pid, SIGKILL);
    for (pid_t pid : runningFrom(target)) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(ending::waitUntil([&] { return ending::gone(pid); }, 60s))
          << "the old program kept on";
    }
  }
}

TEST_F(ApplyUpdateProcess, InstallsAndStartsTheNewRelease) {
  stage(0);
  writeAll(folder / "install-error.txt", "an earlier attempt");
  EXPECT_EQ(runHelper(), 0);
  EXPECT_EQ(readAll(target), release);
  EXPECT_EQ(readAll(folder / "previous-talvex"), program);
  EXPECT_EQ(readAll(record), "--help\nдва слова\n");
  EXPECT_FALSE(fs::exists(folder / "install-error.txt"));
  EXPECT_EQ(readAll(dir() / "stderr.txt"), "");
}

TEST_F(ApplyUpdateProcess, RollsBackWhenTheNewReleaseEndsAtOnceWithAnError) {
  stage(1);
  EXPECT_EQ(runHelper(), 0);
  EXPECT_EQ(readAll(record), "--help\nдва слова\n");  // the new release was started once
  EXPECT_EQ(readAll(target), program);                // and the old program put back
  EXPECT_EQ(readAll(folder / "failed-talvex"), release);
  const std::string error = readAll(folder / "install-error.txt");
  EXPECT_EQ(error,
            "новая программа не запустилась: программа завершилась, не начав работу, с кодом 1; "
            "прежняя программа восстановлена и запущена");
  // The helper's log line, then the old program's own output: it was started with "--help".
  const std::string err = readAll(dir() / "stderr.txt");
  EXPECT_NE(err.find(error), std::string::npos) << err;
  EXPECT_NE(err.find("Использование: talvex"), std::string::npos) << err;
}

// The old program on its way out: its main thread has ended while another one finishes.
TEST_F(ApplyUpdateProcess, WaitsForAParentWhoseMainThreadHasEnded) {
  ending::EndingParent parent;
  stage(0, parent.pid());
  EXPECT_EQ(runHelperWhile(parent), 0);
  EXPECT_EQ(readAll(dir() / "stderr.txt"), "");
  EXPECT_TRUE(readAll(target) == release) << "the new release is not installed";
  EXPECT_EQ(readAll(record), "--help\nдва слова\n");
  EXPECT_FALSE(fs::exists(folder / "install-error.txt"));
}

TEST_F(ApplyUpdateProcess, AFailedInstallAfterSuchAParentStartsTheOldProgramAgain) {
  ending::EndingParent parent;
  stage(1, parent.pid());
  EXPECT_EQ(runHelperWhile(parent), 0);
  EXPECT_TRUE(readAll(target) == program) << "the old program is not back";
  EXPECT_EQ(readAll(folder / "install-error.txt"),
            "новая программа не запустилась: программа завершилась, не начав работу, с кодом 1; "
            "прежняя программа восстановлена и запущена");
  // The old program's own output: it was started with "--help".
  const std::string err = readAll(dir() / "stderr.txt");
  EXPECT_NE(err.find("Использование: talvex"), std::string::npos) << err;
}

TEST_F(ApplyUpdateProcess, WhatAKilledHelperLeftDoesNotStopTheNextOne) {
  stage(0);
  writeAll(folder / "previous-talvex.part", program.substr(0, program.size() / 2));
  writeAll(target.string() + ".talvex-update.new", release);
  EXPECT_EQ(runHelper(), 0);
  EXPECT_EQ(readAll(dir() / "stderr.txt"), "");
  EXPECT_EQ(readAll(target), release);
  EXPECT_TRUE(readAll(folder / "previous-talvex") == program) << "the backup is not the program";
  EXPECT_EQ(readAll(record), "--help\nдва слова\n");
  for (const auto& e : fs::directory_iterator(dir() / "install"))
    EXPECT_EQ(e.path().filename(), "talvex") << "left beside the program";
}

// Kills `helper` as soon as `name` appears in `where`; false when it ended or the ceiling passed
// first.
bool killWhenCreated(pid_t helper, const fs::path& where, const std::string& name) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, where.c_str(), IN_CREATE) < 0) return false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until && !ending::gone(helper)) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && name == e->name) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (seen) ::kill(helper, SIGKILL);
  ::close(watch);
  return seen;
}

// A helper killed while it copied: what it left is swept at the program's next start, and only
// that; the program's file is whole all the while.
TEST_F(ApplyUpdateProcess, AKilledHelpersLeftoversAreSweptAtTheNextStart) {
  const std::vector<fs::path> leftovers = {
      folder / "previous-talvex.part", folder / "failed-talvex.part",
      folder / ".install-error-12345.tmp", target.string() + ".talvex-update.new",
      target.string() + ".talvex-update.new.part"};
  struct Case {
    std::string name;
    fs::path where;       // the helper is killed once `created` appears there
    std::string created;  // empty: the leftovers are written as such kills leave them
  };
  const std::vector<Case> cases = {
      {"killed while it keeps the old program", folder, "previous-talvex.part"},
      {"killed while it stages the new one", dir() / "install", "talvex.talvex-update.new.part"},
      {"what other moments leave", {}, {}},
  };
  for (const auto& [name, where, created] : cases) {
    SCOPED_TRACE(name);
    for (const fs::path& p : {folder, dir() / "install"})
      fs::remove_all(p);
    fs::create_directories(folder);
    fs::create_directories(dir() / "install");
    // Padding the script never reads: its copies take long enough to be caught half-way.
    stage(works() + "exit 0\n#" + std::string(32 << 20, 'x'), 0);
    if (created.empty()) {
      for (const fs::path& p : leftovers)
        writeAll(p, release);
      writeAll(folder / "previous-talvex", program);
    } else {
      const pid_t helper = startHelper(folder / "update-helper");
      EXPECT_TRUE(killWhenCreated(helper, where, created)) << "the helper was not caught";
      endOf(helper);
    }
    ASSERT_TRUE(readAll(target) == program) << "the program's file is not the old one";
    testkit::PreviewProcess next(config, target.string());
    next.start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(ending::waitUntil(
        [&] {
          for (const fs::path& p : leftovers)
            if (fs::exists(p)) return false;
          return true;
        },
        60s));
    for (const fs::path& p : leftovers)
      EXPECT_FALSE(fs::exists(p)) << p << " is left";
    EXPECT_EQ(next.stop(), 0);
    for (const char* kept : {"talvex", "stable.json", "install.json"})
      EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  }
}

TEST_F(ApplyUpdateProcess, ASecondHelperOnTheSameFolderEndsWithoutDoingAnything) {
  stage(0);
  // The first helper's hold on the folder, taken as it takes it.
  const int first = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::flock(first, LOCK_EX), 0);
  EXPECT_EQ(runHelper(), 0);
  EXPECT_NE(readAll(dir() / "stderr.txt").find("установка этой версии уже выполняется"),
            std::string::npos);
  EXPECT_TRUE(readAll(target) == program) << "the installed program changed";
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(folder / "install-error.txt"));
  ::close(first);
  EXPECT_EQ(runHelper(), 0);
  EXPECT_EQ(readAll(target), release);
}

TEST_F(ApplyUpdateProcess, AFolderOutsideTheDataFolderIsRefused) {
  const fs::path elsewhere = dir() / "99.0.0";
  fs::create_directories(elsewhere);
  writeAll(elsewhere / "install.json", "{}");
  folder = elsewhere;
  EXPECT_EQ(runHelper(TALVEX_EXECUTABLE), 0);
  EXPECT_FALSE(fs::exists(elsewhere / "install-error.txt"));
  EXPECT_NE(readAll(dir() / "stderr.txt").find("папка обновления не принадлежит Talvex"),
            std::string::npos);
}

}  // namespace
}  // namespace talvex

// The ending parent (ending_parent.cpp) as the tests start it: a process whose main thread has
// ended and which lives on until released, and ways to wait for a process's states.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace talvex::ending {

// Polls `done` until it holds; false after `ceiling` (a hang).
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True while a thread of `pid` (every thread when `tid` is 0) waits in poll.
inline bool waitsInPoll(pid_t pid, pid_t tid = 0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    if (tid != 0 && task.path().filename() != std::to_string(tid)) continue;
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
  }
  return false;
}

// True once `pid` has ended: no such process, or one that waits to be reaped.
inline bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class EndingParent {
public:
  EndingParent() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    release_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char* argv[] = {const_cast<char*>(TALVEX_ENDING_PARENT), nullptr};
    char* envp[] = {nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, TALVEX_ENDING_PARENT, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // Its executable can no longer be read once the main thread has gone.
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    EXPECT_TRUE(waitUntil([&] {
      char buffer[4096];
      return ::readlink(exe.c_str(), buffer, sizeof buffer) < 0 && errno == ENOENT;
    })) << "the main thread did not end";
  }
  ~EndingParent() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  EndingParent(const EndingParent&) = delete;
  EndingParent& operator=(const EndingParent&) = delete;

  pid_t pid() const { return pid_; }
  // Lets the process end.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace talvex::ending

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace talvex::platform {

namespace {

Error systemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

Result<std::filesystem::path> readLink(const std::string& link) {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(systemError("readlink " + link, errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

Result<std::filesystem::path> currentExecutable() {
  return readLink("/proc/self/exe");
}

Result<ProgramImage> programImage(const std::filesystem::path& executable) {
  ProgramImage image;
  std::string identity = executable.string();
  if (executable.empty()) {
    auto own = currentExecutable();
    if (!own) return fail(std::move(own.error()));
    // The kernel's name for a file whose path has gone to another one.
    constexpr std::string_view kGone = " (deleted)";
    std::string path = own->string();
    if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
    image.path = path;
    identity = "/proc/self/exe";
  } else {
    image.path = executable;
  }
  struct stat info {};
  if (::stat(identity.c_str(), &info) != 0) return fail(systemError("stat " + identity, errno));
  image.device = info.st_dev;
  image.inode = info.st_ino;
  return image;
}

bool programReplaced(const ProgramImage& image) {
  struct stat info {};
  if (::stat(image.path.c_str(), &info) != 0) return false;
  return info.st_dev != image.device || info.st_ino != image.inode;
}

Result<pid_t> startInNewSession(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: it outlives the program that started it and its terminal.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return fail(fmt::format("запустить программу {}: {}", program.string(), std::strerror(rc)));
  }
  return pid;
}

std::optional<std::string> earlyExit(pid_t child, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return fmt::format("с кодом {}", WEXITSTATUS(status));
      }
      if (WIFSIGNALED(status)) return fmt::format("по сигналу {}", WTERMSIG(status));
      continue;  // stopped or continued: still there
    }
    if (r < 0 && errno != EINTR) return std::nullopt;  // not our child: nothing to observe
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void reapIfEnded(pid_t child) {
  int status = 0;
  (void)::waitpid(child, &status, WNOHANG);
}

Result<std::optional<ProcessWatch>> ProcessWatch::open(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return std::optional<ProcessWatch>(ProcessWatch(pid, static_cast<int>(fd)));
  const int err = errno;
  if (err == ESRCH) return std::optional<ProcessWatch>();
  if (err == ENOSYS) {
    if (!alive(pid)) return std::optional<ProcessWatch>();
    return std::optional<ProcessWatch>(ProcessWatch(pid, -1));
  }
  return fail(systemError("pidfd_open", err));
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
  other.pid_ = -1;
}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::filesystem::path> ProcessWatch::executable() const {
  return readLink(fmt::format("/proc/{}/exe", pid_));
}

Result<bool> ProcessWatch::waitEnded(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (pidfd_ < 0) {
      if (!alive(pid_)) return true;
      if (left.count() <= 0) return false;
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
      continue;
    }
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return fail(systemError("poll", errno));
  }
}

}  // namespace talvex::platform

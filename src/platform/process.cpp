/*
 * Starts programs in sessions of their own, follows them to readiness or their end, and tells
 * whether a program's file has been replaced. A child started here leads its own process group,
 * which is why signals sent to the negated pid reach what it started too. Waiting for a child
 * keeps two steps apart: its end is first seen without reaping, the group is signalled, and only
 * then is the pid given up. Waits use pidfds and inotify where the kernel provides them and short
 * polling where it does not.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/system_error.h"

extern char** environ;

namespace talvex::platform {

namespace {

Error systemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, systemErrorText(err)));
}

// readlink cuts a long target without an error, so a result that fills the buffer may be
// incomplete: 4096 bytes in a buffer of 4096 lead to another try with 8192.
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

// Signal 0 delivers nothing and only tests the pid. A refusal for lack of rights (EPERM) still
// proves that the process exists; an ended process nobody has reaped counts as alive too.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// A child's pidfd, closed with this; -1 on kernels without pidfd.
class PidFd {
public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// "с кодом %d" or "по сигналу %d" for a wait status of an ended child; nothing otherwise.
std::optional<std::string> endOf(int status) {
  if (WIFEXITED(status)) return fmt::format("с кодом {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("по сигналу {}", WTERMSIG(status));
  return std::nullopt;
}

// True once the child has ended; it is left to be reaped.
bool ended(pid_t child) {
  // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0 and
  // the comparison gives false.
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the child unreaped, which keeps its pid from being reused until the group has
    // been signalled.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == child;
    }
    if (errno != EINTR) return true;  // not our child (any more): nothing left to watch
  }
}

// Reaps an ended child: its wait status, or nothing when it was not ours to reap.
std::optional<int> reap(pid_t child) {
  int status = 0;
  for (;;) {
    // Without WNOHANG this blocks, so callers come here only after the child's end has been seen.
    const pid_t r = ::waitpid(child, &status, 0);
    if (r == child) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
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
    // stat through this link reaches the file actually running, even when its path now names
    // another file or none.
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
  // A path that cannot be examined counts as not replaced; true needs a file that is there and
  // differs in device or inode.
  if (::stat(image.path.c_str(), &info) != 0) return false;
  return info.st_dev != image.device || info.st_ino != image.inode;
}

Result<pid_t> startInNewSession(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  // Filled only once args is complete: growing args later could move the strings and leave these
  // pointers dangling.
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
  // A blocked signal mask and ignored signals would pass through exec, so the child gets an empty
  // mask and default actions instead of the caller's.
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
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return fail(fmt::format("запустить программу {}: {}", program.string(), systemErrorText(rc)));
  }
  return pid;
}

// Watches for a failed start: returns how the child ended, such as "с кодом 3", or nothing if it
// exited with 0, still runs after the window or is not our child. A child seen to end is reaped
// here, so its pid must not be used afterwards.
std::optional<std::string> earlyExit(pid_t child, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      if (auto end = endOf(status)) return end;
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

// Deletes any earlier mark, so construct this before starting the child, or the child's own mark
// could be lost. The directory is watched because the mark does not exist yet.
ReadyMark::ReadyMark(std::filesystem::path mark) : mark_(std::move(mark)) {
  ::unlink(mark_.c_str());
  // Non-blocking, so that the draining loop in await stops when no events are left.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ >= 0 &&
      ::inotify_add_watch(inotify_, mark_.parent_path().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR) < 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
}

ReadyMark::~ReadyMark() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool ReadyMark::holds(pid_t child) const {
  std::ifstream in(mark_);
  long long pid = 0;
  // A missing or empty file fails to parse and gives false. A mark for 1234 read when only "12" is
  // written does not match, so the wait goes on.
  return in >> pid && pid == child;
}

ReadyMark::Outcome ReadyMark::await(pid_t child, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  const PidFd pidfd(child);  // the child's end wakes the wait too
  while (!holds(child)) {
    // Looked at before the time limit, so a child that ended just as time ran out is reported as
    // ended, not silent.
    if (ended(child)) {
      // What it started in its session goes with it; a mark written just before the end counts.
      ::kill(-child, SIGKILL);
      const std::optional<int> status = reap(child);
      if (holds(child)) return {Outcome::Kind::ready, {}};
      const auto end = status ? endOf(*status) : std::nullopt;
      return {Outcome::Kind::ended, end.value_or("")};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {Outcome::Kind::silent, {}};
    // Both descriptors wake the wait at once; the short ceiling only covers one that could not
    // be made.
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // With 300 ms left, the wait is at most 300 ms when both descriptors exist and 50 ms
    // otherwise. poll skips a negative descriptor.
    const bool watched = inotify_ >= 0 && pidfd.get() >= 0;
    (void)::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), watched ? 1000 : 50)));
    // Emptied after each wake, since unread events would make the next poll return at once and the
    // loop spin. Their content does not matter: the mark is read again anyway.
    if (inotify_ >= 0) {
      char drain[4096];
      while (::read(inotify_, drain, sizeof drain) > 0) {
      }
    }
  }
  return {Outcome::Kind::ready, {}};
}

// Needs a child that leads its process group, as startInNewSession makes it. The group gets
// SIGTERM, up to `grace` to end, then SIGKILL.
void stopProcessGroup(pid_t child, std::chrono::milliseconds grace) {
  ::kill(-child, SIGTERM);
  auto waitEnd = [child](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const PidFd pidfd(child);
    // Checked once before the clock, so a zero limit still notices a child that has already ended.
    bool gone = ended(child);
    while (!gone && std::chrono::steady_clock::now() < until) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, pidfd.get() >= 0 ? 200 : 20);
      gone = ended(child);
    }
    return gone;
  };
  const bool gone = waitEnd(grace);
  // The rest of its group too, also when the child itself obeyed.
  ::kill(-child, SIGKILL);
  // A child that ended within the grace skips the second wait. One still not gone 5 seconds after
  // SIGKILL is left unreaped, because reap would block on it.
  if (gone || waitEnd(std::chrono::seconds(5))) (void)reap(child);
}

// Gives a watch, nothing when no such process exists, or an error. It works for processes that are
// not our children, whose end waitpid cannot report.
Result<std::optional<ProcessWatch>> ProcessWatch::open(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return std::optional<ProcessWatch>(ProcessWatch(pid, static_cast<int>(fd)));
  const int err = errno;
  if (err == ESRCH) return std::optional<ProcessWatch>();
  // The kernel has no pidfd_open: the watch then carries -1 and waitEnded tests the pid instead.
  if (err == ENOSYS) {
    if (!alive(pid)) return std::optional<ProcessWatch>();
    return std::optional<ProcessWatch>(ProcessWatch(pid, -1));
  }
  return fail(systemError("pidfd_open", err));
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  // The moved-from watch gives up the descriptor, so its destructor does not close the one now
  // owned here.
  other.pidfd_ = -1;
  other.pid_ = -1;
}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::filesystem::path> ProcessWatch::executable() const {
  // Returned as the kernel gives it: unlike in programImage, a " (deleted)" ending stays on.
  return readLink(fmt::format("/proc/{}/exe", pid_));
}

Result<bool> ProcessWatch::waitEnded(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so a poll interrupted by a signal does not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (pidfd_ < 0) {
      if (!alive(pid_)) return true;
      if (left.count() <= 0) return false;
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
      continue;
    }
    pollfd p{pidfd_, POLLIN, 0};
    // Clamped at 0 because poll takes a negative time-out as waiting without end; with no time
    // left it still looks once.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return fail(systemError("poll", errno));
  }
}

}  // namespace talvex::platform

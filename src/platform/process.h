// Processes of the update: the running program's own executable, starting a program in a
// session of its own, watching a started child's first seconds, and waiting for another
// process to end (pidfd_open and poll; kill(pid, 0) on kernels without pidfd).
//
// Thread contract: thread-safe; a ProcessWatch is thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace talvex::platform {

// The running program's executable, links resolved (/proc/self/exe). The system's error.
[[nodiscard]] Result<std::filesystem::path> currentExecutable();

// The file a program runs from, as it was when taken: its path and identity.
struct ProgramImage {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};
// The running program's own file when `executable` is empty (its identity that of the running
// image, even once its path has been given to another file), else that file. The system's error.
[[nodiscard]] Result<ProgramImage> programImage(const std::filesystem::path& executable = {});
// True when the image's path now holds another file (an update replaced the program while it
// runs); a path that cannot be read at all says nothing.
bool programReplaced(const ProgramImage& image);

// Starts `program` with `arguments` (the program's own path in front) in a session of its own,
// standard input from /dev/null, output and errors inherited, and does not wait for it. The
// child's id; the error "запустить программу %s: %s" when it cannot be started (a missing file
// or one that cannot be executed among them).
[[nodiscard]] Result<pid_t> startInNewSession(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

// Watches a child started by startInNewSession for `window`: nothing when it still runs then or
// ended with exit code 0; the description "с кодом %d" or "по сигналу %d" when it ended
// otherwise. A child that ended is reaped.
std::optional<std::string> earlyExit(pid_t child, std::chrono::milliseconds window);

// Reaps a child that has ended, without waiting; for children left running after earlyExit.
void reapIfEnded(pid_t child);

// The sign of life of a program started with startInNewSession: its process id written to the
// file `mark` (by a rename or a write), as the program does once it has started. Made before the
// child starts, so that no write is missed; a mark left from earlier is removed first.
class ReadyMark {
public:
  explicit ReadyMark(std::filesystem::path mark);
  ~ReadyMark();
  ReadyMark(const ReadyMark&) = delete;
  ReadyMark& operator=(const ReadyMark&) = delete;

  struct Outcome {
    enum class Kind { ready, ended, silent };
    Kind kind = Kind::silent;
    std::string ended;  // for `ended`: "с кодом %d" or "по сигналу %d"
  };
  // Waits up to `limit` for the mark to hold `child`'s id or for the child to end. A child that
  // ended is reaped (a mark written before its end still counts as ready) and what else its
  // session's process group still runs is killed. A silent child is left running.
  Outcome await(pid_t child, std::chrono::milliseconds limit) const;

private:
  bool holds(pid_t child) const;

  std::filesystem::path mark_;
  int inotify_ = -1;  // -1 when the folder cannot be watched: the mark is then looked at often
};

// Ends a child started with startInNewSession and everything in its process group: SIGTERM,
// up to `grace` for the child to end, then SIGKILL, and the child reaped (waiting at most a few
// seconds more for a process the kernel holds).
void stopProcessGroup(pid_t child, std::chrono::milliseconds grace);

// Another process, held so that its id cannot be reused while it is watched.
class ProcessWatch {
public:
  // Nothing when no process has the id (it ended). The system's error otherwise.
  [[nodiscard]] static Result<std::optional<ProcessWatch>> open(pid_t pid);
  ~ProcessWatch();
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&&) = delete;
  ProcessWatch(const ProcessWatch&) = delete;

  // The process's executable as the kernel names it (/proc/<pid>/exe); the system's error.
  [[nodiscard]] Result<std::filesystem::path> executable() const;
  // Waits up to `timeout` for the process to end: true when it ended.
  [[nodiscard]] Result<bool> waitEnded(std::chrono::milliseconds timeout) const;

private:
  ProcessWatch(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;  // -1 on kernels without pidfd: polled with kill(pid, 0)
};

}  // namespace talvex::platform

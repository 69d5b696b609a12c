// Watcher: the sync folder's file-system watcher over Linux inotify, one watch per folder (not
// recursive).
//
// It reports, for every folder added to it, entries created there, entries moved in, entries
// deleted or moved away and files closed after writing, each with its full path and whether it is
// a folder; a lost queue (overflow), after which only a full scan knows what changed; the end of a
// folder's watch (the folder removed, moved or unmounted); and its own read failures.
// Symbolic links are not followed: a link given to add() is refused unless the caller asks for
// it (the sync folder's root, which a user may name through a link), and a link created in a
// watched folder is reported as the entry it is, never as a folder.
//
// Thread contract: thread-safe. next() is called by one task at a time; add(), wake() and close()
// from any task. wake() and close() end a waiting next() at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/thread_annotations.h"

namespace talvex::workspace {

struct WatchEvent {
  enum class Kind {
    created,   // a new entry (also a folder made in place)
    movedIn,   // an entry renamed into the folder
    written,   // a file closed after writing
    removed,   // an entry deleted or renamed away
    gone,      // a watched folder's watch ended: it was removed, moved away or unmounted
    overflow,  // events were lost: scan everything (path empty)
    error,     // the watcher failed to read its events (`error` set, path empty)
  };
  Kind kind = Kind::created;
  std::filesystem::path path;
  bool directory = false;
  std::string error;
};

class Watcher {
public:
  // Errors: "создать наблюдение за папкой: %s" with the system's text.
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> create();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder `dir` (one level); with `followLink`, the folder a link `dir` names.
  // Adding a folder again, or another name of one already watched, keeps one watch. Errors:
  // "наблюдать за папкой %s: %s" (a link or a missing folder among them; the system's limit of
  // watches in words of its own), "наблюдение закрыто" after close().
  [[nodiscard]] Status add(const std::filesystem::path& dir, bool followLink = false);

  // The events that arrived, waiting up to `timeout` for the first; an empty list when none came.
  // Nothing once close() was called.
  std::optional<std::vector<WatchEvent>> next(std::chrono::milliseconds timeout);

  // Ends a waiting next() (or the next call) at once with what arrived so far: work that does not
  // come from the folder is due.
  void wake();

  // Ends the watcher: a waiting next() returns at once, later calls find it closed. Idempotent.
  void close();

private:
  Watcher(int inotifyFd, int wakeFd);
  void readEvents(std::vector<WatchEvent>& out);

  // Constant after construction; closed by the destructor.
  const int inotifyFd_;
  const int wakeFd_;

  std::mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<int, std::filesystem::path> folders_ GUARDED_BY(mu_);  // watch descriptor to folder
};

}  // namespace talvex::workspace

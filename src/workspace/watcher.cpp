/*
 * Turns raw inotify records into events with full paths. One thread waits in next() on two
 * descriptors, the inotify queue and an eventfd that wake() and close() write to; readEvents()
 * then empties the queue and finds each record's folder by its watch descriptor in folders_. The
 * lock guards that map and the closed flag but is not held during the wait, so folders can be
 * added meanwhile.
 */
#include "workspace/watcher.h"
#include "core/system_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace talvex::workspace {

namespace {

// Creation, moves in and out, removal and closes after writing; a folder only.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR;

// The system's text says "No space left on device", which sends a user to the wrong place.
constexpr const char* kWatchLimitText =
    "исчерпан предел наблюдений за папками в системе (fs.inotify.max_user_watches)";

std::string systemText(int err) {
  return systemErrorText(err);
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::create() {
  // Non-blocking, because readEvents() reads until the queue is empty and would otherwise hang on
  // its last read.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(fmt::format("создать наблюдение за папкой: {}", systemText(errno)));
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("создать наблюдение за папкой: {}", systemText(err)));
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::Watcher(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}

// Takes no lock: no other call may still be running on this object.
Watcher::~Watcher() {
  ::close(inotifyFd_);
  ::close(wakeFd_);
}

Status Watcher::add(const std::filesystem::path& dir, bool followLink) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("наблюдение закрыто");
  // The lock spans this call and the map entry, so readEvents() cannot look up the new descriptor
  // before its folder is recorded. With IN_DONT_FOLLOW a link is not a folder, and IN_ONLYDIR
  // refuses it.
  const int wd = inotify_add_watch(inotifyFd_, dir.c_str(),
                                   followLink ? kWatchMask : kWatchMask | IN_DONT_FOLLOW);
  if (wd < 0) {
    const int err = errno;
    return fail(fmt::format("наблюдать за папкой {}: {}", dir.string(),
                            err == ENOSPC ? kWatchLimitText : systemText(err)));
  }
  // The same folder under another name keeps its descriptor; the newest name is the one in use.
  folders_[wd] = dir;
  return ok();
}

void Watcher::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Only the flag is set here; the descriptors stay open until the destructor, so a running poll
  // never loses them.
  closed_ = true;
  const std::uint64_t one = 1;
  // A full counter still wakes the poll: the descriptor stays readable.
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Watcher::wake() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

std::optional<std::vector<WatchEvent>> Watcher::next(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
  }
  std::vector<WatchEvent> out;
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // A negative timeout would make poll wait forever, so it becomes 0; one above the int range,
  // such as 3000000000 ms, is cut to 2147483647.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const int ready = ::poll(fds, 2, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
  if (ready < 0) {
    if (errno == EINTR) return out;
    WatchEvent e;
    e.kind = WatchEvent::Kind::error;
    e.error = fmt::format("наблюдение за папкой: {}", systemText(errno));
    out.push_back(std::move(e));
    return out;
  }
  if ((fds[1].revents & POLLIN) != 0) {
    std::lock_guard lock(mu_);
    // After a close, events still in the queue are dropped.
    if (closed_) return std::nullopt;
    // A wake, not the close: drained, so the next wait sleeps again.
    std::uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
  }
  if ((fds[0].revents & POLLIN) != 0) readEvents(out);
  return out;
}

void Watcher::readEvents(std::vector<WatchEvent>& out) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
    if (n < 0) {
      // EAGAIN is the normal end, an empty queue. After EINTR, unread records keep the descriptor
      // readable for the next poll.
      if (errno == EAGAIN || errno == EINTR) return;
      WatchEvent e;
      e.kind = WatchEvent::Kind::error;
      e.error = fmt::format("наблюдение за папкой: {}", systemText(errno));
      out.push_back(std::move(e));
      return;
    }
    if (n == 0) return;
    std::lock_guard lock(mu_);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      // Advanced before any `continue`, so skipped records are passed too. The length includes
      // padding: "a.txt" takes 16 bytes after a 16-byte header, so the next record starts at 32,
      // and strnlen below cuts the name to 5.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // Tested before the lookup, because an overflow record belongs to no watch.
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        out.push_back(WatchEvent{WatchEvent::Kind::overflow, {}, false, {}});
        continue;
      }
      auto folder = folders_.find(event.wd);
      // The kernel has dropped this watch, so its entry goes as well; adding the folder again
      // starts a new one.
      if ((event.mask & IN_IGNORED) != 0) {
        if (folder != folders_.end()) {
          out.push_back(WatchEvent{WatchEvent::Kind::gone, folder->second, true, {}});
          folders_.erase(folder);
        }
        continue;
      }
      // A record without a name concerns the watched folder itself, not an entry in it.
      if (folder == folders_.end() || event.len == 0) continue;
      WatchEvent e;
      if ((event.mask & IN_MOVED_TO) != 0) {
        e.kind = WatchEvent::Kind::movedIn;
      } else if ((event.mask & IN_CREATE) != 0) {
        e.kind = WatchEvent::Kind::created;
      } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
        e.kind = WatchEvent::Kind::written;
      } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        e.kind = WatchEvent::Kind::removed;
      } else {
        continue;
      }
      e.path = folder->second / std::string(name, ::strnlen(name, event.len));
      e.directory = (event.mask & IN_ISDIR) != 0;
      out.push_back(std::move(e));
    }
  }
}

}  // namespace talvex::workspace

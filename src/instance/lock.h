// The single-instance lock: one byte at offset 0 of a lock file, held through an open-file-
// description lock for as long as the file stays open.
//
// Open-file-description locks (F_OFD_SETLK) belong to the open file, not to the process: a second
// open of the same file in this process conflicts like another process would, closing some other
// descriptor of the file does not drop the lock, and the descriptor is close-on-exec, so a child
// started with exec never holds it. The lock ends when the file is closed or the process ends.
//
// Thread contract: thread-compatible (one owner; close() and the destructor are not concurrent).
#pragma once

#include <filesystem>
#include <memory>

#include "core/error.h"

namespace talvex::instance {

// "Talvex уже работает с этой базой. Используйте существующее окно или локальный API": another
// open of the lock file holds it. Returned unwrapped; test with is().
extern const ErrorIdentity ErrAlreadyRunning;

class Lock {
public:
  // Creates the file's folder with missing parents (0755), opens the file for reading and writing
  // (created empty with mode 0600 when missing; a symbolic link is refused) and locks it without
  // waiting. Errors: ErrAlreadyRunning when the lock is held elsewhere (the file is closed again);
  // "создать папку %s: %s", "открыть файл блокировки %s: %s", "заблокировать файл %s: %s".
  [[nodiscard]] static Result<std::unique_ptr<Lock>> acquire(const std::filesystem::path& file);

  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Closes the file, which releases the lock. Idempotent: later calls return the first result.
  // Error: "закрыть файл блокировки %s: %s".
  [[nodiscard]] Status close();

  const std::filesystem::path& path() const { return path_; }

private:
  Lock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
  Status closed_;
};

}  // namespace talvex::instance

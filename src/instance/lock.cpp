/*
 * Takes a one-byte write lock on a file and hands the open descriptor to a Lock, whose close, also
 * run by the destructor, gives it up.
 */
#include "instance/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"

namespace talvex::instance {

const ErrorIdentity ErrAlreadyRunning{
    "Talvex уже работает с этой базой. Используйте существующее окно или локальный API"};

namespace {

// The code comes by value, so the formatting and allocation here cannot change the errno being
// reported.
Error fileError(std::string_view what, const std::filesystem::path& path, int code) {
  return wrap(fmt::format("{} {}", what, path.string()),
              Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code)));
}

}  // namespace

Result<std::unique_ptr<Lock>> Lock::acquire(const std::filesystem::path& file) {
  // A bare file name has an empty parent path and needs no folder.
  if (auto dir = file.parent_path(); !dir.empty()) {
    if (auto st = ensureDir(dir, kDataDirMode); !st) return fail(st.error());
  }

  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kDataFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileError("открыть файл блокировки", file, errno));

  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A lock range may lie past the end of the file, so a newly created empty file works too.
  lock.l_len = 1;
  lock.l_pid = 0;  // required to be 0 for open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return fail(ErrAlreadyRunning);
    return fail(fileError("заблокировать файл", file, err));
  }
  return std::unique_ptr<Lock>(new Lock(file, fd));
}

Lock::~Lock() {
  (void)close();
}

Status Lock::close() {
  if (fd_ < 0) return closed_;
  int fd = fd_;
  // Cleared before closing, so a later call cannot close a descriptor number reused since.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) {
    closed_ = fail(fileError("закрыть файл блокировки", path_, errno));
  }
  return closed_;
}

}  // namespace talvex::instance

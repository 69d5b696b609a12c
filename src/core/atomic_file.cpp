/*
 * Replaces, creates and reads files through raw POSIX calls. The low-level helpers return 0 or an
 * errno value, so that a later call cannot overwrite the number before it is reported. fileError
 * turns it into a text naming the operation and path, with the number attached as a detail that
 * isFileNotFound reads back.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/scope_exit.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

Error systemError(int code) {
  return Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code));
}

Error fileError(std::string_view what, const fs::path& path, int code) {
  return wrap(fmt::format("{} {}", what, path.string()), systemError(code));
}

// Converts the random hex to decimal, so the length varies: "00ff" would give "255".
std::string randomDigits() {
  return std::to_string(std::stoul(randomHex(4), nullptr, 16));
}

// Writes all of `data`, resuming after interrupts and short writes.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // One write on Linux transfers just under 2 GiB at most; with 1 GiB chunks, 2.5 GiB takes at
    // least three calls.
    std::size_t chunk = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int closeFd(int fd) {
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

bool isFileNotFound(const Error& err) {
  auto* d = findDetail<FileErrorDetail>(err);
  return d != nullptr && d->code == ENOENT;
}

Status writeFileAtomic(const fs::path& target, std::string_view data, mode_t mode,
                       std::string_view tempPrefix, std::string_view tempSuffix) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix =
      tempPrefix.empty() ? "." + target.filename().string() + "-" : std::string(tempPrefix);

  fs::path temp;
  int fd = -1;
  // O_EXCL makes open refuse an existing name, so another writer's temporary file is never reused.
  // Only such a collision draws a new name; other errors end the loop with errno intact for the
  // message below.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / (prefix + randomDigits() + std::string(tempSuffix));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(fileError("создать временный файл для", target, errno));

  bool open = true;
  // Runs on every early return below, after the error has already captured errno.
  ScopeExit cleanup([&] {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
  });

  if (::fchmod(fd, mode) != 0) return fail(fileError("установить права файла", target, errno));
  if (int err = writeAll(fd, data)) return fail(fileError("записать файл", target, err));
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(fileError("сбросить на диск файл", target, errno));
  // Cleared before closing: a second close in the cleanup could hit a descriptor number another
  // thread has since been given.
  open = false;
  if (int err = closeFd(fd)) return fail(fileError("закрыть файл", target, err));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(fileError("заменить файл", target, errno));
  }
  cleanup.release();

  if (int err = fsyncDir(dir)) return fail(fileError("сбросить на диск папку", dir, err));
  return ok();
}

Status ensureDir(const fs::path& dir, mode_t mode) {
  fs::path p = dir.lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();  // "a/b/" names "a/b"
  if (p.empty() || p == "." || p == p.root_path()) return ok();

  int err = ::mkdir(p.c_str(), mode) == 0 ? 0 : errno;
  // A parent is missing: with only "a" present, "a/b/c" fails here, the recursion creates "a/b",
  // and the second mkdir adds "c".
  if (err == ENOENT) {
    if (auto st = ensureDir(p.parent_path(), mode); !st) return st;
    err = ::mkdir(p.c_str(), mode) == 0 ? 0 : errno;
  }
  if (err == 0) {
    // mkdir applied the umask; the folder gets exactly `mode`.
    if (::chmod(p.c_str(), mode) != 0) return fail(fileError("создать папку", p, errno));
    return ok();
  }
  // Also reached when another process created the folder first. stat follows links, so a link to a
  // folder is accepted.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    err = ENOTDIR;
  }
  return fail(fileError("создать папку", p, err));
}

Result<std::string> readFileLimited(const fs::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("прочитать файл", path, errno));
  ScopeExit closer([&] { ::close(fd); });

  std::string out;
  struct stat st {};
  // The reported size only guides the reservation; the limit is enforced on the bytes actually
  // read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("прочитать файл", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit; a file of exactly `maxBytes`
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail(fmt::format("файл {} больше {} байт", path.string(), maxBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace talvex

/*
 * Hashes, copies, downloads and swaps files so that a final name receives its content only once
 * that content is complete and flushed. New content goes to a sibling name ending in ".part", is
 * synced and closed, and is then renamed; a failure on the way removes the partial file.
 * Client::download sends each chunk from httpsGet to both the disk and a running digest.
 * replaceBinary chains the helpers: it checks the staged file and the target, secures a backup,
 * makes a verified copy beside the target and ends with one rename. Failures come back as Status
 * or Result values, and those of system calls carry the path and the errno.
 */
#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/atomic_file.h"
#include "updater/crypto.h"
#include "updater/errors.h"
#include "updater/http.h"

namespace talvex::updater {

namespace {

// Upper bound of a single read, so hashing and copying use the same memory whatever the file's
// size.
constexpr std::size_t kChunk = 65536;

// Takes the errno by value, so the caller's code is fixed before formatting or later clean-up
// calls can change it. The number also travels as a FileErrorDetail beside the readable text.
Error systemError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::withDetail(fmt::format("{} {}: {}", what, path.string(), systemErrorText(err)),
                           std::make_shared<FileErrorDetail>(err));
}

// A file descriptor closed on every way out.
class Fd {
public:
  // Any negative number means "no descriptor", so the result of a failed open can be stored
  // directly and tested with valid().
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's error.
  int close() {
    // The descriptor is forgotten even when close fails: its number may already be in use
    // elsewhere, and a second close from the destructor could hit a stranger's file.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

// A write may take only part of the data, so the loop drops what was accepted and goes on with the
// rest. An interrupted call (EINTR) wrote nothing and is repeated.
Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("записать файл", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Reads the whole file through `consume`; the byte count.
Result<std::int64_t> readThrough(const std::filesystem::path& path,
                                 const std::function<void(std::string_view)>& consume) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("открыть файл", path, errno));
  std::vector<char> buffer(kChunk);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("прочитать файл", path, errno));
    }
    // Zero bytes means end of file; a short read does not, so the loop goes on until this point.
    if (n == 0) break;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  return total;
}

// Makes a finished rename durable, since the new name lives in the folder and not in the file.
// Best effort: the rename has already happened, so a failure here is not reported. A bare file
// name has an empty parent path, hence ".".
void syncFolder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// Uses lstat, so a symbolic link counts as present even when it points nowhere.
bool present(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status regularOrMissing(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file passes: a backup normally does not exist yet, and a missing target or staged
    // file fails later when it is opened for hashing.
    if (errno == ENOENT) return ok();
    return fail(systemError("проверить файл", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(text::kNotRegular);
  return ok();
}

}  // namespace

Result<std::string> readPrefix(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("открыть файл", path, errno));
  std::string out;
  std::vector<char> buffer(kChunk);
  while (out.size() < limit) {
    // Each read asks for no more than is still wanted: with a limit of 70000 the first asks for
    // 65536 bytes and, if that is filled, the second for 4464. A limit of 0 opens the file and
    // returns an empty string.
    const ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("прочитать файл", path, errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  Sha256 digest;
  auto read = readThrough(path, [&](std::string_view chunk) { digest.update(chunk); });
  if (!read) return fail(std::move(read.error()));
  return digest.hexDigest();
}

Status verifyFile(const std::filesystem::path& path, const Artifact& artifact) {
  Sha256 digest;
  auto read = readThrough(path, [&](std::string_view chunk) { digest.update(chunk); });
  if (!read) return fail(std::move(read.error()));
  // The size is compared first, so a file of the wrong length is refused without finishing the
  // digest. Both kinds of mismatch give the same error.
  if (*read != artifact.size || !equalFold(digest.hexDigest(), artifact.sha256)) {
    return fail(text::kFileChanged);
  }
  return ok();
}

namespace {

// Moves `from` to `to` only when nothing is at `to`; EEXIST otherwise.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the flag or the call itself is unsupported. Any other error, EEXIST
  // included, is final and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// copyFile with `check` run on the complete copy before it takes its name.
Status copyChecked(const std::filesystem::path& source, const std::filesystem::path& destination,
                   mode_t mode, const std::function<Status(const std::filesystem::path&)>& check) {
  // An early refusal that saves the copying. The binding check is renameNoReplace at the end,
  // because the name may be taken while the copy is being written.
  if (present(destination)) return fail(systemError("создать файл", destination, EEXIST));
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(systemError("открыть файл", source, errno));
  // Written under a name of its own and renamed into place, so a copy broken off half-way never
  // stands under the final name. A leftover of such a copy is ours to replace.
  const std::filesystem::path part = destination.string() + ".part";
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("удалить файл", part, errno));
  }
  // O_EXCL insists on creating the file here, so the data cannot land in a file or link that
  // appeared after the unlink above.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return fail(systemError("создать файл", part, errno));
  // The caller builds the error before this runs, so closing and unlinking cannot disturb its
  // errno. It also works after out.close(), because reset() then finds no descriptor to close.
  auto removeOnFailure = [&](Error err) {
    out.reset();
    ::unlink(part.c_str());
    return fail(std::move(err));
  };
  // The mode given to open is reduced by the process umask: 0755 under umask 077 would become
  // 0700. fchmod sets exactly the requested mode.
  if (::fchmod(out.get(), mode) != 0) {
    return removeOnFailure(systemError("изменить права файла", part, errno));
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return removeOnFailure(systemError("прочитать файл", source, errno));
    }
    if (n == 0) break;
    if (auto st =
            writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), part);
        !st) {
      return removeOnFailure(std::move(st.error()));
    }
  }
  // Flushed before the rename, otherwise a crash could leave the final name pointing at data that
  // never reached the disk.
  if (::fsync(out.get()) != 0) {
    return removeOnFailure(systemError("сбросить на диск файл", part, errno));
  }
  // Some file systems report a delayed write error only on close, so the result is checked before
  // the copy is accepted.
  if (const int err = out.close(); err != 0) {
    return removeOnFailure(systemError("закрыть файл", part, err));
  }
  // Runs on the closed ".part" file, so a rejected copy never gets the final name. copyFile passes
  // an empty function and skips this step.
  if (check) {
    if (auto st = check(part); !st) return removeOnFailure(std::move(st.error()));
  }
  if (const int err = renameNoReplace(part, destination); err != 0) {
    return removeOnFailure(systemError("создать файл", destination, err));
  }
  syncFolder(destination.parent_path());
  return ok();
}

}  // namespace

Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                mode_t mode) {
  return copyChecked(source, destination, mode, {});
}

// rename swaps the name in one step, so a failure leaves both files where they were. Both paths
// must be on one file system, as rename cannot cross between them.
Status atomicReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(systemError("заменить файл", to, errno));
  }
  syncFolder(to.parent_path());
  return ok();
}

Status Client::download(const Context& ctx, const Artifact& artifact,
                        const std::filesystem::path& path,
                        const std::function<void(std::int64_t)>& progress) const {
  if (auto st = httpsURL(artifact.url); !st) return st;
  // Checked before anything is created. The size is also the ceiling for the bytes accepted below.
  if (artifact.size < 1 || artifact.size > kMaxArtifactBytes) return fail(text::kBadSize);
  if (auto st = ensureDir(path.parent_path(), kPrivateDirMode); !st) return st;

  const std::filesystem::path part = path.string() + ".part";
  auto create = [&] {
    return ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  };
  int raw = create();
  if (raw < 0 && errno == EEXIST) {
    // A broken earlier download: start afresh.
    if (::unlink(part.c_str()) != 0) return fail(systemError("удалить файл", part, errno));
    raw = create();
  }
  if (raw < 0) return fail(systemError("создать файл", part, errno));
  Fd fd(raw);
  bool renamed = false;
  // Removes the partial file on every return until `renamed` is set. It holds references, so
  // `part` and `renamed` must be declared before it and outlive it.
  struct RemovePart {
    const std::filesystem::path& part;
    bool& renamed;
    ~RemovePart() {
      if (!renamed) ::unlink(part.c_str());
    }
  } removePart{part, renamed};
  if (::fchmod(fd.get(), 0600) != 0) return fail(systemError("изменить права файла", part, errno));

  Sha256 digest;
  std::int64_t received = 0;
  auto status = httpsGet(ctx, limits(options_.downloadLimit, true), artifact.url, {},
                         [&](std::string_view chunk) -> Status {
                           received += static_cast<std::int64_t>(chunk.size());
                           // Tested before writing, so surplus bytes never reach the disk: with a
                           // size of 100 and 90 bytes received, a chunk of 20 makes 110 and ends
                           // the transfer.
                           if (received > artifact.size) return fail(text::kSizeMismatch);
                           if (auto st = writeAll(fd.get(), chunk, part); !st) return st;
                           digest.update(chunk);
                           if (progress) progress(received);
                           return ok();
                         });
  if (!status) {
    const Error& err = status.error();
    // The two identities set by httpsGet become texts for the user. Other errors, such as a size
    // mismatch or a failed write from the sink above, pass through unchanged.
    if (is(err, ErrNoResponse)) return fail(text::kDownloadFailed);
    if (is(err, ErrBodyBroken)) return fail(text::kDownloadBroken);
    return fail(err);
  }
  if (*status != 200) return fail(fmt::format(text::kDownloadStatus, *status));
  // Too many bytes were already refused in the sink, so only a short body is left to catch here.
  // The digest is compared after that.
  if (received < artifact.size) return fail(text::kIncomplete);
  if (!equalFold(digest.hexDigest(), artifact.sha256)) return fail(text::kDigestMismatch);

  if (::fsync(fd.get()) != 0) return fail(systemError("сбросить на диск файл", part, errno));
  if (const int err = fd.close(); err != 0) return fail(systemError("закрыть файл", part, err));
  // The file stays at 0600 until its size and digest have matched, and becomes executable only
  // now.
  if (::chmod(part.c_str(), kExecutableMode) != 0) {
    return fail(systemError("изменить права файла", part, errno));
  }
  // Renamed over the earlier file, never after removing it: a failed move leaves it in place.
  if (auto st = renameOver(part, path); !st) return st;
  renamed = true;
  return ok();
}

// The name is in the target's own folder, which keeps the last rename within one directory.
std::filesystem::path nextFilePath(const std::filesystem::path& target) {
  return target.string() + ".talvex-update.new";
}

// Every check and both copies come before the single step that touches the target, so an earlier
// error leaves the installed program as it was. The order matters: the backup must exist and be
// verified before the target is replaced.
Status replaceBinary(const std::filesystem::path& target, const std::filesystem::path& staged,
                     const std::filesystem::path& backup, std::string_view expectedTargetSHA256,
                     const Artifact& artifact, const ReplaceHooks& hooks) {
  for (const auto* p : {&target, &staged, &backup}) {
    if (!p->is_absolute()) return fail(text::kNotAbsolute);
  }
  // Looked at without following links: a link could lead the rename anywhere.
  for (const auto* p : {&target, &staged, &backup}) {
    if (auto st = regularOrMissing(*p); !st) return st;
  }
  if (target.native() == staged.native() || target.native() == backup.native() ||
      staged.native() == backup.native()) {
    return fail(text::kSamePaths);
  }
  if (auto st = verifyFile(staged, artifact); !st) return st;

  auto current = fileSHA256(target);
  if (!current) return fail(std::move(current.error()));
  // The caller states which program it expects to replace. A target changed since then is neither
  // backed up nor overwritten.
  if (!equalFold(*current, expectedTargetSHA256)) return fail(text::kTargetChanged);

  if (!present(backup)) {
    // Verified before it takes its name: a roll-back relies on this copy.
    auto sameAsTarget = [&](const std::filesystem::path& copy) -> Status {
      auto copied = fileSHA256(copy);
      if (!copied) return fail(std::move(copied.error()));
      if (!equalFold(*copied, expectedTargetSHA256)) return fail(text::kBackupMismatch);
      return ok();
    };
    if (auto st = copyChecked(target, backup, kExecutableMode, sameAsTarget); !st) {
      return fail(wrap(text::kBackupFailed, std::move(st.error())));
    }
  } else {
    // A backup left by an earlier attempt is reused when it holds the expected program, which lets
    // a failed replacement be repeated. Any other content is refused and never overwritten.
    auto kept = fileSHA256(backup);
    if (!kept) return fail(std::move(kept.error()));
    if (!equalFold(*kept, expectedTargetSHA256)) return fail(text::kBackupDiffers);
  }

  const std::filesystem::path next = nextFilePath(target);
  // Checked before RemoveNext exists, so a file that was already there is refused and not deleted.
  if (present(next)) return fail(text::kNextExists);
  if (auto st = copyChecked(
          staged, next, kExecutableMode,
          [&](const std::filesystem::path& copy) { return verifyFile(copy, artifact); });
      !st) {
    return st;
  }
  bool moved = false;
  // From here on the copy is this call's own and is removed on failure. After a successful rename
  // the name is gone and `moved` prevents the unlink.
  struct RemoveNext {
    const std::filesystem::path& next;
    bool& moved;
    ~RemoveNext() {
      if (!moved) ::unlink(next.c_str());
    }
  } removeNext{next, moved};
  // Hashed once more under its final staging name, directly before it becomes the installed
  // program.
  if (auto st = verifyFile(next, artifact); !st) return st;
  auto st = hooks.rename ? hooks.rename(next, target) : atomicReplace(next, target);
  if (!st) return fail(wrap(text::kReplaceFailed, std::move(st.error())));
  moved = true;
  return ok();
}

}  // namespace talvex::updater

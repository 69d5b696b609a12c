// The guarded reading of one snapshot file.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/scope_exit.h"
#include "importer/errors.h"
#include "importer/guarded_detail.h"
#include "importer/plan.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/snapshot.h"
#include "store/source/archive.h"

namespace talvex::importer {
namespace {

// Bounds the retries on a file that keeps changing; the test hook sees the attempts as 0, 1 and 2.
constexpr int kAttempts = 3;

// A text-format file below this size keeps its cells even when asked to leave them: they are
// rebuilt from its text, dates and all, at each walk, which costs more than they take.
constexpr std::size_t kLargeTextFileBytes = std::size_t{4} << 20;

// FF FE is the UTF-16 little-endian byte order mark. The casts matter where char is signed: there
// byte 0xFF would compare as -1 and never match.
bool textFormat(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

// The code comes in as a parameter, so errno is read at the call, before formatting can change it.
// It is also kept as a detail, for callers that need more than text.
Error fileError(std::string_view what, const std::string& path, int code) {
  return wrap(fmt::format("{} {}", what, path),
              Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code)));
}

// Nanoseconds are compared too, because two writes within one second have the same tv_sec.
bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A regular file of at most the archive's limit; anything else is refused before it is read,
// so a pipe cannot block the import and a device cannot fill the memory.
Status usable(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return fail(errors::notRegularFile(path));
  // The cast follows the regular-file test and makes the comparison with the limit unsigned.
  if (static_cast<std::uint64_t>(info.st_size) > sourceprofile::kMaxSourceBytes)
    return fail(errors::snapshotTooLarge(path));
  return ok();
}

Result<std::string> readWhole(const std::string& path) {
  int fd = -1;
  do {
    // O_NONBLOCK makes opening a pipe return at once instead of waiting for a writer. The path may
    // have been replaced since the caller's stat, so the descriptor itself is examined again
    // below.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileError("открыть файл", path, errno));
  ScopeExit closer([&] { ::close(fd); });
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(fileError("прочитать файл", path, errno));
  if (auto st = usable(path, info); !st) return fail(st.error());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);  // one more shows a file that grew
  std::size_t got = 0;
  // The size from fstat is only a starting guess; reading goes on until end of file. A 100-byte
  // file gets a 101-byte buffer, and if that fills up the buffer grows to 202.
  while (true) {
    if (got == bytes.size()) {
      if (bytes.size() > sourceprofile::kMaxSourceBytes)
        return fail(errors::snapshotTooLarge(path));
      // Growth stops at one byte past the limit: filling that last byte is enough to prove the
      // file too large.
      bytes.resize(std::min(bytes.size() * 2, sourceprofile::kMaxSourceBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("прочитать файл", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

namespace detail {

// Reads until one attempt sees the same file state before and after, then hashes and parses those
// bytes. Failure to read, instability and a wrong checksum fail the call; a parse failure comes
// back inside the result, so callers must check parseError as well.
Result<GuardedSnapshot> readGuardedSnapshot(const std::string& path,
                                            std::string_view expectedSha256, bool allowDraft,
                                            const std::function<void(int)>& afterRead,
                                            SnapshotCells cells) {
  std::optional<std::string> stable;
  for (int attempt = 0; attempt < kAttempts && !stable; ++attempt) {
    struct stat before {};
    // Only a changed file is tried again; an error from stat or from reading ends the call at
    // once.
    if (::stat(path.c_str(), &before) != 0) return fail(fileError("проверить файл", path, errno));
    if (auto st = usable(path, before); !st) return fail(st.error());
    auto bytes = readWhole(path);
    if (!bytes) return fail(bytes.error());
    if (afterRead) afterRead(attempt);
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0) return fail(fileError("проверить файл", path, errno));
    if (sameState(before, after) && bytes->size() == static_cast<std::size_t>(before.st_size))
      stable = std::move(*bytes);
  }
  if (!stable) return fail(errors::kChangingWhileRead);

  GuardedSnapshot out;
  out.bytes = std::move(*stable);
  out.sha256 = sha256Hex(out.bytes);
  // An empty expectation turns the check off. Otherwise the texts must match exactly, in the form
  // hexEncode writes.
  if (!expectedSha256.empty() && expectedSha256 != out.sha256)
    return fail(errors::kChecksumMismatch);
  // Only an initial value; both branches below replace it.
  Result<model::SourceSnapshot> parsed = fail(Error(""));
  if (cells == SnapshotCells::leftInFile && textFormat(out.bytes) &&
      out.bytes.size() < kLargeTextFileBytes)
    cells = SnapshotCells::held;
  if (cells == SnapshotCells::leftInFile) {
    parsed = sourceprofile::parseSnapshotWithoutCells(out.bytes, allowDraft);
  } else {
    parsed = sourceprofile::parseSnapshot(out.bytes);
    // The strict parser goes first, so a draft that passes it is treated as an ordinary snapshot.
    if (!parsed && allowDraft) parsed = sourceprofile::parsePreservedDraftSnapshot(out.bytes);
  }
  if (!parsed) {
    out.parseError = parsed.error();
    return out;
  }
  out.snapshot = std::move(*parsed);
  // Must be set before out.cells() is called below, since that method decides by this flag.
  out.cellsLeftInFile = cells == SnapshotCells::leftInFile;
  // A file whose history could not be read back once stored is refused now, before anything of
  // it is written.
  if (auto st = store::checkStorableSourceSnapshot(out.snapshot, out.cells()); !st) {
    // The snapshot is dropped, but the bytes and checksum stay in the result beside the reason.
    out.snapshot = {};
    out.cellsLeftInFile = false;
    out.parseError = st.error();
  }
  return out;
}

}  // namespace detail

model::SourceColumnCells GuardedSnapshot::cells() const {
  // The default value is returned when the cells are held in the snapshot or nothing was parsed.
  if (!cellsLeftInFile) return {};
  return sourceprofile::columnCellsReader(bytes, snapshot);
}

Result<GuardedSnapshot> readGuardedSnapshot(const std::string& path,
                                            std::string_view expectedSha256, bool allowDraft,
                                            SnapshotCells cells) {
  // The empty hook is tested before use, so no call happens between reading and the second stat.
  return detail::readGuardedSnapshot(path, expectedSha256, allowDraft, {}, cells);
}

}  // namespace talvex::importer

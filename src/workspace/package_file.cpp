/*
 * Writes and reads package files, each a four-byte magic followed by a Zstandard stream. Both
 * writers build the compressed file in memory, check it against the size limits and only then put
 * it in place atomically through a hidden partial file. Both readers share one step that loads a
 * regular file and checks its magic; the payload is then unpacked whole or handed out piece by
 * piece. Writers and readers compute the payload limit with the same function, so they agree on
 * what is acceptable. A separate sweep removes the partial files one writer left behind.
 */
#include "workspace/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/scope_exit.h"
#include "sourceprofile/compression.h"
#include "workspace/errors.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMagicBytes = 4;
// Frames written with a larger window would need more decoder memory than a package may use.
constexpr int kWindowLogMax = 27;

// The system error code travels as a detail beside its text, so a caller can tell causes apart
// without parsing the message.
Error packageFileError(std::string_view what, const fs::path& path, int code) {
  return wrap(fmt::format("{} {}", what, path.string()),
              Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code)));
}

bool knownMagic(std::string_view magic) {
  return magic == kProjectMagic || magic == kRunMagic || magic == kAnnotationMagic ||
         magic == kCorrectionsMagic;
}

Error zstdError(const char* prefix, std::size_t code) {
  return wrap(prefix, Error(ZSTD_getErrorName(code)));
}

// The package file's bytes: `magic`, then the payload as one Zstandard stream.
Result<std::string> packageBytes(std::string_view magic, std::string_view payload) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail(wrap(errors::kCompress, Error("не удалось создать кодер")));
  // Level 1, the fastest of the regular levels: the negative ones gain little speed and lose
  // most of the ratio on these repetitive maps.
  if (auto rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1); ZSTD_isError(rc))
    return fail(zstdError(errors::kCompress, rc));
  // ZSTD_compressBound is the worst case for a payload of this size, so a single call has room
  // enough even for data that does not shrink.
  std::string out(magic.size() + ZSTD_compressBound(payload.size()), '\0');
  magic.copy(out.data(), magic.size());
  std::size_t n = ZSTD_compress2(cctx.get(), out.data() + magic.size(), out.size() - magic.size(),
                                 payload.data(), payload.size());
  if (ZSTD_isError(n)) return fail(zstdError(errors::kCompress, n));
  // Cuts the unused part of the worst-case buffer; left in, its zero bytes would follow the frame
  // and be read as damaged input.
  out.resize(magic.size() + n);
  return out;
}

// Runs the decoder over the whole input, handing every piece of output to `sink`. Errors: the
// cap, a damaged stream, ErrUnexpectedEOF for a stream cut short.
template <typename Sink> Status decodeStream(std::string_view compressed, Sink sink) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail(wrap(errors::kDecompress, Error("не удалось создать декодер")));
  if (auto rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(rc))
    return fail(zstdError(errors::kDecompress, rc));
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // The cap follows from the compressed size alone, so it is known before any output is produced.
  const std::size_t cap = packagePayloadCap(compressed.size());
  std::size_t total = 0;
  // Starts above zero so that empty input still enters the loop and is reported as cut short, not
  // taken for an empty payload.
  std::size_t pending = 1;
  // Input can be used up while the decoder still holds output that did not fit the chunk, so the
  // loop also runs until the frame reports its end with 0.
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(pending)) return fail(zstdError(errors::kDecompress, pending));
    // `total` never passes `cap`, so the subtraction cannot wrap. With a cap of 1000 and 900 bytes
    // out, a piece of 100 is taken and one of 101 refused, before the sink sees it.
    if (buffer.pos > cap - total) return fail(errors::kPayloadTooLarge);
    total += buffer.pos;
    sink(std::string_view(chunk.data(), buffer.pos));
    // All input used, the output not full and the frame not finished: the stream was cut short.
    if (pending != 0 && in.pos == in.size && buffer.pos < buffer.size)
      return fail(wrap(errors::kDecompress, Error(ErrUnexpectedEOF)));
  }
  return ok();
}

// Decompresses in two passes: the first only measures, so a small bomb costs time but no memory
// beyond one chunk, and the second fills a buffer of the exact size.
Result<std::string> decompress(std::string_view compressed) {
  std::size_t size = 0;
  // Damage, a cut stream and an excessive size all surface in this pass, before anything is
  // allocated for the payload.
  if (auto st = decodeStream(compressed, [&](std::string_view piece) { size += piece.size(); });
      !st)
    return fail(st.error());
  std::string out;
  out.reserve(size);
  if (auto st = decodeStream(compressed, [&](std::string_view piece) { out.append(piece); }); !st)
    return fail(st.error());
  return out;
}

// Writer "a1" gives ".talvex-a1-" and an empty writer ".talvex-". The closing dash keeps "a1" from
// matching the files of "a12".
std::string partialPrefix(std::string_view writer) {
  std::string prefix = ".talvex-";
  if (!writer.empty()) {
    prefix += writer;
    prefix += '-';
  }
  return prefix;
}

constexpr std::string_view kPartialSuffix = ".partial";

}  // namespace

// `compressed` is the size without the magic. Every caller has to leave those four bytes out, or a
// writer and a reader would reach different limits for one file.
std::size_t packagePayloadCap(std::size_t compressed) {
  return sourceprofile::honestUnpackedCap(compressed, kMaxPackageRatio, kMaxPackagePayloadBytes);
}

Status writePackage(const fs::path& target, std::string_view magic, std::string_view payload,
                    std::string_view writer) {
  // Readers split the file at a fixed offset, so a magic of another length would shift the start
  // of the stream.
  if (magic.size() != kMagicBytes) return fail(errors::kUnknownPackage);
  // What a reader would refuse is never written.
  if (payload.size() > kMaxPackagePayloadBytes) return fail(errors::kPayloadTooLarge);
  auto bytes = packageBytes(magic, payload);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxPackageFileBytes) return fail(errors::kFileTooLarge);
  // This limit depends on the compressed size, so it can be checked only after compression, even
  // for a payload below the absolute maximum.
  if (payload.size() > packagePayloadCap(bytes->size() - magic.size()))
    return fail(errors::kPayloadTooLarge);
  // Hidden and never a package name, so a scan never takes a file still being written.
  return writeFileAtomic(target, *bytes, kDataFileMode, partialPrefix(writer), kPartialSuffix);
}

// Only the payload is streamed: the compressed bytes gather in `out`, and the target is not
// touched until `produce` and every check have succeeded. The callback given to `produce` returns
// nothing, so a failure inside it is kept in `failed` and reported once `produce` returns.
Status writePackageInPieces(
    const fs::path& target, std::string_view magic,
    const std::function<Status(const std::function<void(std::string_view)>&)>& produce,
    std::string_view writer) {
  if (magic.size() != kMagicBytes) return fail(errors::kUnknownPackage);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail(wrap(errors::kCompress, Error("не удалось создать кодер")));
  // The level of writePackage.
  if (auto rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1); ZSTD_isError(rc))
    return fail(zstdError(errors::kCompress, rc));
  std::string out(magic);
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  std::size_t payload = 0;
  std::optional<Error> failed;
  // While pieces are fed, a call is done when its input is consumed, though the encoder may still
  // hold the bytes back. In end mode it is done only when `left` is 0, meaning everything was
  // flushed; a full chunk before that means another round.
  const auto compress = [&](std::string_view piece, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &buffer, &in, mode);
      if (ZSTD_isError(left)) {
        failed = zstdError(errors::kCompress, left);
        return;
      }
      out.append(chunk.data(), buffer.pos);
      const bool finished = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (finished) return;
    }
  };
  Status made = produce([&](std::string_view piece) {
    // The producer cannot be stopped from here, so after a failure its remaining pieces are
    // dropped unread.
    if (failed) return;
    // What a reader would refuse is never written.
    if (piece.size() > kMaxPackagePayloadBytes - payload) {
      failed = Error(errors::kPayloadTooLarge);
      return;
    }
    // The check above keeps `payload` within the maximum, so neither this sum nor the next
    // subtraction can wrap.
    payload += piece.size();
    compress(piece, ZSTD_e_continue);
    // Stops the buffer from growing far past the limit. Bytes still inside the encoder are not
    // counted yet, hence the same check again after the end.
    if (!failed && out.size() > kMaxPackageFileBytes) failed = Error(errors::kFileTooLarge);
  });
  // The producer's own error comes first, ahead of a compression or size failure noted meanwhile.
  if (!made) return made;
  if (failed) return fail(*failed);
  // An empty last piece closes the frame. Without it a reader would run out of input and report
  // the stream as cut short; with no pieces at all it still yields a valid empty payload.
  compress({}, ZSTD_e_end);
  if (failed) return fail(*failed);
  if (out.size() > kMaxPackageFileBytes) return fail(errors::kFileTooLarge);
  if (payload > packagePayloadCap(out.size() - magic.size())) return fail(errors::kPayloadTooLarge);
  return writeFileAtomic(target, out, kDataFileMode, partialPrefix(writer), kPartialSuffix);
}

std::size_t sweepPartialFiles(const fs::path& root, std::string_view writer) {
  // Without a writer the prefix would match the partial files of all writers, among them ones
  // still being written.
  if (writer.empty()) return 0;
  const std::string prefix = partialPrefix(writer);
  std::size_t removed = 0;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, or is gone by now, is passed over and the sweep goes on with
    // the others.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      // The status of the entry itself, not of a link's target: a linked folder is not entered, so
      // the sweep stays under the root and cannot run in circles.
      const fs::file_status st = fs::symlink_status(entry, ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        folders.push_back(entry);
        continue;
      }
      const std::string name = entry.filename().string();
      // The length test demands at least one character between prefix and suffix. For writer "a1"
      // they take 11 and 8 characters, so a name needs 20 or more.
      if (!fs::is_regular_file(st) || name.size() <= prefix.size() + kPartialSuffix.size() ||
          !name.starts_with(prefix) || !name.ends_with(kPartialSuffix)) {
        continue;
      }
      // Counts only files really removed; one that vanished meanwhile or cannot be deleted is left
      // out without an error.
      if (fs::remove(entry, ec)) ++removed;
    }
  }
  return removed;
}

namespace {

// The file's bytes and magic, checked as readPackage checks them.
Result<std::string> readPackageFile(const fs::path& path) {
  // Never through a link, and never blocking on a pipe: only a regular file is a package.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW the system answers ELOOP when the path itself is a link, so a link gets the
    // same error as a folder or a pipe.
    if (errno == ELOOP)
      return fail(fmt::format(fmt::runtime(errors::kNotRegularFile), path.filename().string()));
    return fail(packageFileError("прочитать файл", path, errno));
  }
  ScopeExit closer([&] { ::close(fd); });
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(packageFileError("прочитать файл", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format(fmt::runtime(errors::kNotRegularFile), path.filename().string()));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kMaxPackageFileBytes)
    return fail(errors::kFileTooLarge);

  std::string data;
  // Only a reservation: the loop reads to the end of the file, whatever size was reported.
  data.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(packageFileError("прочитать файл", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read (a cloud-disk client still writing it).
    if (data.size() + static_cast<std::size_t>(n) > kMaxPackageFileBytes)
      return fail(errors::kFileTooLarge);
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Tested before the magic, so a file of 0 to 4 bytes counts as cut short, which
  // retryablePackageError treats as passing, and not as an unknown package.
  if (data.size() <= kMagicBytes) return fail(ErrUnexpectedEOF);
  if (!knownMagic(std::string_view(data).substr(0, kMagicBytes)))
    return fail(errors::kUnknownPackage);
  return data;
}

}  // namespace

// The compressed file stays in memory until the payload is unpacked, so the peak is the sum of
// both. PackageReader avoids holding the whole payload.
Result<Package> readPackage(const fs::path& path) {
  auto data = readPackageFile(path);
  if (!data) return fail(data.error());
  Package out;
  out.magic = data->substr(0, kMagicBytes);
  auto payload = decompress(std::string_view(*data).substr(kMagicBytes));
  if (!payload) return fail(payload.error());
  out.payload = std::move(*payload);
  return out;
}

// `in` points into `data`, so `data` must not change or move once `in` is set. Keeping both in one
// heap object lets the reader take ownership without moving the bytes.
struct PackageReader::State {
  std::string data;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{nullptr, ZSTD_freeDCtx};
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::string chunk;
  std::size_t cap = 0;
  std::size_t total = 0;
  std::size_t pending = 1;
  // Once set, every later call returns this error again and the decoder is not touched any more.
  std::optional<Error> failed;
};

// Defined here, where State is complete, because destroying the state needs its full type.
PackageReader::~PackageReader() = default;

Result<std::unique_ptr<PackageReader>> PackageReader::open(const fs::path& path) {
  auto data = readPackageFile(path);
  if (!data) return fail(data.error());
  std::unique_ptr<PackageReader> reader(new PackageReader());
  reader->magic_ = data->substr(0, kMagicBytes);
  auto state = std::make_unique<State>();
  state->data = std::move(*data);
  state->dctx.reset(ZSTD_createDCtx());
  if (!state->dctx) return fail(wrap(errors::kDecompress, Error("не удалось создать декодер")));
  if (auto rc = ZSTD_DCtx_setParameter(state->dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(rc))
    return fail(zstdError(errors::kDecompress, rc));
  state->chunk.assign(ZSTD_DStreamOutSize(), '\0');
  // Set only after `data` has reached its final place: moving a string may relocate its bytes.
  state->in = ZSTD_inBuffer{state->data.data() + kMagicBytes, state->data.size() - kMagicBytes, 0};
  state->cap = packagePayloadCap(state->in.size);
  reader->state_ = std::move(state);
  return reader;
}

// The returned view lies in `chunk` and is overwritten by the next call, so the caller must use or
// copy it first. An empty view means the end. Pieces are handed out before the rest is checked, so
// the payload is known to be whole only when that empty view arrives.
Result<std::string_view> PackageReader::next() {
  State& s = *state_;
  if (s.failed) return fail(*s.failed);
  // decodeStream's loop, one output piece at a time.
  while (s.in.pos < s.in.size || s.pending != 0) {
    ZSTD_outBuffer buffer{s.chunk.data(), s.chunk.size(), 0};
    s.pending = ZSTD_decompressStream(s.dctx.get(), &buffer, &s.in);
    if (ZSTD_isError(s.pending)) {
      s.failed = zstdError(errors::kDecompress, s.pending);
      return fail(*s.failed);
    }
    if (buffer.pos > s.cap - s.total) {
      s.failed = Error(errors::kPayloadTooLarge);
      return fail(*s.failed);
    }
    s.total += buffer.pos;
    // Comes before the piece is returned, so the last bytes of a cut stream are withheld and the
    // error is given instead.
    if (s.pending != 0 && s.in.pos == s.in.size && buffer.pos < buffer.size) {
      s.failed = wrap(errors::kDecompress, Error(ErrUnexpectedEOF));
      return fail(*s.failed);
    }
    // A round may consume input without giving output. It is not returned, since an empty view
    // would be taken for the end.
    if (buffer.pos > 0) return std::string_view(s.chunk.data(), buffer.pos);
  }
  // Further calls after the end skip the loop and return the empty view again.
  return std::string_view();
}

// Judges by the extension alone, in either letter case: "x.TVP" is a package name, while a partial
// file ending in ".partial" is not. The content is checked only on reading.
bool isPackage(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::size_t sep = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: in "dir.tvp/readme" the dot is at 3 and
  // the separator at 7, so the file has no extension.
  if (sep != std::string_view::npos && sep > dot) return false;
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".tvp" || ext == ".tvr" || ext == ".tva" || ext == ".tvc";
}

}  // namespace talvex::workspace

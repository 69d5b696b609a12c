// Package files: a four-byte magic and one Zstandard stream of the payload's MessagePack.
//
// Writing goes through a hidden ".talvex-<writer>-<random>.partial" in the target's folder,
// fsynced and renamed, so no package name ever holds a partial file; one that a kill left behind
// names the device that wrote it, which removes its own when it opens the folder again. Both
// directions are bounded by the same limits: a writer refuses what every reader would refuse, and a
// reader never holds more than the caps, whatever a small forged file declares.
//
// Thread contract: thread-safe functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::workspace {

inline constexpr std::string_view kProjectMagic = "TVP1";
inline constexpr std::string_view kRunMagic = "TVR1";
inline constexpr std::string_view kAnnotationMagic = "TVA1";
inline constexpr std::string_view kCorrectionsMagic = "TVC1";

// A package file may be at most 512 MiB, its decompressed payload at most 1 GiB: room for a run
// of several million results (about 230 bytes each) or a source run with its 64 MiB snapshot.
inline constexpr std::size_t kMaxPackageFileBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxPackagePayloadBytes = std::size_t{1} << 30;
// What a payload may unpack to per byte of its stream. The most repetitive run this program
// writes (empty cells, short phrases) unpacks to about 90 bytes per byte, a run of real cells to
// about 21: a stream that unpacks to more is a bomb and is refused as soon as it passes.
inline constexpr std::size_t kMaxPackageRatio = 512;

// The most bytes a package whose stream has `compressed` bytes may unpack to: kMaxPackageRatio
// times its size, at least 1 MiB, at most kMaxPackagePayloadBytes.
std::size_t packagePayloadCap(std::size_t compressed);

// Compresses `payload` (MessagePack bytes) at the fastest level and writes magic + stream to
// `target`, replacing an existing file by a rename. The temporary file is removed on every
// outcome. Errors: "распакованный пакет больше допустимого размера" or "файл пакета больше
// допустимого размера" past the caps, packagePayloadCap's included (nothing is written), "сжать
// пакет: ...", the file system's (create, write, fsync, close, rename). `writer` (this device's id
// through safeName; empty: none) goes into the temporary file's name.
[[nodiscard]] Status writePackage(const std::filesystem::path& target, std::string_view magic,
                                  std::string_view payload, std::string_view writer = {});

// The same with the payload made by `produce`, which hands its pieces to the sink it is given:
// each piece is compressed as it comes, so the payload is never held whole, only the compressed
// file. The payload's bytes are the same; the frame does not declare their length. Errors:
// writePackage's, `produce`'s own.
[[nodiscard]] Status writePackageInPieces(
    const std::filesystem::path& target, std::string_view magic,
    const std::function<Status(const std::function<void(std::string_view)>&)>& produce,
    std::string_view writer = {});

// Removes, under `root` and its folders (links not followed), the temporary files of `writer`'s
// package writes: ".talvex-<writer>-*.partial". Only the device itself calls this, when it opens
// the folder and before it writes anything, so none of them is a write still under way. Returns
// how many went; a file or folder that cannot be read or removed is passed over.
std::size_t sweepPartialFiles(const std::filesystem::path& root, std::string_view writer);

struct Package {
  std::string magic;
  std::string payload;  // the decompressed MessagePack bytes
};

// Reads and decompresses a whole package. Errors: the read error as it is (a missing file
// included); ErrUnexpectedEOF for fewer than 5 bytes and for a stream cut short (both retried by
// the caller); "unknown Talvex Workspace package" for another magic; "файл пакета больше
// допустимого размера" and "распакованный пакет больше допустимого размера" past the caps, and
// "распаковать пакет: ..." for a damaged stream (final).
[[nodiscard]] Result<Package> readPackage(const std::filesystem::path& path);

// A package whose payload is decompressed as it is taken, for a reader that keeps little of it:
// the file itself (compressed, at most 512 MiB) is read whole, the payload never.
class PackageReader {
public:
  // Errors: readPackage's for the file and its magic.
  [[nodiscard]] static Result<std::unique_ptr<PackageReader>>
  open(const std::filesystem::path& path);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  const std::string& magic() const { return magic_; }
  // The next piece of the payload, valid until the next call; empty at its end. Errors:
  // readPackage's for the stream (the cap, a damaged stream, ErrUnexpectedEOF for one cut
  // short); every later call gives the same.
  [[nodiscard]] Result<std::string_view> next();

private:
  PackageReader() = default;
  struct State;
  std::string magic_;
  std::unique_ptr<State> state_;
};

// Whether the last element's extension, lower-cased, is ".tvp", ".tvr", ".tva" or ".tvc" (so
// ".partial" files never are). "/" and "\" both end an element.
bool isPackage(std::string_view path);

}  // namespace talvex::workspace

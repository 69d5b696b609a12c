// Zstandard compression of the stored source archives: the one encoder pool of the process and
// the one capped decoder that every reader of a stored blob uses (the store's loaders, the
// start-up repairs of regions and check settings).
//
// Encoders compress at level 1 without encoder threads: the library's lowest (negative) levels
// barely compress a snapshot file, and every level decodes alike.
//
// Thread contract: thread-safe. The pool hands each encoder to one caller at a time; decoders are
// never shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::sourceprofile {

// The most bytes a stored blob decodes to, and so the largest snapshot file the import takes:
// what is stored can always be read back (256 MiB).
inline constexpr std::size_t kMaxSourceBytes = std::size_t{256} << 20;

// The most bytes an honest Zstandard stream of `compressed` bytes unpacks to, for a reader of
// files another machine wrote: `perByte` times its size (the ratio its writer's data can reach,
// with room to spare), never below 1 MiB (a small file compresses poorly anyway) and never above
// `cap`. Past it the stream is a bomb, refused as soon as it passes without holding the rest.
constexpr std::size_t honestUnpackedCap(std::size_t compressed, std::size_t perByte,
                                        std::size_t cap) {
  constexpr std::size_t kFloor = std::size_t{1} << 20;
  const std::size_t honest =
      compressed > (cap / perByte) ? cap : std::max(kFloor, compressed * perByte);
  return std::min(honest, cap);
}

// One Zstandard frame holding `data`, made by an encoder taken from the pool and returned to it.
// Cannot fail (running out of memory throws std::bad_alloc like any other allocation).
std::string compressSource(std::string_view data);

// One Zstandard frame made from a document handed over in pieces, with an encoder taken from the
// pool: the whole document is never held at once, only its compressed form. The encoder goes
// back to the pool when the compressor ends.
class SourceCompressor {
public:
  SourceCompressor();
  ~SourceCompressor();
  SourceCompressor(const SourceCompressor&) = delete;
  SourceCompressor& operator=(const SourceCompressor&) = delete;

  // Running out of memory throws std::bad_alloc like any other allocation.
  void append(std::string_view piece);
  // The frame; the compressor takes nothing more afterwards.
  std::string finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of a stored blob handed out piece by piece as a fresh single-threaded decoder makes
// them, under the same cap and with the same errors as decompressSource: a reader keeps what it
// needs of them, never the whole unpacked document.
class SourceDecompressor {
public:
  explicit SourceDecompressor(std::string_view compressed);
  // The same with `cap` in place of 256 MiB (the error text stays the one of 256 MiB): the
  // archive's limits, and tests that need not produce 256 MiB.
  SourceDecompressor(std::string_view compressed, std::size_t cap);
  ~SourceDecompressor();
  SourceDecompressor(const SourceDecompressor&) = delete;
  SourceDecompressor& operator=(const SourceDecompressor&) = delete;

  // The next piece, valid until the next call; empty at the end of the blob or on an error.
  std::string_view next();
  // Set once next() has given an empty piece because of an error.
  const std::optional<Error>& error() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Zstandard decoding with a fresh single-threaded decoder whose window and output are both
// capped at kMaxSourceBytes. Errors: the decoder's own text, "распакованный снимок больше 256
// МиБ", "сжатый снимок обрывается".
[[nodiscard]] Result<std::string> decompressSource(std::string_view compressed);

}  // namespace talvex::sourceprofile

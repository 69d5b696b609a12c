// The capped decoder of stored source archives, piece by piece.

#include "sourceprofile/compression_pieces.h"

#include <zstd.h>

#include <memory>
#include <string>

#include "sourceprofile/compression.h"

namespace talvex::sourceprofile {
namespace {

constexpr int kPieceWindowLogMax = 28;  // as decompressSource: a 256 MiB window at most

}  // namespace

Status decompressSourcePieces(std::string_view compressed,
                              const std::function<Status(std::string_view)>& take) {
  return detail::decompressSourcePieces(compressed, kMaxSourceBytes, take);
}

Status detail::decompressSourcePieces(std::string_view compressed, std::size_t cap,
                                      const std::function<Status(std::string_view)>& take) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: не удалось создать декодер");
  if (auto rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kPieceWindowLogMax);
      ZSTD_isError(rc)) {
    return fail(std::string(ZSTD_getErrorName(rc)));
  }
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t total = 0;
  std::size_t pending = 1;  // 0 once a frame is complete
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(pending)) return fail(std::string(ZSTD_getErrorName(pending)));
    // The output is capped, not only the window: a frame may repeat a small window for ever.
    if (buffer.pos > cap - total) return fail("распакованный снимок больше 256 МиБ");
    total += buffer.pos;
    if (buffer.pos != 0) {
      if (auto st = take(std::string_view(chunk.data(), buffer.pos)); !st) return st;
    }
    if (buffer.pos == 0 && in.pos == in.size && pending != 0) {
      return fail("сжатый снимок обрывается");
    }
  }
  return ok();
}

}  // namespace talvex::sourceprofile

// The encoder pool and the capped decoder of stored source archives.

#include "sourceprofile/compression.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/thread_annotations.h"
#include "sourceprofile/recovery_detail.h"

namespace talvex::sourceprofile {
namespace {

constexpr int kLevel = 1;
constexpr int kWindowLogMax = 28;  // a 256 MiB window, the decoder's memory limit

using Encoder = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

// Encoders are kept once made: there are never more than the tasks that compress at once.
class EncoderPool {
public:
  Encoder take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Encoder e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    Encoder e(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!e) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(e.get(), ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(e.get(), ZSTD_c_nbWorkers, 0);
    return e;
  }

  void give(Encoder e) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(e));
  }

private:
  std::mutex mu_;
  std::vector<Encoder> idle_ GUARDED_BY(mu_);
};

EncoderPool& pool() {
  static EncoderPool* p = new EncoderPool();  // never destroyed: compressors may run at exit
  return *p;
}

}  // namespace

std::string compressSource(std::string_view data) {
  Encoder e = pool().take();
  std::string out;
  std::size_t n = 0;
  // The buffer is not cleared first: the encoder writes what is kept.
  out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* buffer, std::size_t size) {
    n = ZSTD_compress2(e.get(), buffer, size, data.data(), data.size());
    return ZSTD_isError(n) ? std::size_t{0} : n;
  });
  // Into a buffer of the bound the only failure is an allocation inside the library.
  if (ZSTD_isError(n)) {
    ZSTD_CCtx_reset(e.get(), ZSTD_reset_session_only);
    throw std::bad_alloc();
  }
  pool().give(std::move(e));
  out.shrink_to_fit();
  return out;
}

struct SourceCompressor::State {
  Encoder encoder{nullptr, ZSTD_freeCCtx};
  std::string out;
  bool finished = false;

  // Runs the encoder over `in` (ending the frame with `end`), growing the output as needed.
  void run(ZSTD_inBuffer in, ZSTD_EndDirective end) {
    for (;;) {
      if (out.capacity() - out.size() < ZSTD_CStreamOutSize())
        out.reserve(std::max(out.capacity() * 2, out.size() + ZSTD_CStreamOutSize()));
      const std::size_t before = out.size();
      std::size_t room = out.capacity() - before;
      std::size_t written = 0;
      std::size_t rc = 0;
      out.resize_and_overwrite(before + room, [&](char* buffer, std::size_t) {
        ZSTD_outBuffer o{buffer + before, room, 0};
        rc = ZSTD_compressStream2(encoder.get(), &o, &in, end);
        written = ZSTD_isError(rc) ? 0 : o.pos;
        return before + written;
      });
      // Into a buffer with room the only failure is an allocation inside the library.
      if (ZSTD_isError(rc)) {
        ZSTD_CCtx_reset(encoder.get(), ZSTD_reset_session_only);
        throw std::bad_alloc();
      }
      const bool done = end == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return;
    }
  }
};

SourceCompressor::SourceCompressor() : state_(std::make_unique<State>()) {
  state_->encoder = pool().take();
}

SourceCompressor::~SourceCompressor() {
  if (!state_->encoder) return;
  ZSTD_CCtx_reset(state_->encoder.get(), ZSTD_reset_session_only);
  pool().give(std::move(state_->encoder));
}

void SourceCompressor::append(std::string_view piece) {
  if (piece.empty() || state_->finished) return;
  state_->run(ZSTD_inBuffer{piece.data(), piece.size(), 0}, ZSTD_e_continue);
}

std::string SourceCompressor::finish() {
  if (!state_->finished) {
    state_->run(ZSTD_inBuffer{nullptr, 0, 0}, ZSTD_e_end);
    state_->finished = true;
  }
  state_->out.shrink_to_fit();
  return std::move(state_->out);
}

struct SourceDecompressor::State {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decoder{nullptr, ZSTD_freeDCtx};
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::string chunk;
  std::size_t cap = kMaxSourceBytes;
  std::size_t produced = 0;
  std::size_t pending = 1;  // 0 once a frame is complete
  bool ended = false;
  std::optional<Error> error;

  std::string_view stop(Error e) {
    error = std::move(e);
    ended = true;
    return {};
  }
};

SourceDecompressor::SourceDecompressor(std::string_view compressed)
    : SourceDecompressor(compressed, kMaxSourceBytes) {}

SourceDecompressor::SourceDecompressor(std::string_view compressed, std::size_t cap)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.in = ZSTD_inBuffer{compressed.data(), compressed.size(), 0};
  s.cap = cap;
  s.decoder.reset(ZSTD_createDCtx());
  if (!s.decoder) {
    s.stop(Error("zstd: не удалось создать декодер"));
    return;
  }
  if (auto rc = ZSTD_DCtx_setParameter(s.decoder.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(rc)) {
    s.stop(Error(std::string(ZSTD_getErrorName(rc))));
    return;
  }
  s.chunk.resize(ZSTD_DStreamOutSize());
}

SourceDecompressor::~SourceDecompressor() = default;

std::string_view SourceDecompressor::next() {
  State& s = *state_;
  // Frames one after another until the input is used up.
  while (!s.ended && (s.in.pos < s.in.size || s.pending != 0)) {
    ZSTD_outBuffer out{s.chunk.data(), s.chunk.size(), 0};
    s.pending = ZSTD_decompressStream(s.decoder.get(), &out, &s.in);
    if (ZSTD_isError(s.pending)) return s.stop(Error(std::string(ZSTD_getErrorName(s.pending))));
    // The output is capped, not only the window: a frame may repeat a small window for ever.
    if (out.pos > s.cap - s.produced) return s.stop(Error("распакованный снимок больше 256 МиБ"));
    s.produced += out.pos;
    if (out.pos > 0) return std::string_view(s.chunk.data(), out.pos);
    if (s.in.pos == s.in.size && s.pending != 0) return s.stop(Error("сжатый снимок обрывается"));
  }
  s.ended = true;
  return {};
}

const std::optional<Error>& SourceDecompressor::error() const {
  return state_->error;
}

Result<std::string> decompressSource(std::string_view compressed) {
  return detail::decompressSource(compressed, kMaxSourceBytes);
}

Result<std::string> detail::decompressSource(std::string_view compressed, std::size_t cap) {
  SourceDecompressor decoder(compressed, cap);
  std::string out;
  // The size the frame states, when it states one, spares the copies of a growing buffer (up to
  // twice the snapshot at once); the decoder's cap still holds whatever it says.
  if (const auto size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
      size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR)
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(size, cap)));
  for (auto piece = decoder.next(); !piece.empty(); piece = decoder.next())
    out.append(piece);
  if (decoder.error()) return fail(*decoder.error());
  return out;
}

}  // namespace talvex::sourceprofile

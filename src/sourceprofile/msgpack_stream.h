// The MessagePack form of a stored snapshot read as its blob is decoded, a piece at a time: the
// events msgpack's parsers give (visit_str, start_map, start_map_key and so on, with their
// sizes) handed to a visitor, under the limits of the whole reading
// (model::detail::checkBounded) and with its refusals. One string is held at a time, and only
// when the visitor looks at it. Both readers of stored snapshots that never build the whole
// document walk it here: the view of the start-up repairs and the store's reports.
//
// Thread contract: thread-compatible (one stream per task).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/msgpack.h"
#include "sourceprofile/compression.h"

namespace talvex::sourceprofile {

// One scalar as the stream gives it together with its map key (visit_entry).
struct MsgpackScalar {
  enum class Kind : std::uint8_t { nil, flag, positive, negative, text, other } kind = Kind::nil;
  bool flag = false;
  std::uint64_t positive = 0;
  std::int64_t negative = 0;
  std::string_view text;
};

// `Visitor` has msgpack's visitor calls, each returning false to stop the walk. It may also have
// `bool wantsText()` (false: the next string is passed over and given as empty),
// `error()` (an optional text, the refusal when the visitor stopped the walk), and
// `bool takesEntries()` with `bool visit_entry(std::string_view key, const MsgpackScalar&)`: while
// the open map's next element is a key and takesEntries() holds, an entry of a short string key
// and a scalar value (nil, a flag, an integer, a string) is given in that one call instead of
// start_map_key, the key's visit_str, end_map_key and the value's call, with the same checks.
template <class Visitor> class MsgpackStream {
public:
  // `zstd` is decoded with its output capped at `cap` (SourceDecompressor's errors).
  MsgpackStream(std::string_view zstd, std::size_t cap, const model::MsgpackLimits& limits,
                Visitor& visitor)
      : decoder_(zstd, cap), limits_(limits), visitor_(visitor), budget_(cap) {}

  // One whole value and nothing after it. Errors: the decoder's, the visitor's, "неверный
  // MessagePack: " with the reason.
  Status read() {
    return readUntil([] { return false; });
  }

  // The same, paused as soon as `enough()` holds after an event, so that a reader takes the
  // document a piece at a time: the next call goes on where this one stopped. Once the value has
  // ended, the bytes after it are checked and every later call gives the same outcome.
  template <class Enough> Status readUntil(const Enough& enough) {
    if (failed_) return fail(why());
    while (!done_) {
      if (!step()) {
        failed_ = true;
        return fail(why());
      }
      if (!done_ && enough()) return ok();
    }
    if (!checked_) {
      checked_ = true;
      if (!atEnd()) {
        failed_ = true;
        return fail(invalid("лишние данные после записи"));
      }
    }
    if (decoder_.error()) return fail(*decoder_.error());
    return ok();
  }

  // Whether the whole value was read.
  bool done() const { return done_; }

private:
  static Error invalid(std::string_view reason) {
    return Error("неверный MessagePack: " + std::string(reason));
  }

  Error why() const {
    if (decoder_.error()) return *decoder_.error();
    if (reason_) return invalid(*reason_);
    if constexpr (requires { visitor_.error(); }) {
      if (visitor_.error()) return Error(*visitor_.error());
    }
    return invalid("недопустимые данные");
  }

  bool stop(const char* reason) {
    if (!reason_) reason_ = reason;
    return false;
  }

  bool wantsText() const {
    if constexpr (requires { visitor_.wantsText(); }) {
      return visitor_.wantsText();
    } else {
      return true;
    }
  }

  bool refill() {
    piece_ = decoder_.next();
    return !piece_.empty();
  }
  bool atEnd() { return piece_.empty() && !refill(); }

  bool byte(std::uint8_t& b) {
    if (piece_.empty() && !refill()) return stop("данные обрываются");
    b = static_cast<std::uint8_t>(piece_.front());
    piece_.remove_prefix(1);
    return true;
  }

  // The next `n` bytes, kept in `out` when `keep`.
  bool bytes(std::uint64_t n, bool keep, std::string& out) {
    out.clear();
    while (n > 0) {
      if (piece_.empty() && !refill()) return stop("данные обрываются");
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece_.size()));
      if (keep) out.append(piece_.data(), k);
      piece_.remove_prefix(k);
      n -= k;
    }
    return true;
  }

  // A big-endian number of `width` bytes.
  bool number(int width, std::uint64_t& v) {
    v = 0;
    // Within the current piece it is read at once: a stored cell holds several numbers of eight
    // bytes, and a byte at a time, each with its check of the piece, cost more than the rest of
    // the number's value.
    if (piece_.size() >= static_cast<std::size_t>(width)) {
      for (int i = 0; i < width; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(piece_[static_cast<std::size_t>(i)]);
      piece_.remove_prefix(static_cast<std::size_t>(width));
      return true;
    }
    for (int i = 0; i < width; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      v = (v << 8) | b;
    }
    return true;
  }

  bool enter(std::uint64_t children, std::size_t depth) {
    if (depth + 1 > limits_.maxDepth) return stop("слишком глубокая вложенность");
    if (children > budget_ - declared_) return stop("длина больше самих данных");
    declared_ += children;
    return true;
  }

  bool text(std::uint64_t n) {
    if (n > limits_.maxString) return stop("строка длиннее допустимого");
    const bool keep = wantsText();
    // A string within the current piece is handed over where it lies; only one the piece's end
    // cuts is gathered.
    if (n <= piece_.size()) {
      const char* p = piece_.data();
      piece_.remove_prefix(static_cast<std::size_t>(n));
      return visitor_.visit_str(p, static_cast<std::uint32_t>(keep ? n : 0));
    }
    if (!bytes(n, keep, text_)) return false;
    return visitor_.visit_str(text_.data(), static_cast<std::uint32_t>(keep ? text_.size() : 0));
  }
  bool binary(std::uint64_t n) {
    if (n > limits_.maxBin) return stop("двоичные данные длиннее допустимого");
    return bytes(n, false, text_) && visitor_.visit_bin(nullptr, 0);
  }
  // `n` bytes of data after the type byte, `n` + 1 as msgpack counts an extension's size.
  bool extension(std::uint64_t n) {
    if (n + 1 > limits_.maxExt) return stop("расширение длиннее допустимого");
    return bytes(n + 1, false, text_) && visitor_.visit_ext(nullptr, 0);
  }

  // A container of `n` elements (a map's keys and values counted apart) opens; one without
  // elements closes at once.
  bool open(bool isMap, std::uint64_t n) {
    const std::size_t depth = frames_.size();
    if (isMap) {
      if (n > limits_.maxMap) return stop("слишком большой словарь");
      if (!enter(2 * n, depth) || !visitor_.start_map(static_cast<std::uint32_t>(n))) return false;
    } else {
      if (n > limits_.maxArray) return stop("слишком длинный массив");
      if (!enter(n, depth) || !visitor_.start_array(static_cast<std::uint32_t>(n))) return false;
    }
    if (n == 0) {
      if (!(isMap ? visitor_.end_map() : visitor_.end_array())) return false;
      return ended();
    }
    frames_.push_back(Frame{isMap ? 2 * n : n, isMap, true});
    return true;
  }

  // One element ended: its container's bookkeeping, closing every container it completes.
  bool ended() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.map) {
        if (f.atKey && !visitor_.end_map_key()) return false;
        f.atKey = !f.atKey;
      }
      if (--f.left > 0) return true;
      const bool wasMap = f.map;
      frames_.pop_back();
      if (!(wasMap ? visitor_.end_map() : visitor_.end_array())) return false;
    }
    done_ = true;
    return true;
  }

  static constexpr bool kEntries = requires(Visitor & v, const MsgpackScalar& s) {
    v.takesEntries();
    v.visit_entry(std::string_view(), s);
  };

  // The entry at the piece's start as one key and one scalar, when both lie within the piece:
  // 1 when it was given, 0 when it is left to the event at a time reading (which refuses what is
  // to be refused), -1 when the visitor stopped.
  int entry() {
    const char* p = piece_.data();
    const std::size_t size = piece_.size();
    if (size < 2) return 0;
    const auto kb = static_cast<std::uint8_t>(p[0]);
    if (kb < 0xa0 || kb > 0xbf) return 0;
    const std::size_t keySize = kb & 0x1f;
    if (keySize > limits_.maxString) return 0;
    std::size_t at = 1 + keySize;
    if (at >= size) return 0;
    const auto b = static_cast<std::uint8_t>(p[at++]);
    // A big-endian number of `width` bytes at `at`, when the piece holds it.
    auto big = [&](std::size_t width, std::uint64_t& v) {
      if (size - at < width) return false;
      v = 0;
      for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
      at += width;
      return true;
    };
    auto str = [&](std::uint64_t n, MsgpackScalar& v) {
      if (n > limits_.maxString || size - at < n) return false;
      v.kind = MsgpackScalar::Kind::text;
      v.text = std::string_view(p + at, static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
      return true;
    };
    MsgpackScalar v;
    std::uint64_t n = 0;
    if (b <= 0x7f) {
      v.kind = MsgpackScalar::Kind::positive;
      v.positive = b;
    } else if (b >= 0xe0) {
      v.kind = MsgpackScalar::Kind::negative;
      v.negative = static_cast<std::int8_t>(b);
    } else if (b >= 0xa0 && b <= 0xbf) {
      if (!str(b & 0x1f, v)) return 0;
    } else {
      switch (b) {
      case 0xc0:
        break;
      case 0xc2:
      case 0xc3:
        v.kind = MsgpackScalar::Kind::flag;
        v.flag = b == 0xc3;
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!big(std::size_t{1} << (b - 0xcc), n)) return 0;
        v.kind = MsgpackScalar::Kind::positive;
        v.positive = n;
        break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t width = std::size_t{1} << (b - 0xd0);
        if (!big(width, n)) return 0;
        const auto shift = static_cast<int>(64 - 8 * width);
        v.kind = MsgpackScalar::Kind::negative;
        v.negative = static_cast<std::int64_t>(n << shift) >> shift;
        break;
      }
      case 0xd9:
        if (!big(1, n) || !str(n, v)) return 0;
        break;
      default:  // containers and the rarer scalars
        return 0;
      }
    }
    piece_.remove_prefix(at);
    return visitor_.visit_entry(std::string_view(p + 1, keySize), v) ? 1 : -1;
  }

  // One event: the next value's start, or a whole scalar. A record's entries of a key and a
  // scalar, most of a stored snapshot, are taken an entry at a time (entry()), up to the map's
  // end: an event for each of a cell's values cost several times the value's own reading.
  bool step() {
    if (!frames_.empty()) {
      if constexpr (kEntries) {
        Frame& f = frames_.back();
        if (f.map && f.atKey && visitor_.takesEntries()) {
          for (;;) {
            const int taken = entry();
            if (taken < 0) return false;
            if (taken == 0) break;
            // The key ended; the value's end may close the map and those it completes.
            --f.left;
            f.atKey = false;
            const bool last = f.left == 1;
            if (!ended()) return false;
            if (last) return true;
          }
        }
      }
      const Frame& f = frames_.back();
      if (f.map && f.atKey && !visitor_.start_map_key()) return false;
    }
    return value();
  }

  bool scalar(bool visited) { return visited && ended(); }

  // One value's start; a scalar is read whole.
  bool value() {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    if (b <= 0x7f) return scalar(visitor_.visit_positive_integer(b));
    if (b >= 0xe0) return scalar(visitor_.visit_negative_integer(static_cast<std::int8_t>(b)));
    if (b <= 0x8f) return open(true, b & 0x0f);
    if (b <= 0x9f) return open(false, b & 0x0f);
    if (b <= 0xbf) return scalar(text(b & 0x1f));
    std::uint64_t n = 0;
    switch (b) {
    case 0xc0:
      return scalar(visitor_.visit_nil());
    case 0xc2:
    case 0xc3:
      return scalar(visitor_.visit_boolean(b == 0xc3));
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return scalar(number(1 << (b - 0xc4), n) && binary(n));
    case 0xc7:
    case 0xc8:
    case 0xc9:
      return scalar(number(1 << (b - 0xc7), n) && extension(n));
    case 0xca:
    case 0xcb:
      // A float is never a stored key's value; the visitor only needs to know one stood here.
      return scalar(number(b == 0xca ? 4 : 8, n) && visitor_.visit_float64(0));
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return scalar(number(1 << (b - 0xcc), n) && visitor_.visit_positive_integer(n));
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const int width = 1 << (b - 0xd0);
      if (!number(width, n)) return false;
      // Sign-extended from its width; msgpack reports every signed form as a negative integer.
      const int shift = 64 - 8 * width;
      const auto v = static_cast<std::int64_t>(n << shift) >> shift;
      return scalar(visitor_.visit_negative_integer(v));
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return scalar(extension(std::uint64_t{1} << (b - 0xd4)));
    case 0xd9:
    case 0xda:
    case 0xdb:
      return scalar(number(1 << (b - 0xd9), n) && text(n));
    case 0xdc:
    case 0xdd:
      return number(b == 0xdc ? 2 : 4, n) && open(false, n);
    case 0xde:
    case 0xdf:
      return number(b == 0xde ? 2 : 4, n) && open(true, n);
    default:  // 0xc1, never used
      return stop("недопустимые данные");
    }
  }

  SourceDecompressor decoder_;
  const model::MsgpackLimits& limits_;
  Visitor& visitor_;
  std::string_view piece_;
  std::string text_;
  // All declared children together never exceed the unpacked bytes, at most the cap.
  const std::uint64_t budget_;
  std::uint64_t declared_ = 0;
  std::optional<const char*> reason_;
  // The open containers, outermost first: the elements each still has (a map's keys and values
  // counted apart) and whether its next element is a key.
  struct Frame {
    std::uint64_t left = 0;
    bool map = false;
    bool atKey = false;
  };
  std::vector<Frame> frames_;
  bool done_ = false;
  bool checked_ = false;
  bool failed_ = false;
};

}  // namespace talvex::sourceprofile

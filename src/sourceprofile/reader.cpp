/*
 * Decodes the numbers, texts and column headers of a binary snapshot through one moving offset.
 * Every read ends in take, which checks the bounds and advances; number picks fixed-width or
 * variable-length decoding by sub-format, and text reads a length before its bytes. Failures come
 * back as zero or empty values, so callers must test failed() to tell them from real data.
 * parseDecimal is separate and keeps no state.
 */
#include "sourceprofile/reader.h"

#include <limits>

#include "sourceprofile/errors.h"
#include "sourceprofile/snapshot.h"

namespace talvex::sourceprofile::detail {

std::string_view SnapshotReader::take(std::size_t n) {
  if (error_) return {};
  // The offset may start beyond a shortened view; min makes the remainder 0 then instead of
  // letting the subtraction wrap.
  if (n > data_.size() - std::min(offset_, data_.size())) {
    error_ = errors::truncated(offset_);
    return {};
  }
  std::string_view out = data_.substr(offset_, n);
  offset_ += n;
  return out;
}

std::uint8_t SnapshotReader::byte() {
  auto b = take(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

// Seven bits per byte, lowest group first, with 0x80 meaning more follow: AC 02 is 44 + (2 << 7) =
// 300. Ten bytes without an end are refused.
std::int64_t SnapshotReader::varint(bool isSigned) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = take(1);
    if (b.empty()) return 0;
    const auto c = static_cast<std::uint8_t>(b[0]);
    const int shift = 7 * i;  // at most 63: the tenth byte keeps its lowest bit only
    if ((c & 0x80) != 0) {
      value |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      continue;
    }
    value |= static_cast<std::uint64_t>(c & (isSigned ? 0x3F : 0x7F)) << shift;
    if ((value >> 63) != 0) {
      error_ = errors::numberRange(offset_);
      return 0;
    }
    // In a signed number's last byte 0x40 is the sign, and a negative is stored as its complement:
    // 41 leaves value 1 and gives -2.
    if (isSigned && (c & 0x40) != 0) return static_cast<std::int64_t>(~value);
    return static_cast<std::int64_t>(value);
  }
  error_ = errors::varintCorrupt(offset_);
  return 0;
}

std::int64_t SnapshotReader::number(int width, bool isSigned) {
  if (error_) return 0;
  if (subformat_ == 2) return varint(isSigned);
  auto b = take(static_cast<std::size_t>(width));
  if (b.empty()) return 0;
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  }
  // FE FF FF FF becomes -2 here; a two-byte field stays within 0 to 65535.
  if (width == 4 && isSigned) return static_cast<std::int32_t>(v);
  return v;
}

std::int64_t SnapshotReader::textLength(int width) {
  const std::int64_t length = unsignedNumber(width);
  if (error_) return 0;
  // Compared with what is left, so that offset + length can never overflow.
  if (static_cast<std::uint64_t>(length) > data_.size() - std::min(offset_, data_.size())) {
    error_ = errors::textPastEnd(offset_);
    return 0;
  }
  return length;
}

std::string SnapshotReader::text(int width) {
  const std::int64_t length = textLength(width);
  if (error_) return {};
  const std::size_t start = offset_;
  auto bytes = take(static_cast<std::size_t>(length));
  // Tests the error, not emptiness, because a zero-length text is valid.
  if (error_) return {};
  auto decoded = decodeVantrelText(bytes);
  if (!decoded) {
    error_ = errors::invalidUTF8(start);
    return {};
  }
  return std::move(*decoded);
}

ElementHeader readElement(SnapshotReader& r) {
  ElementHeader h;
  h.kind = r.byte();
  h.title = r.text(2);
  h.sort = r.unsignedNumber(4);
  h.flag = r.byte();
  h.name = r.text(2);
  h.rows = r.unsignedNumber(4);
  h.declared = h.rows;
  // Exactly kMaxRows is accepted. Above it rows drops to 0 while declared keeps the file's count.
  if (!r.failed() && h.rows > kMaxRows) {
    r.setError(errors::rowCount(r.offset()));
    h.rows = 0;
  }
  if (r.failed()) h.rows = 0;
  return h;
}

}  // namespace talvex::sourceprofile::detail

namespace talvex::sourceprofile {

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value reads too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates towards zero, so this refuses exactly the steps that would pass kMin:
    // after 922337203685477580, a digit 8 fits and a 9 does not.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The smallest value has no positive counterpart, so without a minus sign it is out of range.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace talvex::sourceprofile

// The cursor over one binary snapshot file (internal to the library).
//
// A view of the caller's bytes, never copied, with the sub-format, the offset and the first
// error. The error sticks: once set, every later read returns nothing (no bytes, 0, the empty
// text) and leaves offset and error as they are, so a sequence of reads is checked once at its
// end.
//
// Thread contract: thread-compatible (one cursor per task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sourceprofile/numbers.h"

namespace talvex::sourceprofile::detail {

// The most rows a column header may declare.
inline constexpr std::int64_t kMaxRows = 2'000'000;

class SnapshotReader {
public:
  // `subformat` 0 and 1 read fixed little-endian numbers, 2 variable-length ones. `data` may be
  // cut short of the file (the profile search reads a window), offsets stay file offsets.
  SnapshotReader(std::string_view data, unsigned subformat, std::size_t offset = 0)
      : data_(data), subformat_(subformat), offset_(offset) {}

  // The next `n` bytes; "снимок обрезан на смещении %d" when fewer are left.
  std::string_view take(std::size_t n);
  std::uint8_t byte();
  // An n(2) or n(4) field. Sub-formats 0 and 1: unsigned little-endian; a signed n(4) is a
  // two's-complement 32-bit number, a signed n(2) is never sign-extended. Sub-format 2: a
  // variable-length number whatever the width, bit 63 refused.
  std::int64_t number(int width, bool isSigned);
  std::int64_t unsignedNumber(int width) { return number(width, false); }
  std::int64_t signedNumber(int width) { return number(width, true); }
  // A length n(width) and that many bytes, decoded by the text rule.
  std::string text(int width);
  // The length of a text field, checked against the bytes left but not consumed further.
  std::int64_t textLength(int width);

  std::size_t offset() const { return offset_; }
  std::size_t size() const { return data_.size(); }
  std::string_view data() const { return data_; }
  unsigned subformat() const { return subformat_; }
  bool failed() const { return error_.has_value(); }
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  // Keeps the first error only.
  void setError(Error err) {
    if (!error_) error_ = std::move(err);
  }
  // Back to `offset` with no error.
  void reset(std::size_t offset) {
    offset_ = offset;
    error_.reset();
  }

private:
  std::int64_t varint(bool isSigned);

  std::string_view data_;
  unsigned subformat_;
  std::size_t offset_;
  std::optional<Error> error_;
};

// The header of a column ("element"): kind, title t(2), sort n(4), flag, name t(2), row count
// n(4). A row count above 2,000,000 sets "некорректное число строк на смещении %d" and reads as 0.
struct ElementHeader {
  std::uint8_t kind = 0;
  std::string title;
  std::int64_t sort = 0;
  std::uint8_t flag = 0;
  std::string name;
  std::int64_t rows = 0;      // 0 when unreadable or above the limit
  std::int64_t declared = 0;  // the count as the file gives it, also above the limit
};
ElementHeader readElement(SnapshotReader& r);

using sourceprofile::parseDecimal;

}  // namespace talvex::sourceprofile::detail

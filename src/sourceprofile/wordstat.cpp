// The Wordstat profile search of a frequency column.

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "core/unicode.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/wordstat_rules.h"

namespace talvex::sourceprofile {
namespace {

// The length is given because the marker begins with a zero byte; read as a C string it would be
// empty.
constexpr std::string_view kWordstatBlockMarker("\x00\xAB\xBB\xA0", 4);
// How many bytes before the end of the window are tried as the start of a record.
constexpr std::size_t kStarts = 1024;

struct Mode {
  std::int64_t number;
  std::string_view name;
};
constexpr std::array<Mode, 5> kModes = {
    {{0, "basic"}, {100, "phrase"}, {200, "phrase_order"}, {300, "exact"}, {400, "exact_order"}}};

struct Device {
  std::string_view stored;
  std::string_view name;
};
// An empty stored device is accepted and stays empty, "mobile" and "phone" both give "phone", and
// a name not listed rejects the record.
constexpr std::array<Device, 5> kDevices = {{{"", ""},
                                             {"desktop", "desktop"},
                                             {"mobile", "phone"},
                                             {"phone", "phone"},
                                             {"tablet", "tablet"}}};

// The cursor of a Wordstat record: like the snapshot cursor, with a failure flag in place of an
// error and numbers kept to 32 bits.
class WordstatReader {
public:
  WordstatReader(std::string_view data, bool variable, std::size_t offset)
      : data_(data), variable_(variable), offset_(offset) {}

  // Once a read has failed, later reads return 0 without moving, so a caller can read a whole
  // record and test failed() once. Fixed-width numbers are little-endian: 64 00 00 00 gives 100.
  // The width is ignored when numbers are of variable length.
  std::int64_t number(int width, bool isSigned) {
    if (failed_) return 0;
    if (variable_) return varint(isSigned);
    // The offset stays within the data, so this subtraction does not wrap; the constructor's
    // offset has to respect that too.
    if (data_.size() - offset_ < static_cast<std::size_t>(width)) return failure();
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<std::uint8_t>(data_[offset_ + static_cast<std::size_t>(i)]);
    offset_ += static_cast<std::size_t>(width);
    if (width == 4 && isSigned) return static_cast<std::int32_t>(v);
    return v;
  }

  // Reads a length and then that many bytes. `max` counts bytes, not characters, and bytes that
  // are not valid UTF-8 fail the reader.
  std::string text(std::int64_t max) {
    const std::int64_t length = number(2, false);
    if (failed_) return {};
    if (length > max || static_cast<std::uint64_t>(length) > data_.size() - offset_) {
      failure();
      return {};
    }
    std::string_view bytes = data_.substr(offset_, static_cast<std::size_t>(length));
    if (!isValidUTF8(bytes)) {
      failure();
      return {};
    }
    offset_ += bytes.size();
    return std::string(bytes);
  }

  bool failed() const { return failed_; }
  std::size_t offset() const { return offset_; }

private:
  std::int64_t failure() {
    failed_ = true;
    return 0;
  }

  // Seven bits per byte, lowest first, with 0x80 meaning that more follow; five bytes at most. In
  // the last byte of a signed number 0x40 is the sign, leaving six bits of value. So signed E4 00
  // gives 100, while 64 alone has the sign bit set with 36 below it and gives ~36, that is -37.
  std::int64_t varint(bool isSigned) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      if (offset_ >= data_.size()) return failure();
      const auto c = static_cast<std::uint8_t>(data_[offset_++]);
      const int shift = 7 * i;
      if ((c & 0x80) != 0) {
        value |= static_cast<std::uint64_t>(c & 0x7F) << shift;
        continue;
      }
      value |= static_cast<std::uint64_t>(c & (isSigned ? 0x3F : 0x7F)) << shift;
      // Five bytes can carry up to 35 bits, so the value is checked against 32 bits before the
      // sign is applied.
      const std::uint64_t limit = isSigned ? std::numeric_limits<std::int32_t>::max()
                                           : std::numeric_limits<std::uint32_t>::max();
      if (value > limit) return failure();
      if (isSigned && (c & 0x40) != 0) return static_cast<std::int64_t>(~value);
      return static_cast<std::int64_t>(value);
    }
    return failure();
  }

  std::string_view data_;
  bool variable_;
  std::size_t offset_;
  bool failed_ = false;
};

std::optional<std::string_view> modeName(std::int64_t number) {
  for (const Mode& m : kModes)
    if (m.number == number) return m.name;
  return std::nullopt;
}

std::optional<std::string_view> deviceName(std::string_view stored) {
  for (const Device& d : kDevices)
    if (d.stored == stored) return d.name;
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> normalizeRegionIds(std::string_view text) {
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    const std::size_t cut = rest.find(',');
    parts.push_back(trimSpace(rest.substr(0, cut)));
    if (parts.size() > 20) return std::nullopt;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (const std::string& part : parts) {
    // Nine digits at most keep std::stoll from overflowing and throwing.
    if (part.empty() || part.size() > 9) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::int64_t value = std::stoll(part);
    if (value > 100'000'000) return std::nullopt;
    if (value == 0 && parts.size() != 1) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    // Printing the number drops leading zeros: "007, 2" becomes "7,2".
    out.append(std::to_string(value));
  }
  return out;
}

bool regionTextAcceptable(std::string_view text) {
  return !trimSpace(text).empty() && !hasControlRune(text);
}

}  // namespace detail

// Searches between `end` and the next block marker for a record of mode, devices, region ids and
// region text that finishes exactly where the window does. Nothing is returned when no start fits
// or when more than one does.
std::optional<Settings> parseWordstatProfile(std::string_view data, std::string_view format,
                                             std::int64_t end) {
  bool variable = false;
  if (format == "QXv2/2") {
    variable = true;
  } else if (format != "QXv2/0" && format != "QXv2/1") {
    return std::nullopt;
  }
  if (end < 0 || static_cast<std::uint64_t>(end) > data.size()) return std::nullopt;
  const auto from = static_cast<std::size_t>(end);
  std::size_t windowEnd = data.find(kWordstatBlockMarker, from);
  if (windowEnd == std::string_view::npos) windowEnd = data.size();
  // The window is cut at its end, so a wrong start cannot read into the next block; offsets remain
  // those of `data`.
  const std::string_view window = data.substr(0, windowEnd);
  std::size_t first = from;
  if (windowEnd > kStarts) first = std::max(first, windowEnd - kStarts);

  std::optional<Settings> found;
  // The bound leaves room for the three bytes before the mode and for at least one byte of it.
  for (std::size_t i = first; i + 3 < windowEnd; ++i) {
    // A cheap test before a full read: the first byte must be 0 and the second at most 2. The
    // third is skipped unchecked.
    if (data[i] != 0 || static_cast<std::uint8_t>(data[i + 1]) > 2) continue;
    WordstatReader r(window, variable, i + 3);
    const std::int64_t mode = r.number(4, true);
    const std::string devices = r.text(20);
    const std::string regionIds = r.text(220);
    const std::string regionText = r.text(300);
    // Many starts may happen to decode; requiring the record to end exactly at the window's end
    // rules out most false ones.
    if (r.failed() || r.offset() != windowEnd) continue;
    auto modeText = modeName(mode);
    auto device = deviceName(devices);
    if (!modeText || !device) continue;
    // No ids with the text "all regions" stands for region 0.
    const bool allRegions = regionIds.empty() && trimSpace(regionText) == "Все регионы";
    // Empty ids without the "all regions" text are refused, because normalizeRegionIds finds one
    // empty part in them.
    std::optional<std::string> ids = detail::normalizeRegionIds(allRegions ? "0" : regionIds);
    if (!ids || !detail::regionTextAcceptable(regionText)) continue;
    if (found) return std::nullopt;  // a second record: ambiguous
    found = Settings{{"wordstat_mode", std::string(*modeText)},
                     {"wordstat_devices", std::string(*device)},
                     {"region_id", std::move(*ids)},
                     {"region_text", regionText}};
  }
  return found;
}

}  // namespace talvex::sourceprofile

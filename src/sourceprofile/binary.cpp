// The binary snapshot format: format selection, the keyword block, the column groups with their
// cells, the column profiles, and the preserved draft.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/errors.h"
#include "sourceprofile/legacy.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/reader.h"
#include "sourceprofile/snapshot.h"

namespace talvex::sourceprofile {
namespace {

using detail::SnapshotReader;

constexpr std::string_view kMagic = "QXv2";
constexpr std::string_view kKeywordTag = "KeyW";
// The length is given explicitly because the literal starts with a zero byte, which would
// otherwise end it at once.
constexpr std::string_view kBlockMarker("\x00\xAB\xBB\xA0", 4);
// One zero byte followed by kBlockMarker. The marker that introduces a column tag can therefore be
// the tail of the row end itself.
constexpr std::string_view kRowEnd("\x00\x00\xAB\xBB\xA0", 5);
// Limits how many start offsets are tried for a column profile, counted back from the end of its
// window.
constexpr std::size_t kProfileStarts = 1024;

struct Group {
  std::string_view tag;
  std::uint8_t kind;
};
// The kind here is a default: readGroup uses it when the column itself states kind 0. The order of
// this table is also the order of the columns in the snapshot.
constexpr std::array<Group, 4> kGroups = {{{"YFrq", 1}, {"Yand", 2}, {"Goog", 3}, {"Mail", 4}}};

// The fewest bytes a keyword row or a cell can take: a declared count reserves no more elements
// than the bytes left could hold, so a short file cannot make the reader allocate by its header.
std::size_t minimumRowBytes(unsigned subformat, bool colour) {
  // Flag byte, text length and optional colour, with an empty phrase: 1 + 2 + 3 = 6 bytes with
  // colour in sub-format 0, and 1 + 1 = 2 without colour in sub-format 2.
  const std::size_t number = subformat == 2 ? 1 : 2;
  return 1 + number + (colour ? 3 : 0);
}
std::size_t minimumCellBytes(unsigned subformat) {
  return subformat == 2 ? 5 : 11;  // the common part: two bytes, two n(4), one byte
}
// With 60 bytes left and 6 per row, a declared million rows reserves 10 elements.
std::size_t reserveFor(std::int64_t rows, std::size_t bytesLeft, std::size_t perRow) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(rows, static_cast<std::int64_t>(bytesLeft / perRow)));
}

// Needs at least three bytes. The casts keep a byte above 0x7F from becoming negative where char
// is signed: FF 00 80 gives "#ff0080".
std::string colourText(std::string_view rgb) {
  return fmt::format("#{:02x}{:02x}{:02x}", static_cast<std::uint8_t>(rgb[0]),
                     static_cast<std::uint8_t>(rgb[1]), static_cast<std::uint8_t>(rgb[2]));
}

bool rowEndAt(std::string_view data, std::size_t offset) {
  // The offset is compared with the size first, so the unsigned subtraction after it cannot wrap
  // around.
  return offset <= data.size() && data.size() - offset >= kRowEnd.size() &&
         data.substr(offset, kRowEnd.size()) == kRowEnd;
}

// One layout of the keyword rows, from the current offset; true when every row read and the
// row-end marker follows.
bool readKeywordRows(SnapshotReader& r, std::int64_t rows, bool colour,
                     model::SourceSnapshot& out) {
  // A rejected trial of the other layout may have left rows behind, so each trial starts with
  // empty lists.
  out.keywords.clear();
  out.keywordFlags.clear();
  const std::size_t reserve =
      reserveFor(rows, r.size() - r.offset(), minimumRowBytes(r.subformat(), colour));
  out.keywords.reserve(reserve);
  out.keywordFlags.reserve(reserve);
  for (std::int64_t i = 0; i < rows && !r.failed(); ++i) {
    const std::uint8_t flag = r.byte();
    model::ImportedKeyword keyword;
    keyword.phrase = r.text(2);
    if (colour) {
      auto rgb = r.take(3);
      // Checked before the colour is formatted, because colourText indexes three bytes that a
      // failed read may not have delivered.
      if (r.failed()) break;
      keyword.active = flag != 0;
      keyword.color = colourText(rgb);
    } else {
      keyword.active = true;
    }
    if (r.failed()) break;
    out.keywords.push_back(std::move(keyword));
    // The raw flag is kept in both layouts, one per keyword, although only the coloured layout
    // derives `active` from it.
    out.keywordFlags.push_back(flag);
  }
  return !r.failed() && rowEndAt(r.data(), r.offset());
}

// Nothing in the header says whether rows carry a colour, so both layouts are tried from the same
// offset, the coloured one first. The wrong layout drifts out of step with the lengths and misses
// the row-end marker, which is what decides between them.
Status readKeywordBlock(std::string_view data, unsigned subformat, model::SourceSnapshot& out) {
  const std::size_t at = data.find(kKeywordTag);
  if (at == std::string_view::npos) return fail(errors::kNoKeywordBlock);
  SnapshotReader r(data, subformat, at + kKeywordTag.size());
  r.byte();  // not read: what it holds does not matter to the rows
  const std::uint8_t columns = r.byte();
  if (columns != 1) return fail(errors::keywordColumns(columns));
  const detail::ElementHeader header = detail::readElement(r);
  if (r.failed() || header.kind != 0) return fail(errors::keywordHeader(r.error()));
  const std::size_t first = r.offset();
  for (bool colour : {true, false}) {
    r.reset(first);
    if (readKeywordRows(r, header.rows, colour, out)) {
      // Without colours each keyword was simply set active, so the caller is told that the
      // activity is not known from the file.
      out.activityKnown = colour;
      return ok();
    }
  }
  out.keywords.clear();
  out.keywordFlags.clear();
  return fail(errors::kKeywordRowsUnknown);
}

// The reads follow the byte order of the file, so reordering them shifts each later field. Success
// is not checked here: the caller must test the reader before using the cell.
model::SourceSnapshotCell readCell(SnapshotReader& r, std::uint8_t kind) {
  model::SourceSnapshotCell c;
  c.errorFlag = r.byte();
  c.checkingState = r.byte();
  c.errorCode = r.unsignedNumber(4);
  c.checkedAt = r.unsignedNumber(4);
  c.extra = r.byte();
  // Kind 1 has the short form, a frequency and a count, with no position or texts.
  if (kind == 1) {
    c.frequency = r.signedNumber(4);
    c.suffixCount = r.unsignedNumber(4);
    return c;
  }
  c.extra2 = r.byte();
  c.position = r.signedNumber(4);
  c.extraString = r.text(4);
  c.title = r.text(2);
  c.description = r.text(2);
  c.url = r.text(2);
  if (kind == 2) {
    c.suffixFlag = r.byte();
    c.suffixCount = r.unsignedNumber(4);
    c.suffixFlag2 = r.byte();
    c.suffixPosition = r.signedNumber(4);
  } else if (kind == 3 && r.subformat() == 0) {
    c.suffixFlag = r.byte();
  } else if (kind == 3) {
    c.suffixCount = r.unsignedNumber(4);
    c.suffixFlag2 = r.byte();
    c.suffixPosition = r.signedNumber(4);
    c.suffixPosition2 = r.signedNumber(4);
  } else {
    c.suffixFlag = r.byte();
  }
  return c;
}

// A profile text: a length n(2) of at most `max` bytes, then the bytes by the text rule.
std::optional<std::string> profileText(SnapshotReader& r, std::int64_t max) {
  // The limit applies to the stored bytes, before decoding. It lets a trial at a wrong offset stop
  // early when the supposed length is implausible.
  const std::int64_t length = r.unsignedNumber(2);
  if (r.failed() || length > max) return std::nullopt;
  std::string_view bytes = r.take(static_cast<std::size_t>(length));
  if (r.failed()) return std::nullopt;
  return decodeVantrelText(bytes);
}

bool regionIdAcceptable(std::string_view text) {
  auto v = detail::parseDecimal(text);
  return v && *v >= 1 && *v <= 100'000'000;
}

bool regionTextAcceptable(std::string_view text) {
  // The view is built with an explicit length so that the zero byte belongs to the searched set.
  return !text.empty() &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// One trial of the plain profile record at `start`; the settings when accepted.
std::optional<std::map<std::string, std::string>>
profileAt(std::string_view window, unsigned subformat, std::uint8_t kind, std::size_t start) {
  SnapshotReader r(window, subformat, start);
  std::string regionId;
  // Kind 3 stores the region id as a number, the other kinds as text of at most 12 bytes. Both go
  // through the same range check as text.
  if (kind == 3) {
    const std::int64_t id = r.unsignedNumber(4);
    if (r.failed()) return std::nullopt;
    regionId = std::to_string(id);
  } else {
    auto text = profileText(r, 12);
    if (!text) return std::nullopt;
    regionId = std::move(*text);
  }
  if (!regionIdAcceptable(regionId)) return std::nullopt;
  auto regionText = profileText(r, 300);
  if (!regionText || !regionTextAcceptable(*regionText)) return std::nullopt;
  std::map<std::string, std::string> settings{{"region_id", regionId},
                                              {"region_text", *regionText}};
  // A kind 1 record stops after the region; it has no domain or depth.
  if (kind == 1) {
    if (r.offset() != window.size()) return std::nullopt;
    return settings;
  }
  auto domain = profileText(r, 150);
  if (!domain) return std::nullopt;
  if (kind == 2 && !domain->starts_with("yandex.")) return std::nullopt;
  if (kind == 3 && domain->find("google.") == std::string::npos) return std::nullopt;
  const std::int64_t tail = r.unsignedNumber(4);
  const std::int64_t depth = r.unsignedNumber(4);
  if (r.failed() || r.offset() != window.size() || depth < 1 || depth > 10000) return std::nullopt;
  settings.emplace("domain", std::move(*domain));
  settings.emplace("check_until", std::to_string(depth));
  settings.emplace("source_tail_value", std::to_string(tail));
  return settings;
}

// The start of a profile is not recorded, so offsets are tried upwards and the first accepted one
// wins. Finding none gives empty settings, not an error.
std::map<std::string, std::string> parseColumnProfile(std::string_view data, unsigned subformat,
                                                      std::uint8_t kind, std::size_t end) {
  // The dedicated Wordstat reader goes first; the plain record is only a fallback for this kind.
  if (kind == 1) {
    auto wordstat = parseWordstatProfile(data, "QXv2/" + std::to_string(subformat),
                                         static_cast<std::int64_t>(end));
    if (wordstat) return std::move(*wordstat);
  }
  if (kind == 4) return {};  // a Mail column never has a profile
  std::size_t windowEnd = data.find(kBlockMarker, end);
  if (windowEnd == std::string_view::npos) windowEnd = data.size();
  // The window starts at byte 0 of the data, not at `end`, so offsets inside it stay file offsets.
  const std::string_view window = data.substr(0, windowEnd);
  std::size_t first = end;
  // With cells ending at 5000 and the next marker at 9000, starts run from 7976 to 8999. The
  // search does not go back into the cells.
  if (windowEnd > kProfileStarts) first = std::max(first, windowEnd - kProfileStarts);
  for (std::size_t start = first; start < windowEnd; ++start) {
    if (auto settings = profileAt(window, subformat, kind, start)) return std::move(*settings);
  }
  return {};
}

// The `rows` cells of a column of `kind` from the reader's offset, the first of them its row
// `firstRow`, each checked; kept in `out` when given.
Status readCells(SnapshotReader& r, std::string_view tag, std::uint8_t kind, std::int64_t rows,
                 std::vector<model::SourceSnapshotCell>* out, std::size_t firstRow = 0) {
  if (out != nullptr)
    out->reserve(reserveFor(rows, r.size() - std::min(r.offset(), r.size()),
                            minimumCellBytes(r.subformat())));
  for (std::int64_t row = 0; row < rows && !r.failed(); ++row) {
    model::SourceSnapshotCell cell = readCell(r, kind);
    if (r.failed()) break;
    // Kind 1 cells have a frequency in place of a position, so the range applies to the other
    // kinds only.
    if (kind != 1 && (cell.position < -1 || cell.position > 10000))
      return fail(errors::elementPosition(tag, firstRow + static_cast<std::size_t>(row) + 1));
    if (out != nullptr) out->push_back(std::move(cell));
  }
  if (r.failed()) return fail(errors::elementRead(tag, *r.error()));
  return ok();
}

// One column group, reading from just after its tag; its cells are read and checked, and kept
// with `keepCells`.
Status readGroup(std::string_view data, unsigned subformat, const Group& group, std::size_t at,
                 bool keepCells, model::SourceSnapshot& out) {
  SnapshotReader r(data, subformat, at);
  model::SourceSnapshotColumn column;
  column.tag = std::string(group.tag);
  column.flags = r.byte();
  const std::uint8_t enabled = r.byte();
  if (enabled > 1) return fail(errors::groupEnabled(group.tag, enabled));
  std::int64_t rows = 0;
  std::int64_t declared = 0;  // as the file says it: a count past the limit is named as given
  if (enabled == 1) {
    detail::ElementHeader header = detail::readElement(r);
    column.sourceKind = header.kind;
    column.title = std::move(header.title);
    column.sort = header.sort;
    column.flag = header.flag;
    column.name = std::move(header.name);
    rows = header.rows;
    declared = header.declared;
  } else {
    // A disabled column has a shorter header with a single text, which serves as both title and
    // name.
    column.sourceKind = r.byte();
    column.title = r.text(2);
    column.name = column.title;
    rows = r.unsignedNumber(4);
    declared = rows;
  }
  column.enabled = enabled == 1;
  column.enabledKnown = true;
  column.kind = column.sourceKind != 0 ? column.sourceKind : group.kind;
  if (column.kind < 1 || column.kind > 4) return fail(errors::elementKind(group.tag, column.kind));
  if (rows != static_cast<std::int64_t>(out.keywords.size()))
    return fail(errors::elementRows(group.tag, declared, out.keywords.size()));
  // columnCellsReader later starts from this offset, so it must be taken after the header and
  // before the first cell.
  column.start = static_cast<std::int64_t>(r.offset());
  if (auto st = readCells(r, group.tag, column.kind, rows, keepCells ? &column.cells : nullptr);
      !st)
    return st;
  column.end = static_cast<std::int64_t>(r.offset());
  column.settings = parseColumnProfile(data, subformat, column.kind, r.offset());
  out.columns.push_back(std::move(column));
  return ok();
}

// Requires at least ten bytes, which parseAny ensures. Keywords come first because both the size
// limit and the column checks depend on their number.
Result<model::SourceSnapshot> parseBinary(std::string_view data, bool keepCells) {
  // Two bytes, low one first: 02 00 is sub-format 2, while 00 01 is 256 and is refused.
  const unsigned subformat = static_cast<std::uint8_t>(data[8]) |
                             (static_cast<unsigned>(static_cast<std::uint8_t>(data[9])) << 8);
  if (subformat > 2) return fail(errors::unsupportedSubformat(subformat));
  model::SourceSnapshot out;
  out.format = "QXv2/" + std::to_string(subformat);
  if (auto st = readKeywordBlock(data, subformat, out); !st) return fail(st.error());
  std::array<std::size_t, kGroups.size()> found{};
  std::size_t columns = 0;
  // All groups are located before any is read, because the size check needs the number of columns.
  // An entry holds the offset just after the tag, or npos for an absent group.
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    std::string needle(kBlockMarker);
    needle.append(kGroups[g].tag);
    const std::size_t at = data.find(needle);
    found[g] = at == std::string_view::npos ? at : at + needle.size();
    if (at != std::string_view::npos) ++columns;
  }
  // Every column holds a cell per keyword: a snapshot whose stored form would need more than
  // the archive holds is refused before its cells are read.
  const std::size_t keywords = out.keywords.size();
  if (keywords * (model::kMinPackedSourceKeyword + 1) +
          columns * keywords * model::kMinPackedSourceCell >
      kMaxSourceBytes)
    return fail(errors::kTooLargeForArchive);
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (found[g] == std::string_view::npos) continue;
    if (auto st = readGroup(data, subformat, kGroups[g], found[g], keepCells, out); !st)
      return fail(st.error());
  }
  return out;
}

Result<model::SourceSnapshot> parseAny(std::string_view data, bool keepCells) {
  // FF FE is the UTF-16 little-endian byte order mark and selects the legacy text reader.
  if (data.size() >= 2 && static_cast<std::uint8_t>(data[0]) == 0xFF &&
      static_cast<std::uint8_t>(data[1]) == 0xFE) {
    return keepCells ? detail::parseLegacySnapshot(data)
                     : detail::parseLegacySnapshotWithoutCells(data);
  }
  if (data.size() < 14 || !data.starts_with(kMagic)) return fail(errors::kUnsupportedFormat);
  return parseBinary(data, keepCells);
}

// Falls back to the keywords alone when the full parse fails. The data is cut right after the
// row-end marker, which leaves the column tags behind it out of the second parse.
Result<model::SourceSnapshot> parseDraft(std::string_view data, bool keepCells) {
  if (auto whole = parseAny(data, keepCells)) return whole;
  const std::size_t at = data.find(kKeywordTag);
  if (at == std::string_view::npos) return fail(errors::kDraftNoKeywordBlock);
  const std::size_t boundary = data.find(kRowEnd, at + kKeywordTag.size());
  if (boundary == std::string_view::npos) return fail(errors::kDraftNoBoundary);
  auto corpus = parseSnapshot(data.substr(0, boundary + kRowEnd.size()));
  if (!corpus) return fail(wrap(errors::kDraftCorpus, corpus.error()));
  // The longer format text, such as "QXv2/1/columns-unparsed", is not matched by binarySubformat,
  // so columnCellsReader gives no binary cell reader for a draft.
  corpus->format += "/columns-unparsed";
  corpus->settings = {{"talvex_import_columns_status", "unsupported_raw_preserved"}};
  return corpus;
}

// The sub-format of a binary snapshot's format text ("QXv2/0" to "QXv2/2"), else nothing.
std::optional<unsigned> binarySubformat(std::string_view format) {
  if (format.size() != 6 || !format.starts_with("QXv2/") || format[5] < '0' || format[5] > '2')
    return std::nullopt;
  return static_cast<unsigned>(format[5] - '0');
}

}  // namespace

Result<model::SourceSnapshot> parseSnapshot(std::string_view data) {
  return parseAny(data, true);
}

Result<model::SourceSnapshot> parsePreservedDraftSnapshot(std::string_view data) {
  return parseDraft(data, true);
}

Result<model::SourceSnapshot> parseSnapshotWithoutCells(std::string_view data, bool allowDraft) {
  auto parsed = parseAny(data, false);
  // When the draft attempt fails as well, its error replaces the one from the first parse.
  if (!parsed && allowDraft) parsed = parseDraft(data, false);
  return parsed;
}

// The returned reader keeps the data view and a reference to the snapshot, so both must outlive
// it. It also remembers its last position and changes on each successful call, so one reader must
// not be called from several threads at once.
model::SourceColumnCells columnCellsReader(std::string_view data,
                                           const model::SourceSnapshot& snapshot) {
  if (snapshot.format == "Vantrel/legacy-text")
    return detail::legacyColumnCellsReader(data, snapshot);
  const auto subformat = binarySubformat(snapshot.format);
  if (!subformat) return {};
  // Where the last read ended, so that reading a column block after block goes on from there
  // instead of reading its cells from the start again.
  struct Place {
    std::size_t column = 0;
    std::size_t row = 0;
    std::size_t offset = 0;
    bool known = false;
  };
  return [data, &snapshot, sub = *subformat, at = Place{}](
             std::size_t index, std::size_t first,
             std::size_t count) mutable -> Result<std::vector<model::SourceSnapshotCell>> {
    const model::SourceSnapshotColumn& column = snapshot.columns.at(index);
    SnapshotReader r(data, sub, static_cast<std::size_t>(column.start));
    std::size_t row = 0;
    // Cells can contain texts of varying length, so a row's offset is found only by reading up to
    // it. After rows 0 to 99, a request for row 150 reads past 50 cells, while one for row 20
    // starts again at the column's first cell.
    if (at.known && at.column == index && at.row <= first) {
      r.reset(at.offset);
      row = at.row;
    }
    if (auto st = readCells(r, column.tag, column.kind, static_cast<std::int64_t>(first - row),
                            nullptr, row);
        !st)
      return fail(st.error());
    std::vector<model::SourceSnapshotCell> cells;
    if (auto st =
            readCells(r, column.tag, column.kind, static_cast<std::int64_t>(count), &cells, first);
        !st)
      return fail(st.error());
    // Saved only after both reads succeeded, so a failed call leaves the previous position in
    // force.
    at = Place{index, first + count, r.offset(), true};
    return cells;
  };
}

}  // namespace talvex::sourceprofile

/*
 * Builds snapshot files, legacy text files and data folders for tests, and works out beside the
 * snapshot bytes what a reader must find in them. `write` drives one `Writer` from the file header
 * through the groups and the keyword block to the tail, and `writeGroup` returns the expected
 * column for each group as it writes it. `writeCell` and `expectedCell` describe the same cell
 * layouts from two sides and have to change together, while `stored` repeats the cuts that
 * `Writer::number` makes. The random and small-cell builders only fill a `Snapshot` for a later
 * `write`; `projectSnapshot` calls `write` itself and keeps just the bytes.
 */
#include "testkit/vantrel_files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "core/unicode.h"

namespace talvex::testkit::vantrel {
namespace {

// Gives each tag the kind used when a group's own kind byte is 0. The order matters too: `write`
// lists the expected columns in it, whatever their order in the file.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kTags = {
    {{"YFrq", 1}, {"Yand", 2}, {"Goog", 3}, {"Mail", 4}}};

// An unknown tag gives 0, which `writeCell` and `expectedCell` treat like kind 4: the full cell
// with a single flag byte as its tail.
std::uint8_t tagKind(std::string_view tag) {
  for (const auto& [t, k] : kTags)
    if (t == tag) return k;
  return 0;
}

// What a reader gets back from a number written into `width` bytes.
std::int64_t stored(std::int64_t value, int width, bool isSigned, unsigned subformat) {
  // Sub-format 2 carries all 64 bits, so nothing is lost. The fixed widths below keep only the low
  // bits: -1 in four bytes comes back as 4294967295 when unsigned and as -1 when signed.
  if (subformat == 2) return value;
  if (width == 2) return static_cast<std::uint16_t>(value);
  if (isSigned) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<std::uint32_t>(value);
}

// Converts before `Writer::text` measures the length, because the prefix counts the bytes in the
// file: an emoji of four UTF-8 bytes takes six in CESU-8.
std::string textBytes(const Snapshot& spec, std::string_view utf8) {
  return spec.cesu8 ? cesu8(utf8) : std::string(utf8);
}

// Two lowercase digits per byte, high half first: {0x11, 0x22, 0x33} gives "#112233".
std::string hexColour(const std::array<std::uint8_t, 3>& rgb) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (auto b : rgb) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes one cell in the layout chosen by `kind` and the sub-format. There is no length or
// terminator around a cell, so one field too many or too few shifts everything a reader takes
// after it.
void writeCell(Writer& w, const Snapshot& spec, std::uint8_t kind,
               const model::SourceSnapshotCell& c) {
  w.byte(c.errorFlag);
  w.byte(c.checkingState);
  w.number(c.errorCode, 4, false);
  w.number(c.checkedAt, 4, false);
  w.byte(c.extra);
  // Kind 1 is the short layout: it has no texts and no position, and ends here.
  if (kind == 1) {
    w.number(c.frequency, 4, true);
    w.number(c.suffixCount, 4, false);
    return;
  }
  w.byte(c.extra2);
  w.number(c.position, 4, true);
  // This text has a four-byte length in sub-formats 0 and 1, while the three after it have
  // two-byte lengths and so can hold at most 65535 bytes each.
  w.text(textBytes(spec, c.extraString), 4);
  w.text(textBytes(spec, c.title), 2);
  w.text(textBytes(spec, c.description), 2);
  w.text(textBytes(spec, c.url), 2);
  // From here the layouts differ only in their tails. Kind 3 is the one whose tail depends on the
  // sub-format: one flag byte in 0, four fields in the others.
  if (kind == 2) {
    w.byte(c.suffixFlag);
    w.number(c.suffixCount, 4, false);
    w.byte(c.suffixFlag2);
    w.number(c.suffixPosition, 4, true);
  } else if (kind == 3 && spec.subformat == 0) {
    w.byte(c.suffixFlag);
  } else if (kind == 3) {
    w.number(c.suffixCount, 4, false);
    w.byte(c.suffixFlag2);
    w.number(c.suffixPosition, 4, true);
    w.number(c.suffixPosition2, 4, true);
  } else {
    w.byte(c.suffixFlag);
  }
}

// The cell as the reader fills it: only the fields of its layout, numbers as stored.
model::SourceSnapshotCell expectedCell(const model::SourceSnapshotCell& c, std::uint8_t kind,
                                       unsigned sub) {
  // Fields that the layout leaves out keep their defaults here, even when the input cell has
  // values in them. The branches below must match those of `writeCell` one for one.
  model::SourceSnapshotCell e;
  e.errorFlag = c.errorFlag;
  e.checkingState = c.checkingState;
  e.errorCode = stored(c.errorCode, 4, false, sub);
  e.checkedAt = stored(c.checkedAt, 4, false, sub);
  e.extra = c.extra;
  if (kind == 1) {
    e.frequency = stored(c.frequency, 4, true, sub);
    e.suffixCount = stored(c.suffixCount, 4, false, sub);
    return e;
  }
  e.extra2 = c.extra2;
  e.position = stored(c.position, 4, true, sub);
  // The texts are expected as the original UTF-8 even when the file holds CESU-8, so a reader has
  // to turn surrogate pairs back into characters.
  e.extraString = c.extraString;
  e.title = c.title;
  e.description = c.description;
  e.url = c.url;
  if (kind == 2) {
    e.suffixFlag = c.suffixFlag;
    e.suffixCount = stored(c.suffixCount, 4, false, sub);
    e.suffixFlag2 = c.suffixFlag2;
    e.suffixPosition = stored(c.suffixPosition, 4, true, sub);
  } else if (kind == 3 && sub == 0) {
    e.suffixFlag = c.suffixFlag;
  } else if (kind == 3) {
    e.suffixCount = stored(c.suffixCount, 4, false, sub);
    e.suffixFlag2 = c.suffixFlag2;
    e.suffixPosition = stored(c.suffixPosition, 4, true, sub);
    e.suffixPosition2 = stored(c.suffixPosition2, 4, true, sub);
  } else {
    e.suffixFlag = c.suffixFlag;
  }
  return e;
}

// Writes marker, header, cells and trailer of one group and fills the matching expected column on
// the way, since its start and end are offsets known only while writing.
model::SourceSnapshotColumn writeGroup(Writer& w, const Snapshot& spec, const Group& g) {
  model::SourceSnapshotColumn col;
  w.marker();
  w.raw(g.tag);
  w.byte(g.flags);
  w.byte(g.enabled);
  // The declared count may differ from the cells given. Only the header uses it; the loop below
  // writes the real cells, so a test can declare 5 rows and supply 3.
  const std::int64_t rows = g.rows.value_or(static_cast<std::int64_t>(g.cells.size()));
  // Only the value 1 selects the full header. Any other byte, 2 as much as 0, writes the short one
  // and makes the column expected as disabled.
  if (g.enabled == 1) {
    w.byte(g.kindByte);
    w.text(textBytes(spec, g.title), 2);
    w.number(g.sort, 4, false);
    w.byte(g.flag);
    w.text(textBytes(spec, g.name), 2);
    w.number(rows, 4, false, true);
    col.name = g.name;
    col.sort = stored(g.sort, 4, false, spec.subformat);
    col.flag = g.flag;
  } else {
    w.byte(g.kindByte);
    w.text(textBytes(spec, g.title), 2);
    w.number(rows, 4, false, true);
    // The short header has no name field, so the title stands in for it, and sort and flag stay at
    // their defaults.
    col.name = g.title;
  }
  col.tag = g.tag;
  col.title = g.title;
  col.flags = g.flags;
  col.enabled = g.enabled == 1;
  col.enabledKnown = true;
  col.sourceKind = g.kindByte;
  // A nonzero kind byte overrides the tag. "Goog" with byte 0 is written with the cells of kind 3,
  // but with byte 2 it gets those of kind 2.
  col.kind = g.kindByte != 0 ? g.kindByte : tagKind(g.tag);
  // The range from start to end covers the cells alone: the header lies before it and the trailer
  // after it. With no cells both offsets are equal.
  col.start = static_cast<std::int64_t>(w.offset());
  for (const auto& cell : g.cells) {
    writeCell(w, spec, col.kind, cell);
    col.cells.push_back(expectedCell(cell, col.kind, spec.subformat));
  }
  col.end = static_cast<std::int64_t>(w.offset());
  w.raw(g.trailer);
  col.settings = g.expectedSettings;
  return col;
}

}  // namespace

void Writer::number(std::int64_t value, int width, bool isSigned, bool count) {
  // The offset is taken before any byte goes out; the size follows at the end, because a
  // variable-length number has no size known in advance.
  Field f{offset(), 0, count, isSigned};
  if (subformat_ == 2) {
    raw(varint(value, isSigned));
  } else {
    auto v = static_cast<std::uint64_t>(value);
    // Lowest byte first, and bits beyond the width are dropped: 300 in four bytes is 2C 01 00 00,
    // and 65537 in two bytes is 01 00.
    for (int i = 0; i < width; ++i)
      byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  f.size = offset() - f.offset;
  fields_.push_back(f);
}

// Only the length prefix is recorded as a field, flagged as a count; the text bytes themselves are
// not.
void Writer::text(std::string_view bytes, int width) {
  number(static_cast<std::int64_t>(bytes.size()), width, false, true);
  raw(bytes);
}

std::string varint(std::int64_t value, bool isSigned) {
  std::string out;
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // A negative value is taken as its 64-bit pattern and needs ten bytes.
  if (!isSigned) {
    auto v = static_cast<std::uint64_t>(value);
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
  }
  const bool negative = value < 0;
  // A negative number is stored as its complement, so -1 has the magnitude 0 and the lowest int64
  // still fits.
  auto v = negative ? ~static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The limit is 0x40 rather than 0x80 because bit 6 of the last byte must stay free for the sign.
  // So 63 is the single byte 3F and -1 is 40, but 64 needs C0 00 and -65 needs C0 40.
  while (v >= 0x40) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v | (negative ? 0x40 : 0)));
  return out;
}

// Characters up to U+FFFF are copied unchanged; the others become two three-byte sequences, one
// per surrogate. U+1F600 splits into D83D and DE00 and is written as ED A0 BD ED B8 80.
std::string cesu8(std::string_view utf8) {
  std::string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::size_t width = 0;
    const char32_t c = decodeRune(utf8, pos, width);
    if (c <= 0xFFFF) {
      out.append(utf8.substr(pos, width));
    } else {
      const char32_t v = c - 0x10000;
      for (char32_t s : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
        out.push_back(static_cast<char>(0xE0 | (s >> 12)));
        out.push_back(static_cast<char>(0x80 | ((s >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (s & 0x3F)));
      }
    }
    pos += width;
  }
  return out;
}

std::string regionProfileBytes(unsigned subformat, std::uint8_t kind, const RegionProfile& p) {
  Writer w(subformat);
  if (kind == 3) {
    // The id must start with a decimal number here, since `std::stoll` throws on an empty or
    // non-numeric text.
    w.number(std::stoll(p.regionId), 4, false);
  } else {
    w.text(p.regionId, 2);
  }
  w.text(p.regionText, 2);
  // Kind 1 ends after the region text; the domain and the two numbers belong to the other kinds.
  if (kind != 1) {
    w.text(p.domain, 2);
    w.number(p.tail, 4, false);
    w.number(p.depth, 4, false);
  }
  return w.data();
}

std::string wordstatProfileBytes(unsigned subformat, const WordstatProfile& p) {
  Writer w(subformat);
  w.byte(0);
  w.byte(p.second);
  w.byte(p.third);
  w.number(p.mode, 4, true);
  w.text(p.devices, 2);
  w.text(p.regionIds, 2);
  w.text(p.regionText, 2);
  return w.data();
}

// Writes the file front to back in one pass and collects the expected snapshot as it goes. The
// order of the calls is the file format, so moving one changes the layout.
Generated write(const Snapshot& spec) {
  Writer w(spec.subformat);
  w.raw("QXv2");
  w.raw("\x01\x02\x03\x04");
  // The sub-format takes two bytes, low one first. They end the ten fixed bytes, so the fill
  // starts at offset 10.
  w.byte(static_cast<std::uint8_t>(spec.subformat));
  w.byte(static_cast<std::uint8_t>(spec.subformat >> 8));
  w.raw(spec.headerFill);

  Generated out;
  out.expected.format = "QXv2/" + std::to_string(spec.subformat);
  // With no rows both layouts end at the marker, and the one with colour wins.
  out.expected.activityKnown = spec.colour || spec.keywords.empty();
  // Kept apart from the result because groups are written in file order, while the expected
  // columns are put in tag order at the end.
  std::vector<model::SourceSnapshotColumn> columns;

  bool anyBefore = false;
  for (const auto& g : spec.groups) {
    if (!g.beforeKeywords) continue;
    columns.push_back(writeGroup(w, spec, g));
    anyBefore = true;
  }
  if (anyBefore) {
    w.marker();  // ends the last group's profile window before the keyword block
    w.raw("Note");
  }

  w.raw("KeyW");
  w.byte(0);
  w.byte(spec.keywordColumns);
  w.byte(spec.keywordKind);
  // The block's title, sort, flag and name go into the bytes alone; the expected snapshot has
  // nothing set from them.
  w.text(textBytes(spec, spec.keywordTitle), 2);
  w.number(spec.keywordSort, 4, false);
  w.byte(spec.keywordFlag);
  w.text(textBytes(spec, spec.keywordName), 2);
  w.number(spec.keywordRows.value_or(static_cast<std::int64_t>(spec.keywords.size())), 4, false,
           true);
  for (const auto& row : spec.keywords) {
    w.byte(row.flag);
    w.text(textBytes(spec, row.phrase), 2);
    if (spec.colour) {
      for (auto b : row.rgb)
        w.byte(b);
    }
    model::ImportedKeyword k;
    k.phrase = row.phrase;
    // Without colour every keyword counts as active whatever its flag says; the raw flag is still
    // expected in `keywordFlags`. With colour only flag 0 makes it inactive.
    k.active = !spec.colour || row.flag != 0;
    k.color = spec.colour ? hexColour(row.rgb) : "";
    out.expected.keywords.push_back(k);
    out.expected.keywordFlags.push_back(row.flag);
  }
  // Looks ahead for a group behind the keyword block, because that decides who writes the marker
  // ending the rows.
  bool after = false;
  for (const auto& g : spec.groups)
    after = after || !g.beforeKeywords;
  if (spec.rowEnd) {
    w.byte(0);
    if (!after) w.marker();  // otherwise the first group's own marker completes it
  }
  for (const auto& g : spec.groups) {
    if (!g.beforeKeywords) columns.push_back(writeGroup(w, spec, g));
  }
  w.raw(spec.tail);

  // Sorts the columns by tag: a file holding Mail and then YFrq is expected as YFrq, Mail. A group
  // with a tag outside the table is in the bytes but gets no expected column.
  for (const auto& [tag, kind] : kTags) {
    for (auto& c : columns) {
      if (c.tag == tag) out.expected.columns.push_back(std::move(c));
    }
  }
  out.bytes = w.data();
  out.fields = w.fields();
  return out;
}

Snapshot smallCellsSnapshot(const std::vector<std::string>& phrases, std::mt19937_64& rng) {
  Snapshot s;
  s.subformat = 2;
  s.keywords.reserve(phrases.size());
  for (const auto& phrase : phrases)
    s.keywords.push_back({1, phrase, {0x11, 0x22, 0x33}});
  for (const char* tag : {"YFrq", "Yand", "Goog", "Mail"}) {
    Group g;
    g.tag = tag;
    g.name = tag;
    // Each column needs one cell per phrase, so that its declared row count equals the number of
    // keywords.
    g.cells.resize(phrases.size());
    for (auto& c : g.cells) {
      if (std::string_view(tag) == "YFrq") {
        // Frequencies run from 0 to 49999 and positions from 1 to 100; all other cell fields keep
        // their defaults.
        c.frequency = static_cast<std::int64_t>(rng() % 50'000);
      } else {
        c.position = static_cast<std::int64_t>(1 + rng() % 100);
      }
    }
    s.groups.push_back(std::move(g));
  }
  return s;
}

// All choices come from `rng` in a fixed sequence. Adding, removing or moving a draw changes
// everything drawn after it for the same seed.
Snapshot randomSnapshot(std::mt19937_64& rng, unsigned subformat, bool colour) {
  auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  static const std::vector<std::string> kWords = {
      "купить", "окна",   "Москва", "пластиковые", "seo",  "ремонт",   "цена", "доставка",
      "😀",      "кофе ☕", "ёлка",   "Łódź",        "台北", "🚀 ракета", "",     "дёшево"};
  // Joins zero to three words, so a phrase can be empty. The list also holds an empty word, which
  // can leave a space at the end or two in a row.
  auto phrase = [&] {
    std::string out;
    const auto n = pick(4);
    for (std::int64_t i = 0; i < n; ++i) {
      if (!out.empty()) out.push_back(' ');
      out += kWords[static_cast<std::size_t>(pick(static_cast<std::uint64_t>(kWords.size())))];
    }
    return out;
  };
  // Sub-formats 0 and 1 cut numbers to 32 bits, so the extremes below stop there; sub-format 2
  // gets the 64-bit ones.
  const bool fixed = subformat != 2;
  // Mixes zero, values of one variable-length byte (up to 127), the largest value, large values
  // that still fit 32 bits, and ordinary ones on both sides of 65535.
  auto unsignedValue = [&] {
    switch (pick(5)) {
    case 0:
      return std::int64_t{0};
    case 1:
      return pick(128);
    case 2:
      return fixed ? std::int64_t{0xFFFFFFFF} : std::int64_t{0x7FFFFFFFFFFFFFFF};
    case 3:
      return std::int64_t{1'700'000'000} + pick(100'000'000);
    default:
      return pick(70'000);
    }
  };
  // The small negatives, down to -63, fit one signed variable-length byte; the two extremes test
  // the sign handling at full width.
  auto signedValue = [&] {
    switch (pick(5)) {
    case 0:
      return std::int64_t{-1};
    case 1:
      return -pick(64);
    case 2:
      return fixed ? std::int64_t{-2147483648LL} : std::int64_t{INT64_MIN};
    case 3:
      return fixed ? std::int64_t{2147483647} : std::int64_t{INT64_MAX};
    default:
      return pick(100'000);
    }
  };

  Snapshot s;
  s.subformat = subformat;
  s.colour = colour;
  s.cesu8 = chance(30);
  s.keywordSort = unsignedValue();
  s.keywordFlag = static_cast<std::uint8_t>(pick(256));
  // From 0 to 6 rows, shared by the keywords and every group. Zero rows is a wanted case: `write`
  // then expects known activity even without colour.
  const auto rows = pick(7);
  for (std::int64_t i = 0; i < rows; ++i) {
    KeywordRow row;
    row.flag = static_cast<std::uint8_t>(chance(70) ? 1 : pick(256));
    row.phrase = phrase();
    row.rgb = {static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256)),
               static_cast<std::uint8_t>(pick(256))};
    s.keywords.push_back(row);
  }
  for (const auto& [tag, tagKindByte] : kTags) {
    if (!chance(75)) continue;
    Group g;
    g.tag = std::string(tag);
    g.flags = static_cast<std::uint8_t>(pick(256));
    g.enabled = chance(70) ? 1 : 0;
    switch (pick(4)) {
    case 0:
      g.kindByte = 0;
      break;
    case 1:
      g.kindByte = tagKindByte;
      break;
    // Half of the groups get any kind from 1 to 4, so a column may carry the cell layout of
    // another tag.
    default:
      g.kindByte = static_cast<std::uint8_t>(1 + pick(4));
      break;
    }
    // The same rule as in `writeGroup`. The trailer and the settings below must suit the kind that
    // the cells are really written with.
    const std::uint8_t kind = g.kindByte != 0 ? g.kindByte : tagKindByte;
    g.title = phrase();
    g.name = phrase();
    g.sort = unsignedValue();
    g.flag = static_cast<std::uint8_t>(pick(256));
    for (std::int64_t i = 0; i < rows; ++i) {
      // Fills all the fields regardless of kind; `writeCell` and `expectedCell` each take those of
      // the layout, so leftover values must not show up in the result.
      model::SourceSnapshotCell c;
      c.errorFlag = static_cast<std::uint8_t>(pick(3));
      c.checkingState = static_cast<std::uint8_t>(pick(256));
      c.errorCode = unsignedValue();
      c.checkedAt = unsignedValue();
      c.extra = static_cast<std::uint8_t>(pick(256));
      c.frequency = signedValue();
      c.suffixCount = unsignedValue();
      c.extra2 = static_cast<std::uint8_t>(pick(256));
      c.position = chance(20) ? -1 : (chance(10) ? 10000 : pick(101));
      c.extraString = chance(30) ? phrase() : "";
      c.title = chance(60) ? phrase() : "";
      c.description = chance(50) ? phrase() : "";
      c.url = chance(60) ? "https://пример.рф/" + std::to_string(i) : "";
      c.suffixFlag = static_cast<std::uint8_t>(pick(256));
      c.suffixFlag2 = static_cast<std::uint8_t>(pick(256));
      c.suffixPosition = signedValue();
      c.suffixPosition2 = signedValue();
      g.cells.push_back(c);
    }
    // A third of the draws choose each record type. Value 2, kind 4, and value 0 for kinds other
    // than 1 leave the trailer and the expected settings empty.
    const auto profile = pick(3);
    if (kind == 1 && profile == 0) {
      WordstatProfile w;
      // One of 0, 100, 200, 300 or 400; divided by 100 it indexes `kModes`, so 300 is expected as
      // "exact".
      w.mode = 100 * pick(5);
      // Each pair is the text written and the text expected back: "mobile" must be read as
      // "phone".
      static const std::array<std::pair<std::string_view, std::string_view>, 5> kDevices = {
          {{"", ""},
           {"desktop", "desktop"},
           {"mobile", "phone"},
           {"phone", "phone"},
           {"tablet", "tablet"}}};
      const auto& device = kDevices[static_cast<std::size_t>(pick(5))];
      w.devices = std::string(device.first);
      // The second form has spaces and a leading zero on purpose; the reader is expected to return
      // it as "213,2".
      w.regionIds = chance(50) ? "213" : " 0213 , 2";
      w.regionText = "Москва";
      g.trailer = wordstatProfileBytes(subformat, w);
      static const std::array<std::string_view, 5> kModes = {"basic", "phrase", "phrase_order",
                                                             "exact", "exact_order"};
      g.expectedSettings = {
          {"wordstat_mode", std::string(kModes[static_cast<std::size_t>(w.mode / 100)])},
          {"wordstat_devices", std::string(device.second)},
          {"region_id", w.regionIds == "213" ? "213" : "213,2"},
          {"region_text", "Москва"}};
    } else if (kind != 4 && profile == 1) {
      RegionProfile p;
      // Kind 3 needs a numeric id, as `regionProfileBytes` parses it; the other kinds write theirs
      // as text.
      p.regionId = kind == 3 ? "2643" : std::to_string(1 + pick(100'000'000));
      p.regionText = "Регион " + std::to_string(pick(1000));
      p.domain = kind == 2 ? "yandex.ru" : "www.google.ru";
      p.tail = unsignedValue();
      p.depth = 1 + pick(10000);
      g.trailer = regionProfileBytes(subformat, kind, p);
      g.expectedSettings = {{"region_id", p.regionId}, {"region_text", p.regionText}};
      // Kind 1 records hold neither a domain nor the numbers, so these settings are expected for
      // kinds 2 and 3 only.
      if (kind != 1) {
        g.expectedSettings.emplace("domain", p.domain);
        g.expectedSettings.emplace("check_until", std::to_string(p.depth));
        g.expectedSettings.emplace("source_tail_value",
                                   std::to_string(stored(p.tail, 4, false, subformat)));
      }
    }
    g.beforeKeywords = chance(20);
    s.groups.push_back(std::move(g));
  }
  // Groups in a shuffled file order.
  std::shuffle(s.groups.begin(), s.groups.end(), rng);
  return s;
}

std::string projectSnapshot(const ProjectSnapshot& p) {
  Snapshot s;
  s.subformat = p.subformat;
  for (const auto& k : p.keywords)
    s.keywords.push_back({1, k, {0x11, 0x22, 0x33}});
  // Positions count up from 1 in keyword order. The frequency column gets the same cells, but its
  // layout has no position, so its frequencies are written as 0 unless the record's default
  // differs.
  auto cells = [&] {
    std::vector<model::SourceSnapshotCell> out(p.keywords.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i].position = static_cast<std::int64_t>(i + 1);
    return out;
  };
  if (p.wordstat) {
    Group g;
    g.tag = "YFrq";
    // Disabling a column only shortens its header; its cells and profile are still written.
    g.enabled = p.frequencyEnabled ? 1 : 0;
    g.title = "Частотность";
    g.name = "YFrq";
    g.cells = cells();
    g.trailer = wordstatProfileBytes(p.subformat, *p.wordstat);
    s.groups.push_back(std::move(g));
  }
  if (p.yandex) {
    Group g;
    g.tag = "Yand";
    g.enabled = p.yandexEnabled ? 1 : 0;
    g.title = "Яндекс";
    g.name = "Yand";
    g.cells = cells();
    // The kind passed here must agree with the tag, which decides the kind of the cells because
    // the kind byte stays 0.
    g.trailer = regionProfileBytes(p.subformat, 2, *p.yandex);
    s.groups.push_back(std::move(g));
  }
  if (p.google) {
    Group g;
    g.tag = "Goog";
    g.enabled = p.googleEnabled ? 1 : 0;
    g.title = "Google";
    g.name = "Goog";
    g.cells = cells();
    g.trailer = regionProfileBytes(p.subformat, 3, *p.google);
    s.groups.push_back(std::move(g));
  }
  return write(s).bytes;
}

// Writes each UTF-16 unit low byte first after the mark: "A" gives FF FE 41 00.
std::string utf16File(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : toUTF16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string legacyFile(const LegacySnapshot& spec) {
  // Settings and relpages headers are written even when their lists are empty, and each keyword
  // gets its own section. Pairs keep their order and duplicates.
  std::vector<std::string> lines{spec.leadingLine};
  lines.insert(lines.end(), spec.before.begin(), spec.before.end());
  lines.emplace_back("[settings]");
  for (const auto& [k, v] : spec.settings)
    lines.push_back(k + "=" + v);
  lines.emplace_back("[relpages]");
  lines.insert(lines.end(), spec.relpages.begin(), spec.relpages.end());
  for (const auto& keyword : spec.keywords) {
    lines.emplace_back("[keyword]");
    for (const auto& [k, v] : keyword.pairs)
      lines.push_back(k + "=" + v);
  }
  std::string text;
  for (const auto& line : lines)
    text += line + (spec.crlf ? "\r\n" : "\n");
  std::string out = utf16File(text);
  // Added after the conversion: mark and units always make an even length, so one byte more leaves
  // half a unit at the end.
  if (spec.oddByte) out.push_back('\x00');
  return out;
}

std::filesystem::path DataFolder::folder(std::string_view rel) {
  auto p = path(rel);
  std::filesystem::create_directories(p);
  return p;
}

// Creates missing parent folders and replaces an existing file's content.
std::filesystem::path DataFolder::file(std::string_view rel, std::string_view bytes) {
  auto p = path(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well, since writing to a stream that did not open leaves it in a
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

// Lines always end in CR LF. Entries are written in the order given, so a test can repeat an index
// or leave gaps.
void DataFolder::orderIni(std::string_view folderRel,
                          const std::vector<std::pair<std::string, std::string>>& entries,
                          bool bom) {
  std::string text = bom ? "\xEF\xBB\xBF" : "";
  text += "[Order]\r\n";
  for (const auto& [k, v] : entries)
    text += k + "=" + v + "\r\n";
  file(std::string(folderRel) + "/_order.ini", text);
}

// The text goes out unchanged: no byte-order mark, section or line end is added.
void DataFolder::settingsIni(std::string_view folderRel, std::string_view text) {
  file(std::string(folderRel) + "/_settings.ini", text);
}

// The target is stored as given and need not exist, so dangling links can be made. A relative
// target is resolved from the link's own folder, and an existing entry at `rel` makes the call
// throw.
void DataFolder::symlink(std::string_view rel, const std::filesystem::path& target) {
  auto p = path(rel);
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::create_symlink(target, p);
}

// Makes a named pipe, which an ordinary open for reading waits on until a writer appears. An
// existing entry at the path makes this throw.
void DataFolder::fifo(std::string_view rel) {
  auto p = path(rel);
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
}

// Zero-padded fields keep the name at 14 digits: 2026, 2, 1, 10, 0, 0 gives "20260201100000".
std::string localStampName(int year, int month, int day, int hour, int minute, int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute,
                second);
  return buf;
}

std::int64_t localStampSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // `std::tm` counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets `mktime` work out whether summer time applies; a fixed 0 would shift dates in summer by
  // the zone's offset change.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace talvex::testkit::vantrel

namespace talvex::model {

namespace {
void printSettings(const std::map<std::string, std::string>& m, std::ostream* os) {
  *os << "{";
  for (const auto& [k, v] : m)
    *os << k << "=" << v << ";";
  *os << "}";
}
}  // namespace

// The byte fields are cast to int because a stream would print a `std::uint8_t` as a character.
void PrintTo(const SourceSnapshotCell& c, std::ostream* os) {
  *os << "cell{known=" << c.valueKnown << " pos=" << c.position << " freq=" << c.frequency
      << " at=" << c.checkedAt << " err=" << c.error << " code=" << c.errorCode
      << " eflag=" << int(c.errorFlag) << " state=" << int(c.checkingState) << " url=" << c.url
      << " title=" << c.title << " desc=" << c.description << " xs=" << c.extraString
      << " x=" << int(c.extra) << " x2=" << int(c.extra2) << " sf=" << int(c.suffixFlag)
      << " sc=" << c.suffixCount << " sf2=" << int(c.suffixFlag2) << " sp=" << c.suffixPosition
      << " sp2=" << c.suffixPosition2 << "}";
}

void PrintTo(const SourceSnapshotColumn& c, std::ostream* os) {
  *os << "column{" << c.tag << " name=" << c.name << " kind=" << int(c.kind)
      << " source=" << int(c.sourceKind) << " enabled=" << c.enabled << "/" << c.enabledKnown
      << " index=" << c.index << " flags=" << int(c.flags) << " sort=" << c.sort
      << " flag=" << int(c.flag) << " title=" << c.title << " start=" << c.start << " end=" << c.end
      << " settings=";
  printSettings(c.settings, os);
  for (const auto& cell : c.cells) {
    *os << "\n    ";
    PrintTo(cell, os);
  }
  *os << "}";
}

void PrintTo(const SourceSnapshot& s, std::ostream* os) {
  *os << "snapshot{" << s.format << " activity=" << s.activityKnown << " settings=";
  printSettings(s.settings, os);
  for (std::size_t i = 0; i < s.keywords.size(); ++i) {
    *os << "\n  keyword " << s.keywords[i].phrase << " " << s.keywords[i].active << " "
        << s.keywords[i].color;
    // The flags are a separate list that may be shorter than the keywords in a snapshot under
    // test, so the index is checked first.
    if (i < s.keywordFlags.size()) *os << " flag " << int(s.keywordFlags[i]);
  }
  for (const auto& c : s.columns) {
    *os << "\n  ";
    PrintTo(c, os);
  }
  *os << "}";
}

}  // namespace talvex::model

// The binary snapshot reader: format selection, numbers, the text rule, the keyword block, the
// column groups and cells, the column profiles, drafts, and generated files read back.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/listed_errors.h"
#include "sourceprofile/reader.h"
#include "sourceprofile/snapshot.h"
#include "testkit/vantrel_files.h"

namespace talvex::sourceprofile {
namespace {

namespace vantrel = testkit::vantrel;
using detail::SnapshotReader;

// Checks the binary snapshot reader from single numbers and texts up to whole files. Small byte
// strings go straight into the reader to fix values, offsets and error texts, while larger cases
// change one field of a two-keyword model, write it as bytes and parse the result. The writer also
// returns the model it expects back, so generated files can be compared in full. The last tests
// cover many random layouts and each possible cut of a file, where a failure must be one of the
// listed errors.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Success is reported as the text "<ok>", so accepted and refused inputs can share one table of
// expected strings.
std::string errorOf(std::string_view data) {
  auto parsed = parseSnapshot(data);
  if (parsed) return "<ok>";
  return parsed.error().text();
}

model::SourceSnapshotCell positionCell(std::int64_t position) {
  model::SourceSnapshotCell c;
  c.position = position;
  return c;
}

// Two keywords and one column of the given tag holding `positions`.
vantrel::Snapshot twoKeywords(unsigned subformat, std::string tag = "Yand",
                              std::vector<std::int64_t> positions = {3, 7}) {
  vantrel::Snapshot s;
  s.subformat = subformat;
  // The first keyword has flag 1 and colour bytes AA 0B FF, the second has zeros throughout. The
  // different values show whether flags and colours stay with their own row.
  s.keywords = {{1, "купить окна", {0xAA, 0x0B, 0xFF}}, {0, "ремонт", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = std::move(tag);
  // Title and name differ on purpose, so a test can tell which of the two the reader took.
  g.title = "Яндекс";
  g.name = "Yandex";
  for (auto p : positions)
    g.cells.push_back(positionCell(p));
  s.groups.push_back(g);
  return s;
}

TEST(SnapshotFormat, SelectionAndHeaderErrors) {
  // Four magic bytes and nine zeros make 13 bytes, one short of the 14-byte header used by the
  // sub-format cases, so the magic alone does not select the binary format.
  const std::string magic13 = "QXv2" + std::string(9, '\0');
  // The sub-format is two bytes, low byte first: 03 00 is 3 and 00 01 is 256. The second case
  // would pass as sub-format 0 if only the low byte were read. A leading FF FE is tested before
  // the magic, so those inputs get the errors of the text format.
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "неподдерживаемый формат снимка"},
      {"13 bytes with the magic", magic13, "неподдерживаемый формат снимка"},
      {"other magic", "QXv3" + std::string(20, '\0'), "неподдерживаемый формат снимка"},
      {"sub-format 3", "QXv2" + std::string(4, '\0') + bytesOf({3, 0}) + std::string(4, '\0'),
       "неподдерживаемый подформат QXv2: 3"},
      {"sub-format 256", "QXv2" + std::string(4, '\0') + bytesOf({0, 1}) + std::string(4, '\0'),
       "неподдерживаемый подформат QXv2: 256"},
      {"no keyword block", "QXv2" + std::string(4, '\0') + bytesOf({2, 0}) + std::string(20, '\0'),
       "блок KeyW не найден"},
      {"FF FE goes to the text format", bytesOf({0xFF, 0xFE}) + "QXv2" + std::string(20, '\0'),
       "неподдерживаемый UTF-16 снимок"},
      {"FF FE of odd length", bytesOf({0xFF, 0xFE, 0x41}), "старый UTF-16 снимок обрезан"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(c.data), c.error) << c.name;
}

TEST(SnapshotNumbers, VariableLengthReadsOfSubformat2) {
  // Each byte carries seven bits, lowest first, and its top bit says that more follow. In a signed
  // read, bit 40 of the last byte marks a negative number and the other bits are inverted: 41
  // holds 1 and gives -2, while unsigned 40 is simply 64. Ten bytes are the limit. A result
  // outside the signed 64-bit range is an error, and so is a tenth byte that still announces
  // another.
  const struct {
    std::string data;
    bool isSigned;
    std::int64_t value;
    std::string error;
  } cases[] = {
      {bytesOf({0x40}), true, -1, ""},
      {bytesOf({0x40}), false, 64, ""},
      {bytesOf({0x3F}), true, 63, ""},
      {bytesOf({0x3F}), false, 63, ""},
      {bytesOf({0x41}), true, -2, ""},
      {bytesOf({0x7F}), true, -64, ""},
      {bytesOf({0x80, 0x01}), false, 128, ""},
      {bytesOf({0x80, 0x01}), true, 128, ""},
      {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), false, INT64_MAX, ""},
      {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40}), true, INT64_MIN, ""},
      // Bits beyond bit 63 are dropped: the tenth byte keeps its lowest bit only.
      {bytesOf({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), false, 0, ""},
      {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false, 0,
       "целое поле превышает диапазон на смещении 10"},
      {bytesOf({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), true, 0,
       "целое поле превышает диапазон на смещении 10"},
      {std::string(10, '\xFF'), false, 0, "повреждено целое число переменной длины на смещении 10"},
      {bytesOf({0x80}), false, 0, "снимок обрезан на смещении 1"},
      {"", true, 0, "снимок обрезан на смещении 0"},
  };
  for (const auto& c : cases) {
    SnapshotReader r(c.data, 2);
    // The width of 2 has no effect in sub-format 2: the same call reads one byte or ten, as the
    // data says.
    const std::int64_t v = r.number(2, c.isSigned);
    if (c.error.empty()) {
      ASSERT_FALSE(r.failed()) << r.error()->text();
      EXPECT_EQ(v, c.value) << testing::PrintToString(c.data);
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error()->text(), c.error);
      // A failed read returns 0, which is also a valid value, so callers have to check the error
      // state and not the number.
      EXPECT_EQ(v, 0);
    }
  }
}

TEST(SnapshotNumbers, FixedReadsOfSubformats0And1) {
  const std::string data =
      bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80});
  for (unsigned sub : {0u, 1u}) {
    SnapshotReader r(data, sub);
    // Ten FF bytes are used up by reads of 2, 4 and 4 bytes, which leaves the offset at 10. The
    // four-byte signed read is sign-extended, unlike this one.
    EXPECT_EQ(r.signedNumber(2), 65535);  // never sign-extended
    EXPECT_EQ(r.signedNumber(4), -1);
    EXPECT_EQ(r.unsignedNumber(4), 4294967295);
    // Two bytes are wanted but only the final 80 is left, so the read fails and the offset stays
    // at the start of the field.
    EXPECT_EQ(r.unsignedNumber(2), 0);
    EXPECT_EQ(r.error()->text(), "снимок обрезан на смещении 10");
    // The error sticks: later reads give nothing and leave the offset.
    EXPECT_EQ(r.byte(), 0);
    // The byte 80 is still there and could be read. Getting 0 with an unmoved offset shows that
    // the earlier error blocked the read.
    EXPECT_EQ(r.offset(), 10u);
    EXPECT_EQ(r.error()->text(), "снимок обрезан на смещении 10");
  }
}

TEST(SnapshotText, CesuPairsJoinAndOtherInvalidBytesFail) {
  // The six bytes ED A0 BD ED B8 80 are the surrogates D83D and DE00, each stored in three bytes.
  // They combine to U+1F600, written as F0 9F 98 80. A replacement character already in the input
  // is ordinary text and is kept, while a high surrogate without a low one after it fails the
  // whole text.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"окна", "окна"},
      {bytesOf({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), "\xF0\x9F\x98\x80"},
      {"a" + bytesOf({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}) + "\xEF\xBF\xBD" + "б",
       "a\xF0\x9F\x98\x80\xEF\xBF\xBDб"},
      {bytesOf({0xED, 0xA0, 0x80}), std::nullopt},
      {bytesOf({0xED, 0xA0, 0xBD, 0xED, 0xA0, 0x80}), std::nullopt},  // two high surrogates
      {"ok" + bytesOf({0xFF}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeVantrelText(c.in), c.out) << c.in;
}

TEST(SnapshotText, TextErrorsNameTheirOffsets) {
  {
    // The length byte is at offset 0 and the text starts at 1, which is the offset reported: the
    // start of the text, not the bad byte within it.
    const std::string data = bytesOf({0x03, 0xED, 0xA0, 0x80});
    SnapshotReader r(data, 2);
    r.text(2);
    EXPECT_EQ(r.error()->text(), "неверный UTF-8 на смещении 1");
  }
  {
    // The length takes two bytes here and asks for 5, but only 2 bytes remain after offset 2.
    const std::string data = bytesOf({0x05, 0x00, 'a', 'b'});
    SnapshotReader r(data, 0);
    r.text(2);
    EXPECT_EQ(r.error()->text(), "строка выходит за снимок на смещении 2");
  }
  {
    // A length near 2^63 is compared with the bytes left, never added to the offset.
    std::string data = "xy" + vantrel::varint(INT64_MAX, false) + "abc";
    // The reader starts at offset 2. The largest signed 64-bit value has 63 bits and so takes nine
    // bytes of seven bits each, which puts the start of the text at 11.
    SnapshotReader r(data, 2, 2);
    r.text(4);
    EXPECT_EQ(r.error()->text(), "строка выходит за снимок на смещении 11");
  }
}

TEST(SnapshotKeywords, BothRowLayouts) {
  for (unsigned sub : {0u, 1u, 2u}) {
    auto colour = vantrel::write(twoKeywords(sub));
    auto parsed = parseSnapshot(colour.bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->keywords,
              (std::vector<model::ImportedKeyword>{{"купить окна", true, "#aa0bff"},
                                                   {"ремонт", false, "#000000"}}));
    EXPECT_EQ(parsed->keywordFlags, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_TRUE(parsed->activityKnown);

    auto spec = twoKeywords(sub);
    // Without colour bytes the file does not say which keywords are active: both are then reported
    // active, and the original flags 1 and 0 are still kept.
    spec.colour = false;
    auto plain = parseSnapshot(vantrel::write(spec).bytes);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(plain->keywords, (std::vector<model::ImportedKeyword>{{"купить окна", true, ""},
                                                                    {"ремонт", true, ""}}));
    EXPECT_EQ(plain->keywordFlags, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_FALSE(plain->activityKnown);
  }
}

TEST(SnapshotKeywords, RowsReadableWithColourButNotEndingAtTheMarkerAreReadWithout) {
  // One plain row: read with colour, its three colour bytes would be 00 00 AB of the row-end
  // marker, and the marker would then be missing.
  vantrel::Snapshot s;
  s.subformat = 0;
  s.colour = false;
  s.keywords = {{5, "abc", {0, 0, 0}}};
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_FALSE(parsed->activityKnown);
  EXPECT_EQ(parsed->keywords, (std::vector<model::ImportedKeyword>{{"abc", true, ""}}));
  // The flag byte is stored as read, 5, and not reduced to 0 or 1.
  EXPECT_EQ(parsed->keywordFlags, (std::vector<std::uint8_t>{5}));
}

TEST(SnapshotKeywords, ZeroRowsNeedTheMarkerRightAfterTheHeader) {
  vantrel::Snapshot s;
  s.subformat = 1;
  vantrel::Group g;
  g.tag = "Goog";
  s.groups.push_back(g);
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_TRUE(parsed->keywords.empty());
  EXPECT_TRUE(parsed->activityKnown);  // both layouts end at the marker: colour wins
  ASSERT_EQ(parsed->columns.size(), 1u);

  // The group now declares one row while the keyword block has none, so the count is refused even
  // though no cell is present.
  s.groups[0].rows = 1;
  EXPECT_EQ(errorOf(vantrel::write(s).bytes), "элемент Goog: строк 1 вместо 0");
}

TEST(SnapshotKeywords, HeaderErrors) {
  // Applies one change to a sound sub-format 0 model, writes it and returns the parse error, so
  // each check below differs from a readable file in a single field.
  auto with = [](auto change) {
    auto s = twoKeywords(0);
    change(s);
    return errorOf(vantrel::write(s).bytes);
  };
  EXPECT_EQ(with([](auto& s) { s.keywordColumns = 2; }), "блок KeyW содержит 2 столбцов");
  EXPECT_EQ(with([](auto& s) { s.keywordKind = 5; }),
            "повреждён заголовок KeyW: неверный тип блока");
  // One row above the limit of 2,000,000. The expected offset is taken from the unchanged file,
  // which works because sub-format 0 uses fixed-width numbers and a larger count moves nothing.
  EXPECT_EQ(with([](auto& s) { s.keywordRows = 2'000'001; }),
            "повреждён заголовок KeyW: некорректное число строк на смещении " +
                std::to_string(vantrel::write(twoKeywords(0)).bytes.find("KeyW") + 36));
  EXPECT_EQ(with([](auto& s) { s.rowEnd = false; }), "не распознана структура строк KeyW");
  // Three rows are declared but two are written, so neither layout, with colour or without,
  // arrives at the row-end marker.
  EXPECT_EQ(with([](auto& s) { s.keywordRows = 3; }), "не распознана структура строк KeyW");
  // Cut inside the header.
  auto data = vantrel::write(twoKeywords(0)).bytes;
  const auto at = data.find("KeyW");
  EXPECT_EQ(errorOf(data.substr(0, at + 9)),
            "повреждён заголовок KeyW: строка выходит за снимок на смещении " +
                std::to_string(at + 9));
  // Only one byte follows the marker, so the column count cannot be read and comes back as 0. The
  // count is tested before the reader's own error, which is why the message speaks of 0 columns
  // and not of a cut file.
  EXPECT_EQ(errorOf(data.substr(0, at + 5)), "блок KeyW содержит 0 столбцов");
}

TEST(SnapshotGroups, EnabledByteKindsAndRowCounts) {
  // Uses sub-format 2, unless the change sets another, and returns the parse error after one field
  // of the first group has been altered.
  auto with = [](auto change) {
    auto s = twoKeywords(2);
    change(s);
    return errorOf(vantrel::write(s).bytes);
  };
  EXPECT_EQ(with([](auto& s) { s.groups[0].enabled = 2; }),
            "группа Yand: некорректный флаг включения 2");
  EXPECT_EQ(with([](auto& s) { s.groups[0].kindByte = 7; }),
            "элемент Yand имеет неподдерживаемый тип 7");
  // Each group must have as many rows as there are keywords, because cells are matched to keywords
  // by position.
  EXPECT_EQ(with([](auto& s) { s.groups[0].rows = 3; }), "элемент Yand: строк 3 вместо 2");
  // A count above 2,000,000 is refused by the count test, which comes before the cursor's
  // error, and named as the file declares it.
  for (const std::int64_t declared :
       {std::int64_t{2'000'001}, std::int64_t{1'000'000'000}, std::int64_t{4'294'967'295}}) {
    // Both number encodings are tried, since the declared count must appear in the message
    // unchanged whether it was stored in four bytes or in variable length. The largest value,
    // 4,294,967,295, would turn into -1 if it were read as signed.
    for (const unsigned subformat : {0u, 2u}) {
      SCOPED_TRACE(std::to_string(declared) + " in sub-format " + std::to_string(subformat));
      EXPECT_EQ(with([&](auto& s) {
                  s.subformat = subformat;
                  s.groups[0].rows = declared;
                }),
                "элемент Yand: строк " + std::to_string(declared) + " вместо 2");
    }
  }

  // Enabled 0: the short header, its title as name.
  auto s = twoKeywords(2);
  // A switched-off group has no separate name in the file, so the "Yandex" given in the model is
  // not written and the title takes its place.
  s.groups[0].enabled = 0;
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->columns[0].name, "Яндекс");
  EXPECT_EQ(parsed->columns[0].title, "Яндекс");
  EXPECT_FALSE(parsed->columns[0].enabled);
  EXPECT_TRUE(parsed->columns[0].enabledKnown);
}

TEST(SnapshotGroups, MailKindByteDecidesTheCellLayout) {
  auto s = twoKeywords(1, "Mail");
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // The kind is normalised to 4, while the byte found in the file, 0, is kept separately as the
  // source kind.
  EXPECT_EQ(parsed->columns[0].kind, 4);
  EXPECT_EQ(parsed->columns[0].sourceKind, 0);

  s.groups[0].kindByte = 2;  // read and validated as Yandex cells
  // The suffix count is set to a recognisable value; reading 77 back shows that the cells were
  // decoded with the Yandex layout and not just labelled so.
  s.groups[0].cells[1].suffixCount = 77;
  auto asYandex = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(asYandex.has_value()) << asYandex.error().text();
  EXPECT_EQ(asYandex->columns[0].tag, "Mail");
  EXPECT_EQ(asYandex->columns[0].kind, 2);
  EXPECT_EQ(asYandex->columns[0].sourceKind, 2);
  EXPECT_EQ(asYandex->columns[0].cells[1].suffixCount, 77);
  // The position rule follows the kind byte too, but the message still names the column by its
  // tag.
  s.groups[0].cells[0].position = 10001;
  EXPECT_EQ(errorOf(vantrel::write(s).bytes),
            "элемент Mail: недопустимое значение позиции на строке 1");
}

TEST(SnapshotGroups, PositionBounds) {
  // Positions from -1 to 10000 are accepted, with both ends included. Rows in the messages count
  // from 1, so a bad second cell is reported as row 2.
  const struct {
    std::vector<std::int64_t> positions;
    std::string error;
  } cases[] = {
      {{-1, 10000}, "<ok>"},
      {{0, -2}, "элемент Goog: недопустимое значение позиции на строке 2"},
      {{10001, 0}, "элемент Goog: недопустимое значение позиции на строке 1"},
  };
  for (unsigned sub : {0u, 1u, 2u}) {
    for (const auto& c : cases) {
      EXPECT_EQ(errorOf(vantrel::write(twoKeywords(sub, "Goog", c.positions)).bytes), c.error)
          << sub;
    }
  }
  // A frequency column keeps any value.
  auto s = twoKeywords(2, "YFrq");
  // The position rule does not apply to frequency cells, so a negative number is accepted as it
  // stands.
  s.groups[0].cells[0].frequency = -5;
  EXPECT_EQ(errorOf(vantrel::write(s).bytes), "<ok>");
}

TEST(SnapshotGroups, CutCellsNameTheColumn) {
  auto data = vantrel::write(twoKeywords(0, "Goog")).bytes;
  // The last three bytes are removed, and the reported offset equals the new length. The column's
  // name is put in front of the reader's message.
  EXPECT_EQ(errorOf(data.substr(0, data.size() - 3)),
            "элемент Goog: снимок обрезан на смещении " + std::to_string(data.size() - 3));
}

TEST(SnapshotGroups, GroupBeforeTheKeywordBlockAndGroupsInAnyOrder) {
  auto s = twoKeywords(2);
  vantrel::Group freq;
  freq.tag = "YFrq";
  // Two empty cells, one for each keyword. The count has to match even though this group is
  // written before the keyword block.
  freq.cells = {{}, {}};
  freq.cells[0].frequency = 1200;
  freq.beforeKeywords = true;
  s.groups.push_back(freq);
  auto generated = vantrel::write(s);
  EXPECT_LT(generated.bytes.find("YFrq"), generated.bytes.find("KeyW"));
  auto parsed = parseSnapshot(generated.bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // The frequency group was added second to the model but is expected first, so the order of the
  // columns depends neither on the model nor on the place in the file.
  ASSERT_EQ(parsed->columns.size(), 2u);
  EXPECT_EQ(parsed->columns[0].tag, "YFrq");  // the fixed order of the tags
  EXPECT_EQ(parsed->columns[0].cells[0].frequency, 1200);
  EXPECT_EQ(*parsed, generated.expected);
}

TEST(SnapshotProfiles, RegionRecordsAfterTheCells) {
  vantrel::RegionProfile yandex{"213", "Москва", "yandex.ru", 9, 50};
  auto s = twoKeywords(0);
  // The record is placed directly after the cells, where the search window ends at the end of the
  // data or at the next block marker.
  s.groups[0].trailer = vantrel::regionProfileBytes(0, 2, yandex);
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->columns[0].settings,
            (std::map<std::string, std::string>{{"region_id", "213"},
                                                {"region_text", "Москва"},
                                                {"domain", "yandex.ru"},
                                                {"check_until", "50"},
                                                {"source_tail_value", "9"}}));

  // One byte before the next block marker is not the window's end.
  s.groups[0].trailer += "\x01";
  EXPECT_TRUE(parseSnapshot(vantrel::write(s).bytes)->columns[0].settings.empty());

  // A Yandex record needs a "yandex." domain; a depth of 0 is refused.
  for (auto bad : {vantrel::RegionProfile{"213", "Москва", "google.ru", 9, 50},
                   vantrel::RegionProfile{"213", "Москва", "yandex.ru", 9, 0},
                   vantrel::RegionProfile{"0", "Москва", "yandex.ru", 9, 50},
                   vantrel::RegionProfile{"213", "Мос\nква", "yandex.ru", 9, 50}}) {
    auto b = twoKeywords(0);
    b.groups[0].trailer = vantrel::regionProfileBytes(0, 2, bad);
    EXPECT_TRUE(parseSnapshot(vantrel::write(b).bytes)->columns[0].settings.empty());
  }

  // A Mail column never gets settings.
  auto mail = twoKeywords(0, "Mail");
  // The record is the one accepted for Yandex above, so its absence here is due to the kind of the
  // column.
  mail.groups[0].trailer = vantrel::regionProfileBytes(0, 2, yandex);
  EXPECT_TRUE(parseSnapshot(vantrel::write(mail).bytes)->columns[0].settings.empty());
}

TEST(SnapshotProfiles, TheEarlierOfTwoRecordsEndingAtTheWindowEndWins) {
  // Google region ids are numbers: 81 01 reads 129 from its first byte and 1 from its second,
  // and both records end at the end of the data.
  auto s = twoKeywords(2, "Goog");
  s.groups[0].trailer =
      bytesOf({0x81}) + vantrel::regionProfileBytes(2, 3, {"1", "Москва", "google.ru", 0, 10});
  auto parsed = parseSnapshot(vantrel::write(s).bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->columns[0].settings.at("region_id"), "129");
}

TEST(SnapshotDrafts, KeywordsOfADraftWhoseColumnsAreDamaged) {
  auto s = twoKeywords(2);
  // An enabled flag of 2 stops the normal parse at the group, after the keyword block has been
  // read, which is the kind of damage a draft can survive.
  s.groups[0].enabled = 2;
  const std::string data = vantrel::write(s).bytes;
  EXPECT_EQ(errorOf(data), "группа Yand: некорректный флаг включения 2");
  auto draft = parsePreservedDraftSnapshot(data);
  ASSERT_TRUE(draft.has_value()) << draft.error().text();
  // The suffix on the format and the status in the settings mark a snapshot without columns, so it
  // can be told from a file that never had any. The Wordstat record search refuses this format as
  // well.
  EXPECT_EQ(draft->format, "QXv2/2/columns-unparsed");
  EXPECT_EQ(draft->keywords.size(), 2u);
  EXPECT_TRUE(draft->columns.empty());
  EXPECT_EQ(draft->settings, (std::map<std::string, std::string>{
                                 {"talvex_import_columns_status", "unsupported_raw_preserved"}}));

  // A sound file comes back unchanged.
  auto sound = vantrel::write(twoKeywords(2));
  EXPECT_EQ(parsePreservedDraftSnapshot(sound.bytes).value(), sound.expected);

  // A complete 14-byte header for sub-format 2, so the error comes from the absent keyword block
  // and not from format selection.
  const std::string header = "QXv2" + std::string(4, '\0') + bytesOf({2, 0}) + std::string(4, '\0');
  EXPECT_EQ(parsePreservedDraftSnapshot(header + "nothing").error().text(),
            "в черновике отсутствует подтверждённый блок KeyW");
  auto noMarker = twoKeywords(2);
  noMarker.rowEnd = false;
  // With the row-end marker left out and no group following, nothing confirms where the keyword
  // rows end, so the draft is refused rather than its keywords being guessed.
  noMarker.groups.clear();
  EXPECT_EQ(parsePreservedDraftSnapshot(vantrel::write(noMarker).bytes).error().text(),
            "граница корпуса черновика не подтверждена");
  // Errors within the keyword block are passed on with a prefix that names the draft: the
  // tolerance covers the columns, not the keywords.
  auto twoColumns = twoKeywords(2);
  twoColumns.keywordColumns = 2;
  EXPECT_EQ(parsePreservedDraftSnapshot(vantrel::write(twoColumns).bytes).error().text(),
            "корпус черновика: блок KeyW содержит 2 столбцов");
}

// Every layout choice the writer knows, read back to the model it was written from.
TEST(SnapshotRoundTrip, GeneratedFilesReadBackToTheirModel) {
  int checked = 0;
  for (unsigned sub : {0u, 1u, 2u}) {
    for (bool colour : {true, false}) {
      for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        // The seed differs for each combination, for example 7 × 1000 + 2 × 10 + 1 = 7021 for seed
        // 7 in sub-format 2 with colour. The values printed on failure are enough to build the
        // same file again.
        std::mt19937_64 rng(seed * 1000 + sub * 10 + (colour ? 1 : 0));
        auto spec = vantrel::randomSnapshot(rng, sub, colour);
        auto generated = vantrel::write(spec);
        auto parsed = parseSnapshot(generated.bytes);
        ASSERT_TRUE(parsed.has_value()) << "sub " << sub << " colour " << colour << " seed " << seed
                                        << ": " << parsed.error().text();
        ASSERT_EQ(*parsed, generated.expected)
            << "sub " << sub << " colour " << colour << " seed " << seed;
        // The stored form keeps every field.
        ASSERT_EQ(model::sourceSnapshotFromMsgpack(model::toMsgpack(*parsed)).value(), *parsed);
        ++checked;
      }
    }
  }
  // 3 sub-formats × 2 colour choices × 60 seeds = 360, so a loop that was shortened or skipped
  // cannot pass unnoticed.
  EXPECT_EQ(checked, 360);
}

TEST(SnapshotRoundTrip, EveryPrefixParsesOrGivesAListedError) {
  std::vector<std::string> files;
  for (unsigned sub : {0u, 1u, 2u}) {
    for (bool colour : {true, false}) {
      std::mt19937_64 rng(77 + sub * 2 + (colour ? 1 : 0));
      auto spec = vantrel::randomSnapshot(rng, sub, colour);
      // Turned on for each file, so that cuts can also fall inside the longer surrogate form of a
      // character.
      spec.cesu8 = true;
      files.push_back(vantrel::write(spec).bytes);
    }
  }
  for (const auto& file : files) {
    // Runs from the empty input to the complete file, both included. Each length is parsed twice,
    // so the time grows quickly with the size of the generated files.
    for (std::size_t n = 0; n <= file.size(); ++n) {
      auto parsed = parseSnapshot(std::string_view(file).substr(0, n));
      if (!parsed) {
        // A cut may still leave a readable snapshot, so success is allowed. Only a failure is
        // checked, and its text must be on the list, so a new or reworded reader error has to be
        // added there.
        ASSERT_TRUE(listed::isListedSnapshotError(parsed.error().text()))
            << "prefix " << n << ": " << parsed.error().text();
      }
      auto draft = parsePreservedDraftSnapshot(std::string_view(file).substr(0, n));
      if (!draft) {
        // Drafts have their own list, because the tolerant parser adds messages about the draft
        // that the strict one does not produce.
        ASSERT_TRUE(listed::isListedDraftError(draft.error().text()))
            << "prefix " << n << ": " << draft.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace talvex::sourceprofile

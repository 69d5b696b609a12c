// The MessagePack form of SourceSnapshot, which the source history stores and devices exchange:
// keys in field order, the omitted-when-empty fields left out, signed 64-bit fields as int 64.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/ids.h"
#include "model/msgpack.h"
#include "model/records.h"
#include "testkit/allocations/allocations.h"

namespace talvex::model {
namespace {

TEST(SourceSnapshotMsgpack, EmptyRecordsWriteOnlyTheirAlwaysPresentKeys) {
  SourceSnapshot snapshot;
  snapshot.format = "QXv2/2";
  snapshot.columns.emplace_back();
  snapshot.columns[0].cells.emplace_back();
  // fixmap 4: format, keywords [], activity_known false, columns [column].
  const std::string packed = toMsgpack(snapshot);
  const std::string hex = hexEncode(packed);
  EXPECT_EQ(hex.substr(0, 2), "84");
  EXPECT_EQ(hex.find(hexEncode("keyword_flags")), std::string::npos);
  EXPECT_EQ(hex.find(hexEncode("settings")), std::string::npos);
  EXPECT_EQ(hex.find(hexEncode("error_code")), std::string::npos);
  EXPECT_EQ(hex.find(hexEncode("suffix_position2")), std::string::npos);
  EXPECT_EQ(hex.find(hexEncode("url")), std::string::npos);
  // Signed 64-bit fields are int 64 even at 0; signed integers take their shortest form.
  EXPECT_NE(hex.find(hexEncode("checked_at") + "d30000000000000000"), std::string::npos);
  EXPECT_NE(hex.find(hexEncode("sort") + "d30000000000000000"), std::string::npos);
  EXPECT_NE(hex.find(hexEncode("position") + "00"), std::string::npos);
  EXPECT_NE(hex.find(hexEncode("start") + "00"), std::string::npos);
  // Key order of a column: tag first, end last.
  EXPECT_LT(hex.find(hexEncode("tag")), hex.find(hexEncode("name")));
  EXPECT_LT(hex.find(hexEncode("cells")), hex.find(hexEncode("start")));
  EXPECT_EQ(sourceSnapshotFromMsgpack(packed).value(), snapshot);
}

TEST(SourceSnapshotMsgpack, FilledRecordReadsBackEqual) {
  SourceSnapshot s;
  s.format = "Vantrel/legacy-text";
  s.keywords = {{"купить окна", true, "#a0b1c2"}, {"", false, ""}};
  s.keywordFlags = {1, 255};
  s.activityKnown = true;
  s.settings = {{"YandexRegion", "213"}};
  SourceSnapshotColumn c;
  c.tag = "Goog";
  c.name = "Google";
  c.kind = 3;
  c.sourceKind = 0;
  c.enabled = true;
  c.enabledKnown = true;
  c.flags = 200;
  c.sort = INT64_MIN;
  c.flag = 7;
  c.title = "Гугл";
  c.settings = {{"region_id", "2643"}};
  c.start = 120;
  c.end = 4000000000;
  SourceSnapshotCell cell;
  cell.valueKnown = true;
  cell.position = -1;
  cell.frequency = 123456789;
  cell.checkedAt = 1705303800;
  cell.error = "ошибка";
  cell.errorCode = -5;
  cell.errorFlag = 1;
  cell.checkingState = 2;
  cell.url = "https://example.ru/";
  cell.title = "T";
  cell.description = "D";
  cell.extraString = "X";
  cell.extra = 3;
  cell.extra2 = 4;
  cell.suffixFlag = 5;
  cell.suffixCount = INT64_MAX;
  cell.suffixFlag2 = 6;
  cell.suffixPosition = -7;
  cell.suffixPosition2 = 8;
  c.cells = {cell, SourceSnapshotCell{}};
  s.columns = {c};
  auto back = sourceSnapshotFromMsgpack(toMsgpack(s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SourceSnapshotMsgpack, ByteFieldsOutsideTheirRangeAreRefused) {
  // {"format": "x", "keyword_flags": [256]}
  using namespace std::string_literals;
  const std::string doc = "\x82\xa6"
                          "format"
                          "\xa1x\xad"
                          "keyword_flags"
                          "\x91\xcd\x01\x00"s;
  auto read = sourceSnapshotFromMsgpack(doc);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(),
            "поле \"keyword_flags\": элемент 0: ожидается целое число от 0 до 255");
}

// A cell's text is a value of its own: copies and moves never share or lose bytes, and a text
// assigned from its own bytes (or itself) keeps them.
TEST(CellText, BehavesAsAValue) {
  const std::string bytes("адрес\0с нулём", 24);
  CellText text(bytes);
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(text, std::string_view(bytes));

  CellText copy = text;
  copy = "другой";
  EXPECT_EQ(text, std::string_view(bytes));
  EXPECT_EQ(copy, "другой");

  CellText moved = std::move(copy);
  EXPECT_EQ(moved, "другой");
  EXPECT_TRUE(copy.empty());  // what a move leaves behind
  EXPECT_EQ(copy, "");

  moved = moved.view().substr(0, 6);  // its own bytes
  EXPECT_EQ(moved, "дру");
  const CellText& same = moved;
  moved = same;
  EXPECT_EQ(moved, "дру");

  moved = std::string_view();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.data(), std::string_view(""));
  EXPECT_EQ(moved, CellText());
}

TEST(SourceSnapshotMsgpack, AFailedAllocationIsNotTakenForDamage) {
  SourceSnapshot snapshot;
  snapshot.format = "QXv2/2";
  snapshot.keywords.push_back(ImportedKeyword{std::string(std::size_t{2} << 20, 'k'), true, ""});
  const std::string packed = toMsgpack(snapshot);
  testkit::allocations::failFrom(std::size_t{1} << 20);
  auto read = sourceSnapshotFromMsgpack(packed);
  testkit::allocations::failFrom(0);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(is(read.error(), ErrNoMemory)) << read.error().text();
  EXPECT_EQ(read.error().text(), "недостаточно памяти для этой операции");
  EXPECT_TRUE(sourceSnapshotFromMsgpack(packed).has_value());
}

}  // namespace
}  // namespace talvex::model

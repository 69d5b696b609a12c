// What the start-up repairs read of a stored snapshot: the view keys, the keywords and cells
// stepped over.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/snapshot.h"
#include "testkit/allocations/allocations.h"
#include "testkit/vantrel_files.h"

namespace talvex::sourceprofile {
namespace {

TEST(StoredSnapshotView, TheViewKeysAndTheRefusals) {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.settings = {{"YandexRegion", "213"}};
  for (int i = 0; i < 200; ++i)
    s.keywords.push_back(model::ImportedKeyword{"окна " + std::to_string(i), true, ""});
  for (std::uint8_t kind : {1, 2}) {
    model::SourceSnapshotColumn c;
    c.tag = kind == 1 ? "YFrq" : "Yand";
    c.kind = kind;
    c.enabled = true;
    c.enabledKnown = kind == 2;
    c.end = 4096 * kind;
    c.settings = {{"region_id", "213"}, {"check_until", "30"}};
    c.cells.resize(s.keywords.size());
    for (auto& cell : c.cells)
      cell.position = 7;
    s.columns.push_back(c);
  }
  const std::string packed = model::toMsgpack(s);
  const std::string stored = compressSource(packed);

  // (What it costs is measured by bench_import's starts over a large imported file.)
  auto view = readStoredSnapshotView(stored);
  ASSERT_TRUE(view.has_value()) << view.error().text();

  EXPECT_EQ(view->format, "QXv2/2");
  EXPECT_EQ(view->settings, s.settings);
  EXPECT_TRUE(view->keywords.empty());
  ASSERT_EQ(view->columns.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view->columns[i].kind, s.columns[i].kind);
    EXPECT_EQ(view->columns[i].enabled, true);
    EXPECT_EQ(view->columns[i].enabledKnown, s.columns[i].enabledKnown);
    EXPECT_EQ(view->columns[i].end, s.columns[i].end);
    EXPECT_EQ(view->columns[i].settings, s.columns[i].settings);
    EXPECT_TRUE(view->columns[i].cells.empty());
  }

  // What is not a snapshot's map is refused, as before.
  for (const std::string& bad :
       {std::string("\x91\x01", 2), std::string("\x81\xa7settings\x01", 11),
        std::string("\x81\xa7"
                    "columns\x91\x01",
                    11)}) {
    EXPECT_FALSE(readStoredSnapshotView(compressSource(bad)).has_value());
  }
}

// The start-up repairs read the view of every imported project's archive: its unpacked form, ten
// times the file, is stepped through as it is decoded, never held whole. What the whole reading
// refused is refused as well: bytes after the record, a record or a frame cut short.
TEST(StoredSnapshotView, ReadWithoutHoldingTheUnpackedSnapshot) {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  for (int i = 0; i < 20'000; ++i)
    s.keywords.push_back(model::ImportedKeyword{"окна " + std::to_string(i), true, ""});
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.kind = 2;
  c.end = 77;
  c.settings = {{"region_id", "213"}};
  c.cells.resize(s.keywords.size());
  for (auto& cell : c.cells) {
    cell.position = 3;
    cell.url = "https://site.ru/catalog/item";
  }
  s.columns.push_back(c);
  const std::string packed = model::toMsgpack(s);
  ASSERT_GT(packed.size(), std::size_t{4} << 20);
  const std::string stored = compressSource(packed);

  testkit::allocations::startCounting();
  auto view = readStoredSnapshotView(stored);
  testkit::allocations::stopCounting();
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_LT(testkit::allocations::largestCounted(), std::size_t{1} << 20);
  ASSERT_EQ(view->columns.size(), 1u);
  EXPECT_EQ(view->columns[0].end, 77);
  EXPECT_EQ(view->columns[0].settings, c.settings);

  const std::string small = model::toMsgpack(model::SourceSnapshot{});
  const std::string frame = compressSource(packed);
  for (const std::string& bad :
       {compressSource(small + "\x01"), compressSource(packed.substr(0, packed.size() - 3)),
        frame.substr(0, frame.size() / 2), std::string("not a frame")}) {
    EXPECT_FALSE(readStoredSnapshotView(bad).has_value());
  }
}

// Over random snapshots of every layout the view holds what the whole record holds under its
// keys; a record cut anywhere, or followed by a byte, is refused.
TEST(StoredSnapshotView, TheViewOfRandomSnapshotsAndEveryCut) {
  namespace vantrel = testkit::vantrel;
  std::mt19937_64 rng(45);
  std::string smallest;
  for (unsigned sub : {0u, 1u, 2u}) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(sub * 10 + static_cast<unsigned>(i));
      auto whole =
          parseSnapshot(vantrel::write(vantrel::randomSnapshot(rng, sub, i % 2 == 0)).bytes);
      ASSERT_TRUE(whole.has_value()) << whole.error().text();
      const std::string packed = model::toMsgpack(*whole);
      if (smallest.empty() || packed.size() < smallest.size()) smallest = packed;
      auto view = readStoredSnapshotView(compressSource(packed));
      ASSERT_TRUE(view.has_value()) << view.error().text();
      EXPECT_EQ(view->format, whole->format);
      EXPECT_EQ(view->settings, whole->settings);
      ASSERT_EQ(view->columns.size(), whole->columns.size());
      for (std::size_t c = 0; c < whole->columns.size(); ++c) {
        EXPECT_EQ(view->columns[c].kind, whole->columns[c].kind);
        EXPECT_EQ(view->columns[c].end, whole->columns[c].end);
        EXPECT_EQ(view->columns[c].enabled, whole->columns[c].enabled);
        EXPECT_EQ(view->columns[c].enabledKnown, whole->columns[c].enabledKnown);
        EXPECT_EQ(view->columns[c].settings, whole->columns[c].settings);
      }
    }
  }
  for (std::size_t cut = 0; cut < smallest.size(); ++cut)
    EXPECT_FALSE(readStoredSnapshotView(compressSource(smallest.substr(0, cut))).has_value())
        << cut;
  EXPECT_FALSE(readStoredSnapshotView(compressSource(smallest + '\0')).has_value());
}

}  // namespace
}  // namespace talvex::sourceprofile

// What the start-up repairs read of a stored snapshot: the view keys, the keywords and cells
// stepped over.
#include <string>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/profile.h"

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

}  // namespace
}  // namespace talvex::sourceprofile

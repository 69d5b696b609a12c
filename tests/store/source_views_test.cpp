// Imported history in the reports: a snapshot's rows, their overlay on the program's own runs,
// the report of an imported run, and the project list's statistics, on a real database file.
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "model/records.h"
#include "report_fixture.h"
#include "sourceprofile/compression.h"
#include "store/db.h"
#include "store/project_list.h"
#include "store/reports.h"
#include "store/source/history.h"
#include "store/source/writer.h"
#include "testkit/sha256.h"

namespace talvex::store {
namespace {

model::SourceSnapshotCell positionCell(std::int64_t position) {
  model::SourceSnapshotCell c;
  c.position = position;
  c.url = "https://site.ru/" + std::to_string(position);
  c.checkedAt = 1'700'000'100;
  return c;
}

model::SourceSnapshotColumn sourceColumn(const char* tag, std::uint8_t kind,
                                         std::vector<model::SourceSnapshotCell> cells,
                                         std::optional<std::string> depth = "50") {
  model::SourceSnapshotColumn c;
  c.tag = tag;
  c.name = tag;
  c.kind = kind;
  c.enabled = true;
  if (depth) c.settings["check_until"] = *depth;
  c.cells = std::move(cells);
  return c;
}

// One keyword per phrase, a Yandex column with the given positions.
model::SourceSnapshot yandexSnapshot(const std::vector<std::string>& phrases,
                                     const std::vector<std::int64_t>& positions) {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  for (const auto& p : phrases)
    s.keywords.push_back({p, true, ""});
  std::vector<model::SourceSnapshotCell> cells;
  for (auto p : positions)
    cells.push_back(positionCell(p));
  s.columns.push_back(sourceColumn("Yand", 2, cells));
  return s;
}

TEST(SourceKeywordRowsTest, CellStatusesFollowTheStoredRule) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    model::SourceSnapshotCell cell;
    std::string status;
    std::optional<std::int64_t> value;
    std::string error;
  };
  auto cell = [](std::int64_t position, std::int64_t frequency, std::int64_t checked,
                 std::int64_t code) {
    model::SourceSnapshotCell c;
    c.position = position;
    c.frequency = frequency;
    c.checkedAt = checked;
    c.errorCode = code;
    return c;
  };
  const std::vector<Case> cases = {
      {"position -1", 2, cell(-1, 0, 1, 0), "not_found", std::nullopt, ""},
      {"position 0", 2, cell(0, 0, 1, 0), "not_checked", std::nullopt, ""},
      {"position 7", 3, cell(7, 0, 1, 0), "found", 7, ""},
      {"error code", 2, cell(3, 0, 1, 503), "error", std::nullopt, "Исходный съём: код ошибки 503"},
      {"frequency 0 checked", 1, cell(0, 0, 1, 0), "found", 0, ""},
      // Stored as not checked by the writer; the view must not call it found with -1.
      {"frequency -1 checked", 1, cell(0, -1, 1, 0), "not_checked", std::nullopt, ""},
      {"frequency unknown", 1, cell(0, 0, 0, 0), "not_checked", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::SourceSnapshot s;
    s.keywords.push_back({"окна", true, "#fff"});
    s.columns.push_back(sourceColumn(c.kind == 1 ? "YFrq" : "Yand", c.kind, {c.cell}));
    auto rows = sourceKeywordRows({41}, s, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.id, 41);
    EXPECT_EQ(r.color, "#fff");
    if (c.kind == 1) {
      EXPECT_EQ(r.frequency.status, c.status);
      EXPECT_EQ(r.frequency.value, c.value);
      EXPECT_EQ(r.frequency.error, c.error);
    } else {
      const auto& search = c.kind == 2 ? r.yandex : r.google;
      EXPECT_EQ(search.status, c.status);
      EXPECT_EQ(search.position, c.value);
      EXPECT_EQ(search.error, c.error);
      EXPECT_EQ(search.depth, 50);
      EXPECT_EQ(r.lastProvider, "vantrel");
    }
    EXPECT_TRUE(r.yandex.checkId.empty());
  }
}

TEST(SourceKeywordRowsTest, MissingDepthIsZeroAndPreviousComesByPhrase) {
  model::SourceSnapshot before;
  before.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  before.columns.push_back(sourceColumn("Yand", 2, {positionCell(9), positionCell(-1)}, "30"));
  model::SourceSnapshot now;
  now.keywords = {{"двери", true, ""}, {"окна", true, ""}, {"крыши", false, ""}};
  now.columns.push_back(
      sourceColumn("Yand", 2, {positionCell(4), positionCell(2), positionCell(1)}, std::nullopt));
  auto rows = sourceKeywordRows({1, 2, 3}, now, &before);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].yandex.depth, 0);
  EXPECT_EQ(rows[0].yandex.previous.status, "not_found");
  EXPECT_EQ(rows[0].yandex.previous.position, std::nullopt);
  EXPECT_EQ(rows[0].yandex.previous.depth, 30);
  EXPECT_EQ(rows[1].yandex.previous.status, "found");
  EXPECT_EQ(rows[1].yandex.previous.position, 9);
  EXPECT_EQ(rows[2].yandex.previous.status, "not_checked");
  EXPECT_EQ(rows[2].yandex.previous.depth, std::nullopt);
  EXPECT_FALSE(rows[2].active);
  EXPECT_EQ(rows[0].google.status, "not_checked");
}

class SourceViewsTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    k1_ = addKeyword("p", "окна", 1);
    k2_ = addKeyword("p", "двери", 2);
  }

  void save(const std::string& check, const std::string& time, const model::SourceSnapshot& s,
            bool mayBecomeCurrent = true) {
    SourceHistoryWriter writer(store());
    SourceSnapshotMetadata m;
    m.projectId = "p";
    m.checkId = check;
    m.path = "Проект/" + check + ".dat";
    std::string bytes = "file " + check;
    m.sha256 = testkit::sha256Hex(bytes);
    m.startedAt = at(time);
    auto saved = writer.save(ctx(), m, s, bytes, mayBecomeCurrent);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  std::int64_t k1_ = 0;
  std::int64_t k2_ = 0;
};

TEST_F(SourceViewsTest, NewestImportShowsInReportAndProjectList) {
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {3, 12}));
  auto detail = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  const auto& r = row(detail->keywords, k1_);
  EXPECT_EQ(r.yandex.position, 3);
  EXPECT_EQ(r.yandex.checkId, "s1");
  auto list = listProjects(store(), ctx(), "");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].top10, 1);
  EXPECT_EQ((*list)[0].top30, 2);
}

// The keywords the current view leaves out, over the two key lists walked side by side: gaps at
// either end and in the middle, a corpus naming unlinked keywords, another project's rows between
// this one's ids, and the exemptions (a renamed keyword, an activity change). The view itself
// shows every keyword but those.
TEST_F(SourceViewsTest, TheCurrentViewLeavesOutOnlyLinkedKeywordsOutsideTheCorpus) {
  // k[0..4] in p, with a keyword of q between each two of them.
  addProject("q");
  std::vector<std::int64_t> k = {k1_, k2_};
  std::vector<std::int64_t> other;
  for (int i = 0; i < 3; ++i) {
    other.push_back(addKeyword("q", "чужое " + std::to_string(i), i));
    k.push_back(addKeyword("p", "слово " + std::to_string(i), 3 + i));
  }
  struct Case {
    const char* name;
    std::vector<int> linked, corpus, renamed, customised, inactiveOnly;
    std::vector<int> dropped;
  };
  const std::vector<Case> cases = {
      {"nothing linked", {}, {}, {}, {}, {}, {}},
      {"every linked keyword in the corpus", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {}, {}, {}, {}},
      {"the first left out", {0, 1, 2, 3, 4}, {1, 2, 3, 4}, {}, {}, {}, {0}},
      {"the last left out", {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {}, {}, {}, {4}},
      {"two in the middle left out", {0, 1, 2, 3, 4}, {0, 3, 4}, {}, {}, {}, {1, 2}},
      {"an empty corpus", {1, 3}, {}, {}, {}, {}, {1, 3}},
      {"a corpus naming unlinked keywords", {1, 3}, {0, 1, 2, 3, 4}, {}, {}, {}, {}},
      {"left out but renamed or switched", {0, 1, 2, 3, 4}, {1, 2}, {0}, {3}, {4}, {4}},
  };
  const auto ids = [&](const std::vector<int>& at) {
    std::vector<std::string> out;
    for (int i : at)
      out.push_back(std::to_string(k[static_cast<std::size_t>(i)]));
    return fmt::format("({})", fmt::join(out, ", "));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"source_keyword_links", "source_current_corpus",
                              "keyword_phrase_revisions", "keyword_customizations"})
      exec(std::string("DELETE FROM ") + table);
    exec("INSERT INTO source_keyword_links SELECT 'p', id FROM keywords WHERE id IN " +
         ids(c.linked));
    exec("INSERT INTO source_current_corpus SELECT 'p', id FROM keywords WHERE id IN " +
         ids(c.corpus));
    // q's keywords are all linked and none is in its corpus; q's corpus holds every keyword of
    // p, which counts only for q.
    for (auto id : other)
      exec(fmt::format("INSERT INTO source_keyword_links VALUES ('q', {})", id));
    exec("INSERT INTO source_current_corpus SELECT 'q', id FROM keywords WHERE project_id = 'p'");
    exec("INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, changed_ns) "
         "SELECT id, 'было', '2020-01-01T00:00:00Z', 1 FROM keywords WHERE id IN " +
         ids(c.renamed));
    exec("INSERT INTO keyword_customizations(keyword_id, active_changed) SELECT id, 1 FROM "
         "keywords WHERE id IN " +
         ids(c.customised));
    exec("INSERT INTO keyword_customizations(keyword_id, active_changed) SELECT id, 0 FROM "
         "keywords WHERE id IN " +
         ids(c.inactiveOnly));

    std::set<std::int64_t> want;
    for (int i : c.dropped)
      want.insert(k[static_cast<std::size_t>(i)]);
    auto dropped =
        withRead(store(), ctx(), [&](Tx& tx) { return sourceCurrentCorpusDropped(tx, "p"); });
    ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
    EXPECT_EQ(*dropped, want);

    auto detail = projectDetail(store(), ctx(), "p");
    ASSERT_TRUE(detail.has_value()) << detail.error().text();
    std::set<std::int64_t> shown;
    for (const auto& r : detail->keywords)
      shown.insert(r.id);
    std::set<std::int64_t> expected;
    for (auto id : k)
      if (!want.contains(id)) expected.insert(id);
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(SourceViewsTest, OlderSnapshotOnlyFillsWhatOwnRunsLeftOlder) {
  // An own run checks Yandex after the import; Google stays the snapshot's, the run's Yandex
  // previous value comes from the snapshot strictly before it.
  model::SourceSnapshot s = yandexSnapshot({"окна", "двери"}, {3, 12});
  s.columns.push_back(sourceColumn("Goog", 3, {positionCell(8), positionCell(-1)}));
  save("s1", "2024-01-01T10:00:00Z", s);
  startRun("own", "p", "2024-02-01T10:00:00Z", true, false, false);
  pos("own", k1_, "yandex", 5);
  pos("own", k2_, "yandex", 40);
  finish("own");

  auto current = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(current.has_value()) << current.error().text();
  const auto& r = row(current->keywords, k1_);
  EXPECT_EQ(r.yandex.position, 5);
  EXPECT_EQ(r.yandex.checkId, "own");
  EXPECT_EQ(r.google.position, 8);
  EXPECT_EQ(r.yandex.previous.position, 3);
  EXPECT_EQ(r.yandex.previous.checkId, "s1");

  auto atOwn = rowsAt("p", "own");
  EXPECT_EQ(row(atOwn, k1_).yandex.previous.position, 3);
  EXPECT_EQ(row(atOwn, k1_).yandex.previous.checkId, "s1");
}

TEST_F(SourceViewsTest, SameNanosecondGreaterCheckIdWins) {
  // Neither may become current, so only the overlay can show them over the older current one.
  save("s0", "2023-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {50, 50}));
  save("sb", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {2, 2}), false);
  save("sa", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {9, 9}), false);
  auto detail = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  EXPECT_EQ(row(detail->keywords, k1_).yandex.position, 2);
  EXPECT_EQ(row(detail->keywords, k1_).yandex.checkId, "sb");
}

TEST_F(SourceViewsTest, RenamedPhraseGetsNoOverlay) {
  save("s0", "2023-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {50, 50}));
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {3, 12}), false);
  rename(k1_, "окна пвх", "2024-01-02T10:00:00Z");
  auto detail = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  EXPECT_NE(row(detail->keywords, k1_).yandex.position, 3);
  EXPECT_NE(row(detail->keywords, k1_).yandex.checkId, "s1");
  EXPECT_EQ(row(detail->keywords, k2_).yandex.position, 12);
  EXPECT_EQ(row(detail->keywords, k2_).yandex.checkId, "s1");
}

TEST_F(SourceViewsTest, ReportOfSourceCheckWithPreviousSnapshot) {
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {3, 12}));
  save("s2", "2024-02-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {1, 12}));
  auto first = projectDetailAt(store(), ctx(), "p", "s1");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(row(first->keywords, k1_).yandex.previous.status, "not_checked");
  EXPECT_FALSE(first->project.delta.has_value());

  auto second = projectDetailAt(store(), ctx(), "p", "s2");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->selectedCheckId, "s2");
  EXPECT_EQ(second->sourceFormat, "QXv2/2");
  EXPECT_EQ(second->sourceActivityKnown, true);
  ASSERT_EQ(second->sourceColumns.size(), 1u);
  EXPECT_EQ(second->sourceColumns[0].tag, "Yand");
  EXPECT_EQ(second->sourceColumns[0].rowCount, 2);
  EXPECT_EQ(second->sourceColumns[0].settings.at("check_until"), "50");
  const auto& r = row(second->keywords, k1_);
  EXPECT_EQ(r.yandex.position, 1);
  EXPECT_EQ(r.yandex.previous.position, 3);
  EXPECT_EQ(r.yandex.previous.checkId, "s1");
  EXPECT_EQ(second->project.keywordCount, 2);
  ASSERT_TRUE(second->project.delta.has_value());
  EXPECT_GT(*second->project.delta, 0.0);
}

TEST_F(SourceViewsTest, OwnRunAsOfHidesImportedKeywordsOutsideItsSnapshot) {
  // "крыши" comes with the second import only; at the own run before it, it is hidden.
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {3, 12}));
  startRun("own", "p", "2024-02-01T10:00:00Z", true, false, false);
  pos("own", k1_, "yandex", 5);
  finish("own");
  save("s2", "2024-03-01T10:00:00Z", yandexSnapshot({"окна", "крыши"}, {3, 4}));
  auto atOwn = rowsAt("p", "own");
  for (const auto& r : atOwn)
    EXPECT_NE(r.phrase, "крыши");
  EXPECT_EQ(row(atOwn, k1_).yandex.position, 5);
}

}  // namespace
}  // namespace talvex::store

namespace talvex::store {
namespace {

// The rows handed out one at a time are the rows of the list, in its order, with the same
// figures, in every view of a project with imported history: the current view (a keyword outside
// the newest import's corpus left out), an own run (a keyword of a later import hidden), an
// imported run and the latest run.
TEST_F(SourceViewsTest, RowsHandedOutOneByOneAreTheListsRows) {
  model::SourceSnapshot s1 = yandexSnapshot({"окна", "двери"}, {3, 12});
  s1.columns.push_back(sourceColumn("Goog", 3, {positionCell(8), positionCell(-1)}));
  save("s1", "2024-01-01T10:00:00Z", s1);
  startRun("own", "p", "2024-02-01T10:00:00Z", true, false, false);
  pos("own", k1_, "yandex", 5);
  pos("own", k2_, "yandex", 40);
  finish("own");
  save("s2", "2024-03-01T10:00:00Z", yandexSnapshot({"окна", "крыши"}, {2, 4}));
  startRun("late", "p", "2024-04-01T10:00:00Z", true, false, false);
  pos("late", k1_, "yandex", 7);
  finish("late");

  for (const std::string run : {"", "own", "s1", "s2", "late"}) {
    SCOPED_TRACE("run '" + run + "'");
    auto whole = projectDetailAt(store(), ctx(), "p", run);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    std::vector<model::KeywordRow> given;
    std::size_t room = 0;
    auto streamed =
        projectDetailAt(store(), ctx(), "p", run, [&](model::KeywordRow& r, std::size_t keywords) {
          room = keywords;
          given.push_back(std::move(r));
        });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
    EXPECT_TRUE(streamed->keywords.empty());
    EXPECT_GE(room, given.size());
    streamed->keywords = std::move(given);
    EXPECT_EQ(*streamed, *whole);
    EXPECT_FALSE(whole->keywords.empty());
  }
  // The current view drops "двери", the own run hides "крыши": both filters took part.
  auto current = projectDetail(store(), ctx(), "p");
  ASSERT_TRUE(current.has_value());
  for (const auto& r : current->keywords)
    EXPECT_NE(r.phrase, "двери");
  for (const auto& r : rowsAt("p", "own"))
    EXPECT_NE(r.phrase, "крыши");

  auto whole = latestProjectDetail(store(), ctx(), "p");
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  std::vector<model::KeywordRow> given;
  auto latest = latestProjectDetail(store(), ctx(), "p", [&](model::KeywordRow& r, std::size_t) {
    given.push_back(std::move(r));
  });
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  EXPECT_EQ(latest->selectedCheckId, "late");
  latest->keywords = std::move(given);
  EXPECT_EQ(*latest, *whole);

  // A run of another project fails the same way either way, nothing kept.
  auto none =
      projectDetailAt(store(), ctx(), "p", "нет", [](model::KeywordRow&, std::size_t) { FAIL(); });
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace talvex::store

namespace talvex::store {
namespace {

// The check id of every stored snapshot archive read while `loading` is set, in order, seen
// through a row trace installed on every connection the store opens: a load is the archive
// statement handing out its row (a lookup that finds no archive loads nothing).
std::mutex loadsMu;
bool loading = false;
std::vector<std::string> loadedArchives;

int onArchiveRead(unsigned type, void*, void* stmt, void*) {
  if (type != SQLITE_TRACE_ROW) return 0;
  auto* q = static_cast<sqlite3_stmt*>(stmt);
  const char* sql = sqlite3_sql(q);
  if (sql == nullptr) return 0;
  std::string_view text(sql);
  if (!text.starts_with("SELECT snapshot_zstd, keyword_ids_zstd FROM source_snapshots")) return 0;
  char* expanded = sqlite3_expanded_sql(q);
  std::string full = expanded != nullptr ? expanded : "";
  sqlite3_free(expanded);
  std::lock_guard lock(loadsMu);
  if (!loading) return 0;
  // "... check_id = 's2'": the last quoted value.
  auto close = full.rfind('\'');
  auto open =
      close == std::string::npos || close == 0 ? std::string::npos : full.rfind('\'', close - 1);
  loadedArchives.push_back(open == std::string::npos ? full
                                                     : full.substr(open + 1, close - open - 1));
  return 0;
}

int installArchiveTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_ROW, &onArchiveRead, nullptr);
  return SQLITE_OK;
}

class SourceSnapshotLoadsTest : public SourceViewsTest {
protected:
  void SetUp() override {
    // Before the store opens its connections, so that every one of them is traced.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installArchiveTrace));
    SourceViewsTest::SetUp();
  }
  void TearDown() override {
    SourceViewsTest::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installArchiveTrace));
  }

  // How many times each archive was read by `read`.
  template <typename Read> std::map<std::string, int> loadsOf(Read read) {
    {
      std::lock_guard lock(loadsMu);
      loadedArchives.clear();
      loading = true;
    }
    read();
    std::lock_guard lock(loadsMu);
    loading = false;
    std::map<std::string, int> out;
    for (const auto& id : loadedArchives)
      ++out[id];
    return out;
  }
};

// A report read needs a snapshot for every row, and one snapshot under several names: the one in
// force at the run, the one before the run, the one before the imported run a carried cell
// comes from. Each is still read from the database once.
TEST_F(SourceSnapshotLoadsTest, EachRunsSnapshotLoadedOnce) {
  std::vector<std::string> phrases = {"окна", "двери"};
  std::vector<std::int64_t> ids = {k1_, k2_};
  for (const std::string p : {"крыши", "полы", "стены", "окна пвх"}) {
    ids.push_back(addKeyword("p", p, static_cast<int>(ids.size()) + 1));
    phrases.push_back(p);
  }
  auto snapshot = [&](std::int64_t base) {
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < phrases.size(); ++i)
      positions.push_back(base + static_cast<std::int64_t>(i));
    model::SourceSnapshot s = yandexSnapshot(phrases, positions);
    std::vector<model::SourceSnapshotCell> google;
    for (auto p : positions)
      google.push_back(positionCell(p + 20));
    s.columns.push_back(sourceColumn("Goog", 3, google));
    return s;
  };
  save("s1", "2024-01-01T10:00:00Z", snapshot(1));
  startRun("own1", "p", "2024-02-01T10:00:00Z", true, false, false);
  for (auto id : ids)
    pos("own1", id, "yandex", 30);
  finish("own1");
  save("s2", "2024-03-01T10:00:00Z", snapshot(11));
  // Yandex of its own for half the keywords; the other half keep own1's older cells.
  startRun("own2", "p", "2024-04-01T10:00:00Z", true, false, false);
  for (std::size_t i = 0; i < 3; ++i)
    pos("own2", ids[i], "yandex", 40);
  finish("own2");

  struct Case {
    const char* run;
    std::map<std::string, int> loads;
  };
  // own2 and the current view: s2 in force at own2 and before it, s1 before s2. own1: s1 in
  // force at it and before it.
  const std::vector<Case> cases = {
      {"", {{"s1", 1}, {"s2", 1}}},
      {"own2", {{"s1", 1}, {"s2", 1}}},
      {"own1", {{"s1", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("run '") + c.run + "'");
    std::vector<model::KeywordRow> rows;
    auto loads = loadsOf([&] { rows = rowsAt("p", c.run); });
    EXPECT_EQ(loads, c.loads);
    ASSERT_EQ(rows.size(), ids.size());
    // The rows took their cells from the snapshots that were read.
    const bool late = std::string(c.run) != "own1";
    EXPECT_EQ(row(rows, ids[0]).yandex.previous.checkId, late ? "s2" : "s1");
    EXPECT_EQ(row(rows, ids[0]).yandex.previous.position, late ? 11 : 1);
  }
}

// The current view of a freshly imported history takes every cell from the newest snapshot's
// stored run, so only the snapshot before it is decoded (for the previous cells); a row with a
// cell older than the newest snapshot has it decoded too.
TEST_F(SourceSnapshotLoadsTest, TheCurrentViewDecodesTheNewestSnapshotOnlyForOlderCells) {
  const std::vector<std::string> phrases = {"окна", "двери"};
  auto snapshot = [&](std::int64_t base) {
    model::SourceSnapshot s = yandexSnapshot(phrases, {base, base + 1});
    s.columns.push_back(
        sourceColumn("Goog", 3, {positionCell(base + 20), positionCell(base + 21)}));
    std::vector<model::SourceSnapshotCell> frequencies(2);
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
      frequencies[i].frequency = 1000 + base + static_cast<std::int64_t>(i);
      frequencies[i].checkedAt = 1'700'000'100;
    }
    s.columns.push_back(sourceColumn("Freq", 1, frequencies));
    return s;
  };
  save("s1", "2024-01-01T10:00:00Z", snapshot(1));
  save("s2", "2024-03-01T10:00:00Z", snapshot(11));

  std::vector<model::KeywordRow> rows;
  auto loads = loadsOf([&] { rows = rowsAt("p", ""); });
  EXPECT_EQ(loads, (std::map<std::string, int>{{"s1", 1}}));
  ASSERT_EQ(rows.size(), 2u);
  const model::KeywordRow& first = row(rows, k1_);
  EXPECT_EQ(first.yandex.checkId, "s2");
  EXPECT_EQ(first.yandex.position, 11);
  EXPECT_EQ(first.yandex.previous.checkId, "s1");
  EXPECT_EQ(first.yandex.previous.position, 1);
  EXPECT_EQ(first.google.previous.position, 21);
  EXPECT_EQ(first.frequency.value, 1011);

  // A keyword the newest snapshot's run never stored a cell for: the snapshot is decoded for it.
  exec("DELETE FROM positions WHERE check_id = 's2' AND keyword_id = " + std::to_string(k2_));
  loads = loadsOf([&] { rows = rowsAt("p", ""); });
  EXPECT_EQ(loads, (std::map<std::string, int>{{"s1", 1}, {"s2", 1}}));
  EXPECT_EQ(row(rows, k2_).google.checkId, "s2");
  EXPECT_EQ(row(rows, k2_).google.position, 32);
}

// An imported run's previous cells come by phrase from the snapshot before it, the last row of a
// phrase winning; a phrase the snapshot before lacks has none.
TEST_F(SourceSnapshotLoadsTest, PreviousCellsComeFromThePhrasesLastRowBefore) {
  addKeyword("p", "крыши", 3);
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери", "окна"}, {5, 7, 9}));
  save("s2", "2024-03-01T10:00:00Z", yandexSnapshot({"окна", "двери", "крыши"}, {1, 2, 3}));
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "read whole" : "read as decoded");
    detail::setWholeSnapshotReadsForTesting(whole);
    auto latest = latestProjectDetail(store(), ctx(), "p");
    detail::setWholeSnapshotReadsForTesting(false);
    ASSERT_TRUE(latest.has_value()) << latest.error().text();
    std::map<std::string, std::optional<std::int64_t>> previous;
    for (const auto& r : latest->keywords)
      previous[r.phrase] = r.yandex.previous.position;
    EXPECT_EQ(previous, (std::map<std::string, std::optional<std::int64_t>>{
                            {"двери", 7}, {"крыши", std::nullopt}, {"окна", 9}}));
  }
}

// The snapshot the previous cells come from is decoded on a thread beside the one reading the
// report (the report statement, or the run's own snapshot), from the archive read once in the
// view's transaction; the view gives what it gave when it decoded the snapshot in turn. An own
// run's snapshot in force is the one before it too: read once, for both.
TEST_F(SourceSnapshotLoadsTest, TheEarlierSnapshotIsDecodedBesideTheReport) {
  const std::vector<std::string> phrases = {"окна", "двери"};
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot(phrases, {1, 2}));
  save("s2", "2024-03-01T10:00:00Z", yandexSnapshot(phrases, {11, 12}));
  struct Case {
    const char* name;
    std::function<model::ProjectDetail()> read;
    std::map<std::string, int> loads;
    int previous;  // the previous Yandex position of the first keyword
  };
  auto detail = [&](const char* run) {
    return [this, run] {
      auto d = projectDetailAt(store(), ctx(), "p", run);
      EXPECT_TRUE(d.has_value()) << d.error().text();
      return d ? std::move(*d) : model::ProjectDetail{};
    };
  };
  // The snapshots have no Google or frequency column: the current view reads s2 for those cells,
  // which its stored run lacks.
  std::vector<Case> cases = {
      {"current view", detail(""), {{"s1", 1}, {"s2", 1}}, 1},
      {"imported run", detail("s2"), {{"s1", 1}, {"s2", 1}}, 1},
      {"latest run",
       [this] {
         auto d = latestProjectDetail(store(), ctx(), "p");
         EXPECT_TRUE(d.has_value()) << d.error().text();
         return d ? std::move(*d) : model::ProjectDetail{};
       },
       {{"s1", 1}, {"s2", 1}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::setWholeSnapshotReadsForTesting(true);
    const model::ProjectDetail whole = c.read();
    detail::setWholeSnapshotReadsForTesting(false);
    const int before = detail::snapshotsDecodedAsideForTesting();
    model::ProjectDetail decoded;
    EXPECT_EQ(loadsOf([&] { decoded = c.read(); }), c.loads);
    EXPECT_EQ(detail::snapshotsDecodedAsideForTesting() - before, 1);
    EXPECT_EQ(decoded, whole);
    ASSERT_EQ(decoded.keywords.size(), 2u);
    EXPECT_EQ(row(decoded.keywords, k1_).yandex.previous.position, c.previous);
  }

  // An own run after s2, with a cell for one keyword: at it s2 is in force and is the one before
  // it as well, decoded aside once for both; s1 is the one before s2's cells.
  startRun("own", "p", "2024-04-01T10:00:00Z", true, false, false);
  pos("own", k1_, "yandex", 40);
  finish("own");
  const int before = detail::snapshotsDecodedAsideForTesting();
  std::vector<model::KeywordRow> rows;
  EXPECT_EQ(loadsOf([&] { rows = rowsAt("p", ""); }),
            (std::map<std::string, int>{{"s1", 1}, {"s2", 1}}));
  EXPECT_EQ(detail::snapshotsDecodedAsideForTesting() - before, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(row(rows, k1_).yandex.position, 40);
  EXPECT_EQ(row(rows, k1_).yandex.previous.position, 11);
  EXPECT_EQ(row(rows, k2_).yandex.position, 12);
  EXPECT_EQ(row(rows, k2_).yandex.previous.position, 2);
}

}  // namespace
}  // namespace talvex::store

namespace talvex::store {
namespace {

// The stored snapshots read as they are decoded give every report the whole decoding gave: two
// snapshots with a column of every kind and two Yandex columns, cells with errors, addresses, no
// position and no value, an inactive coloured keyword; then corrected cells of the earlier run
// (the later one's previous cells), then of the later one too. The rows handed out one at a
// time are the same as well.
class SourceReadsAsDecodedTest : public SourceViewsTest {
protected:
  void TearDown() override {
    detail::setWholeSnapshotReadsForTesting(false);
    SourceViewsTest::TearDown();
  }

  // Every view of the project, read one way and the other.
  void expectTheWholeReadsReports() {
    for (const std::string run : {"", "s1", "s2", "latest"}) {
      SCOPED_TRACE("run '" + run + "'");
      auto read = [&](bool whole) {
        detail::setWholeSnapshotReadsForTesting(whole);
        auto out = run == "latest" ? latestProjectDetail(store(), ctx(), "p")
                                   : projectDetailAt(store(), ctx(), "p", run);
        std::vector<model::KeywordRow> given;
        auto streamed =
            run == "latest"
                ? latestProjectDetail(
                      store(), ctx(), "p",
                      [&](model::KeywordRow& r, std::size_t) { given.push_back(std::move(r)); })
                : projectDetailAt(store(), ctx(), "p", run, [&](model::KeywordRow& r, std::size_t) {
                    given.push_back(std::move(r));
                  });
        detail::setWholeSnapshotReadsForTesting(false);
        EXPECT_TRUE(out.has_value()) << out.error().text();
        EXPECT_TRUE(streamed.has_value()) << streamed.error().text();
        if (!out || !streamed) return model::ProjectDetail{};
        EXPECT_TRUE(streamed->keywords.empty());
        streamed->keywords = std::move(given);
        EXPECT_EQ(*streamed, *out);
        return std::move(*out);
      };
      const model::ProjectDetail whole = read(true);
      const model::ProjectDetail decoded = read(false);
      EXPECT_EQ(decoded, whole);
      EXPECT_FALSE(whole.keywords.empty());
    }
  }

  void correct(const std::string& run, std::int64_t keyword, const std::string& engine,
               int position) {
    exec("INSERT INTO report_cell_overlays(check_id, keyword_id, phrase, engine, position, "
         "frequency, url, provider, duration_ms, error, result_status, check_depth, revision_ns, "
         "event_id) SELECT '" +
         run + "', id, phrase, '" + engine + "', " + std::to_string(position) +
         ", NULL, 'https://site.ru/fixed', 'xmlriver', 120, '', 'found', 30, 1700000000000000000, "
         "'e-" +
         run + engine + "' FROM keywords WHERE id = " + std::to_string(keyword));
  }
};

TEST_F(SourceReadsAsDecodedTest, EveryReportIsTheWholeReadsReport) {
  auto snapshot = [&](int shift) {
    model::SourceSnapshot s;
    s.format = "QXv2/2";
    s.activityKnown = true;
    for (const char* p : {"окна", "двери", "крыши", "полы"})
      s.keywords.push_back({p, true, ""});
    s.keywords[2].active = false;
    s.keywords[2].color = "#112233";
    std::vector<model::SourceSnapshotCell> frequency(4);
    frequency[0].frequency = 900 + shift;
    frequency[0].checkedAt = 1'700'000'000;
    frequency[1].frequency = -1;
    frequency[2].errorCode = 7;
    frequency[3].valueKnown = true;
    s.columns.push_back(sourceColumn("YFrq", 1, frequency, std::nullopt));
    std::vector<model::SourceSnapshotCell> yandex = {positionCell(3 + shift), positionCell(-1),
                                                     positionCell(0), positionCell(12)};
    yandex[3].error = "Сервис \"не ответил\"";
    s.columns.push_back(sourceColumn("Yand", 2, yandex));
    s.columns.push_back(sourceColumn(
        "Goog", 3, {positionCell(8), positionCell(20 + shift), positionCell(-1)}, "30"));
    s.columns.push_back(sourceColumn("Mail", 4, {positionCell(5), positionCell(6)}));
    // A second Yandex column: its cells are the ones the rows show.
    s.columns.push_back(sourceColumn("Yand", 2, {positionCell(40 + shift)}, "100"));
    return s;
  };
  save("s1", "2024-01-01T10:00:00Z", snapshot(0));
  save("s2", "2024-02-01T10:00:00Z", snapshot(1));
  expectTheWholeReadsReports();

  const std::int64_t roofs = std::stoll(scalar("SELECT id FROM keywords WHERE phrase = 'крыши'"));
  correct("s1", k1_, "yandex", 2);
  correct("s1", roofs, "google", 9);
  expectTheWholeReadsReports();
  correct("s2", k2_, "google", 4);
  expectTheWholeReadsReports();
}

// The rows' texts lie in blocks of 256 KiB: a snapshot whose texts fill several blocks, a colour
// longer than a block among them, gives every report the whole reading gives.
TEST_F(SourceReadsAsDecodedTest, TextsOverSeveralBlocksReadAsTheWholeReadDoes) {
  std::vector<std::string> phrases = {"окна", "двери"};
  for (int i = 0; i < 2500; ++i) {
    phrases.push_back(fmt::format("{} {}", std::string(400, 'x'), i));
    addKeyword("p", phrases.back(), i + 3);
  }
  auto snapshot = [&](std::int64_t shift) {
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < phrases.size(); ++i)
      positions.push_back(1 + (static_cast<std::int64_t>(i) + shift) % 100);
    model::SourceSnapshot s = yandexSnapshot(phrases, positions);
    s.keywords[1].color = std::string(1536 * 1024, 'c');
    s.keywords[2].color = "#112233";
    return s;
  };
  save("s1", "2024-01-01T10:00:00Z", snapshot(0));
  save("s2", "2024-02-01T10:00:00Z", snapshot(7));
  expectTheWholeReadsReports();
}

// A stored snapshot the whole reader refuses is refused in the same words, and one it takes in
// another layout than the writer's (a column's cells before its kind) gives the same report:
// the reports of both the imported run and the current view, read either way. So is the earlier
// snapshot, which the views decode on a thread beside the report: its refusal comes to the
// caller in the same words, and no thread is left behind, whether the view ends with it or
// earlier, at the later snapshot's refusal.
TEST_F(SourceReadsAsDecodedTest, AStoredSnapshotIsTakenAndRefusedAsTheWholeReadDoes) {
  save("s1", "2024-01-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {3, 12}));
  save("s2", "2024-02-01T10:00:00Z", yandexSnapshot({"окна", "двери"}, {1, 12}));
  // A snapshot record of two keywords with one Yandex column, its cell maps given.
  auto record = [](const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& column,
                   std::size_t keywords = 2, bool twice = false) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> p(buffer);
    for (int n = 0; n < (twice ? 2 : 1); ++n) {
      p.pack_map(3);
      p.pack("format");
      p.pack("QXv2/2");
      p.pack("keywords");
      p.pack_array(static_cast<std::uint32_t>(keywords));
      for (std::size_t k = 0; k < keywords; ++k) {
        p.pack_map(2);
        p.pack("phrase");
        p.pack(k == 0 ? "окна" : k == 1 ? "двери" : "крыши");
        p.pack("active");
        p.pack(true);
      }
      p.pack("columns");
      p.pack_array(1);
      column(p);
    }
    return std::string(buffer.data(), buffer.size());
  };
  auto yandex = [](const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& cell,
                   bool cellsFirst = false) {
    return [=](msgpack::packer<msgpack::sbuffer>& p) {
      p.pack_map(3);
      auto kind = [&] {
        p.pack("kind");
        p.pack(2);
      };
      if (!cellsFirst) kind();
      p.pack("tag");
      p.pack("Yand");
      p.pack("cells");
      p.pack_array(2);
      cell(p);
      cell(p);
      if (cellsFirst) kind();
    };
  };
  auto position = [](msgpack::packer<msgpack::sbuffer>& p) {
    p.pack_map(2);
    p.pack("position");
    p.pack(4);
    p.pack("url");
    p.pack("https://site.ru/4");
  };
  const std::string sound = record(yandex(position));
  const std::string hexOf = "SELECT hex(snapshot_zstd) FROM source_snapshots WHERE check_id = ";
  const std::map<std::string, std::string> stored = {{"s1", scalar(hexOf + "'s1'")},
                                                     {"s2", scalar(hexOf + "'s2'")}};
  struct Case {
    const char* name;
    std::string blob;
    bool taken = false;
  };
  const Case cases[] = {
      {"sound", sourceprofile::compressSource(sound), true},
      {"cells before kind", sourceprofile::compressSource(record(yandex(position, true))), true},
      {"not a frame", "не zstd"},
      {"cut short", sourceprofile::compressSource(sound.substr(0, sound.size() / 2))},
      {"bytes after", sourceprofile::compressSource(record(yandex(position), 2, true))},
      {"position as text", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(1);
         p.pack("position");
         p.pack("4");
       })))},
      {"repeated key", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(2);
         p.pack("position");
         p.pack(4);
         p.pack("position");
         p.pack(5);
       })))},
      {"cell not a map", sourceprofile::compressSource(record(yandex([](auto& p) { p.pack(4); })))},
      {"another keyword count", sourceprofile::compressSource(record(yandex(position), 3))},
      // Entries of every scalar form a cell's key may be read with at once.
      {"long address, nil title, small and wide numbers",
       sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(5);
         p.pack("url");
         p.pack("https://site.ru/" + std::string(300, 'a'));
         p.pack("title");
         p.pack_nil();
         p.pack("position");
         p.pack(std::int8_t{-1});
         p.pack("checked_at");
         p.pack_fix_int64(1'700'000'000);
         p.pack("error_code");
         p.pack(std::uint16_t{500});
       }))),
       true},
      {"unknown key repeated", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(2);
         p.pack("later");
         p.pack(1);
         p.pack("later");
         p.pack(2);
       })))},
      // The whole reading takes an integral float; the decoded one leaves it to that reading.
      {"position as a float", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(1);
         p.pack("position");
         p.pack(4.0);
       }))),
       true},
      {"flag as a number", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(1);
         p.pack("value_known");
         p.pack(1);
       })))},
      {"byte over 255", sourceprofile::compressSource(record(yandex([](auto& p) {
         p.pack_map(1);
         p.pack("error_flag");
         p.pack(256);
       })))},
  };
  for (const std::string damaged : {"s2", "s1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(damaged + ": " + c.name);
      std::string hex;
      for (unsigned char b : c.blob)
        hex += fmt::format("{:02x}", b);
      exec("UPDATE source_snapshots SET snapshot_zstd = X'" + hex + "' WHERE check_id = '" +
           damaged + "'");
      for (const std::string run : {"s2", ""}) {
        SCOPED_TRACE("run '" + run + "'");
        detail::setWholeSnapshotReadsForTesting(true);
        auto whole = projectDetailAt(store(), ctx(), "p", run);
        detail::setWholeSnapshotReadsForTesting(false);
        auto decoded = projectDetailAt(store(), ctx(), "p", run);
        EXPECT_EQ(detail::snapshotDecodingThreadsForTesting(), 0);
        EXPECT_EQ(whole.has_value(), c.taken);
        ASSERT_EQ(decoded.has_value(), whole.has_value());
        if (whole) {
          EXPECT_EQ(*decoded, *whole);
        } else {
          EXPECT_EQ(decoded.error().text(), whole.error().text());
        }
      }
    }
    exec("UPDATE source_snapshots SET snapshot_zstd = X'" + stored.at(damaged) +
         "' WHERE check_id = '" + damaged + "'");
  }
}

}  // namespace
}  // namespace talvex::store

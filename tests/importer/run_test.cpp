// The full import run over generated data folders into a real store: phases and progress, the
// order of the snapshots, the limits, the manifest cut, cancellation and re-imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "catalog/regions.h"
#include "core/context.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "sourceprofile/snapshot.h"
#include "store/folders.h"
#include "store/project_edits.h"
#include "store/reports.h"
#include "store/source/archive.h"
#include "store/tree.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"
#include "testkit/vantrel_files.h"

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

// Equal keywords must give equal bytes: the manifest test hashes a second build of a snapshot to
// get the checksum of the file already written.
std::string snapshotWith(const std::vector<std::string>& keywords) {
  vantrel::ProjectSnapshot p;
  p.keywords = keywords;
  p.wordstat = vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return vantrel::projectSnapshot(p);
}

// A file name dated `seconds` after 2024-01-15 (Unix seconds, independent of the zone).
std::string dated(int seconds, const std::string& label = "") {
  return std::to_string(1705296600 + seconds) + (label.empty() ? "" : " " + label) + ".dat";
}

// Flattens one progress report to phase:completed/total:projects:snapshots, so a whole run
// compares as a list; "snapshots:51/120:1:51" is the 51st of 120 with one project merged.
std::string progressText(const ImportProgress& p) {
  return p.phase + ":" + std::to_string(p.completed) + "/" + std::to_string(p.total) + ":" +
         std::to_string(p.projects) + ":" + std::to_string(p.snapshots);
}

// The context and the report are members: a test can swap in a cancellable context, and the counts
// stay readable after a run that failed. The lists hold what the callbacks of the latest run()
// saw.
class ImportRunTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be checked for
    // here before dir() is used.
    if (HasFatalFailure()) return;
    data_ = std::make_unique<vantrel::DataFolder>(dir() / "data");
  }

  vantrel::DataFolder& data() { return *data_; }
  std::string root() const { return (dir() / "data").string(); }

  // Runs the import with `options`, recording progress and the ids the callbacks see.
  Status run(FullImportOptions options = {}) {
    progress.clear();
    projects.clear();
    checks.clear();
    // The caller's function is copied before options.progress is overwritten. A wrapper that
    // called options.progress would call itself.
    auto userProgress = options.progress;
    options.progress = [&, userProgress](const ImportProgress& p) {
      progress.push_back(progressText(p));
      if (userProgress) userProgress(p);
    };
    auto userSnapshot = options.afterSnapshot;
    options.afterProject = [&](const std::string& id) { projects.push_back(id); };
    options.afterSnapshot = [&, userSnapshot](const std::string& id) {
      // Recorded before the caller's function runs, so that function can count: the cancelling
      // test stops at checks.size() == 3 with the third id already in the list.
      checks.push_back(id);
      if (userSnapshot) userSnapshot(id);
    };
    return VantrelFolder{}.importAll(ctx, root(), store(), options, report);
  }

  FullImportPlan plan() {
    auto p = VantrelFolder{}.planFull(Context::background(), root());
    // ASSERT needs a function returning void, so a failed plan is recorded with EXPECT and an
    // empty plan returned. Tests use the plan for the ids a run will store, which works because
    // planning the same folder twice gives the same ids.
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p ? *p : FullImportPlan{};
  }

  Context ctx = Context::background();
  FullImportReport report;
  std::vector<std::string> progress;
  std::vector<std::string> projects;
  std::vector<std::string> checks;

private:
  std::unique_ptr<vantrel::DataFolder> data_;
};

TEST_F(ImportRunTest, ProgressAfterTheFirstEveryFiftiethAndTheLastSnapshot) {
  for (int i = 0; i < 120; ++i)
    data().file("Projects/Окна/" + dated(i), snapshotWith({"окна " + std::to_string(i)}));
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Snapshot reports come at 1, at each fiftieth after it (51, 101) and at the last, 120, between
  // those of the other phases.
  EXPECT_EQ(progress, (std::vector<std::string>{"inventory:0/0:0:0", "projects:1/1:1:0",
                                                "snapshots:1/120:1:1", "snapshots:51/120:1:51",
                                                "snapshots:101/120:1:101",
                                                "snapshots:120/120:1:120", "done:120/120:1:120"}));
  EXPECT_EQ(report.snapshotCount, 120);
  EXPECT_EQ(report.createdSnapshots, 120);
  EXPECT_EQ(report.sourceSnapshots, 120);
  // The files hold 120 different phrases; only those of the project's newest snapshot are counted.
  EXPECT_EQ(report.keywordCount, 1);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_GT(report.rawBytes, 0);
  EXPECT_GT(report.archiveBytes, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 120);
}

TEST_F(ImportRunTest, NewestFirstThenOldestFirstAndOnlyTheNewestIsCurrent) {
  data().file("Projects/A/" + dated(0, "первый"), snapshotWith({"окна", "двери"}));
  data().file("Projects/A/" + dated(10), snapshotWith({"окна"}));
  data().file("Projects/A/" + dated(20, "последний"), snapshotWith({"окна", "рамы"}));
  data().file("Projects/B/" + dated(5), snapshotWith({"b"}));
  const FullImportPlan p = plan();
  ASSERT_EQ(p.snapshots.size(), 4u);
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const auto& s = p.snapshots;
  // In plan order s[0] to s[2] are A's by date and s[3] is B's. First comes the newest of each
  // project, s[2] and s[3], then the older ones from the oldest on. A run cut short thus has the
  // projects' current state before their history.
  EXPECT_EQ(checks,
            (std::vector<std::string>{s[2].checkId, s[3].checkId, s[0].checkId, s[1].checkId}));
  EXPECT_EQ(projects, (std::vector<std::string>{p.projects[0].id, p.projects[1].id}));
  // The ids are hashes, so which of the two sorts first is unknown; min and max give the order the
  // query returns.
  EXPECT_EQ(column("SELECT check_id FROM source_current ORDER BY check_id"),
            (std::vector<std::string>{std::min(s[2].checkId, s[3].checkId),
                                      std::max(s[2].checkId, s[3].checkId)}));
  // Two of A's newest snapshot and one of B's; двери occurs in an older file only.
  EXPECT_EQ(report.keywordCount, 3);
  // The project takes the newest snapshot's keywords; the older phrase stays inactive.
  EXPECT_EQ(column("SELECT phrase || active FROM keywords WHERE project_id = '" + p.projects[0].id +
                   "' ORDER BY phrase"),
            (std::vector<std::string>{"двери0", "окна1", "рамы1"}));
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id = '" + s[2].checkId + "'"),
            "последний");
}

TEST_F(ImportRunTest, AProjectLimitLeavesTheTreeUntouched) {
  for (const char* name : {"A", "B", "C", "D", "E"})
    data().file(std::string("Projects/") + name + "/" + dated(0), snapshotWith({name}));
  data().folder("Projects/Пустая");
  const FullImportPlan p = plan();
  ASSERT_EQ(p.projects.size(), 5u);

  FullImportOptions limited;
  limited.projectLimit = 2;
  auto st = run(limited);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(projects, (std::vector<std::string>{p.projects[0].id, p.projects[1].id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 2);
  // A limited run merges the chosen projects' nodes but no folder without a project, so Пустая is
  // absent here and appears after the full run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes WHERE project_id = ''"), 0);

  auto all = run();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 5);
  EXPECT_EQ(column("SELECT name FROM tree_nodes WHERE project_id = ''"),
            (std::vector<std::string>{"Пустая"}));
  EXPECT_EQ(report.createdSnapshots, 3);
  EXPECT_EQ(report.unchangedSnapshots, 2);
}

TEST_F(ImportRunTest, ACancelStopsBeforeTheNextSnapshotAndKeepsTheCounts) {
  for (int i = 0; i < 6; ++i)
    data().file("Projects/A/" + dated(i), snapshotWith({"окна"}));
  auto [cancellable, cancel] = Context::withCancel(Context::background());
  ctx = cancellable;
  FullImportOptions options;
  // cancel comes from a structured binding, which a lambda may not capture by name before C++20,
  // hence the copy under the same name.
  options.afterSnapshot = [&, cancel = cancel](const std::string&) {
    if (checks.size() == 3) cancel();
  };
  auto st = run(options);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  EXPECT_EQ(report.projectCount, 1);
  EXPECT_EQ(report.snapshotCount, 3);
  EXPECT_EQ(report.createdSnapshots, 3);
  // A cancelled run leaves the duration at 0, while the counts above it are kept.
  EXPECT_EQ(report.durationMs, 0);
  // Three snapshots were stored, but the next report would have come with the sixth and last, so
  // the list ends at the first.
  EXPECT_EQ(progress.back(), "snapshots:1/6:1:1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 3);

  // Running again continues: what was stored is recognised.
  ctx = Context::background();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(report.createdSnapshots, 3);
  EXPECT_EQ(report.unchangedSnapshots, 3);
}

TEST_F(ImportRunTest, AReImportIsAllUnchanged) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна"}));
  data().file("Projects/A/" + dated(1), snapshotWith({"окна", "двери"}));
  data().file("Projects/B/" + dated(0), snapshotWith({"b"}));
  ASSERT_TRUE(run().has_value());
  // The concatenated revision times serve as a fingerprint: an unchanged file must leave its
  // revision head as it was and add no bytes to the report's sums.
  const std::string heads = scalar("SELECT group_concat(revision_ns) FROM source_revision_heads");
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(report.snapshotCount, 3);
  EXPECT_EQ(report.unchangedSnapshots, 3);
  EXPECT_EQ(report.createdSnapshots + report.updatedSnapshots, 0);
  EXPECT_EQ(report.rawBytes + report.archiveBytes, 0);
  EXPECT_EQ(scalar("SELECT group_concat(revision_ns) FROM source_revision_heads"), heads);
}

TEST_F(ImportRunTest, LatestAndMissingOnlyHandsOnlyTheNewestAgain) {
  for (int i = 0; i < 4; ++i)
    data().file("Projects/A/" + dated(i), snapshotWith({"окна"}));
  ASSERT_TRUE(run().has_value());
  // Older than everything stored, so it sorts first in the plan as snapshots[0] and the newest
  // moves to snapshots[4]. Of five files two are handed over, the newest, found unchanged, and the
  // missing one; three are skipped.
  data().file("Projects/A/" + dated(-5), snapshotWith({"старое"}));
  const FullImportPlan p = plan();
  FullImportOptions options;
  options.latestAndMissingOnly = true;
  ASSERT_TRUE(run(options).has_value());
  EXPECT_EQ(checks, (std::vector<std::string>{p.snapshots[4].checkId, p.snapshots[0].checkId}));
  EXPECT_EQ(report.skippedSnapshots, 3);
  EXPECT_EQ(report.sourceSnapshots, 5);
  EXPECT_EQ(report.createdSnapshots, 1);
  EXPECT_EQ(report.unchangedSnapshots, 1);
}

TEST_F(ImportRunTest, TheSnapshotLimitCutsTheOrderedList) {
  for (int i = 0; i < 4; ++i)
    data().file("Projects/A/" + dated(i), snapshotWith({"окна"}));
  data().file("Projects/B/" + dated(0), snapshotWith({"b"}));
  const FullImportPlan p = plan();
  FullImportOptions options;
  // The full order is A's newest, B's only file, then A's three older ones. The cut to three comes
  // after the ordering, so both projects keep their current snapshot and one older file remains.
  options.snapshotLimit = 3;
  ASSERT_TRUE(run(options).has_value());
  EXPECT_EQ(checks, (std::vector<std::string>{p.snapshots[3].checkId, p.snapshots[4].checkId,
                                              p.snapshots[0].checkId}));
  EXPECT_EQ(report.sourceSnapshots, 3);
}

TEST_F(ImportRunTest, TheManifestCutsAndAProjectOutsideItIsNotMerged) {
  data().file("Projects/Папка/A/" + dated(0), snapshotWith({"старое"}));
  data().file("Projects/Папка/A/" + dated(1), snapshotWith({"окна"}));
  data().file("Projects/Папка/A/" + dated(2, "новый"), snapshotWith({"новое"}));
  data().file("Projects/Папка/Вне/" + dated(0), snapshotWith({"вне"}));
  data().file("Projects/Папка/B/" + dated(0), snapshotWith({"b"}));
  std::string bytesB;
  {
    std::ifstream in(data().path("Projects/Папка/B/" + dated(0)), std::ios::binary);
    bytesB.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A's file of second 1 has its true checksum and B's has one of other contents. A's oldest file
  // is listed twice and still ends up outside the slice, like the files that are not listed at
  // all.
  const std::string manifest =
      R"([{"path":"Projects/Папка/A/)" + dated(0) + R"(","sha256":"00"},)" +
      R"({"path":"Projects/Папка/A/)" + dated(0) + R"(","sha256":""},)" +
      R"({"path":"Projects/Папка/A/)" + dated(1) + R"(","sha256":")" +
      testkit::sha256Hex(snapshotWith({"окна"})) + R"("},)" + R"({"path":"Projects/Папка/B/)" +
      dated(0) + R"(","sha256":")" + testkit::sha256Hex("другое содержимое") + R"("}])";
  const auto manifestPath = data().file("manifest.json", manifest);
  // The age of the manifest file sets the cut-off time of the report. It is put 30 hours back and
  // checked against 29, which leaves an hour for clocks and a slow run.
  std::filesystem::last_write_time(manifestPath, std::filesystem::file_time_type::clock::now() -
                                                     std::chrono::hours(30));
  const FullImportPlan p = plan();
  ASSERT_EQ(p.projects.size(), 3u);

  FullImportOptions options;
  options.manifestPath = manifestPath.string();
  auto st = run(options);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "Новый файл вне контрольного среза: Папка/A/" + dated(0),
                                 "Новый файл вне контрольного среза: Папка/A/" + dated(2, "новый"),
                                 "Новый файл вне контрольного среза: Папка/Вне/" + dated(0),
                                 "Изменившийся файл стабильно перечитан: Папка/B/" + dated(0),
                                 "Нет снимков в контрольном срезе: Вне"}));
  // A comes in with its one accepted file and B with its changed one. B is stored with the bytes
  // now on disk, which is why its checksum below is that of bytesB and not the manifest's.
  EXPECT_EQ(report.projectCount, 2);
  EXPECT_EQ(report.snapshotCount, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE name = 'Вне'"), 0);
  // The folder and the merged projects' nodes are merged; the left-out project's is not.
  EXPECT_EQ(column("SELECT name FROM tree_nodes ORDER BY name"),
            (std::vector<std::string>{"A", "B", "Папка"}));
  EXPECT_EQ(scalar("SELECT sha256 FROM source_snapshots s JOIN projects p ON p.id = s.project_id "
                   "WHERE p.name = 'B'"),
            testkit::sha256Hex(bytesB));
  auto cutoff = parseRFC3339(report.sourceCutoff);
  ASSERT_TRUE(cutoff.has_value()) << report.sourceCutoff;
  EXPECT_LT(*cutoff, nowTime() - std::chrono::hours(29));
}

TEST_F(ImportRunTest, AnUnparsedDraftIsStoredWholeWithOneWarning) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна"}));
  vantrel::Snapshot draft;
  draft.keywords = {{1, "черновик", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  g.enabled = 7;  // a header this reader does not know
  g.cells.resize(1);
  draft.groups.push_back(g);
  data().file("Drafts/Идея/" + dated(0), vantrel::write(draft).bytes);
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"Черновик «Drafts/Идея/" + dated(0) +
                                      "» сохранён целиком; нестандартные столбцы пока не "
                                      "разобраны."}));
  EXPECT_EQ(scalar("SELECT format FROM source_snapshots WHERE path LIKE 'Drafts/%'"),
            "QXv2/2/columns-unparsed");
  // The draft's own node belongs to a project, so the folder above it is the one node without.
  EXPECT_EQ(column("SELECT name FROM tree_nodes WHERE project_id = '' ORDER BY name"),
            (std::vector<std::string>{"Черновики"}));
}

TEST_F(ImportRunTest, AFolderSettingsFileKeepsItsRegion) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна"}));
  // The snapshot says 213, the settings file 2; the settings win, and still do after the snapshot
  // has been saved.
  data().settingsIni("Projects/A", "YandexRegion=2\n");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(scalar("SELECT yandex_region_id || ' ' || yandex_region FROM projects"),
            "2 Санкт-Петербург");
}

TEST_F(ImportRunTest, RegionsAreConfirmedWithoutBuildingTheSearchCatalogues) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна"}));
  data().settingsIni("Projects/A", "YandexRegion=2\nGoogleRegion=1011969\nWordstatRegions=213\n");
  ASSERT_TRUE(run().has_value());
  // Regions 2 and 1011969 are the settings file's, not the snapshot's 213 and 2643; the country id
  // stays 2643, and the last 0 says that no review is needed.
  EXPECT_EQ(scalar("SELECT yandex_region_id || ' ' || yandex_region || ' ' || google_region_id || "
                   "' ' || google_region || ' ' || google_country_id || ' ' || region_needs_review "
                   "FROM projects"),
            "2 Санкт-Петербург 1011969 Moscow 2643 0");
  // The search catalogues take some 32 MB for good: confirming a few ids must not build them.
  EXPECT_FALSE(catalog::regionCatalogs().searchCataloguesBuilt());
}

TEST_F(ImportRunTest, AGroupSettingsFileCountsUnderAChosenFolderOfAnyName) {
  // The chosen folder holds the groups itself: no "Projects" or "Drafts" above the project.
  data().file("Группа/A/" + dated(0), snapshotWith({"окна"}));
  // The file lies in the group, not in the project folder, so its region reaches A by inheritance
  // and replaces the snapshot's 213.
  data().settingsIni("Группа", "YandexRegion=2\n");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(scalar("SELECT yandex_region_id || ' ' || yandex_region FROM projects"),
            "2 Санкт-Петербург");
}

TEST_F(ImportRunTest, AnOrderIndexBeyondTheLargestSortOrderIsIgnored) {
  // The first index is the largest signed 64-bit number and is dropped, so A counts as unlisted.
  // The second, 2^53 - 1, is the largest order accepted. An unlisted folder would get one more
  // than the largest listed index, as C gets 3 after 2 in the plan's test; here that would pass
  // the limit, so it stays at it.
  data().orderIni("Projects", {{"9223372036854775807", "A"}, {"9007199254740991", "B"}});
  for (const char* name : {"A", "B", "C"})
    data().file(std::string("Projects/") + name + "/" + dated(0), snapshotWith({name}));
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.projectCount, 3);
  // B keeps the largest index; A and C are unlisted and stay at it.
  EXPECT_EQ(
      column("SELECT name || ' ' || sort_order FROM tree_nodes ORDER BY name"),
      (std::vector<std::string>{"A 9007199254740991", "B 9007199254740991", "C 9007199254740991"}));
}

// A sub-format 2 file of one project whose keyword or cell texts are of the given lengths.
std::string fileWithTexts(std::size_t phrase, std::size_t url) {
  vantrel::Snapshot s;
  s.keywords = {{1, std::string(phrase, 'k'), {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  g.cells.resize(1);
  g.cells[0].position = 3;
  g.cells[0].url = std::string(url, 'u');
  s.groups.push_back(g);
  return vantrel::write(s).bytes;
}

// As many keywords of one letter, with four columns declared but no cell written.
std::string fileWithKeywords(std::size_t keywords) {
  vantrel::Snapshot s;
  s.keywords.assign(keywords, vantrel::KeywordRow{1, "", {0, 0, 0}});
  for (const char* tag : {"YFrq", "Yand", "Goog", "Mail"}) {
    vantrel::Group g;
    g.tag = tag;
    // The row count is declared without any cells behind it. With 400,000 keywords four such
    // columns stand for 1,600,000 cells, which makes the stored form too big while the file itself
    // still passes the size check for reading.
    g.rows = static_cast<std::int64_t>(keywords);
    s.groups.push_back(g);
  }
  return vantrel::write(s).bytes;
}

TEST_F(ImportRunTest, WhatIsAcceptedCanBeReadBackAndTheRestIsRefusedByName) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::string bytes;
    std::string refusal;  // empty: imported and read back
  };
  // The limit is inclusive: a URL of 16,777,216 bytes is stored, one byte more is refused. It
  // applies to phrases and URLs alike. The last case keeps its texts short but exceeds the limit
  // on the whole record.
  const Case cases[] = {
      {"URL at the limit", fileWithTexts(1, 16 * kMiB), ""},
      {"URL over the limit", fileWithTexts(1, 16 * kMiB + 1),
       "Проект «A» не перенесён (снимков: 1): последний снимок A: снимок не помещается в архив: "
       "строка длиннее 16 МиБ."},
      {"phrase over the limit", fileWithTexts(16 * kMiB + 1, 1),
       "Проект «A» не перенесён (снимков: 1): последний снимок A: снимок не помещается в архив: "
       "строка длиннее 16 МиБ."},
      {"more cells than the archive holds", fileWithKeywords(400'000),
       "Проект «A» не перенесён (снимков: 1): последний снимок A: снимок не помещается в архив: "
       "запись больше 256 МиБ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied between the cases, but the store is not. That is why the final count
    // of one snapshot shows that the three refused files left nothing behind and did not remove
    // the first.
    std::filesystem::remove_all(root());
    data().file("Projects/A/" + dated(0), c.bytes);
    auto st = run();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    if (!c.refusal.empty()) {
      EXPECT_EQ(report.warnings, std::vector<std::string>{c.refusal});
      EXPECT_EQ(report.projectCount, 0);
      continue;
    }
    const FullImportPlan p = plan();
    ASSERT_EQ(p.snapshots.size(), 1u);
    // What the import accepts has to be readable in both ways the program uses it, so the snapshot
    // is loaded from the archive here and the project's report is built below.
    auto stored = store::sourceSnapshot(store(), ctx, p.projects[0].id, p.snapshots[0].checkId);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    ASSERT_EQ(stored->snapshot.columns.size(), 1u);
    EXPECT_EQ(stored->snapshot.columns[0].cells[0].url.size(), 16 * kMiB);
    auto detail = store::projectDetailAt(store(), ctx, p.projects[0].id, "");
    ASSERT_TRUE(detail.has_value()) << detail.error().text();
    ASSERT_EQ(detail->history.size(), 1u);
    EXPECT_EQ(detail->history[0].checkId, p.snapshots[0].checkId);
  }
  // Nothing of a refused file was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 1);
}

// The run reads a binary file's cells again from its bytes, column by column: what it stores is
// still the whole parse of each file, its blob byte for byte, and the newest file's cells become
// the report's rows.
TEST_F(ImportRunTest, EachFileIsStoredAsItsWholeParse) {
  std::vector<std::string> files;
  for (unsigned sub : {0u, 1u, 2u}) {
    // A fixed seed for each sub-format makes the random files the same in each run, so a failure
    // can be repeated.
    std::mt19937_64 rng(400 + sub);
    auto spec = vantrel::randomSnapshot(rng, sub, sub != 1);
    files.push_back(vantrel::write(spec).bytes);
  }
  // A large file (4 MiB and more), whose cells the save reads from its bytes too.
  vantrel::Snapshot large;
  large.subformat = 2;
  for (int k = 0; k < 40; ++k)
    large.keywords.push_back({1, "фраза " + std::to_string(k), {0x10, 0x20, 0x30}});
  for (const char* tag : {"YFrq", "Yand", "Goog"}) {
    vantrel::Group g;
    g.tag = tag;
    g.cells.resize(large.keywords.size());
    for (std::size_t k = 0; k < g.cells.size(); ++k) {
      // The remainder less one runs from -1 to 5, so the column has a negative position and a 0
      // beside ordinary ones: k = 0 gives -1, k = 1 gives 0.
      g.cells[k].position = static_cast<std::int64_t>(k % 7) - 1;
      g.cells[k].frequency = static_cast<std::int64_t>(k * 10);
    }
    large.groups.push_back(g);
  }
  // Group 1 is Yand. Its one URL of 4,194,305 bytes alone takes the file past the 4 MiB that the
  // assertion below demands.
  large.groups[1].cells[5].url = std::string((std::size_t{4} << 20) + 1, 'u');
  files.push_back(vantrel::write(large).bytes);
  ASSERT_GE(files.back().size(), std::size_t{4} << 20);
  // A large text-format file, its cells read again from its text.
  vantrel::LegacySnapshot largeLegacy;
  largeLegacy.settings = {{"cbG", "0"}};
  largeLegacy.relpages = {"https://site.ru/", std::string(std::size_t{2} << 20, 'u')};
  for (int k = 0; k < 30; ++k) {
    // The values reach their edges at different rows: "f" is 0 * 3 - 1 = -1 in the first, "yrp"
    // runs through -1, 0 and 1, the date is empty in odd rows and the error text is set in each
    // fourth.
    largeLegacy.keywords.push_back({{{"w", "запрос " + std::to_string(k)},
                                     {"f", std::to_string(k * 3 - 1)},
                                     {"yp", std::to_string(k % 5)},
                                     {"yrp", std::to_string(k % 3 - 1)},
                                     {"yt", k % 2 == 0 ? "20240115103000" : ""},
                                     {"gerr", k % 4 == 0 ? "капча" : ""}}});
  }
  files.push_back(vantrel::legacyFile(largeLegacy));
  ASSERT_GE(files.back().size(), std::size_t{4} << 20);
  vantrel::LegacySnapshot legacy;
  legacy.keywords = {{{{"w", "окна"}, {"yp", "4"}, {"gp", "7"}}}, {{{"w", "двери"}, {"yp", "9"}}}};
  files.push_back(vantrel::legacyFile(legacy));
  // The index is the date, so p.snapshots[i] below belongs to files[i], and the small text-format
  // file, added last, is the newest.
  for (std::size_t i = 0; i < files.size(); ++i)
    data().file("Projects/A/" + dated(static_cast<int>(i)), files[i]);
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const FullImportPlan p = plan();
  ASSERT_EQ(p.snapshots.size(), files.size());
  std::size_t cells = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(p.snapshots[i].path);
    // The reference is a direct parse of the bytes, made apart from the import. Equality with it
    // covers the columns that the run read a second time.
    const model::SourceSnapshot whole = sourceprofile::parseSnapshot(files[i]).value();
    for (const auto& column : whole.columns)
      cells += column.cells.size();
    auto stored = store::sourceSnapshot(store(), ctx, p.projects[0].id, p.snapshots[i].checkId);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(stored->snapshot, whole);
    auto archive =
        store::sourceTransportArchive(store(), ctx, p.projects[0].id, p.snapshots[i].checkId);
    ASSERT_TRUE(archive.has_value()) << archive.error().text();
    // Comparing the compressed bytes is stricter than comparing the snapshot: the stored blob must
    // be what encoding the whole parse at once gives.
    EXPECT_EQ(archive->snapshotZstd, store::encodeSourceSnapshot(whole).value());
  }
  // Without a single cell in the files the comparisons above would prove nothing about cells.
  EXPECT_GT(cells, 0u);
  // The newest is the legacy file: its Yandex and Google cells are the current rows.
  EXPECT_EQ(column("SELECT p.engine || ':' || COALESCE(p.position, 'NULL') FROM positions p JOIN "
                   "keywords k ON "
                   "k.id = p.keyword_id WHERE p.check_id = '" +
                   p.snapshots.back().checkId + "' ORDER BY k.sort_order, p.engine"),
            (std::vector<std::string>{"google:7", "yandex:4", "google:NULL", "yandex:9"}));
}

// One project that cannot be stored beside normal ones, and a damaged older file of a normal
// one: each is left out with a warning of its own naming it and its counts, everything else is
// imported, and every re-import does the same and goes past them.
TEST_F(ImportRunTest, AnOversizedOrDamagedProjectOrSnapshotIsLeftOutByItself) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна", "двери"}));
  // Damage in an older file costs only that file. In Большой the newest file is the bad one, and
  // the project goes out with its good older snapshot, because its keywords and profile come from
  // the newest.
  data().file("Projects/A/" + dated(1), "QXv2 повреждён, совсем не снимок");
  data().file("Projects/A/" + dated(2), snapshotWith({"окна"}));
  data().file("Projects/Большой/" + dated(0), snapshotWith({"b"}));
  data().file("Projects/Большой/" + dated(1), fileWithKeywords(400'000));
  vantrel::Snapshot damaged;
  damaged.keywords = {{1, "c", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  // A billion rows are declared for one keyword. The count is checked against the number of
  // keywords, so the message names both figures.
  g.rows = 1'000'000'000;
  damaged.groups.push_back(g);
  data().file("Projects/Испорченный/" + dated(0), vantrel::write(damaged).bytes);
  data().file("Projects/Я/" + dated(0), snapshotWith({"я"}));
  const std::vector<std::string> warnings{
      "Проект «Большой» не перенесён (снимков: 2): последний снимок Большой: снимок не "
      "помещается в архив: запись больше 256 МиБ.",
      "Проект «Испорченный» не перенесён (снимков: 1): последний снимок Испорченный: элемент "
      "Yand: строк 1000000000 вместо 1.",
      "Снимок «A/" + dated(1) + "» не перенесён: неподдерживаемый подформат QXv2: 53438."};
  // The second pass meets the same files with the good ones already stored. Warnings and counts
  // must come out the same, with nothing piling up.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto st = run();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(report.warnings, warnings);
    EXPECT_EQ(report.projectCount, 2);
    EXPECT_EQ(report.keywordCount, 2);
    EXPECT_EQ(report.snapshotCount, 3);
    // Four files are worked through, three of A and one of Я, and three are stored: the damaged
    // one counts as completed but not as a snapshot.
    EXPECT_EQ(progress.back(), "done:4/4:2:3");
    EXPECT_EQ(column("SELECT name FROM projects ORDER BY name"),
              (std::vector<std::string>{"A", "Я"}));
    EXPECT_EQ(column("SELECT path FROM source_snapshots ORDER BY path"),
              (std::vector<std::string>{"A/" + dated(0), "A/" + dated(2), "Я/" + dated(0)}));
    EXPECT_EQ(column("SELECT name FROM tree_nodes ORDER BY name"),
              (std::vector<std::string>{"A", "Я"}));
  }
  EXPECT_EQ(report.unchangedSnapshots, 3);
}

// A project whose newest file turns bad after planning is left out in the projects phase, with
// its snapshots; the others are still imported.
TEST_F(ImportRunTest, ANewestFileDamagedAfterPlanningLeavesOnlyItsProjectOut) {
  data().file("Projects/A/" + dated(0), snapshotWith({"окна"}));
  data().file("Projects/B/" + dated(0), snapshotWith({"b"}));
  data().file("Projects/B/" + dated(1), snapshotWith({"b"}));
  data().file("Projects/C/" + dated(0), snapshotWith({"c"}));
  FullImportOptions options;
  options.progress = [&](const ImportProgress& p) {
    // At this moment the plan has accepted B's newest file and one project is done, so the damage
    // is found when B's own turn comes. That is why the warning speaks of the profile and not of
    // the last snapshot, as it does when planning finds it.
    if (p.phase == "projects" && p.completed == 1)
      data().file("Projects/B/" + dated(1), "QXv2 повреждён, совсем не снимок");
  };
  auto st = run(options);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"Проект «B» не перенесён (снимков: 2): профиль B: "
                                     "неподдерживаемый подформат QXv2: 53438."});
  EXPECT_EQ(report.projectCount, 2);
  // One each of A and C. B's older file is still readable but goes with its project.
  EXPECT_EQ(report.snapshotCount, 2);
  EXPECT_EQ(column("SELECT name FROM projects ORDER BY name"),
            (std::vector<std::string>{"A", "C"}));
}

TEST_F(ImportRunTest, AnEmptyFolderAndTheLimits) {
  data().folder("Projects");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(progress, (std::vector<std::string>{"inventory:0/0:0:0", "done:0/0:0:0"}));
  EXPECT_EQ(report.projectCount + report.snapshotCount, 0);
  EXPECT_TRUE(parseRFC3339(report.sourceCutoff).has_value());

  // Each limit is tried alone. run() clears the list first, so an empty one shows that the refusal
  // comes before the first phase.
  for (auto limits : {std::pair<int, int>{-1, 0}, std::pair<int, int>{0, -1}}) {
    FullImportOptions options;
    options.projectLimit = limits.first;
    options.snapshotLimit = limits.second;
    auto st = run(options);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "лимит не может быть отрицательным");
    EXPECT_TRUE(progress.empty());
  }
}

TEST_F(ImportRunTest, TwoDataFoldersWithTheSameProjectPathKeepANodeEachAndTheStoreOpens) {
  // Node ids are made from the path inside the data folder, so both folders plan the same id for
  // site.ru. The project ids differ, as they hash the full path, and the second project has to get
  // a node of its own.
  vantrel::DataFolder work(dir() / "work");
  vantrel::DataFolder home(dir() / "home");
  work.file("Projects/site.ru/" + dated(0), snapshotWith({"работа"}));
  home.file("Projects/site.ru/" + dated(0), snapshotWith({"дом"}));
  for (const auto* folder : {&work, &home}) {
    auto st = VantrelFolder{}.importAll(ctx, folder->base().string(), store(), {}, report);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  auto eachHasOne = [&] {
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects p WHERE (SELECT COUNT(*) FROM tree_nodes t "
                    "WHERE t.project_id = p.id) = 1"),
              2);
  };
  eachHasOne();
  // Importing either again finds its own node.
  ASSERT_TRUE(VantrelFolder{}.importAll(ctx, work.base().string(), store(), {}, report));
  eachHasOne();
  // The nodes have to satisfy the store's opening as well, not just the import that wrote them.
  reopen();
  eachHasOne();
}

TEST_F(ImportRunTest, AReImportKeepsARenamedProjectsPath) {
  data().file("Projects/Клиенты/site.ru/" + dated(0), snapshotWith({"окна"}));
  ASSERT_TRUE(run().has_value());
  const std::string id = scalar("SELECT id FROM projects");
  ASSERT_TRUE(store::updateProjectMetadata(store(), ctx, id, "Новое имя", ""));
  const std::string renamed = "Клиенты/Новое имя";
  // The rename must have reached name and path before the second import, so a difference at the
  // end is the import's doing.
  ASSERT_EQ(scalar("SELECT name || '|' || path FROM tree_nodes WHERE project_id = '" + id + "'"),
            "Новое имя|" + renamed);
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(scalar("SELECT name || '|' || path FROM tree_nodes WHERE project_id = '" + id + "'"),
            "Новое имя|" + renamed);
}

// Whatever the user renamed or moved, after a re-import every node's path is its parent's path
// and its own name, so the sidebar's search finds each project under the folder it is in.
TEST_F(ImportRunTest, AfterAReImportEveryPathIsItsParentsPathAndItsName) {
  data().file("Projects/Клиенты/site-one.ru/" + dated(0), snapshotWith({"окна"}));
  data().file("Projects/Клиенты/site-two.com/" + dated(0), snapshotWith({"двери"}));
  ASSERT_TRUE(run().has_value());
  auto idOf = [&](const std::string& name) {
    return scalar("SELECT id FROM projects WHERE name = '" + name + "'");
  };
  const std::string one = idOf("site-one.ru");
  const std::string two = idOf("site-two.com");
  const std::string clients = scalar("SELECT id FROM tree_nodes WHERE name = 'Клиенты'");
  ASSERT_TRUE(store::updateProjectMetadata(store(), ctx, one, "Первый", ""));
  ASSERT_TRUE(store::renameFolder(store(), ctx, clients, "Заказчики"));
  // own is made inside the imported folder and manual beside it, so both a user's folder that
  // depends on an imported path and one that does not are covered.
  auto own = store::createFolder(store(), ctx, clients, "Своя");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  auto manual = store::createFolder(store(), ctx, "", "Ручная");
  ASSERT_TRUE(manual.has_value()) << manual.error().text();
  ASSERT_TRUE(store::moveProjectToFolder(store(), ctx, two, manual->id));

  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Each node's path from its parent's as stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes t LEFT JOIN tree_nodes p ON p.id = t.parent_id "
                  "WHERE t.path <> CASE WHEN p.id IS NULL THEN t.name "
                  "ELSE p.path || '/' || t.name END"),
            0)
      << scalar("SELECT group_concat(name || '|' || path, ', ') FROM tree_nodes");
  struct Case {
    std::string node;  // a query for the node's id
    std::string namePath;
  };
  // The import gives its own folder the name it has on disk again, undoing Заказчики, but keeps
  // the project's new name Первый. The user's folders keep their names, and the path of Своя
  // follows its parent.
  const Case cases[] = {
      {"SELECT id FROM tree_nodes WHERE id = '" + clients + "'", "Клиенты|Клиенты"},
      {"SELECT id FROM tree_nodes WHERE project_id = '" + one + "'", "Первый|Клиенты/Первый"},
      {"SELECT id FROM tree_nodes WHERE id = '" + own->id + "'", "Своя|Клиенты/Своя"},
      {"SELECT id FROM tree_nodes WHERE id = '" + manual->id + "'", "Ручная|Ручная"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.namePath);
    EXPECT_EQ(scalar("SELECT name || '|' || path FROM tree_nodes WHERE id = (" + c.node + ")"),
              c.namePath);
  }
  // The moved project is wherever the import put it, under that folder's path.
  EXPECT_EQ(scalar("SELECT p.path || '/' || t.name = t.path FROM tree_nodes t JOIN tree_nodes p "
                   "ON p.id = t.parent_id WHERE t.project_id = '" +
                   two + "'"),
            "1");
}

TEST_F(ImportRunTest, NamesTheEditorsRefuseAreStoredAsTheyWouldTakeThem) {
  struct Case {
    std::string folder;
    std::string name;
  };
  // Control characters and the backslash become a space, and 130 letters are cut to 120. The DEL
  // name is written as two literals because the e after \x7f would be read as another hex digit.
  const Case cases[] = {
      {"две\nстроки", "две строки"},
      {"с\tтабуляцией", "с табуляцией"},
      {"del\x7f"
       "end",
       "del end"},
      {"next\xc2\x85line", "next line"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"gr\\oup", "gr oup"},
      {"обычное имя", "обычное имя"},
  };
  for (const Case& c : cases)
    data().file("Projects/" + c.folder + "/" + dated(0), snapshotWith({"окна"}));
  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.warnings.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder editor takes the stored name as it is.
    auto editable = store::validateFolderName(c.name);
    EXPECT_TRUE(editable.has_value()) << editable.error().text();
    // The project is found by its source path, which keeps the folder's name as it is on disk.
    const std::string id = scalar("SELECT id FROM projects WHERE source_path = '" +
                                  (dir() / "data" / "Projects" / c.folder).string() + "'");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(scalar("SELECT name FROM projects WHERE id = '" + id + "'"), c.name);
    EXPECT_EQ(scalar("SELECT name FROM tree_nodes WHERE project_id = '" + id + "'"), c.name);
    // A recolouring keeps the name it was given.
    auto recoloured = store::updateProjectMetadata(store(), ctx, id, c.name, "#112233");
    EXPECT_TRUE(recoloured.has_value()) << recoloured.error().text();
  }
}

// Every two nodes under one parent differ beyond letter case, as the folder editor keeps them.
void expectSiblingsApart(store::Store& s) {
  auto nodes = store::listTreeNodes(s, Context::background());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    for (std::size_t j = i + 1; j < nodes->size(); ++j) {
      const auto& a = (*nodes)[i];
      const auto& b = (*nodes)[j];
      EXPECT_FALSE(a.parentId == b.parentId && equalFold(a.name, b.name))
          << a.name << " beside " << b.name;
    }
  }
}

TEST_F(ImportRunTest, NamesTakenBySiblingsInAnotherCaseGetTheFirstFreeNumber) {
  std::string lowerLong, upperLong;
  // Two names at the limit of 120 letters that differ in case alone, so a number can be added only
  // after cutting.
  for (int i = 0; i < 120; ++i) {
    lowerLong += "я";
    upperLong += "Я";
  }
  struct Case {
    std::vector<std::string> userFolders;  // at the root, before the import
    std::string onDisk;                    // a folder of the data folder's "Projects"
    std::string given;
  };
  // Names are compared without case and the first free number is taken: "архив" and "Архив (2)"
  // are there, so АРХИВ becomes (3). The suffix " (2)" has four characters, so the long name is
  // cut to 116 to stay at 120. Чужие has no rival and stays as it is.
  const Case cases[] = {
      {{"Клиенты"}, "КЛИЕНТЫ", "КЛИЕНТЫ (2)"},
      {{"архив", "Архив (2)"}, "АРХИВ", "АРХИВ (3)"},
      {{lowerLong}, upperLong, truncateRunes(upperLong, 116) + " (2)"},
      {{"Свои"}, "Чужие", "Чужие"},
  };
  for (const Case& c : cases) {
    for (const auto& name : c.userFolders)
      ASSERT_TRUE(store::createFolder(store(), ctx, "", name).has_value()) << name;
    data().file("Projects/" + c.onDisk + "/site.ru/" + dated(0), snapshotWith({"окна"}));
  }
  // A project lands beside a user's folder of its name too.
  ASSERT_TRUE(store::createFolder(store(), ctx, "", "shop.ru").has_value());
  data().file("Projects/SHOP.RU/" + dated(0), snapshotWith({"двери"}));
  const std::string shop = (dir() / "data" / "Projects" / "SHOP.RU").string();
  auto renameWarnings = [&] {
    std::vector<std::string> out;
    for (const auto& w : report.warnings) {
      if (w.find("рядом уже есть") != std::string::npos) out.push_back(w);
    }
    return out;
  };
  auto expectNames = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.given);
      // The node id comes from the name on disk, not from the numbered one; that is how a later
      // import finds its node again.
      EXPECT_EQ(scalar("SELECT name || '|' || path FROM tree_nodes WHERE id = '" +
                       store::vantrelTreeNodeID(c.onDisk) + "'"),
                c.given + "|" + c.given);
    }
    EXPECT_EQ(scalar("SELECT p.name || '|' || t.name FROM projects p JOIN tree_nodes t ON "
                     "t.project_id = p.id WHERE p.source_path = '" +
                     shop + "'"),
              "SHOP.RU (2)|SHOP.RU (2)");
    expectSiblingsApart(store());
  };

  auto st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  expectNames();
  const auto first = renameWarnings();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const std::string& w) {
    return w.find(quote("КЛИЕНТЫ") + " изменено на " + quote("КЛИЕНТЫ (2)")) != std::string::npos;
  }));
  const std::int64_t nodes = count("SELECT COUNT(*) FROM tree_nodes");

  // Again: the numbered names stay as they are, never a number on a number.
  st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  expectNames();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), nodes);
  EXPECT_EQ(renameWarnings().size(), 3u);  // the project keeps the name it was given

  // A folder the user made inside an imported one after the import, then the same name in
  // another case on disk.
  const std::string clients = store::vantrelTreeNodeID("КЛИЕНТЫ");
  ASSERT_TRUE(store::createFolder(store(), ctx, clients, "Магазины").has_value());
  data().file("Projects/КЛИЕНТЫ/МАГАЗИНЫ/shop.ru/" + dated(0), snapshotWith({"полки"}));
  st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The order is by bytes: Latin before Cyrillic, and capital А before small а, which puts
  // МАГАЗИНЫ (2) before Магазины.
  EXPECT_EQ(column("SELECT name FROM tree_nodes WHERE parent_id = '" + clients + "' ORDER BY name"),
            (std::vector<std::string>{"site.ru", "МАГАЗИНЫ (2)", "Магазины"}));
  expectNames();

  // A folder that comes to hold snapshots becomes a project on the same node: no clash with
  // itself.
  data().file("Projects/Чужие/" + dated(0), snapshotWith({"рамы"}));
  st = run();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(scalar("SELECT p.name || '|' || t.id FROM projects p JOIN tree_nodes t ON t.project_id "
                   "= p.id WHERE p.source_path = '" +
                   (dir() / "data" / "Projects" / "Чужие").string() + "'"),
            "Чужие|" + store::vantrelTreeNodeID("Чужие"));
  expectNames();
}

}  // namespace
}  // namespace talvex::importer

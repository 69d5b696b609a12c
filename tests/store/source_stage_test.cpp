// The staging merge over real database files: a staging database built by the store's own import
// writer is merged into the store, and the report views show what came over; its refusals; and
// the change check of the staging file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/context.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "store/project_list.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source/stage.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "store/tree.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

namespace fs = std::filesystem;
using testkit::sha256Hex;

// Nanoseconds in one second. Archive times are written in whole seconds and multiplied by this
// before fromUnixNanos, so 100 becomes 100'000'000'000; mtimeNs uses it the same way for file
// times.
constexpr std::int64_t kSecond = 1'000'000'000;

// One archive of the staging database.
struct Archive {
  // Must equal the id of a Project in the same buildStage call: projects are merged first and
  // archives are then saved under that id.
  std::string project;
  std::string check;
  // Start of the run in seconds since the Unix epoch. Within one project the largest value makes
  // the current archive, so the order of these numbers decides what the reports show.
  std::int64_t seconds;
  std::vector<std::string> phrases;
  std::vector<std::int64_t> positions;  // Yandex, one per phrase
  std::string label;
  bool transported = false;  // came from another device: no file blob
};

// One project of the staging database, in a folder of the other program or at the root.
struct Project {
  std::string id;
  std::string name;
  std::string folder;  // empty: at the root
};

// The same text is hashed into the metadata and handed to the writer as the raw file, so hash and
// bytes agree. The check id in it gives each archive different bytes.
std::string fileBytes(const std::string& check) {
  return "QXv2 snapshot file of " + check;
}

// Keywords and cells are parallel lists: cell i belongs to phrase i, which is why an Archive needs
// exactly one position per phrase.
model::SourceSnapshot yandexSnapshot(const Archive& a) {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  for (const std::string& p : a.phrases)
    s.keywords.push_back({p, true, "#a0b0c0"});
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.name = "Yand";
  c.kind = 2;
  c.enabled = true;
  c.settings["check_until"] = "50";
  for (std::int64_t p : a.positions) {
    model::SourceSnapshotCell cell;
    cell.position = p;
    // The position is repeated in the address, so position 3 gives a page ending in "/3" and cells
    // with different positions differ in both fields.
    cell.url = "https://site.ru/" + std::to_string(p);
    cell.checkedAt = 1'700'000'100;
    c.cells.push_back(cell);
  }
  s.columns.push_back(c);
  return s;
}

// Gives "/data/Projects/Клиенты/Alpha" for a project in a folder and "/data/Projects/Beta" for one
// at the root. The source path test compares its stored paths with the second of these.
std::string sourcePathOf(const Project& p) {
  return "/data/Projects/" + (p.folder.empty() ? "" : p.folder + "/") + p.name;
}

// Builds a staging database at `path` the way an import of the other program's folder fills
// one: projects merged with their tree nodes, the folder nodes, then every archive through the
// source history writer.
void buildStage(const fs::path& path, const std::vector<Project>& projects,
                const std::vector<Archive>& archives) {
  // The opened store is a local, so it is closed when this function returns. Tests need that: they
  // reopen the file read-only, damage it in place, or assert that no "-wal" is left. The function
  // returns void because ASSERT macros require it, and callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop on a failed build.
  auto opened = Store::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Store& stage = **opened;
  const Context ctx = Context::background();
  std::vector<model::TreeNode> folders;
  for (const Project& p : projects) {
    model::ImportedProject record;
    record.id = p.id;
    record.name = p.name;
    record.domain = "site.ru";
    record.groupPath = p.folder;
    record.sourcePath = sourcePathOf(p);
    // This phrase is in no archive. The reports are expected not to show it, which proves that the
    // keywords of the current snapshot take the place of those imported with the project.
    record.keywords.push_back({"фраза до снимка", true, ""});
    // Path within the tree, "Клиенты/Alpha" or just "Beta". The node id is computed from it, so a
    // test can work out the same id again without looking it up.
    const std::string relative = (p.folder.empty() ? "" : p.folder + "/") + p.name;
    std::string parent;
    if (!p.folder.empty()) {
      parent = vantrelTreeNodeID(p.folder);
      folders.push_back({parent, "", 0, p.folder, p.folder, ""});
      // The folder node goes into the record ahead of the project node that names it as parent,
      // and is also kept in `folders` for the separate pass below. Folder nodes have an empty
      // project id; project nodes carry theirs.
      record.treeNodes.push_back(folders.back());
    }
    record.treeNodes.push_back({vantrelTreeNodeID(relative), parent, 0, p.name, relative, p.id});
    auto st = mergeSourceProject(stage, ctx, record);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // A set of projects that all sit at the root, such as the decoys, has no folder nodes to merge.
  if (!folders.empty()) {
    auto st = mergeSourceTreeNodes(stage, ctx, folders);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  SourceHistoryWriter writer(stage);
  for (const Archive& a : archives) {
    SourceSnapshotMetadata meta;
    meta.projectId = a.project;
    meta.checkId = a.check;
    meta.path = "Проект/" + a.check + ".dat";
    // The hash is set even for a transported archive, although its file bytes are passed as an
    // empty string below. The staging database then names a file it does not hold, which is the
    // state the incomplete archive test needs.
    meta.sha256 = sha256Hex(fileBytes(a.check));
    meta.label = a.label;
    meta.startedAt = fromUnixNanos(a.seconds * kSecond);
    meta.transportOnly = a.transported;
    // Only a transported archive brings a revision of its own, here 5 s in nanoseconds; the others
    // pass 0.
    meta.revisionNs = a.transported ? 5 * kSecond : 0;
    auto saved = writer.save(ctx, meta, yandexSnapshot(a),
                             a.transported ? std::string() : fileBytes(a.check));
    ASSERT_TRUE(saved.has_value()) << a.check << ": " << saved.error().text();
  }
}

// One project in a folder and one at the root, so both shapes of the tree are covered. Tests that
// stop halfway rely on p1 being merged before p2.
const std::vector<Project> kProjects = {
    {"p1", "Alpha", "Клиенты"},
    {"p2", "Beta", ""},
};

// For p1 the current archive is c2, since 200 is later than 100; for p2 it is c3. The keyword
// total the tests expect counts current archives only: 3 from c2 plus 1 from c3 makes 4, without
// the 2 of c1.
const std::vector<Archive> kArchives = {
    {"p1", "c1", 100, {"окна", "двери"}, {3, 12}, "Январь"},
    {"p1", "c2", 200, {"окна", "двери", "крыши"}, {1, 5, 40}, ""},
    {"p2", "c3", 150, {"кирпич"}, {7}, "Импорт"},
};

// The first column of every row of `sql` on the database file at `path`, read-only.
std::vector<std::string> readColumn(const fs::path& path, const std::string& sql) {
  // Opens a connection of its own, because the staging file is not the fixture's store and the
  // fixture's query helpers do not reach it. Numbers come back as text, which the quick check test
  // parses with std::stoll.
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep())
    out.push_back(q.getColumn(0).getString());
  return out;
}

std::int64_t mtimeNs(const fs::path& path) {
  struct stat st {};
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. If stat fails,
  // the zeroed struct yields 0 and the test is already marked as failed.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
}

// Two databases are in play: the fixture's store is the target of the merge, and stagePath() is
// the source. A test builds the staging file, calls merge(), then checks the status, the report
// and the rows of the target.
class SourceStageTest : public testkit::StoreTest {
protected:
  // The subfolder is needed because the fixture's own store is also called "talvex.db" and lies
  // directly in dir().
  fs::path stagePath() const { return dir() / "stage" / "talvex.db"; }

  void buildDefaultStage() { buildStage(stagePath(), kProjects, kArchives); }

  // The report is an output argument rather than part of the result, so tests can read how far a
  // merge came even when it failed. The background context is never cancelled; the cancellation
  // test calls mergeSourceStage itself.
  Status merge(const fs::path& path, SourceStageReport& report,
               const SourceStageProgressFn& progress = {}) {
    return mergeSourceStage(store(), Context::background(), path, progress, report);
  }

  // Gives each row as "phrase position", for example "окна 1", in the order of the report. A
  // missing position prints as 0. If the report cannot be read, the list stays empty, so the
  // caller's comparison fails as well.
  std::vector<std::string> phrases(const std::string& projectId) {
    auto detail = projectDetail(store(), Context::background(), projectId);
    EXPECT_TRUE(detail.has_value()) << detail.error().text();
    std::vector<std::string> out;
    if (detail) {
      for (const auto& row : detail->keywords)
        out.push_back(row.phrase + " " + std::to_string(row.yandex.position.value_or(0)));
    }
    return out;
  }
};

TEST_F(SourceStageTest, MergeBringsProjectsKeywordsTreeAndArchives) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  SourceStageReport report;
  std::vector<SourceStageProgress> told;
  auto st = merge(stagePath(), report, [&](const SourceStageProgress& p) { told.push_back(p); });
  ASSERT_TRUE(st.has_value()) << st.error().text();

  EXPECT_EQ(report.projects, 2);
  EXPECT_EQ(report.keywords, 4);  // the current snapshots' keywords: 3 + 1
  EXPECT_EQ(report.snapshots, 3);
  EXPECT_EQ(report.created, 3);
  EXPECT_EQ(report.updated, 0);
  EXPECT_EQ(report.unchanged, 0);
  EXPECT_GT(report.archiveBytes, 0);
  EXPECT_GE(report.durationMs, 0);
  // The comparison is exact, so it fixes the number and order of calls too: one call after each
  // project, then a single call for all three snapshots.
  const std::vector<SourceStageProgress> expected = {
      {"projects", 1, 2}, {"projects", 2, 2}, {"snapshots", 3, 3}};
  EXPECT_EQ(told, expected);

  // The list and the reports show the merged projects with their current snapshot.
  auto listed = listProjects(store(), Context::background(), "");
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& p : *listed)
    names.push_back(p.id + " " + p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p2 Beta", "p1 Alpha"}));  // group path, then name
  // These are the positions of c2. Had c1 been taken as current, the list would hold two phrases
  // with 3 and 12.
  EXPECT_EQ(phrases("p1"), (std::vector<std::string>{"окна 1", "двери 5", "крыши 40"}));
  EXPECT_EQ(phrases("p2"), (std::vector<std::string>{"кирпич 7"}));

  auto history = projectHistory(store(), Context::background(), "p1");
  ASSERT_TRUE(history.has_value()) << history.error().text();
  std::vector<std::string> runs;
  for (const auto& h : *history)
    runs.push_back(h.checkId + " " + h.label);
  // Oldest run first. The space after "c2" is the separator followed by its empty label.
  EXPECT_EQ(runs, (std::vector<std::string>{"c1 Январь", "c2 "}));

  // The older run's own report is the older snapshot's.
  auto older = projectDetailAt(store(), Context::background(), "p1", "c1");
  ASSERT_TRUE(older.has_value()) << older.error().text();
  ASSERT_EQ(older->keywords.size(), 2u);
  EXPECT_EQ(older->keywords[1].phrase, "двери");
  EXPECT_EQ(older->keywords[1].yandex.position, 12);

  // The other program's folder and the projects' nodes.
  auto nodes = listTreeNodes(store(), Context::background());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  std::vector<std::string> tree;
  for (const auto& n : *nodes)
    tree.push_back(n.path + "|" + n.projectId + "|" + (n.parentId.empty() ? "root" : n.parentId));
  // Sorting makes the check independent of the order in which nodes are listed. By bytes, "Beta"
  // comes before the Cyrillic names, and "Клиенты/Alpha" before "Клиенты||root" because "/" sorts
  // before "|".
  std::sort(tree.begin(), tree.end());
  const std::string folder = vantrelTreeNodeID("Клиенты");
  EXPECT_EQ(tree, (std::vector<std::string>{"Beta|p2|root", "Клиенты/Alpha|p1|" + folder,
                                            "Клиенты||root"}));

  // The compressed blobs came over byte for byte.
  const std::string blobs = "SELECT check_id || ':' || hex(raw_zstd) || ':' || hex(snapshot_zstd) "
                            "FROM source_snapshots ORDER BY check_id";
  // The same query runs on both files. Hex turns the blobs into text that can be compared, and the
  // check id in front ties each blob to its archive.
  EXPECT_EQ(column(blobs), readColumn(stagePath(), blobs));

  // The current archives were saved before the older one: their revisions are older.
  auto revision = [&](const char* check) {
    return count(std::string("SELECT revision_ns FROM source_revision_heads WHERE check_id = '") +
                 check + "'");
  };
  EXPECT_LT(revision("c2"), revision("c1"));
  EXPECT_LT(revision("c3"), revision("c1"));
}

TEST_F(SourceStageTest, SecondMergeIsAllUnchanged) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  SourceStageReport first;
  ASSERT_TRUE(merge(stagePath(), first).has_value());
  SourceStageReport second;
  auto st = merge(stagePath(), second);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Projects, keywords and snapshots count what was gone through, so they repeat the first merge's
  // numbers. What was really written shows in created, updated and archiveBytes, all 0 here.
  EXPECT_EQ(second.projects, 2);
  EXPECT_EQ(second.keywords, 4);
  EXPECT_EQ(second.snapshots, 3);
  EXPECT_EQ(second.created, 0);
  EXPECT_EQ(second.updated, 0);
  EXPECT_EQ(second.unchanged, 3);
  EXPECT_EQ(second.archiveBytes, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 3);
  EXPECT_EQ(phrases("p1"), (std::vector<std::string>{"окна 1", "двери 5", "крыши 40"}));
}

TEST_F(SourceStageTest, ArchiveWithoutFileEndsTheMergeAndKeepsWhatWasSaved) {
  std::vector<Archive> archives = kArchives;
  // An older archive of p2 that reached the staging database from another device.
  archives.push_back({"p2", "c9", 50, {"кирпич"}, {9}, "", true});
  // With start time 50, c9 is older than c3 (150), so it is not p2's current archive and its turn
  // comes after the current ones and c1. That order is why three archives are already saved when
  // it fails.
  ASSERT_NO_FATAL_FAILURE(buildStage(stagePath(), kProjects, archives));

  SourceStageReport report;
  auto st = merge(stagePath(), report);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "слияние Проект/c9.dat: промежуточный архив неполон");
  EXPECT_EQ(report.projects, 2);
  EXPECT_EQ(report.snapshots, 3);  // the current archives and c1, saved before c9
  // A merge that ends early leaves the duration at 0, while its counters keep the work done.
  EXPECT_EQ(report.durationMs, 0);
  EXPECT_EQ(column("SELECT check_id FROM source_snapshots ORDER BY check_id"),
            (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(SourceStageTest, WriteToTheStagingLogDuringTheMergeIsDetected) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  // Taken before the merge so the test can later prove that the main file was not touched and only
  // the log grew.
  const std::int64_t mainBefore = mtimeNs(stagePath());
  bool wrote = false;
  SourceStageReport report;
  auto st = merge(stagePath(), report, [&](const SourceStageProgress& p) {
    // The callback runs several times, but the write must happen once. The first call comes after
    // p1 and before p2, so the rename hits a project that has not been merged yet.
    if (wrote || p.phase != "projects") return;
    wrote = true;
    // Another writer of the staging file: its commit lands in "-wal" (the file is in WAL mode),
    // and the merge's open read keeps it from being copied into the main file.
    SQLite::Database writer(stagePath().string(), SQLite::OPEN_READWRITE, 5000);
    writer.exec("UPDATE projects SET name = 'Изменено' WHERE id = 'p2'");
  });
  ASSERT_TRUE(wrote);
  EXPECT_EQ(mtimeNs(stagePath()), mainBefore) << "the main file changed: the test shows nothing";
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "промежуточная база изменилась во время слияния; повторите после завершения её записи");
  // Everything was read from the one state before the write, and stays merged.
  EXPECT_EQ(report.snapshots, 3);
  EXPECT_EQ(report.durationMs, 0);
  // p2 was renamed before its turn, yet the old name arrives: the merge keeps reading the state it
  // began with.
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE id = 'p2'"), "Beta");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 3);
}

TEST_F(SourceStageTest, UnchangedStagingFileIsNotReportedAsChanged) {
  // Opening a file in WAL mode read-only leaves an empty "-wal" behind: that is no change.
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  // Precondition: closing the built staging database removed its log, so the first merge starts
  // without one and the second with the one left behind.
  ASSERT_FALSE(fs::exists(stagePath().string() + "-wal"));
  SourceStageReport report;
  auto st = merge(stagePath(), report);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // And the second merge starts with that log present.
  st = merge(stagePath(), report);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

TEST_F(SourceStageTest, PathWithUriCharactersOpensExactlyThatFile) {
  struct Case {
    const char* name;   // the staging file's name
    const char* decoy;  // the file a URI built from the path would open
  };
  // In an SQLite URI "?" starts the parameters, "#" starts a fragment and "%3F" decodes to "?".
  // Read that way, the first two names would open "stage" and the third "stage?.db".
  const Case cases[] = {
      {"stage?mode=ro.db", "stage"},
      {"stage#part.db", "stage"},
      {"stage%3F.db", "stage?.db"},
  };
  const std::vector<Project> decoyProjects = {{"d1", "Decoy", ""}};
  const std::vector<Archive> decoyArchives = {{"d1", "cd", 100, {"ложь"}, {1}, ""}};
  int n = 0;
  for (const auto& [name, decoy] : cases) {
    SCOPED_TRACE(name);
    // Each case gets its own folder, since two of them use the same decoy name.
    const fs::path folder = dir() / ("case" + std::to_string(++n));
    // The decoy is a valid staging database, so opening it by mistake would not fail; it would
    // bring in project d1, which the checks below look for.
    ASSERT_NO_FATAL_FAILURE(buildStage(folder / decoy, decoyProjects, decoyArchives));
    ASSERT_NO_FATAL_FAILURE(buildStage(folder / name, kProjects, kArchives));
    SourceStageReport report;
    auto st = merge(folder / name, report);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // The cases share one target store, so from the second case on p1 and p2 are there already.
    // The count of 2 still tells the files apart, because the decoy holds one project.
    EXPECT_EQ(report.projects, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'd1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id IN ('p1', 'p2')"), 2);
  }
}

TEST_F(SourceStageTest, StoresOwnFileIsRefusedUnderAnyName) {
  // A hard link has a path of its own that resolves to nothing else, so comparing resolved paths
  // would miss it; the symbolic link covers the case where resolving is enough.
  fs::create_hard_link(dbPath(), dir() / "hard.db");
  fs::create_symlink(dbPath(), dir() / "soft.db");
  const fs::path names[] = {
      dbPath(),
      dir() / "." / "talvex.db",
      dir() / "hard.db",
      dir() / "soft.db",
  };
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.string());
    SourceStageReport report;
    report.projects = 7;  // reset by the merge
    auto st = merge(name, report);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "промежуточная и целевая базы должны отличаться");
    // Even a refusal before any work clears the caller's report, so old counts cannot be taken for
    // results of this call.
    EXPECT_EQ(report, SourceStageReport{});
  }
}

TEST_F(SourceStageTest, RefusedWhileARunOfTheStoreIsRunning) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  // The running check is in the target store, not in the staging file, and needs a project row to
  // belong to.
  exec("INSERT INTO projects(id, name, domain) VALUES('own', 'Свой', 'own.ru');"
       "INSERT INTO checks(id, project_id, status, started_at) "
       "VALUES('run', 'own', 'running', '2026-01-01T00:00:00Z')");
  SourceStageReport report;
  auto st = merge(stagePath(), report);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "сначала завершите проверки целевой базы");
  // Only "own" is there: the refusal comes before the first project is merged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 0);
}

TEST_F(SourceStageTest, ProjectIdOfTheStoreMustHaveTheSameSourcePath) {
  struct Case {
    const char* name;
    const char* storedPath;
    const char* error;  // empty: merged
  };
  // Stored paths are compared with the staging path of p2, "/data/Projects/Beta". Letter case and
  // a trailing separator make no difference; an empty path marks a project that did not come from
  // a source, so its id counts as taken.
  const Case cases[] = {
      {"other case and a trailing separator", "/DATA/projects/beta/", ""},
      {"another source", "/data/Projects/Gamma",
       "идентификатор исходного проекта занят другим проектом"},
      {"a project of this program", "", "идентификатор исходного проекта занят другим проектом"},
  };
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  for (const auto& [name, storedPath, error] : cases) {
    SCOPED_TRACE(name);
    // Earlier cases leave merged rows in the shared store. Projects are deleted last because the
    // other rows refer to them.
    exec("DELETE FROM source_snapshots; DELETE FROM checks; DELETE FROM tree_nodes; "
         "DELETE FROM projects;");
    exec(std::string("INSERT INTO projects(id, name, domain, source_path) "
                     "VALUES('p2', 'Своё', 'own.ru', '") +
         storedPath + "')");
    SourceStageReport report;
    auto st = merge(stagePath(), report);
    if (std::string(error).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(report.projects, 2);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), error);
      EXPECT_EQ(report.projects, 1);  // p1 was merged before p2 was refused
      EXPECT_EQ(scalar("SELECT name FROM projects WHERE id = 'p2'"), "Своё");
    }
  }
}

TEST_F(SourceStageTest, CancelledMergeStopsAtTheNextProjectAndKeepsWhatWasMerged) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  SourceStageReport report;
  // `cancel` is a structured binding, which not every compiler lets a lambda capture by a plain
  // "&", hence the explicit reference. It is called on the first progress report, after p1, and
  // the merge notices before p2.
  auto st = mergeSourceStage(
      store(), ctx, stagePath(), [&, &cancel = cancel](const SourceStageProgress&) { cancel(); },
      report);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(report.projects, 1);
  EXPECT_EQ(column("SELECT id FROM projects"), (std::vector<std::string>{"p1"}));
  // Snapshots are merged only after all projects, so p1 arrives without its two archives.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 0);
}

TEST_F(SourceStageTest, StagingFileThatFailsTheQuickCheckIsRefused) {
  ASSERT_NO_FATAL_FAILURE(buildDefaultStage());
  {
    // A table's page claiming more cells than it can hold.
    const std::int64_t root = std::stoll(
        readColumn(stagePath(), "SELECT rootpage FROM sqlite_master WHERE name = 'keywords'")
            .front());
    const std::int64_t pageSize = std::stoll(readColumn(stagePath(), "PRAGMA page_size").front());
    std::fstream file(stagePath(), std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, and bytes 3 and 4 of a table page's header hold its cell count.
    // With root page 5 and 4096-byte pages the offset is 4 * 4096 + 3 = 16387. Writing 0xffff
    // claims 65535 cells. The stream is closed at the end of this block, so the damage is on disk
    // before the merge opens the file.
    file.seekp((root - 1) * pageSize + 3);
    file.write("\xff\xff", 2);
  }
  SourceStageReport report;
  auto st = merge(stagePath(), report);
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared; what follows is the text of the check's own finding.
  EXPECT_TRUE(st.error().text().starts_with("промежуточная база не прошла quick_check: "))
      << st.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

}  // namespace
}  // namespace talvex::store

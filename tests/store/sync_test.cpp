// Project and run packages between two database files: export on one, apply on the other, with
// the conflict rules of project packages and the refusals of run packages.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/error_text.h"
#include "core/json.h"
#include "model/json.h"
#include "model/records.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/export.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "store/report_fixture.h"
#include "store/reports.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "store/sync.h"
#include "testkit/sha256.h"

namespace talvex::store {
namespace {

WorkspaceProject projectPackage(const model::ImportedProject& project, const std::string& createdAt,
                                const std::string& eventId) {
  WorkspaceProject p;
  p.eventId = eventId;
  p.deviceId = "device-aaaaaaaaaaaa";
  p.createdAt = createdAt;
  p.project = project;
  return p;
}

WorkspaceResult position(const std::string& phrase, const std::string& engine,
                         std::optional<std::int64_t> pos, std::int64_t depth = 100) {
  WorkspaceResult r;
  r.phrase = phrase;
  r.engine = engine;
  r.position = pos;
  r.url = "https://example.ru/" + phrase;
  r.provider = "xmlriver";
  r.durationMs = 300;
  r.checkDepth = depth;
  return r;
}

WorkspaceResult frequency(const std::string& phrase, std::optional<std::int64_t> value) {
  WorkspaceResult r;
  r.phrase = phrase;
  r.engine = "frequency";
  r.frequency = value;
  r.provider = "xmlriver";
  r.durationMs = 40;
  return r;
}

WorkspaceRun runPackage(const std::string& checkId, std::vector<WorkspaceResult> results) {
  WorkspaceRun r;
  r.eventId = "e-" + checkId;
  r.deviceId = "device-bbbbbbbbbbbb";
  r.projectId = "p";
  r.checkId = checkId;
  r.status = "completed";
  r.startedAt = "2026-03-01T10:00:00+03:00";
  r.completedAt = "2026-03-01T10:05:00+03:00";
  r.results = std::move(results);
  return r;
}

std::string rowsJson(const std::vector<model::KeywordRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back(model::toJson(r));
  return out.dump();
}

std::string historyJson(const std::vector<model::HistoryPoint>& points) {
  Json out = Json::array();
  for (const auto& h : points)
    out.push_back(model::toJson(h));
  return out.dump();
}

class SyncStoreTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto opened = Store::open(dir() / "second.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    second_ = std::move(*opened);
  }
  void TearDown() override {
    second_.reset();
    ReportStoreTest::TearDown();
  }

  Store& second() { return *second_; }

  void createProject(Store& s, const model::ImportedProject& p) {
    auto st = upsertImportedProject(s, ctx(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  bool applyProject(const WorkspaceProject& p) {
    auto applied = applyWorkspaceProject(store(), ctx(), "/sync/projects/" + p.eventId, p);
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
    return applied.value_or(false);
  }

  // Applies a package expected to be refused with `text`, and checks that nothing was written.
  void expectRefused(const WorkspaceRun& run, const std::string& text) {
    const std::string before = scalar(
        "SELECT (SELECT COUNT(*) FROM checks) || '/' || (SELECT COUNT(*) FROM keywords) || '/' || "
        "(SELECT COUNT(*) FROM positions) || '/' || (SELECT COUNT(*) FROM frequency_results) || "
        "'/' || (SELECT COUNT(*) FROM sync_items) || '/' || (SELECT group_concat(status) FROM "
        "checks) || '/' || (SELECT COUNT(*) FROM check_summaries)");
    auto applied = applyWorkspaceRun(store(), ctx(), "/sync/runs/x.tvr", run);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().text(), text);
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM checks) || '/' || (SELECT COUNT(*) FROM "
                     "keywords) || '/' || (SELECT COUNT(*) FROM positions) || '/' || (SELECT "
                     "COUNT(*) FROM frequency_results) || '/' || (SELECT COUNT(*) FROM sync_items) "
                     "|| '/' || (SELECT group_concat(status) FROM checks) || '/' || (SELECT "
                     "COUNT(*) FROM check_summaries)"),
              before);
  }

  std::unique_ptr<Store> second_;
};

// --- project packages ---

TEST_F(SyncStoreTest, ProjectPackageConflictsFollowCreationTimeThenEventId) {
  struct Case {
    const char* name;
    const char* firstAt;
    const char* firstId;
    const char* secondAt;
    const char* secondId;
    bool secondWins;
  };
  const Case cases[] = {
      {"equal times, greater id first", "2026-03-01T12:00:00Z", "bbb", "2026-03-01T12:00:00Z",
       "aaa", false},
      {"equal times, greater id second", "2026-03-01T12:00:00Z", "aaa", "2026-03-01T12:00:00Z",
       "bbb", true},
      {"same instant in another zone, greater id first", "2026-03-01T12:00:00Z", "bbb",
       "2026-03-01T15:00:00+03:00", "aaa", false},
      {"same instant in another zone, greater id second", "2026-03-01T15:00:00+03:00", "aaa",
       "2026-03-01T12:00:00Z", "bbb", true},
      {"older package arrives later", "2026-03-01T12:00:00.5Z", "aaa", "2026-03-01T12:00:00.25Z",
       "zzz", false},
      {"one nanosecond newer", "2026-03-01T12:00:00Z", "zzz", "2026-03-01T12:00:00.000000001Z",
       "aaa", true},
      {"the same package twice", "2026-03-01T12:00:00Z", "aaa", "2026-03-01T12:00:00Z", "aaa",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(n++);
    model::ImportedProject first = testkit::ownProject(id, "Первый", {"окна", "двери"});
    model::ImportedProject second = testkit::ownProject(id, "Второй", {"двери", "балконы"});
    EXPECT_TRUE(applyProject(projectPackage(first, c.firstAt, c.firstId)));
    EXPECT_EQ(applyProject(projectPackage(second, c.secondAt, c.secondId)), c.secondWins);
    EXPECT_EQ(scalar("SELECT name FROM projects WHERE id = '" + id + "'"),
              c.secondWins ? "Второй" : "Первый");
    EXPECT_EQ(scalar("SELECT group_concat(phrase, ',') FROM (SELECT phrase FROM keywords WHERE "
                     "project_id = '" +
                     id + "' AND active = 1 ORDER BY sort_order)"),
              c.secondWins ? "двери,балконы" : "окна,двери");
    EXPECT_EQ(scalar("SELECT event_id FROM sync_project_heads WHERE project_id = '" + id + "'"),
              c.secondWins ? c.secondId : c.firstId);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items WHERE event_id IN ('" +
                    std::string(c.firstId) + "', '" + c.secondId + "')"),
              std::string(c.firstId) == c.secondId ? 1 : 2);
  }
}

TEST_F(SyncStoreTest, StalePackageOnlyConfirmsRegionsAwaitingReview) {
  model::ImportedProject review = testkit::ownProject("p", "Сайт", {"окна"});
  review.googleCountryId = 0;
  review.googleRegionId = 0;
  review.googleRegion = "";
  EXPECT_TRUE(applyProject(projectPackage(review, "2026-03-02T00:00:00Z", "b")));
  EXPECT_EQ(scalar("SELECT region_needs_review || '/' || google_country_id FROM projects"),
            "1/2643");

  model::ImportedProject confirmed = testkit::ownProject("p", "Старое имя", {"другое"});
  confirmed.googleCountryId = 2112;
  confirmed.googleRegionId = 1012;
  confirmed.googleRegion = "Minsk";
  EXPECT_TRUE(applyProject(projectPackage(confirmed, "2026-03-01T00:00:00Z", "c")));
  EXPECT_EQ(scalar("SELECT name || '/' || region_needs_review || '/' || google_country_id || '/' "
                   "|| google_region FROM projects"),
            "Сайт/0/2112/Minsk");
  // Its keyword stays inactive after the list, so both devices list the same keywords.
  EXPECT_EQ(scalar("SELECT group_concat(phrase || ':' || active || ':' || sort_order, ' ') FROM "
                   "(SELECT * FROM keywords ORDER BY sort_order)"),
            "окна:1:0 другое:0:1");
  // Nothing left to confirm: a second stale package changes nothing but is still recorded.
  EXPECT_FALSE(applyProject(projectPackage(confirmed, "2026-03-01T00:00:00Z", "d")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 3);

  // A newer package that asks for review keeps the confirmed regions.
  EXPECT_TRUE(applyProject(projectPackage(review, "2026-03-03T00:00:00Z", "e")));
  EXPECT_EQ(scalar("SELECT region_needs_review || '/' || google_country_id FROM projects"),
            "0/2112");
}

TEST_F(SyncStoreTest, DroppedKeywordGoesInactiveWithItsResultsAndComesBackActive) {
  EXPECT_TRUE(applyProject(projectPackage(testkit::ownProject("p", "Сайт", {"a", "b", "c"}),
                                          "2026-03-01T00:00:00Z", "e1")));
  const std::string b = scalar("SELECT id FROM keywords WHERE phrase = 'b'");
  exec(testkit::runSql("r", "p", "completed", "2026-03-01T10:00:00+03:00"));
  exec("INSERT INTO positions(check_id, keyword_id, engine, position) VALUES ('r', " + b +
       ", 'yandex', 3)");
  auto keywords = [&] {
    return scalar("SELECT group_concat(phrase || ':' || active || ':' || sort_order, ' ') FROM "
                  "(SELECT * FROM keywords ORDER BY phrase)");
  };
  EXPECT_TRUE(applyProject(
      projectPackage(testkit::ownProject("p", "Сайт", {"c", "a"}), "2026-03-02T00:00:00Z", "e2")));
  // A keyword the package does not name goes after its list.
  EXPECT_EQ(keywords(), "a:1:1 b:0:2 c:1:0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE keyword_id = " + b), 1);
  EXPECT_TRUE(applyProject(
      projectPackage(testkit::ownProject("p", "Сайт", {"b"}), "2026-03-03T00:00:00Z", "e3")));
  EXPECT_EQ(keywords(), "a:0:1 b:1:0 c:0:2");
  EXPECT_EQ(scalar("SELECT id FROM keywords WHERE phrase = 'b'"), b);
}

TEST_F(SyncStoreTest, UnreadableCreationTimesAreRefusedWithoutWriting) {
  auto refused = applyWorkspaceProject(
      store(), ctx(), "/x", projectPackage(testkit::ownProject("p", "Сайт"), "вчера", "a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "в пакете проекта указана некорректная дата редакции");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

  EXPECT_TRUE(
      applyProject(projectPackage(testkit::ownProject("p", "Сайт"), "2026-03-01T00:00:00Z", "a")));
  exec("UPDATE sync_project_heads SET created_at = '2026-03-01'");
  refused = applyWorkspaceProject(
      store(), ctx(), "/x",
      projectPackage(testkit::ownProject("p", "Другое"), "2026-03-02T00:00:00Z", "b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "в базе проекта указана некорректная дата редакции");
  EXPECT_EQ(scalar("SELECT name FROM projects"), "Сайт");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 1);
}

// --- run ids and applied packages ---

// The keyword list of a database: phrase and active flag, by phrase.
std::string keywordList(Store& s) {
  auto lease = s.acquire(Context::background());
  if (!lease) return lease.error().text();
  std::string out;
  auto st = attempt(lease->ctx(), [&] {
    SQLite::Statement q(lease->db(), "SELECT group_concat(phrase || ':' || active, ' ') FROM "
                                     "(SELECT * FROM keywords ORDER BY phrase)");
    if (q.executeStep()) out = q.getColumn(0).getString();
  });
  return st ? out : st.error().text();
}

TEST_F(SyncStoreTest, KeywordsEndTheSameWhateverOrderThePackagesCameIn) {
  // Offline, one device added "z" and ran a check with it; the other device's newer package,
  // made without seeing that, lacks it.
  const WorkspaceProject older = projectPackage(testkit::ownProject("p", "Сайт", {"x", "y", "z"}),
                                                "2026-03-01T00:00:00Z", "e1");
  const WorkspaceProject newer =
      projectPackage(testkit::ownProject("p", "Сайт", {"x", "y"}), "2026-03-02T00:00:00Z", "e2");
  const WorkspaceRun run =
      runPackage("r", {position("x", "yandex", 1), position("z", "yandex", 2)});
  enum Step { Older, Newer, Run };
  const std::vector<Step> orders[] = {
      {Older, Run, Newer}, {Newer, Older, Run}, {Newer, Run, Older}};
  std::vector<std::string> lists;
  for (const auto& order : orders) {
    auto opened = Store::open(dir() / ("order-" + std::to_string(lists.size()) + ".db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    Store& s = **opened;
    for (Step step : order) {
      auto applied = step == Run ? applyWorkspaceRun(s, ctx(), "/sync/r.tvr", run)
                                 : applyWorkspaceProject(s, ctx(), "/sync/p.tvp",
                                                         step == Older ? older : newer);
      ASSERT_TRUE(applied.has_value()) << applied.error().text();
    }
    lists.push_back(keywordList(s));
  }
  for (const std::string& list : lists)
    EXPECT_EQ(list, "x:1 y:1 z:0");
}

TEST_F(SyncStoreTest, RenamesTravelWithTheProjectAndKeepTheResults) {
  WorkspaceProject first =
      projectPackage(testkit::ownProject("p", "Сайт", {"x", "y"}), "2026-03-01T00:00:00Z", "e1");
  EXPECT_TRUE(applyProject(first));
  const WorkspaceRun before =
      runPackage("r1", {position("x", "yandex", 1), position("y", "yandex", 2)});
  ASSERT_TRUE(applyWorkspaceRun(store(), ctx(), "/sync/r1.tvr", before).has_value());
  const std::string y = scalar("SELECT id FROM keywords WHERE phrase = 'y'");
  WorkspaceProject renamed =
      projectPackage(testkit::ownProject("p", "Сайт", {"x", "y2"}), "2026-03-02T00:00:00Z", "e2");
  renamed.keywordRenames = {{"y", "y2"}};
  EXPECT_TRUE(applyProject(renamed));
  EXPECT_EQ(keywordList(store()), "x:1 y2:1");
  EXPECT_EQ(scalar("SELECT id FROM keywords WHERE phrase = 'y2'"), y);
  // A run from before the rename, arriving late, still lands on the renamed keyword.
  WorkspaceRun late = runPackage("r0", {position("y", "yandex", 5)});
  late.eventId = "e-late";
  ASSERT_TRUE(applyWorkspaceRun(store(), ctx(), "/sync/r0.tvr", late).has_value());
  EXPECT_EQ(keywordList(store()), "x:1 y2:1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions WHERE keyword_id = " + y), 2);
  // The renames go out with the project, and the run keeps the phrase it had.
  auto renames = keywordRenames(store(), ctx(), "p");
  ASSERT_TRUE(renames.has_value());
  EXPECT_EQ(*renames, (std::vector<KeywordRename>{{"y", "y2"}}));
  auto exported = exportRun(store(), ctx(), "r1", "e9", "device-111111111111");
  ASSERT_TRUE(exported.has_value()) << exported.error().text();
  EXPECT_EQ(exported->results.at(1).phrase, "y");
}

TEST_F(SyncStoreTest, RunIdsByStatusAreVisibleAndOrderedByStartMoment) {
  exec("INSERT INTO projects(id, name, domain) VALUES ('p', 'P', 'a.ru'), ('t', 'T', 'b.ru')");
  exec(testkit::runSql("c-late", "p", "completed", "2026-03-01T12:00:00+03:00"));
  exec(testkit::runSql("c-early", "p", "completed", "2026-03-01T08:30:00Z"));  // 11:30 +03
  exec(testkit::runSql("f-done", "p", "failed", "2026-03-01T10:00:00+03:00"));
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('f-open', 'p', 'failed', '2026-03-01T10:00:00+03:00'), "
       "('run', 'p', 'running', '2026-03-01T10:00:00+03:00')");
  exec(testkit::runSql("x-cancel", "p", "cancelled", "2026-03-01T10:00:00+03:00"));
  exec(testkit::runSql("binned", "p", "completed", "2026-03-01T09:00:00+03:00"));
  exec(testkit::runSql("in-binned-project", "t", "completed", "2026-03-01T09:00:00+03:00"));
  exec("INSERT INTO archive_checks VALUES ('binned', '2026-03-02T00:00:00Z')");
  exec("INSERT INTO archive_projects VALUES ('t', '2026-03-02T00:00:00Z')");

  auto finalized = finalizedCheckIDs(store(), ctx());
  ASSERT_TRUE(finalized.has_value()) << finalized.error().text();
  EXPECT_EQ(*finalized, (std::vector<std::string>{"f-done", "x-cancel", "c-early", "c-late"}));
  auto completed = completedCheckIDs(store(), ctx());
  ASSERT_TRUE(completed.has_value()) << completed.error().text();
  EXPECT_EQ(*completed, (std::vector<std::string>{"c-early", "c-late"}));
}

TEST_F(SyncStoreTest, SyncAppliedAnswersForRecordedEvents) {
  EXPECT_EQ(syncApplied(store(), ctx(), "e1"), false);
  EXPECT_TRUE(
      applyProject(projectPackage(testkit::ownProject("p", "Сайт"), "2026-03-01T00:00:00Z", "e1")));
  EXPECT_EQ(syncApplied(store(), ctx(), "e1"), true);
  EXPECT_EQ(scalar("SELECT source_path FROM sync_items"), "/sync/projects/e1");
}

// --- run packages ---

class RunApplyTest : public SyncStoreTest {
protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    if (HasFatalFailure()) return;
    createProject(store(), testkit::ownProject("p", "Сайт", {"окна", "двери"}));
  }

  bool apply(const WorkspaceRun& run) {
    auto applied = applyWorkspaceRun(store(), ctx(), "/sync/runs/" + run.eventId, run);
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
    return applied.value_or(false);
  }
};

TEST_F(RunApplyTest, RunOfUnknownProjectWritesNothingAndWaits) {
  WorkspaceRun run = runPackage("r", {position("новое", "yandex", 1)});
  run.projectId = "missing";
  auto applied = applyWorkspaceRun(store(), ctx(), "/x", run);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().text(), "project missing is not synced yet");
  EXPECT_TRUE(is(applied.error(), ErrNotSynced));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE phrase = 'новое'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 0);
}

TEST_F(RunApplyTest, CellsAreStoredByPhraseAndApplyingTwiceKeepsOneRowEach) {
  WorkspaceRun run =
      runPackage("r", {position("окна", "yandex", 4), position("окна", "google", std::nullopt, 0),
                       position("двери", "yandex", 12, 30), position("балконы", "google", 7, 10),
                       frequency("окна", 1500), frequency("двери", std::nullopt)});
  EXPECT_TRUE(apply(run));
  EXPECT_TRUE(apply(run));
  run.eventId = "e-again";
  EXPECT_TRUE(apply(run));
  EXPECT_EQ(scalar("SELECT group_concat(k.phrase || ':' || p.engine || ':' || IFNULL(p.position, "
                   "'-') || ':' || p.check_depth, ' ') FROM (SELECT * FROM positions ORDER BY "
                   "keyword_id, engine) p JOIN keywords k ON k.id = p.keyword_id"),
            "окна:google:-:100 окна:yandex:4:100 двери:yandex:12:30 балконы:google:7:10");
  EXPECT_EQ(count("SELECT COUNT(*) FROM frequency_results"), 2);
  EXPECT_EQ(scalar("SELECT frequency FROM keywords WHERE phrase = 'окна'"), "1500");
  EXPECT_EQ(scalar("SELECT active || ':' || sort_order FROM keywords WHERE phrase = 'балконы'"),
            "1:999999");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords"), 3);
  EXPECT_EQ(scalar("SELECT project_id || '/' || status || '/' || started_at || '/' || "
                   "completed_at FROM checks"),
            "p/completed/2026-03-01T10:00:00+03:00/2026-03-01T10:05:00+03:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 2);
  EXPECT_EQ(scalar("SELECT top10 FROM check_summaries WHERE check_id = 'r'"), "2");
}

TEST_F(RunApplyTest, ExistingRunKeepsProjectAndStartAndTakesTheRest) {
  EXPECT_TRUE(apply(runPackage("r", {position("окна", "yandex", 4)})));
  WorkspaceRun later = runPackage("r", {position("окна", "yandex", 2)});
  later.eventId = "e-later";
  later.startedAt = "2026-04-01T10:00:00+03:00";
  later.error = "Часть запросов не выполнена";
  later.status = "cancelled";
  later.completedAt = "2026-04-01T10:05:00+03:00";
  EXPECT_TRUE(apply(later));
  EXPECT_EQ(scalar("SELECT status || '/' || started_at || '/' || completed_at || '/' || error FROM "
                   "checks"),
            "cancelled/2026-03-01T10:00:00+03:00/2026-04-01T10:05:00+03:00/Часть запросов не "
            "выполнена");
  EXPECT_EQ(scalar("SELECT position FROM positions"), "2");
}

TEST_F(RunApplyTest, CountsComeFromThePackageOnlyWhenKnown) {
  struct Case {
    bool known;
    std::int64_t total;
    std::int64_t completed;
    const char* stored;  // "" when refused
  };
  const Case cases[] = {
      {false, 0, 0, "7/7"}, {false, 3, 9, "7/7"}, {true, 10, 4, "10/4"}, {true, 0, 0, "0/0"},
      {true, 5, 5, "5/5"},  {true, 3, 4, ""},     {true, -1, 0, ""},     {true, 5, -1, ""},
  };
  std::vector<WorkspaceResult> seven;
  for (int i = 0; i < 7; ++i)
    seven.push_back(position("запрос " + std::to_string(i), "yandex", i + 1));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    WorkspaceRun run = runPackage("r" + std::to_string(n++), seven);
    run.totalsKnown = c.known;
    run.total = c.total;
    run.completed = c.completed;
    if (std::string(c.stored).empty()) {
      expectRefused(run, "в пакете съёма неверные счётчики");
      continue;
    }
    EXPECT_TRUE(apply(run));
    EXPECT_EQ(scalar("SELECT total_items || '/' || completed_items FROM checks WHERE id = '" +
                     run.checkId + "'"),
              c.stored);
  }
}

TEST_F(RunApplyTest, MalformedOrUnfinishedPackagesAreRefusedWithoutWriting) {
  WorkspaceResult carried = position("окна", "google", 5);
  carried.carriedFromCheckId = "older";
  carried.checkedAt = "2026-02-01T10:00:00+03:00";
  carried.resultStatus = "found";
  struct Case {
    const char* name;
    WorkspaceRun run;
    const char* text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, const char* text) {
    WorkspaceRun run = runPackage("r", {position("новое", "yandex", 1), frequency("окна", 10)});
    change(run);
    cases.push_back({name, run, text});
  };
  add(
      "running", [](WorkspaceRun& r) { r.status = "running"; },
      "синхронизировать можно только законченный съём");
  add(
      "failed without completion",
      [](WorkspaceRun& r) {
        r.status = "failed";
        r.completedAt = "";
      },
      "синхронизировать можно только законченный съём");
  add(
      "cancelled with a blank completion",
      [](WorkspaceRun& r) {
        r.status = "cancelled";
        r.completedAt = "  ";
      },
      "синхронизировать можно только законченный съём");
  add(
      "unknown status", [](WorkspaceRun& r) { r.status = "paused"; },
      "синхронизировать можно только законченный съём");
  add(
      "version 4", [](WorkspaceRun& r) { r.version = 4; },
      "неподдерживаемая версия нативного отчёта");
  add(
      "version 2 without source", [](WorkspaceRun& r) { r.version = 2; },
      "пакет исходной истории не содержит типизированного архива");
  add(
      "carried cell in version 1", [&](WorkspaceRun& r) { r.results.push_back(carried); },
      "происхождение ячейки требует версии отчёта 3");
  add(
      "depth 20", [](WorkspaceRun& r) { r.results.push_back(position("окна", "google", 3, 20)); },
      "глубина проверки должна быть 10, 30, 50 или 100");
  add(
      "unknown engine", [](WorkspaceRun& r) { r.results.push_back(position("окна", "bing", 3)); },
      "неизвестный столбец результата в пакете съёма");
  add(
      "no run id", [](WorkspaceRun& r) { r.checkId = ""; }, "в пакете съёма не указан съём");
  add(
      "unreadable start", [](WorkspaceRun& r) { r.startedAt = "вчера"; }, "неверная дата проверки");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.run, c.text);
  }
}

TEST_F(RunApplyTest, CancelledRunWithCompletionTimeIsAccepted) {
  WorkspaceRun run = runPackage("r", {position("окна", "yandex", 1)});
  run.status = "cancelled";
  run.version = 0;
  EXPECT_TRUE(apply(run));
  EXPECT_EQ(scalar("SELECT status FROM checks"), "cancelled");
}

TEST_F(RunApplyTest, CarriedCellsOfVersion3AreStoredWithTheDepthRule) {
  exec(testkit::runSql("older", "p", "completed", "2026-02-01T10:00:00+03:00"));
  WorkspaceResult carried = position("двери", "google", 5, 0);
  carried.carriedFromCheckId = "older";
  carried.checkedAt = "2026-02-01T10:00:00.5+03:00";
  carried.resultStatus = "found";
  WorkspaceRun run = runPackage("r", {position("окна", "yandex", 1), carried});
  run.version = 3;
  EXPECT_TRUE(apply(run));
  EXPECT_EQ(scalar("SELECT phrase || '/' || engine || '/' || position || '/' || check_depth || '/' "
                   "|| source_check_id || '/' || checked_at FROM report_cell_carry"),
            "двери/google/5/100/older/2026-02-01T10:00:00.5+03:00");
  auto rows = rowsAt("p", "r");
  EXPECT_EQ(row(rows, std::stoll(scalar("SELECT id FROM keywords WHERE phrase = 'двери'")))
                .google.carriedFromCheckId,
            "older");
}

TEST_F(RunApplyTest, RunWithCarriedCellsAppliesIntoATrashedProject) {
  exec(testkit::runSql("older", "p", "completed", "2026-02-01T10:00:00+03:00"));
  exec("INSERT INTO archive_projects VALUES ('p', '2026-03-05T00:00:00Z')");
  WorkspaceResult carried = position("двери", "google", 5);
  carried.carriedFromCheckId = "older";
  carried.checkedAt = "2026-02-01T10:00:00+03:00";
  carried.resultStatus = "found";
  WorkspaceRun run = runPackage("r", {position("окна", "yandex", 1), carried});
  run.version = 3;
  EXPECT_TRUE(apply(run));
  EXPECT_EQ(count("SELECT COUNT(*) FROM report_cell_carry WHERE check_id = 'r'"), 1);
  EXPECT_EQ(scalar("SELECT top10 FROM check_summaries WHERE check_id = 'r'"), "1");
  EXPECT_EQ(syncApplied(store(), ctx(), "e-r"), true);
}

TEST_F(RunApplyTest, RunIdOfAnotherProjectIsRefusedForGood) {
  createProject(store(), testkit::ownProject("q", "Другой", {"крыши"}));
  exec(testkit::runSql("r", "q", "completed", "2026-02-01T10:00:00+03:00"));
  WorkspaceRun run = runPackage("r", {position("новое", "yandex", 1)});
  expectRefused(run, "съём с этим идентификатором принадлежит другому проекту");
  auto again = applyWorkspaceRun(store(), ctx(), "/x", run);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(is(again.error(), ErrNotSynced));
  EXPECT_EQ(scalar("SELECT project_id FROM checks WHERE id = 'r'"), "q");
}

TEST_F(RunApplyTest, LocalRunStillRunningIsNotOverwritten) {
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('r', 'p', 'running', '2026-03-01T10:00:00+03:00')");
  WorkspaceRun run = runPackage("r", {position("окна", "yandex", 1)});
  expectRefused(run, "съём ещё выполняется на этом компьютере; дождитесь его завершения");
  auto again = applyWorkspaceRun(store(), ctx(), "/x", run);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), ErrNotSynced));  // tried again after the run has finished
}

TEST_F(RunApplyTest, FailedSummaryRefreshUndoesTheWholeApply) {
  exec("CREATE TRIGGER no_summaries BEFORE INSERT ON check_summaries BEGIN "
       "SELECT RAISE(ABORT, 'сводка недоступна'); END");
  WorkspaceRun run = runPackage("r", {position("новое", "yandex", 1)});
  auto applied = applyWorkspaceRun(store(), ctx(), "/x", run);
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().text().find("сводка недоступна"), std::string::npos)
      << applied.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords WHERE phrase = 'новое'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_items"), 0);
  exec("DROP TRIGGER no_summaries");
  EXPECT_TRUE(apply(run));
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_summaries"), 1);
}

// --- export ---

TEST_F(SyncStoreTest, ExportedRunHasPhrasesAtTheRunSanitisedErrorsAndCarriedCells) {
  createProject(store(), testkit::ownProject("p", "Сайт", {"окна", "двери"}));
  const std::int64_t windows = std::stoll(scalar("SELECT id FROM keywords WHERE phrase = 'окна'"));
  const std::int64_t doors = std::stoll(scalar("SELECT id FROM keywords WHERE phrase = 'двери'"));
  startRun("r1", "p", "2026-03-01T10:00:00+03:00", true, true, true);
  pos("r1", doors, "google", 8);
  pos("r1", windows, "yandex", std::nullopt, "HTTP 500: https://api.example.ru/x?key=abc", 50);
  pos("r1", windows, "google", 2);
  freq("r1", windows, 900);
  finish("r1");
  rename(windows, "окна пвх", "2026-03-02T10:00:00+03:00");
  startRun("r2", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  pos("r2", windows, "yandex", 3);
  finish("r2");

  auto r1 = exportRun(store(), ctx(), "r1", "ev1", "device-111111111111");
  ASSERT_TRUE(r1.has_value()) << r1.error().text();
  EXPECT_EQ(r1->version, 1);
  EXPECT_EQ(r1->eventId, "ev1");
  EXPECT_EQ(r1->deviceId, "device-111111111111");
  EXPECT_EQ(r1->projectId, "p");
  EXPECT_EQ(r1->status, "completed");
  EXPECT_EQ(r1->startedAt, scalar("SELECT started_at FROM checks WHERE id = 'r1'"));
  EXPECT_FALSE(r1->completedAt.empty());
  EXPECT_TRUE(r1->totalsKnown);
  EXPECT_EQ(r1->total, 10);
  std::vector<std::string> cells;
  for (const auto& r : r1->results)
    cells.push_back(r.phrase + "/" + r.engine + "/" +
                    (r.position ? std::to_string(*r.position) : "-") + "/" +
                    (r.frequency ? std::to_string(*r.frequency) : "-") + "/" +
                    std::to_string(r.checkDepth) + "/" + r.error);
  EXPECT_EQ(cells, (std::vector<std::string>{
                       "окна/google/2/-/100/",
                       "окна/yandex/-/-/50/HTTP 500: [адрес скрыт]",
                       "двери/google/8/-/100/",
                       "окна/frequency/-/900/0/",
                   }));

  auto r2 = exportRun(store(), ctx(), "r2", "ev2", "device-111111111111");
  ASSERT_TRUE(r2.has_value()) << r2.error().text();
  EXPECT_EQ(r2->version, 3);
  ASSERT_FALSE(r2->results.empty());
  EXPECT_EQ(r2->results.front().phrase, "окна пвх");
  EXPECT_TRUE(r2->results.front().carriedFromCheckId.empty());
  std::vector<std::string> carried;
  for (const auto& r : r2->results) {
    if (!r.carriedFromCheckId.empty())
      carried.push_back(r.phrase + "/" + r.engine + "/" + r.carriedFromCheckId + "/" +
                        r.resultStatus);
  }
  // The renamed phrase carries nothing from before its rename.
  EXPECT_EQ(carried, (std::vector<std::string>{"двери/google/r1/found"}));

  exec("INSERT INTO archive_checks VALUES ('r1', '2026-03-04T00:00:00Z')");
  auto binned = exportRun(store(), ctx(), "r1", "ev", "d");
  ASSERT_FALSE(binned.has_value());
  EXPECT_TRUE(is(binned.error(), ErrInTrash));
  auto unknown = exportRun(store(), ctx(), "nope", "ev", "d");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(is(unknown.error(), ErrNoRows));
}

// A failed run's closing sentence is the program's own and travels whole; any other text may hold
// a service's address or key and goes out cleaned.
TEST_F(SyncStoreTest, AFailedRunsOwnSentenceTravelsWholeAndOtherTextsCleaned) {
  createProject(store(), testkit::ownProject("p", "Сайт", {"окна"}));
  struct Case {
    std::string stored;
    std::string exported;
  };
  const Case cases[] = {
      {fetchErrorsText(3, 10), fetchErrorsText(3, 10)},
      {fetchErrorsText(1234, 98765), fetchErrorsText(1234, 98765)},
      {"HTTP 500: https://api.example.ru/x?key=abc", "HTTP 500: [адрес скрыт]"},
      // Looks like the sentence but is not it: cleaned and bounded as any outside text.
      {fetchErrorsText(3, 10) + " https://api.example.ru/x",
       catalog::sanitizeErrorMessage(fetchErrorsText(3, 10) + " https://api.example.ru/x")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "f" + std::to_string(n++);
    SCOPED_TRACE(c.stored);
    startRun(id, "p", "2026-03-01T10:00:00+03:00", true, false, false);
    auto st = completeCheck(store(), ctx(), id, "failed", c.stored);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto run = exportRun(store(), ctx(), id, "ev-" + id, "device-111111111111");
    ASSERT_TRUE(run.has_value()) << run.error().text();
    EXPECT_EQ(run->status, "failed");
    EXPECT_EQ(run->error, c.exported);
  }
}

// --- between two stores ---

TEST_F(SyncStoreTest, ProjectAndRunsTravelWithIdenticalReports) {
  model::ImportedProject project = testkit::ownProject("p", "Сайт", {"окна", "двери", "балконы"});
  project.keywords[2].color = "#aa0000";
  createProject(store(), project);
  auto id = [&](const char* phrase) {
    return std::stoll(
        scalar(std::string("SELECT id FROM keywords WHERE phrase = '") + phrase + "'"));
  };
  startRun("r1", "p", "2026-03-01T10:00:00+03:00", true, true, true);
  pos("r1", id("окна"), "yandex", 4);
  pos("r1", id("окна"), "google", std::nullopt, "", 50);
  pos("r1", id("двери"), "yandex", 15, "", 30);
  pos("r1", id("двери"), "google", std::nullopt, "HTTP 502: https://api.example.ru/?key=1");
  pos("r1", id("балконы"), "yandex", 1);
  freq("r1", id("окна"), 1200);
  freq("r1", id("двери"), std::nullopt, "лимит исчерпан");
  finish("r1");
  startRun("r2", "p", "2026-03-02T09:00:00Z", true, false, false);
  pos("r2", id("окна"), "yandex", 2);
  pos("r2", id("двери"), "yandex", 40, "", 50);
  finish("r2", "failed");

  auto exported = exportProject(store(), ctx(), "p");
  ASSERT_TRUE(exported.has_value()) << exported.error().text();
  auto applied = applyWorkspaceProject(second(), ctx(), "/sync/p",
                                       projectPackage(*exported, "2026-03-02T12:00:00Z", "pe"));
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  for (const char* run : {"r1", "r2"}) {
    auto record = exportRun(store(), ctx(), run, std::string("e-") + run, "device-111111111111");
    ASSERT_TRUE(record.has_value()) << record.error().text();
    auto done = applyWorkspaceRun(second(), ctx(), std::string("/sync/") + run, *record);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(*done);
  }
  for (const char* run : {"r1", "r2"}) {
    SCOPED_TRACE(run);
    auto here = projectDetailAt(store(), ctx(), "p", run);
    auto there = projectDetailAt(second(), ctx(), "p", run);
    ASSERT_TRUE(here.has_value()) << here.error().text();
    ASSERT_TRUE(there.has_value()) << there.error().text();
    EXPECT_EQ(rowsJson(there->keywords), rowsJson(here->keywords));
    EXPECT_EQ(historyJson(there->history), historyJson(here->history));
  }
  auto back = exportProject(second(), ctx(), "p");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->keywords, exported->keywords);
  EXPECT_EQ(back->checkSettings, exported->checkSettings);
}

TEST_F(SyncStoreTest, SourceRunTravelsWithItsSourcePart) {
  for (Store* s : {&store(), &second()}) {
    model::ImportedProject p = testkit::sourcedProject("p", "Сайт");
    auto st = upsertImportedProject(*s, ctx(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  model::SourceSnapshot snapshot;
  snapshot.format = "QXv2/2";
  snapshot.activityKnown = true;
  snapshot.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  model::SourceSnapshotColumn column;
  column.tag = "Yand";
  column.name = "Яндекс";
  column.kind = 2;
  model::SourceSnapshotCell found;
  found.position = 4;
  found.url = "https://site.ru/a";
  model::SourceSnapshotCell missing;
  missing.position = -1;
  column.cells = {found, missing};
  snapshot.columns.push_back(column);
  SourceHistoryWriter writer(store());
  SourceSnapshotMetadata m;
  m.projectId = "p";
  m.checkId = "s1";
  m.path = "Сайт/s1.dat";
  m.sha256 = testkit::sha256Hex("file");
  m.startedAt = *parseRFC3339("2024-01-01T10:00:00+03:00");
  auto saved = writer.save(ctx(), m, snapshot, "file");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  auto record = exportRun(store(), ctx(), "s1", "es1", "device-111111111111");
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->version, 2);
  ASSERT_TRUE(record->source.has_value());
  EXPECT_EQ(record->source->path, "Сайт/s1.dat");
  EXPECT_EQ(record->results.size(), 6u);
  auto applied = applyWorkspaceRun(second(), ctx(), "/sync/s1", *record);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(syncApplied(second(), ctx(), "es1"), true);
  auto here = projectDetailAt(store(), ctx(), "p", "s1");
  auto there = projectDetailAt(second(), ctx(), "p", "s1");
  ASSERT_TRUE(here.has_value()) << here.error().text();
  ASSERT_TRUE(there.has_value()) << there.error().text();
  EXPECT_EQ(rowsJson(there->keywords), rowsJson(here->keywords));

  // Another run of the project holds the same snapshot file already: refused in words.
  auto third = Store::open(dir() / "third.db");
  ASSERT_TRUE(third.has_value()) << third.error().text();
  ASSERT_TRUE(
      upsertImportedProject(**third, ctx(), testkit::sourcedProject("p", "Сайт")).has_value());
  SourceHistoryWriter other(**third);
  SourceSnapshotMetadata held = m;
  held.checkId = "s0";
  ASSERT_TRUE(other.save(ctx(), held, snapshot, "file").has_value());
  auto refused = applyWorkspaceRun(**third, ctx(), "/sync/s1", *record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "исходный снимок \"Сайт/s1.dat\" уже хранится в другом съёме этого проекта (s0)");
}

}  // namespace
}  // namespace talvex::store

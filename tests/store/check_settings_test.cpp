/*
 * Checks how the check settings of a project are validated, normalised, stored as compact JSON and
 * read back. The rule tests call the validator on plain values; the others use a store with
 * project p and follow the ways settings reach the database: the user's save, a write inside a
 * caller's transaction, an import and the repair at startup. Reading falls back to the defaults
 * where the row or one of its keys is absent. A running run restricts which writes pass, and a
 * project in the trash can be neither read nor saved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/check_settings.h"
#include "store/db.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::ownProject;
using testkit::runSql;
using testkit::sourcedProject;

// Returned by value, so each test edits a copy of its own.
model::ProjectCheckSettings defaults() {
  return model::defaultProjectCheckSettings();
}

// The exact bytes expected in the database, including key order and the lack of spaces. Other
// expected texts are made by replacing the first match of "devices":[] or of 100 in it, so both
// must stay present, and 100 must not appear ahead of the depth.
constexpr const char* kDefaultText =
    R"({"yandex":true,"google":true,"frequency":true,"depth":100,"searchMode":"live",)"
    R"("smartRetry":true,"verifyNotFound":true,"wordstat":{"mode":"basic","regionIds":[],)"
    R"("devices":[]},"sources":{"yandex":[],"google":[],"frequency":[]}})";

// Each case breaks valid defaults, and the message shows which rule fired. Where an edit breaks
// two rules at once, the message also pins down their order.
TEST(CheckSettingsRulesTest, ValidationRefusesInOrderWithItsTexts) {
  using Edit = std::function<void(model::ProjectCheckSettings&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"depth", [](auto& s) { s.depth = 20; }, "выберите глубину 10, 30, 50 или 100"},
      {"depth 0", [](auto& s) { s.depth = 0; }, "выберите глубину 10, 30, 50 или 100"},
      {"depth before mode",
       [](auto& s) {
         // Depth and search mode are both wrong here; the depth text has to win because depth is
         // checked first.
         s.depth = 5;
         s.searchMode = "x";
       },
       "выберите глубину 10, 30, 50 или 100"},
      {"search mode in other case", [](auto& s) { s.searchMode = "Live"; },
       "выберите режим источников позиций"},
      {"wordstat mode", [](auto& s) { s.wordstat.mode = "broad"; },
       "выберите режим частотности Wordstat"},
      {"two regions even when valid",
       [](auto& s) {
         // Region 213 alone is accepted in the next test, so what is refused here is the number of
         // regions.
         s.wordstat.regionIds = {213, 2};
       },
       "для Wordstat выберите один регион: объединение регионов API пока не подтверждено"},
      {"negative region", [](auto& s) { s.wordstat.regionIds = {-1}; },
       "укажите корректный регион Wordstat"},
      {"device",
       [](auto& s) {
         // One supported device does not excuse the other: the second entry is checked as well.
         s.wordstat.devices = {"desktop", "tv"};
       },
       "выберите поддерживаемые устройства Wordstat"},
      {"google source",
       [](auto& s) {
         // The message has to name the entry at fault, here the second, and not simply the first
         // of the list.
         s.sources.google = {"xmlriver", "xmlproxy"};
       },
       "источник \"xmlproxy\" не поддерживает выбранный столбец"},
      {"frequency source quoted", [](auto& s) { s.sources.frequency = {"a\"b\n"}; },
       "источник \"a\\\"b\\n\" не поддерживает выбранный столбец"},
      {"unknown region", [](auto& s) { s.wordstat.regionIds = {987654321}; },
       "регион Wordstat не подтверждён справочником"},
  };
  for (const auto& [what, edit, want] : cases) {
    // New defaults for every case keep one edit from leaking into the next. The case with a quote
    // and a newline in the source name expects both to be escaped in the message.
    auto s = defaults();
    edit(s);
    auto got = validateProjectCheckSettings(s);
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_EQ(got.error().text(), want) << what;
  }
}

TEST(CheckSettingsRulesTest, NormalisationDropsRepeatsAndKeepsOrder) {
  auto s = defaults();
  // Switching off all three columns is valid: the validator does not insist on something to check.
  s.yandex = false;
  s.google = false;
  s.frequency = false;
  // The first occurrence keeps its place, so phone, desktop, phone becomes phone, desktop; the
  // list is not sorted.
  s.wordstat.devices = {"phone", "desktop", "phone"};
  s.sources.yandex = {"xmlstock", "xmlriver", "xmlstock"};
  // Region 0 is accepted and stays in the list as 0, while -1 is refused in the test above.
  s.wordstat.regionIds = {0};
  auto got = validateProjectCheckSettings(s);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->wordstat.devices, (std::vector<std::string>{"phone", "desktop"}));
  EXPECT_EQ(got->sources.yandex, (std::vector<std::string>{"xmlstock", "xmlriver"}));
  EXPECT_EQ(got->wordstat.regionIds, (std::vector<std::int64_t>{0}));
  EXPECT_FALSE(got->yandex || got->google || got->frequency);

  s = defaults();
  s.wordstat.regionIds = {213};
  EXPECT_TRUE(validateProjectCheckSettings(s).has_value());
  EXPECT_EQ(checkSettingsJson(defaults()), kDefaultText);
}

// Adds project p and different routes to its settings row: read() goes through the normal reader,
// storeText() bypasses validation, and write() uses the transactional writer.
class CheckSettingsTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(upsertImportedProject(store(), Context::background(), ownProject("p", "Проект")));
  }
  Result<model::ProjectCheckSettings> read() {
    return projectCheckSettings(store(), Context::background(), "p");
  }
  // Stores the text as it stands, so tests can plant JSON that the writers would refuse. A failed
  // assertion in here ends only this helper, and the calling test goes on.
  void storeText(const std::string& text) {
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(),
                          "INSERT OR REPLACE INTO project_check_settings VALUES ('p', ?)");
      q.bind(1, text);
      q.exec();
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // writeProjectCheckSettings in a transaction of its own, committed on success.
  Status write(const model::ProjectCheckSettings& s) {
    auto lease = store().acquire(Context::background());
    if (!lease) return fail(lease.error());
    auto tx = Tx::immediate(*lease);
    if (!tx) return fail(tx.error());
    // The commit is reached only when the writer has accepted the settings, so a refusal is
    // returned with nothing committed.
    if (auto st = writeProjectCheckSettings(*tx, "p", s); !st) return st;
    return tx->commit();
  }
  // Names no project in its query, so the result is meaningful only while p is the one project
  // with a row.
  std::string stored() { return scalar("SELECT settings_json FROM project_check_settings"); }
};

TEST_F(CheckSettingsTest, ReadsDefaultsAndFillsMissingKeys) {
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, defaults());

  // The unknown key is ignored, and absent keys keep their defaults at the nested level too:
  // wordstat gets the new devices while its mode stays basic.
  storeText(R"({"depth":30,"future":1,"wordstat":{"devices":["tablet"]}})");
  got = read();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto want = defaults();
  want.depth = 30;
  want.wordstat.devices = {"tablet"};
  EXPECT_EQ(*got, want);

  // Broken JSON, a string for a number, an array at the top and a number for an object all give
  // the same general text.
  for (const char* bad : {"{", R"({"depth":"30"})", "[]", R"({"wordstat":5})"}) {
    storeText(bad);
    got = read();
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "прочитать настройки проверки проекта") << bad;
  }
  // This text parses, so it gets as far as the validator, whose own message appears in place of
  // the general one.
  storeText(R"({"depth":20})");
  got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "выберите глубину 10, 30, 50 или 100");
}

TEST_F(CheckSettingsTest, RegionTheCatalogueNoLongerKnowsReadsAsNoRegion) {
  // Only the unknown region is lost. Depth 50 and mode exact come from the same row and must
  // survive, so a changed catalogue does not make the settings unreadable.
  storeText(R"({"depth":50,"wordstat":{"mode":"exact","regionIds":[987654321]}})");
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->depth, 50);
  EXPECT_EQ(got->wordstat.mode, "exact");
  EXPECT_TRUE(got->wordstat.regionIds.empty());
  // Saving still validates.
  auto save = defaults();
  save.wordstat.regionIds = {987654321};
  auto saved = saveProjectCheckSettings(store(), Context::background(), "p", save);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "регион Wordstat не подтверждён справочником");
}

TEST_F(CheckSettingsTest, SaveStoresTheCompactTextAndGuards) {
  auto s = defaults();
  s.wordstat.devices = {"phone", "phone"};
  auto saved = saveProjectCheckSettings(store(), Context::background(), "p", s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // The caller gets the normalised settings back, not the argument it passed in.
  EXPECT_EQ(saved->wordstat.devices, std::vector<std::string>{"phone"});
  // Twelve characters are replaced: nine for the quoted key, one for the colon and two for the
  // brackets.
  EXPECT_EQ(stored(), std::string(kDefaultText)
                          .replace(std::string(kDefaultText).find(R"("devices":[])"), 12,
                                   R"("devices":["phone"])"));

  for (const char* id : {"nope", ""}) {
    auto refused = saveProjectCheckSettings(store(), Context::background(), id, defaults());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "проект недоступен");
  }
  // In the trash the two calls answer differently: saving gives the same text as for an unknown
  // project, while reading reports ErrInTrash.
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-01-01T00:00:00Z')");
  auto trashed = saveProjectCheckSettings(store(), Context::background(), "p", defaults());
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error().text(), "проект недоступен");
  auto hidden = read();
  ASSERT_FALSE(hidden.has_value());
  EXPECT_TRUE(is(hidden.error(), ErrInTrash));
}

TEST_F(CheckSettingsTest, WhileARunIsRunningOnlyByteEqualWritesPass) {
  auto s = defaults();
  s.depth = 30;
  s.sources.yandex = {"xmlriver"};
  // This save has to come before the run is inserted, since a running run makes the same call
  // fail.
  ASSERT_TRUE(saveProjectCheckSettings(store(), Context::background(), "p", s).has_value());
  const std::string before = stored();
  exec(runSql("r1", "p", "running", "2026-03-01T10:00:00+03:00"));

  // A package carrying the same settings (repeats normalise away) passes.
  auto same = s;
  same.sources.yandex = {"xmlriver", "xmlriver"};
  auto st = write(same);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(stored(), before);

  auto changed = s;
  // Depth 50 against the stored 30 changes the text, so the write is refused and the row stays as
  // it was.
  changed.depth = 50;
  st = write(changed);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "дождитесь завершения проверки проекта перед изменением настроек");
  EXPECT_EQ(stored(), before);

  // The user's save is refused even for unchanged settings.
  auto saved = saveProjectCheckSettings(store(), Context::background(), "p", s);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(),
            "дождитесь завершения проверки проекта перед изменением настроек");

  // Without a row the defaults are compared.
  exec("DELETE FROM project_check_settings");
  // An equal write is not skipped altogether: it passes during the run and creates the missing
  // row.
  EXPECT_TRUE(write(defaults()).has_value());
  EXPECT_EQ(stored(), kDefaultText);
}

TEST_F(CheckSettingsTest, ReimportNeverReplacesSettingsOfASourcedProject) {
  auto first = sourcedProject("qx", "Импорт");
  first.checkSettings = defaults();
  // For a project with a source the first import decides: 10 is stored, and the 50 of the second
  // merge is ignored.
  first.checkSettings->depth = 10;
  ASSERT_TRUE(mergeSourceProject(store(), Context::background(), first).has_value());
  auto again = first;
  again.checkSettings->depth = 50;
  ASSERT_TRUE(mergeSourceProject(store(), Context::background(), again).has_value());
  EXPECT_EQ(projectCheckSettings(store(), Context::background(), "qx")->depth, 10);

  // A project of the user's own follows the opposite rule: the later import wins, so 50 gives way
  // to 30.
  auto own = ownProject("p", "Проект");
  own.checkSettings = defaults();
  own.checkSettings->depth = 50;
  ASSERT_TRUE(upsertImportedProject(store(), Context::background(), own).has_value());
  own.checkSettings->depth = 30;
  ASSERT_TRUE(upsertImportedProject(store(), Context::background(), own).has_value());
  EXPECT_EQ(read()->depth, 30);
}

TEST_F(CheckSettingsTest, StartupRepairWritesOnlyValidRecoveredSettings) {
  // Each project gets a completed run, a snapshot and a pointer to it as the current one. They
  // differ in what follows: qa recovers valid settings, qb invalid ones, qc none, qd has a running
  // run and qe already has a row.
  for (const char* id : {"qa", "qb", "qc", "qd", "qe"}) {
    ASSERT_TRUE(mergeSourceProject(store(), Context::background(), sourcedProject(id, id)));
    exec(runSql(std::string("s-") + id, id, "completed", "2026-01-01T00:00:00Z"));
    // The snapshot blob holds the project id and the raw blob a single byte 1, so the callback can
    // tell that it was given the right blobs, and in the right order.
    exec(std::string("INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, "
                     "started_ns, raw_zstd, snapshot_zstd, keyword_ids_zstd, corpus_count, "
                     "activity_known) VALUES ('s-") +
         id + "', '" + id + "', 'f', 'h', 'QXv2', 1, X'01', CAST('" + id +
         "' AS BLOB), X'', 0, 0)");
    exec(std::string("INSERT INTO source_current VALUES ('") + id + "', 's-" + id + "')");
  }
  exec(runSql("run-qd", "qd", "running", "2026-01-02T00:00:00Z"));
  exec("INSERT INTO project_check_settings VALUES ('qe', '{\"depth\":10}')");

  std::vector<std::string> asked;
  auto recover =
      [&](std::string_view raw, std::string_view snapshot,
          const model::ImportedProject& record) -> std::optional<model::ProjectCheckSettings> {
    // Logging each call shows who was asked and when: qa, qb and qc by id, while qd and qe are
    // passed over without a call.
    asked.push_back(record.id + ":" + std::string(snapshot) + ":" + record.sourcePath);
    EXPECT_EQ(raw, "\x01");
    auto s = defaults();
    if (record.id == "qa") {
      s.depth = 30;
      return s;
    }
    if (record.id == "qb") {
      s.depth = 7;  // invalid: skipped
      return s;
    }
    // Recovering nothing is no failure: the repair still succeeds and qc is left without a row.
    return std::nullopt;
  };
  auto st = restoreImportedCheckSettings(store(), recover);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"qa:qa:C:/Vantrel/qa.qxp", "qb:qb:C:/Vantrel/qb.qxp",
                                             "qc:qc:C:/Vantrel/qc.qxp"}));
  // qa has the full default text with depth 30. The row of qe keeps its short text, neither
  // replaced nor filled up with defaults.
  EXPECT_EQ(
      column("SELECT project_id || '=' || settings_json FROM project_check_settings ORDER BY "
             "project_id"),
      (std::vector<std::string>{
          "qa=" + std::string(kDefaultText).replace(std::string(kDefaultText).find("100"), 3, "30"),
          "qe={\"depth\":10}"}));
}

}  // namespace
}  // namespace talvex::store

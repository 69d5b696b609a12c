/*
 * Exercises edits of a single keyword, from the input check to what a stored edit leaves in the
 * database. A table feeds validateKeywordInput with no store at all. The other tests run
 * updateKeyword against a project seeded with two phrases, then read the tables back by SQL or
 * through projectKeywordsWithRevisions and projectKeywordProjection. Runs, positions and archive
 * rows are inserted as raw SQL, so a test can set up a state without going through the code that
 * normally creates it. A rename splits a keyword's history into eras, and much of the file pins
 * which results belong to which era.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "store/keywords.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "store/reports.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::ownProject;
using testkit::runSql;

// The expected texts also pin which rule answers. A trailing line break is reported as a control
// character, so it must be looked for before blanks are trimmed away; three plain blanks trim to
// an empty phrase and get the length message.
TEST(KeywordInputTest, ValidationRefusesAndNormalises) {
  struct Case {
    const char* what;
    model::UpdateKeywordInput input;
    const char* error;  // empty: accepted
  };
  // Builds an input in one expression so that a table row stays short. A colour left out stays
  // nullopt, which is different from an empty string.
  auto in = [](std::string project, std::int64_t id, std::string phrase,
               std::optional<std::string> color = std::nullopt) {
    model::UpdateKeywordInput i;
    i.projectId = std::move(project);
    i.keywordId = id;
    i.phrase = std::move(phrase);
    i.color = std::move(color);
    return i;
  };
  const std::vector<Case> cases = {
      {"blank project", in("  ", 1, "a"), "укажите проект и запрос"},
      {"keyword 0", in("p", 0, "a"), "укажите проект и запрос"},
      {"invalid UTF-8", in("p", 1, "a\xff"), "запрос должен содержать корректный текст UTF-8"},
      {"trailing line break", in("p", 1, "купить\n"),
       "запрос не должен содержать переносы строк и управляющие символы"},
      {"C1 control", in("p", 1, "a\xc2\x85"),
       "запрос не должен содержать переносы строк и управляющие символы"},
      {"only blanks", in("p", 1, "   "), "длина запроса должна быть от 1 до 500 символов"},
      {"501 letters",
       in("p", 1,
          [] {
            // The letter takes two bytes in UTF-8, so this is 501 characters in 1002 bytes. The
            // accepted row with 500 letters has 1000 bytes, which shows that the limit counts
            // characters and not bytes.
            std::string s;
            for (int i = 0; i < 501; ++i)
              s += "я";
            return s;
          }()),
       "длина запроса должна быть от 1 до 500 символов"},
      {"short colour", in("p", 1, "a", "#abc"),
       "цвет запроса должен быть в формате #RRGGBB или пустым"},
      {"500 letters",
       in("p", 1,
          [] {
            std::string s;
            for (int i = 0; i < 500; ++i)
              s += "я";
            return s;
          }()),
       ""},
  };
  for (const auto& [what, input, error] : cases) {
    auto got = validateKeywordInput(input);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on an accepted input.
    if (std::string(error).empty()) {
      EXPECT_TRUE(got.has_value()) << what << ": " << got.error().text();
    } else {
      // A fatal check, because the next line reads error(), which has no meaning on a result that
      // holds a value.
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().text(), error) << what;
    }
  }
  // Blanks around the project, phrase and colour go, the blank inside the phrase stays, and the
  // colour is stored in lower case.
  auto got = validateKeywordInput(in(" p ", 3, "  купить слона  ", " #A1B2C3 "));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->projectId, "p");
  EXPECT_EQ(got->phrase, "купить слона");
  EXPECT_EQ(got->color, std::optional<std::string>("#a1b2c3"));
}

// Gives each test a fresh project "p" with the phrases "купить" and "продать", and keeps the id of
// the first one as the keyword under edit.
class KeywordEditTest : public testkit::StoreTest {
protected:
  // A fatal failure during SetUp makes GoogleTest skip the test body, so no test runs on a
  // half-seeded store.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(upsertImportedProject(store(), Context::background(),
                                      ownProject("p", "Проект", {"купить", "продать"})));
    // The id is looked up by phrase, so the tests do not depend on the order in which the import
    // numbers its rows.
    id_ = std::stoll(scalar("SELECT id FROM keywords WHERE phrase = 'купить'"));
  }
  // Colour and activity stay unset here. That matters, because a given value is recorded as a
  // customisation even if it changes nothing; tests that want this set the field afterwards.
  model::UpdateKeywordInput edit(std::string phrase) {
    model::UpdateKeywordInput in;
    in.projectId = "p";
    in.keywordId = id_;
    in.phrase = std::move(phrase);
    return in;
  }
  Result<model::KeywordRow> update(const model::UpdateKeywordInput& in) {
    return updateKeyword(store(), Context::background(), in);
  }
  // Reads colour flag and activity flag as "1:0". The query has no WHERE, so it suits tests in
  // which one keyword at most has been customised.
  std::string customization() {
    return scalar("SELECT color_changed || ':' || active_changed FROM keyword_customizations");
  }
  std::int64_t id_ = 0;
};

// A rename keeps the keyword's id and adds a revision, while the stored results are left alone.
// One run is completed and the other failed, and both must be linked, so the link does not depend
// on the status.
TEST_F(KeywordEditTest, RenameRecordsARevisionLinkedToEveryRunAndKeepsResults) {
  exec(runSql("r1", "p", "completed", "2026-03-01T10:00:00+03:00"));
  exec(runSql("r2", "p", "failed", "2026-03-02T10:00:00+03:00"));
  exec("INSERT INTO positions(check_id, keyword_id, engine, position) VALUES ('r1', " +
       std::to_string(id_) + ", 'yandex', 4)");
  exec("UPDATE keywords SET frequency = 120 WHERE id = " + std::to_string(id_));

  auto row = update(edit("Купить"));  // a change of letter case is a new phrase
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(row->phrase, "Купить");
  EXPECT_EQ(row->id, id_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_phrase_revisions WHERE old_phrase = 'купить'"), 1);
  EXPECT_EQ(column("SELECT check_id FROM keyword_phrase_revision_checks ORDER BY check_id"),
            (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_phrase_revision_capture"), 1);
  // The revision remembers the highest run rowid at the time of the rename, which marks where the
  // old phrase's era ends. SQLite yields the comparison as 1 or 0, hence the text "1".
  EXPECT_EQ(scalar("SELECT last_check_rowid = (SELECT MAX(rowid) FROM checks) FROM "
                   "keyword_phrase_revisions"),
            "1");
  // In LIKE an underscore stands for one character, so this checks the shape of a timestamp ending
  // in Z without fixing its value; the percent sign leaves room for fractions of a second.
  EXPECT_EQ(scalar("SELECT changed_at LIKE '____-__-__T__:__:%Z' FROM keyword_phrase_revisions"),
            "1");
  // The frequency of 120 belonged to the old phrase, so the rename clears it to NULL.
  EXPECT_EQ(scalar("SELECT frequency FROM keywords WHERE id = " + std::to_string(id_)), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions"), 1);
  EXPECT_EQ(scalar("SELECT updated_at LIKE '%T%Z' FROM projects WHERE id = 'p'"), "1");
  // Renaming is tracked by the revision alone; customisation rows are for colour and activity.
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_customizations"), 0);

  // The report at the older run shows the phrase it was made for; its result stays there.
  auto old = projectKeywordsWithRevisions(store(), Context::background(), "p", "r1", {id_});
  // Asking for run r1 selects the era before the rename, so the old phrase and its position 4 come
  // back although the keyword row now holds the new phrase.
  ASSERT_TRUE(old.has_value()) << old.error().text();
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ(old->front().phrase, "купить");
  EXPECT_EQ(old->front().yandex.position, std::optional<std::int64_t>(4));
  // The current view starts the new phrase's era: the old result is not its value.
  EXPECT_FALSE(row->yandex.position.has_value());
}

// Guards against a rename hiding results too widely: two keywords of one project and a keyword
// with the same phrase in another project each have a position before the rename.
TEST_F(KeywordEditTest, CurrentViewsOfRenamedAndUntouchedProjectsKeepTheirEras) {
  ASSERT_TRUE(
      upsertImportedProject(store(), Context::background(), ownProject("q", "Другой", {"купить"})));
  // Selected by project, because the phrase "купить" now exists in both projects.
  const std::string other = scalar("SELECT id FROM keywords WHERE project_id = 'q'");
  const std::string kept = scalar("SELECT id FROM keywords WHERE phrase = 'продать'");
  exec(runSql("r1", "p", "completed", "2026-03-01T10:00:00+03:00"));
  exec(runSql("q1", "q", "completed", "2026-03-01T11:00:00+03:00"));
  const std::tuple<const char*, std::string, int> cells[] = {
      {"r1", std::to_string(id_), 4}, {"r1", kept, 7}, {"q1", other, 9}};
  for (const auto& [run, keyword, position] : cells) {
    exec(std::string("INSERT INTO positions(check_id, keyword_id, engine, position) VALUES ('") +
         run + "', " + keyword + ", 'yandex', " + std::to_string(position) + ")");
  }
  // Renders the current view as "phrase=position", with "-" where there is no position. The lambda
  // returns a value, so it cannot use ASSERT, which needs a void function; value_or lets the loop
  // run over nothing after a failure.
  auto current = [&](const char* project) {
    auto rows = projectKeywordProjection(store(), Context::background(), project, "", 0, true);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<model::KeywordRow>{}))
      out.push_back(r.phrase + "=" +
                    (r.yandex.position ? std::to_string(*r.yandex.position) : "-"));
    return out;
  };
  const std::vector<std::string> before = {"купить=4", "продать=7"};
  // Checks the starting point, so that the "-" seen after the rename can only come from the
  // rename.
  EXPECT_EQ(current("p"), before);

  ASSERT_TRUE(update(edit("купить слона")).has_value());
  // Only the renamed keyword starts a new era; the other keyword and the other project keep theirs.
  EXPECT_EQ(current("p"), (std::vector<std::string>{"купить слона=-", "продать=7"}));
  EXPECT_EQ(current("q"), (std::vector<std::string>{"купить=9"}));
}

// Revisions are ordered by changed_ns, so a clock that stands behind the newest revision must not
// produce a smaller or equal value.
TEST_F(KeywordEditTest, ChangeTimesStayStrictlyIncreasing) {
  ASSERT_TRUE(update(edit("один")).has_value());
  // A revision stamped in the future: the next one must still come after it.
  exec("UPDATE keyword_phrase_revisions SET changed_ns = 8000000000000000000");
  // The clock is far below the stamp set above, so the new revision takes the last value plus one,
  // 8000000000000000001. That still fits in a signed 64-bit integer, which reaches about 9.22e18.
  ASSERT_TRUE(update(edit("два")).has_value());
  EXPECT_EQ(column("SELECT changed_ns FROM keyword_phrase_revisions ORDER BY id"),
            (std::vector<std::string>{"8000000000000000000", "8000000000000000001"}));
}

// The clash is with "продать" after trimming and case folding. The letters are Cyrillic, and
// SQLite's built-in NOCASE folds ASCII only, so the comparison has to fold case beyond that.
TEST_F(KeywordEditTest, DuplicateTestIgnoresCaseAndBlanksButOnlyOnAPhraseChange) {
  auto dup = update(edit(" ПРОДАТЬ "));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "такой запрос уже есть в этом проекте");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_phrase_revisions"), 0);

  // Older data may hold phrases that differ only in case: editing one without changing its
  // phrase is no duplicate.
  exec("INSERT INTO keywords(project_id, phrase, sort_order) VALUES ('p', 'КУПИТЬ', 5)");
  // The phrase sent equals the stored one, so the duplicate test is skipped even though "КУПИТЬ"
  // would match it when case is ignored. Otherwise such a keyword could not get a new colour.
  auto in = edit("купить");
  in.color = "#00FF00";
  auto row = update(in);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(row->color, "#00ff00");
}

// The phrase is unchanged and only the colour is new, yet the running check blocks the edit.
// Neither the colour nor a customisation row may be written.
TEST_F(KeywordEditTest, AnyEditIsRefusedWhileARunIsRunning) {
  exec(runSql("r1", "p", "running", "2026-03-01T10:00:00+03:00"));
  auto in = edit("купить");
  in.color = "#112233";
  auto refused = update(in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "дождитесь завершения проверки проекта перед изменением запроса");
  EXPECT_EQ(scalar("SELECT color FROM keywords WHERE id = " + std::to_string(id_)), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_customizations"), 0);
}

// What counts is whether a field was given, not whether its value differs. An edit that gives
// neither field leaves no row.
TEST_F(KeywordEditTest, GivenColourOrActivityIsRecordedAsCustomisation) {
  ASSERT_TRUE(update(edit("купить")).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_customizations"), 0);

  auto in = edit("купить");
  in.color = "";  // equal to the stored colour: still a customisation
  ASSERT_TRUE(update(in).has_value());
  EXPECT_EQ(customization(), "1:0");

  in = edit("купить");
  in.active = false;
  auto row = update(in);
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_FALSE(row->active);
  // The flags add up: this edit gave no colour, but the colour flag from the earlier edit stays 1.
  EXPECT_EQ(customization(), "1:1");
}

// The three refusals carry different sentinel errors, so a caller can tell an absent row from a
// project in the trash.
TEST_F(KeywordEditTest, MissingKeywordProjectAndTrashAreRefused) {
  auto in = edit("x");
  in.keywordId = 9999;
  auto missing = update(in);
  ASSERT_FALSE(missing.has_value());
  // The message puts its own text in front of the wrapped error's text, and is() still finds
  // ErrNoRows inside it.
  EXPECT_EQ(missing.error().text(),
            "запрос не найден в выбранном проекте: sql: no rows in result set");
  EXPECT_TRUE(is(missing.error(), ErrNoRows));

  in = edit("x");
  in.projectId = "nope";
  auto noProject = update(in);
  ASSERT_FALSE(noProject.has_value());
  EXPECT_TRUE(is(noProject.error(), ErrNoRows));

  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-01-01T00:00:00Z')");
  auto trashed = update(edit("x"));
  ASSERT_FALSE(trashed.has_value());
  EXPECT_TRUE(is(trashed.error(), ErrInTrash));

  // The project is still in the trash here, yet the answer is about the two ids given where one is
  // expected.
  auto two = projectKeywordsWithRevisions(store(), Context::background(), "p", "", {1, 2});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "укажите один запрос");
}

}  // namespace
}  // namespace talvex::store

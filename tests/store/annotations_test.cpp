/*
 * Checks the label and note attached to a run: their length limits, the local save, the merge of
 * an annotation that arrives from sync, and what single and list reads return. Apart from the
 * plain validation cases, the tests share a fixture whose store already holds two projects with
 * one finished run each, and they go through the store functions, looking into the tables with SQL
 * where the result alone does not show what was kept. Local saves choose the revision themselves,
 * while applied annotations bring their own revision and event id, which decide who wins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/annotations.h"

namespace talvex::store {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(ValidateAnnotationTest, LimitsCountCodePoints) {
  struct Case {
    std::string label, note;
    const char* want;
  };
  // 120 Cyrillic letters take 240 bytes and still pass, so a limit in bytes would fail the first
  // row. The label of 130 letters ending in \xff is both too long and malformed, and expects the
  // UTF-8 message: encoding is judged before length.
  const Case cases[] = {
      {repeat("я", 120), "", ""},
      {repeat("я", 121), "", "подпись съёма не может быть длиннее 120 символов"},
      {repeat("a", 120), repeat("ж", 4000), ""},
      {"", repeat("ж", 4001), "заметка съёма не может быть длиннее 4000 символов"},
      {repeat("я", 130) + "\xff", "", "подпись и заметка должны содержать корректный текст UTF-8"},
      {"", "\xc3", "подпись и заметка должны содержать корректный текст UTF-8"},
      {"", "", ""},
  };
  for (const auto& [label, note, want] : cases) {
    auto st = validateAnnotation(label, note);
    EXPECT_EQ(st.has_value() ? std::string() : st.error().text(), want) << label.size();
  }
}

// Run A belongs to project p and run Q to project q, both finished, so a test can ask for a run
// through the wrong project.
class AnnotationTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // inserts would go on against a store that failed to open.
    if (HasFatalFailure()) return;
    addProject("p");
    addProject("q");
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, false, false);
    finish("A");
    startRun("Q", "q", "2026-03-01T10:00:00+03:00", true, false, false);
    finish("Q");
  }
  // Joins text, revision and event id into one string, so a single comparison shows that a
  // repeated save changed none of them.
  std::string stored() {
    return scalar("SELECT label || '|' || note || '|' || revision_ns || '|' || event_id FROM "
                  "check_annotations WHERE check_id = 'A'");
  }
};

TEST_F(AnnotationTest, SavingKeepsRevisionForSameTextAndRaisesIt) {
  // An empty label and note are still saved as a row, with a revision and an event id of their
  // own.
  ASSERT_TRUE(annotateCheck(store(), ctx(), "p", "A", "", "").has_value());
  auto a = checkAnnotation(store(), ctx(), "p", "A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->label, "");
  EXPECT_GT(a->revisionNs, 0);
  EXPECT_EQ(a->eventId.size(), 32u);
  auto before = stored();
  ASSERT_TRUE(annotateCheck(store(), ctx(), "p", "A", "", "").has_value());
  EXPECT_EQ(stored(), before);
  // A stored revision ahead of this clock is raised by one.
  exec("UPDATE check_annotations SET revision_ns = 9000000000000000000");
  ASSERT_TRUE(annotateCheck(store(), ctx(), "p", "A", "релиз", "").has_value());
  EXPECT_EQ(scalar("SELECT revision_ns FROM check_annotations"), "9000000000000000001");
}

TEST_F(AnnotationTest, SaveRefusals) {
  // A exists, but under p: asking through q gives the same "no rows" cause as an unknown id.
  auto other = annotateCheck(store(), ctx(), "q", "A", "x", "");
  EXPECT_EQ(other.error().text(), "съём не найден в выбранном проекте: sql: no rows in result set");
  EXPECT_TRUE(is(annotateCheck(store(), ctx(), "p", "none", "x", "").error(), ErrNoRows));
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('A', '2026-03-04T00:00:00Z')");
  EXPECT_EQ(annotateCheck(store(), ctx(), "p", "A", "x", "").error().text(),
            "объект находится в корзине; сначала восстановите его");
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_annotations"), 0);
}

TEST_F(AnnotationTest, ApplyLetsTheGreaterRevisionWin) {
  CheckAnnotation in{"p", "A", "первая", "", 1000, "m"};
  auto got = applyCheckAnnotation(store(), ctx(), "/sync/1.tva", in);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got);
  struct Case {
    std::int64_t revision;
    const char* eventId;
    bool want;
    const char* wantLabel;
  };
  // The rows run in order against one stored annotation, which starts at revision 1000, event "m".
  // 999 loses although "z" sorts after "m"; at an equal 1000 the event id decides, so "a" loses
  // and "n" wins; 1001 then beats 1000 although "a" sorts before "n".
  const Case cases[] = {
      {999, "z", false, "первая"},
      {1000, "a", false, "первая"},
      {1000, "n", true, "новая"},
      {1001, "a", true, "новая"},
  };
  for (const auto& [revision, eventId, want, wantLabel] : cases) {
    CheckAnnotation a{"p", "A", "новая", "", revision, eventId};
    auto r = applyCheckAnnotation(store(), ctx(), "/sync/x.tva", a);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want) << revision << eventId;
    EXPECT_EQ(scalar("SELECT label FROM check_annotations"), wantLabel);
    // The event is recorded once even when its annotation lost.
    EXPECT_EQ(
        count(std::string("SELECT COUNT(*) FROM sync_items WHERE event_id = '") + eventId + "'"),
        1);
  }
}

TEST_F(AnnotationTest, ApplyRefusals) {
  // An unknown run has its own error kind, so a caller can tell an annotation that came before its
  // run from a malformed one.
  auto err = applyCheckAnnotation(store(), ctx(), "x", {"p", "later", "", "", 5, "e"}).error();
  EXPECT_TRUE(is(err, ErrNotSynced));
  EXPECT_EQ(err.text(), "later: съём ещё не синхронизирован");
  EXPECT_EQ(applyCheckAnnotation(store(), ctx(), "x", {"q", "A", "", "", 5, "e"}).error().text(),
            "съём заметки принадлежит другому проекту");
  // Revision 0 counts as absent, just as an empty event id does below.
  EXPECT_EQ(applyCheckAnnotation(store(), ctx(), "x", {"p", "A", "", "", 0, "e"}).error().text(),
            "в пакете заметки отсутствует редакция или идентификатор");
  EXPECT_EQ(applyCheckAnnotation(store(), ctx(), "x", {"p", "A", "", "", 5, ""}).error().text(),
            "в пакете заметки отсутствует редакция или идентификатор");
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_annotations"), 0);
  // The trash is not tested: a label for a trashed run waits there.
  exec("INSERT INTO archive_checks(check_id, archived_at) VALUES ('A', '2026-03-04T00:00:00Z')");
  EXPECT_TRUE(applyCheckAnnotation(store(), ctx(), "x", {"p", "A", "a", "", 5, "e"}).has_value());
  // Applying succeeded, yet the read finds no row while the run is in the trash.
  EXPECT_TRUE(is(checkAnnotation(store(), ctx(), "p", "A").error(), ErrNoRows));
}

TEST_F(AnnotationTest, ListHidesUnfinishedAndTrashedRuns) {
  startRun("R", "p", "2026-03-02T10:00:00+03:00", true, false, false);
  startRun("X", "p", "2026-03-03T10:00:00+03:00", true, false, false);
  exec("UPDATE checks SET status = 'failed', completed_at = NULL WHERE id = 'X'");
  int n = 1;
  for (const char* run : {"A", "R", "X", "Q"}) {
    // All four annotations are accepted, so the hiding happens when the list is read. The
    // std::string makes this a comparison of text, not of pointers.
    ASSERT_TRUE(applyCheckAnnotation(store(), ctx(), "x",
                                     {run == std::string("Q") ? "q" : "p", run, run, "", 100 - n,
                                      "e" + std::to_string(n)})
                    .has_value());
    ++n;
  }
  // Q itself is finished and not archived; its project being in the trash is enough to hide it.
  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('q', '2026-03-04T00:00:00Z')");
  auto list = listCheckAnnotations(store(), ctx());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].checkId, "A");
}

}  // namespace
}  // namespace talvex::store

// Each run's digest of its stored search cells follows every write of a cell, a file made before
// the digests gets them at its next start, and runs of different cells get different digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "store/run_digests.h"

namespace talvex::store {
namespace {

class RunDigestTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    for (int i = 1; i <= 12; ++i)
      ids_.push_back(addKeyword("p", "фраза " + std::to_string(i), i));
    startRun("a", "p", "2026-01-01T10:00:00Z", true, true, false);
    startRun("b", "p", "2026-01-02T10:00:00Z", true, true, false);
  }

  // The digests kept, and computed afresh from the cells, one line a run with cells.
  std::vector<std::string> kept() {
    return column("SELECT check_id || ' ' || cells || ' ' || sum1 || ' ' || sum2 FROM "
                  "run_cell_digests WHERE cells <> 0 ORDER BY check_id");
  }
  std::vector<std::string> afresh() {
    return column("SELECT check_id || ' ' || cells || ' ' || sum1 || ' ' || sum2 FROM (" +
                  runDigestsFromCellsSQL() + ") ORDER BY check_id");
  }

  std::string digestOf(const std::string& run) {
    return scalar("SELECT cells || ' ' || sum1 || ' ' || sum2 FROM run_cell_digests WHERE "
                  "check_id = '" +
                  run + "'");
  }

  std::vector<std::int64_t> ids_;
};

TEST_F(RunDigestTest, EveryWriteOfACellKeepsItsRunsDigest) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"cells saved",
       [this] {
         for (std::size_t i = 0; i < 8; ++i) {
           pos("a", ids_[i], "yandex", static_cast<std::int64_t>(i + 1));
           pos("a", ids_[i], "google", std::nullopt, "нет ответа");
           pos("b", ids_[i + 4], "yandex", 3);
         }
       }},
      {"a cell saved again", [this] { pos("a", ids_[2], "yandex", 40); }},
      {"a keyword removed",
       [this] { exec("DELETE FROM keywords WHERE id = " + std::to_string(ids_[5])); }},
      {"a cell moved to another run and keyword",
       [this] {
         exec("UPDATE positions SET check_id = 'b', keyword_id = " + std::to_string(ids_[11]) +
              " WHERE check_id = 'a' AND keyword_id = " + std::to_string(ids_[0]) +
              " AND engine = 'google'");
       }},
      {"a run's cells written anew",
       [this] { exec("DELETE FROM positions WHERE check_id = 'b'"); }},
      {"a run removed", [this] { exec("DELETE FROM checks WHERE id = 'a'"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(kept(), afresh());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_cell_digests WHERE check_id = 'a'"), 0);
}

TEST_F(RunDigestTest, AFileMadeBeforeTheDigestsGetsThemAtItsNextStart) {
  for (std::size_t i = 0; i < 6; ++i) {
    pos("a", ids_[i], "yandex", 1);
    pos("b", ids_[i], "google", 2);
  }
  startRun("c", "p", "2026-01-03T10:00:00Z", true, true, false);
  exec("DROP TRIGGER run_cell_digest_insert; DROP TRIGGER run_cell_digest_delete; DROP TRIGGER "
       "run_cell_digest_update; DROP TRIGGER run_cell_digest_new; DROP TRIGGER "
       "run_cell_digest_drop; DROP TABLE run_cell_digests");
  reopen();
  EXPECT_TRUE(store().runDigests());
  EXPECT_EQ(kept().size(), 2u);
  EXPECT_EQ(kept(), afresh());
  // A run without cells then has its digest too, and takes its cells in it.
  pos("c", ids_[0], "yandex", 4);
  EXPECT_EQ(kept(), afresh());
}

TEST_F(RunDigestTest, RunsOfDifferentCellsDiffer) {
  // Runs c to g: the same three keywords in another order (equal), three others with the same
  // sum and sum of squares of their numbers, the first three on the other engine, and one
  // keyword more.
  startRun("c", "p", "2026-01-03T10:00:00Z", true, true, false);
  startRun("d", "p", "2026-01-04T10:00:00Z", true, true, false);
  startRun("e", "p", "2026-01-05T10:00:00Z", true, true, false);
  startRun("f", "p", "2026-01-06T10:00:00Z", true, true, false);
  for (int k : {1, 5, 6})
    pos("a", ids_[static_cast<std::size_t>(k - 1)], "yandex", 1);
  for (int k : {6, 1, 5})
    pos("b", ids_[static_cast<std::size_t>(k - 1)], "yandex", 9);
  for (int k : {2, 3, 7})
    pos("c", ids_[static_cast<std::size_t>(k - 1)], "yandex", 1);
  for (int k : {1, 5, 6})
    pos("d", ids_[static_cast<std::size_t>(k - 1)], "google", 1);
  for (int k : {1, 5, 6, 7})
    pos("e", ids_[static_cast<std::size_t>(k - 1)], "yandex", 1);
  for (int k : {1, 5})
    pos("f", ids_[static_cast<std::size_t>(k - 1)], "yandex", 1);
  EXPECT_EQ(digestOf("a"), digestOf("b"));
  const std::vector<std::string> others = {digestOf("a"), digestOf("c"), digestOf("d"),
                                           digestOf("e"), digestOf("f")};
  for (std::size_t i = 0; i < others.size(); ++i) {
    for (std::size_t j = i + 1; j < others.size(); ++j)
      EXPECT_NE(others[i], others[j]) << i << " and " << j;
  }
}

}  // namespace
}  // namespace talvex::store

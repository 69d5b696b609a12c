// An ended run's digest of its stored search cells is its cells' own: written when the run ends,
// dropped by every later write of its cells, and runs of different cells get different digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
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
    addProject("q");
    for (int i = 1; i <= 12; ++i)
      ids_.push_back(addKeyword("p", "фраза " + std::to_string(i), i));
    other_ = addKeyword("q", "другая", 1);
    startRun("a", "p", "2026-01-01T10:00:00Z", true, true, false);
    startRun("b", "p", "2026-01-02T10:00:00Z", true, true, false);
    startRun("c", "q", "2026-01-02T10:00:00Z", true, true, false);
  }

  // The digests kept, and computed afresh from the cells, one line a run.
  std::set<std::string> kept() {
    auto rows = column("SELECT check_id || ' ' || cells || ' ' || sum1 || ' ' || sum2 FROM "
                       "run_cell_digests");
    return {rows.begin(), rows.end()};
  }
  std::set<std::string> afresh() {
    auto rows = column("SELECT check_id || ' ' || cells || ' ' || sum1 || ' ' || sum2 FROM (" +
                       runDigestsFromCellsSQL() + ")");
    return {rows.begin(), rows.end()};
  }
  std::set<std::string> runsKept() {
    auto rows = column("SELECT check_id FROM run_cell_digests");
    return {rows.begin(), rows.end()};
  }

  std::string digestOf(const std::string& run) {
    return scalar("SELECT cells || ' ' || sum1 || ' ' || sum2 FROM run_cell_digests WHERE "
                  "check_id = '" +
                  run + "'");
  }

  std::vector<std::int64_t> ids_;
  std::int64_t other_ = 0;
};

// After each step every digest kept is its run's cells' own, and the runs named have one.
TEST_F(RunDigestTest, ADigestKeptIsAlwaysItsRunsCellsOwn) {
  struct Case {
    const char* name;
    std::function<void()> step;
    std::set<std::string> withDigest;
  };
  const Case cases[] = {
      {"cells saved, no run ended",
       [this] {
         for (std::size_t i = 0; i < 8; ++i) {
           pos("a", ids_[i], "yandex", static_cast<std::int64_t>(i + 1));
           pos("a", ids_[i], "google", std::nullopt, "нет ответа");
           pos("b", ids_[i + 4], "yandex", 3);
         }
         pos("c", other_, "yandex", 1);
       },
       {}},
      {"the runs ended",
       [this] {
         finish("a");
         finish("b");
         finish("c");
       },
       {"a", "b", "c"}},
      {"a cell of an ended run saved again",
       [this] { pos("a", ids_[2], "yandex", 40); },
       {"b", "c"}},
      {"that run ended again", [this] { finish("a"); }, {"a", "b", "c"}},
      {"a keyword removed",
       [this] { exec("DELETE FROM keywords WHERE id = " + std::to_string(ids_[5])); },
       {"c"}},
      {"the runs ended again, one removed",
       [this] {
         finish("a");
         finish("b");
         exec("DELETE FROM checks WHERE id = 'b'");
       },
       {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
    const std::set<std::string> all = afresh();
    for (const std::string& d : kept())
      EXPECT_TRUE(all.contains(d)) << d;
    EXPECT_EQ(runsKept(), c.withDigest);
  }
}

TEST_F(RunDigestTest, RunsOfDifferentCellsDiffer) {
  // The same three keywords in another order (equal), three others with the same sum and sum of
  // squares of their numbers, the first three on the other engine, one keyword more, one fewer.
  for (const char* run : {"d", "e", "f", "g"})
    startRun(run, "p", "2026-01-04T10:00:00Z", true, true, false);
  auto write = [this](const std::string& run, const std::vector<int>& keywords,
                      const char* engine) {
    for (int k : keywords)
      pos(run, ids_[static_cast<std::size_t>(k - 1)], engine, 1);
    finish(run);
  };
  write("a", {1, 5, 6}, "yandex");
  write("b", {6, 1, 5}, "yandex");
  write("d", {2, 3, 7}, "yandex");
  write("e", {1, 5, 6}, "google");
  write("f", {1, 5, 6, 7}, "yandex");
  write("g", {1, 5}, "yandex");
  EXPECT_EQ(digestOf("a"), digestOf("b"));
  const std::vector<std::string> others = {digestOf("a"), digestOf("d"), digestOf("e"),
                                           digestOf("f"), digestOf("g")};
  for (std::size_t i = 0; i < others.size(); ++i) {
    for (std::size_t j = i + 1; j < others.size(); ++j)
      EXPECT_NE(others[i], others[j]) << i << " and " << j;
  }
}

}  // namespace
}  // namespace talvex::store

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.h"

namespace talvex::store {
namespace {

class CheckRunTest : public ReportStoreTest {
protected:
  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure()) return;
    addProject("p");
    kw = addKeyword("p", "окна", 1);
    startRun("A", "p", "2026-03-01T10:00:00+03:00", true, true, true);
  }
  std::int64_t kw = 0;
};

TEST_F(CheckRunTest, SavePositionDepthRule) {
  struct Case {
    std::vector<std::int64_t> depths;
    const char* wantError;
    const char* wantDepth;
  };
  const Case cases[] = {
      {{}, "", "100"},
      {{0}, "", "100"},
      {{30}, "", "30"},
      {{20}, "глубина проверки должна быть 10, 30, 50 или 100", "30"},
      {{10, 30}, "укажите одну глубину проверки", "30"},
  };
  for (const auto& [depths, wantError, wantDepth] : cases) {
    auto st = savePosition(store(), ctx(), "A", kw, "yandex", 4, "u", "xmlriver", 5, "", depths);
    EXPECT_EQ(st.has_value() ? std::string() : st.error().text(), wantError);
    EXPECT_EQ(scalar("SELECT check_depth FROM positions WHERE check_id = 'A'"), wantDepth);
  }
}

TEST_F(CheckRunTest, SavingACellAgainReplacesItsValuesInOneRow) {
  pos("A", kw, "google", 4);
  exec("UPDATE positions SET created_at = '2000-01-01 00:00:00'");
  pos("A", kw, "google", std::nullopt, "сбой", 50);
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || IFNULL(position, 'NULL') || '|' || error || '|' || "
                   "check_depth || '|' || created_at FROM positions"),
            "1|NULL|сбой|50|2000-01-01 00:00:00");
}

TEST_F(CheckRunTest, FrequencyWithoutValueKeepsKeywordsLastFrequency) {
  freq("A", kw, 900);
  EXPECT_EQ(scalar("SELECT frequency FROM keywords"), "900");
  freq("A", kw, std::nullopt, "нет ответа");
  EXPECT_EQ(scalar("SELECT frequency FROM keywords"), "900");
  EXPECT_EQ(scalar("SELECT IFNULL(frequency, 'NULL') || '|' || error FROM frequency_results"),
            "NULL|нет ответа");
}

TEST_F(CheckRunTest, ProgressNeverGoesBack) {
  ASSERT_TRUE(setCheckProgress(store(), ctx(), "A", 7).has_value());
  ASSERT_TRUE(setCheckProgress(store(), ctx(), "A", 5).has_value());
  EXPECT_EQ(scalar("SELECT completed_items FROM checks WHERE id = 'A'"), "7");
}

TEST_F(CheckRunTest, CompleteSetsStatusTimeAndSummary) {
  pos("A", kw, "yandex", 4);
  ASSERT_TRUE(completeCheck(store(), ctx(), "A", "failed", "Не все ячейки получены").has_value());
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM checks WHERE id = 'A'"),
            "failed|Не все ячейки получены");
  auto completed = scalar("SELECT completed_at FROM checks WHERE id = 'A'");
  EXPECT_TRUE(timeNs(completed).has_value()) << completed;
  EXPECT_EQ(scalar("SELECT yandex_average FROM check_summaries WHERE check_id = 'A'"), "4.0");
}

TEST_F(CheckRunTest, CompletingAnUnknownRunChangesNothing) {
  EXPECT_TRUE(completeCheck(store(), ctx(), "ghost", "completed", "").has_value());
  EXPECT_TRUE(setCheckProgress(store(), ctx(), "ghost", 3).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM check_summaries WHERE check_id = 'ghost'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE id = 'ghost'"), 0);
}

TEST(CheckTimeTest, WritersRefuseTimesTheOrderingCannotRead) {
  EXPECT_TRUE(validateCheckTime("2026-03-01T10:00:00.5+03:00").has_value());
  EXPECT_TRUE(validateCheckTime("2026-03-01 10:00:00").has_value());
  auto bad = validateCheckTime("01.03.2026");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "неверная дата проверки");
}

}  // namespace
}  // namespace talvex::store

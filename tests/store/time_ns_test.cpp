/*
 * Checks the conversion between date text and signed 64-bit nanoseconds since 1970 in both
 * directions, plus the SQL function that exposes the parsing side. The parser tests are tables of
 * literals and need no database. The fixture-based tests use a real SQLite connection, so the text
 * written back is compared with what the engine itself produces and errors are read after passing
 * through SQL.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/time_ns.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

TEST(TimeNs, ReadsTheThreeLayouts) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // An offset is subtracted to reach UTC: 20:27:06.5-01:30 is 21:57:06.5Z, 5400 s later than
  // 20:27:06.5Z. The INT64_MIN row is -9223372037 s plus 145224192 ns; those seconds multiplied by
  // 1e9 on their own would already overflow, though the sum fits.
  const Case cases[] = {
      {"2026-12-15", 1797292800000000000},
      {"2026-12-15 20:27:06", 1797366426000000000},
      {"2026-12-15T23:27:06+03:00", 1797366426000000000},
      {"2026-12-15T20:27:06Z", 1797366426000000000},
      {"2026-12-15T20:27:06.123456789Z", 1797366426123456789},
      {"2026-12-15T20:27:06.5-01:30", 1797371826500000000},
      {"2026-12-15 20:27:06.25", 1797366426250000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
  };
  for (const auto& [text, ns] : cases) {
    auto got = timeNs(text);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, ns) << text;
  }
}

TEST(TimeNs, RefusesOtherTextsAndMomentsOutOfRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Malformed text and a well-formed moment that does not fit have different messages. The row
  // ending in 808 is one nanosecond past INT64_MAX, so range is judged on the full fraction, not
  // on whole seconds.
  const Case cases[] = {
      {"", "неверная дата проверки"},
      {" 2026-12-15", "неверная дата проверки"},
      {"2026-12-15 ", "неверная дата проверки"},
      {"2026-12-15T20:27:06", "неверная дата проверки"},  // RFC 3339 needs a zone
      {"2026-02-30", "неверная дата проверки"},
      {"2026-12-15T24:00:00Z", "неверная дата проверки"},
      {"2026-12-15T20:27:06.Z", "неверная дата проверки"},
      {"15.12.2026", "неверная дата проверки"},
      {"2300-01-01", "дата проверки вне поддерживаемого диапазона"},
      {"2262-04-11T23:47:16.854775808Z", "дата проверки вне поддерживаемого диапазона"},
      {"1600-01-01T00:00:00Z", "дата проверки вне поддерживаемого диапазона"},
  };
  for (const auto& [text, error] : cases) {
    auto got = timeNs(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text(), error) << text;
  }
}

class TimeNsSqlTest : public testkit::StoreTest {};

// The way back writes what SQLite's strftime writes: rounded to the millisecond through its double
// arithmetic (which rounds ...123499999 up), into the next second or day, on leap days, before
// 1970 and at both ends of the int64 range.
TEST_F(TimeNsSqlTest, MillisTextIsSqliteStrftime) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // Rounding goes to the nearest millisecond, also below zero: -1 becomes the epoch itself, while
  // -1000000 stays in 1969.
  const Case cases[] = {
      {1767225600123000000, "2026-01-01T00:00:00.123Z"},
      {1767225600123499999, "2026-01-01T00:00:00.124Z"},
      {1767225600999999999, "2026-01-01T00:00:01.000Z"},
      {1709164799999999999, "2024-02-29T00:00:00.000Z"},
      {951782400000000000, "2000-02-29T00:00:00.000Z"},
      {4107542399999000000, "2100-02-28T23:59:59.999Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {-1000000, "1969-12-31T23:59:59.999Z"},
      {-86400000000000, "1969-12-31T00:00:00.000Z"},
      {INT64_MAX, "2262-04-11T23:47:16.855Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145Z"},
  };
  // The divisor is a real literal because integer division would drop the fraction. 'unixepoch'
  // makes SQLite read the number as seconds since 1970 instead of a Julian day.
  auto strftime = [this](std::int64_t ns) {
    return scalar("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', " + std::to_string(ns) +
                  " / 1000000000.0, 'unixepoch')");
  };
  for (const auto& [ns, text] : cases) {
    SCOPED_TRACE(ns);
    // Both sides are held to the same literal, so a failure shows whether our text or SQLite's own
    // has moved.
    EXPECT_EQ(sqliteMillisText(ns), text);
    EXPECT_EQ(strftime(ns), text);
  }
  // An instant of every day of four years, at milliseconds and nanoseconds that vary.
  for (std::int64_t ns = 946684800123456789; ns < 1072915200000000000; ns += 86399999999937) {
    // The step is 63 ns short of a day, so the date advances by one while the time of day slips
    // back slightly.
    SCOPED_TRACE(ns);
    EXPECT_EQ(sqliteMillisText(ns), strftime(ns));
  }
}

TEST_F(TimeNsSqlTest, IsOneSqlFunctionInEveryConnection) {
  EXPECT_EQ(scalar("SELECT talvex_time_ns(NULL)"), "NULL");
  // If both calls gave NULL, the comparison would be NULL, not 1, so this also proves that both
  // texts were parsed.
  EXPECT_EQ(scalar("SELECT talvex_time_ns('2026-12-15 20:27:06') = "
                   "talvex_time_ns('2026-12-15T23:27:06+03:00')"),
            "1");
  EXPECT_EQ(tryExec("SELECT talvex_time_ns(5)").error().text(),
            "дата проверки должна быть строкой");
  EXPECT_EQ(tryExec("SELECT talvex_time_ns('')").error().text(), "неверная дата проверки");
  EXPECT_EQ(tryExec("SELECT talvex_time_ns('2300-01-01')").error().text(),
            "дата проверки вне поддерживаемого диапазона");

  // A read-only connection opened afterwards has it too.
  auto ro = openConnection(dbPath(), OpenMode::ReadOnlyWaiting);
  ASSERT_TRUE(ro.has_value()) << ro.error().text();
  // SQLite keeps functions per connection, not in the database file, so this works only if opening
  // registers it again.
  EXPECT_EQ((*ro)->db().execAndGet("SELECT talvex_time_ns('1970-01-01T00:00:01Z')").getInt64(),
            1000000000);
  // Registered as deterministic with exactly one argument: usable in an index, refused with two.
  exec("CREATE TABLE t(v TEXT); CREATE INDEX t_ns ON t(talvex_time_ns(v));");
  // SQLite checks the argument count while preparing the statement, before the function could run.
  EXPECT_FALSE(tryExec("SELECT talvex_time_ns('2026-12-15', 1)").has_value());
}

}  // namespace
}  // namespace talvex::store

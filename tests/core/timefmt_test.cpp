/*
 * Checks that time points counted in nanoseconds turn into RFC 3339 text, in UTC and in the local
 * zone, and that such text parses back to the same count. Expected values are plain counts from
 * the Unix epoch, so fromUnixNanos and unixNanos stand between the tables and the code under test.
 * Local formatting depends on TZ, which the whole process shares: the fixture remembers it before
 * a test and puts it back after, and a test picks its zone before it formats.
 */
#include "core/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace talvex {
namespace {

// 2026-12-15T20:27:06Z
constexpr std::int64_t kSecs = 1797366426;
// Cases are built as seconds times this plus a fraction; kSecs * kNs is about 1.8e18, well under
// the 64-bit limit of about 9.2e18.
constexpr std::int64_t kNs = 1'000'000'000;

// Sets the process's time zone for one test and restores it after.
class TimeZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // A variable that was unset has to be removed again: an empty TZ is a setting of its own and
    // would not bring back the system's default zone.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it has read, so a change of TZ counts for sure only after
    // tzset.
    tzset();
  }
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the one in the
  // text: "MSK-3" gives +03:00 and "EST+5" gives -05:00.
  static void useZone(const char* posixTz) {
    setenv("TZ", posixTz, 1);
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

TEST(TimeFormatTest, UTCDropsTrailingZerosOfTheFraction) {
  // Counts below zero must round down to the earlier second: -1 is second -1 plus 999999999 ns,
  // hence 23:59:59.999999999 on the last day of 1969. Only zeros at the end of the fraction go;
  // those in front of a digit stay.
  const std::pair<std::int64_t, const char*> cases[] = {
      {kSecs * kNs + 123456789, "2026-12-15T20:27:06.123456789Z"},
      {kSecs * kNs + 120000000, "2026-12-15T20:27:06.12Z"},
      {kSecs * kNs + 100000000, "2026-12-15T20:27:06.1Z"},
      {kSecs * kNs + 1, "2026-12-15T20:27:06.000000001Z"},
      {kSecs * kNs + 1000, "2026-12-15T20:27:06.000001Z"},
      {kSecs * kNs, "2026-12-15T20:27:06Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-kNs / 2, "1969-12-31T23:59:59.5Z"},
      {951782400 * kNs, "2000-02-29T00:00:00Z"},
  };
  for (const auto& [ns, want] : cases)
    EXPECT_EQ(formatUTCNano(fromUnixNanos(ns)), want);
}

TEST_F(TimeZoneTest, LocalTimeCarriesTheZoneOffset) {
  const std::int64_t t = kSecs * kNs + 500000000;
  // With "XXX+0:30" the hour part of the offset is zero, so the minus must come from the whole
  // offset. "IST-5:30" moves the date as well: 20:27 plus 5:30 is 01:57 on the next day.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"MSK-3", "2026-12-15T23:27:06.5+03:00", "2026-12-15T23:27:06+03:00"},
      {"EST+5", "2026-12-15T15:27:06.5-05:00", "2026-12-15T15:27:06-05:00"},
      {"NST+3:30", "2026-12-15T16:57:06.5-03:30", "2026-12-15T16:57:06-03:30"},
      {"XXX+0:30", "2026-12-15T19:57:06.5-00:30", "2026-12-15T19:57:06-00:30"},
      {"IST-5:30", "2026-12-16T01:57:06.5+05:30", "2026-12-16T01:57:06+05:30"},
      // A zone at UTC writes "Z", as Go does for a zero offset.
      {"UTC0", "2026-12-15T20:27:06.5Z", "2026-12-15T20:27:06Z"},
  };
  for (const auto& [zone, nano, seconds] : cases) {
    useZone(zone);
    EXPECT_EQ(formatLocalNano(fromUnixNanos(t)), nano) << zone;
    EXPECT_EQ(formatLocalSeconds(fromUnixNanos(t)), seconds) << zone;
  }
}

TEST_F(TimeZoneTest, LocalSecondsTruncatesInsteadOfRounding) {
  useZone("MSK-3");
  // One nanosecond short of the next second; rounding would give 23:27:07.
  EXPECT_EQ(formatLocalSeconds(fromUnixNanos(kSecs * kNs + 999999999)),
            "2026-12-15T23:27:06+03:00");
  EXPECT_EQ(formatLocalNano(fromUnixNanos(kSecs * kNs)), "2026-12-15T23:27:06+03:00");
}

TEST_F(TimeZoneTest, LocalTextParsesBackToTheSameInstant) {
  useZone("EST+5");
  // The explicit type on -1 keeps one element type in the braced list, without which the loop
  // would not compile.
  for (std::int64_t ns : {kSecs * kNs + 123456789, kSecs * kNs, std::int64_t{-1}}) {
    std::string text = formatLocalNano(fromUnixNanos(ns));
    auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(unixNanos(*parsed), ns) << text;
    EXPECT_EQ(formatLocalNano(*parsed), text);
  }
}

TEST(TimeParseTest, AcceptsRFC3339) {
  // The offset is subtracted to reach UTC: 20:26:06+23:59 on the 16th is 20:27:06Z on the 15th.
  // Lower-case "t" and "z" pass, and so does ".120", which the formatter itself would write as
  // ".12".
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2026-12-15T20:27:06Z", kSecs * kNs},
      {"2026-12-15t20:27:06z", kSecs * kNs},
      {"2026-12-15T23:27:06+03:00", kSecs * kNs},
      {"2026-12-15T15:27:06-05:00", kSecs * kNs},
      {"2026-12-15T19:57:06-00:30", kSecs * kNs},
      {"2026-12-15T20:27:06.123456789Z", kSecs * kNs + 123456789},
      {"2026-12-15T20:27:06.5Z", kSecs * kNs + 500000000},
      {"2026-12-15T20:27:06.000000001+00:00", kSecs * kNs + 1},
      {"2026-12-15T20:27:06.120Z", kSecs * kNs + 120000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800 * kNs},
      {"2026-12-16T20:26:06+23:59", kSecs * kNs},
  };
  for (const auto& [text, ns] : cases) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(unixNanos(*t), ns) << text;
  }
}

TEST(TimeParseTest, RefusesOtherTexts) {
  // Many entries lie one step past an accepted form: offset hour 24, offset minute 60, a tenth
  // fraction digit, second 60, and 29 February in 2026, which is no leap year.
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T20:27Z",
      "2026-12-15 20:27:06Z",
      "2026-12-15T20:27:06",
      "2026-12-15T20:27:06+03",
      "2026-12-15T20:27:06+0300",
      "2026-12-15T20:27:06+3:00",
      "2026-12-15T20:27:06+24:00",
      "2026-12-15T20:27:06+03:60",
      "2026-12-15T20:27:06Z ",
      " 2026-12-15T20:27:06Z",
      "2026-12-15T20:27:06.Z",
      "2026-12-15T20:27:06.1234567891Z",
      "2026-12-15T20:27:06,5Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "+2026-12-15T20:27:06Z",
      "2026-1a-15T20:27:06Z",
      "2026-12-15T20:27:06UTC",
      // Outside the nanosecond range of the program's time points (1678 to 2262).
      "9999-12-31T23:59:59Z",
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    auto t = parseRFC3339(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST(TimeParseTest, ErrorQuotesTheText) {
  auto t = parseRFC3339("вчера\n");
  ASSERT_FALSE(t.has_value());
  // The line break comes back as a backslash and an "n", so the message stays on one line.
  EXPECT_EQ(t.error().text(), "неверное время \"вчера\\n\"");
}

TEST(TimeParseTest, UTCTextRoundTrips) {
  // The last two texts are the largest and smallest 64-bit counts. The smallest is second
  // -9223372037 plus 145224192 ns, and that second alone, in nanoseconds, is already out of range,
  // so the order of the arithmetic in the parser matters.
  for (const char* text : {"2026-12-15T20:27:06.123456789Z", "2026-12-15T20:27:06Z",
                           "2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(formatUTCNano(*t), text);
  }
}

TEST(TimeTest, NowIsCloseToTheSystemClock) {
  // Two readings bracket the call, which holds as long as the system clock is not set back in
  // between.
  auto before = std::chrono::system_clock::now();
  TimePoint t = nowTime();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(t, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(t, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
}

}  // namespace
}  // namespace talvex

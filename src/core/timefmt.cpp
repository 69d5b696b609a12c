/*
 * Converts between nanosecond time points and RFC 3339 text. Writing splits the count into whole
 * seconds and a fraction, turns the seconds into calendar fields in the local zone or UTC, then
 * appends date, fraction and zone in that order. Reading checks the text at fixed positions,
 * builds a second count from the calendar day, subtracts the zone offset and refuses a result that
 * does not fit.
 */
#include "core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "core/quote.h"

namespace talvex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The time is secs * 1e9 + nanos, and nanos counts forward from secs even before 1970.
struct Split {
  std::int64_t secs;   // floor of the time in seconds
  std::int64_t nanos;  // 0..999'999'999
};

// Integer arithmetic: chrono's floor would overflow near the earliest time point.
Split split(TimePoint t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder:
  // -1'500'000'000 ns gives -1 and -500'000'000, corrected here to -2 and 500'000'000.
  if (rem < 0) {
    secs -= 1;
    rem += 1'000'000'000;
  }
  return {secs, rem};
}

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
};

// Flooring to the day keeps the time of day non-negative before 1970: secs = -1 falls on
// 1969-12-31 with 86399 seconds left, which is 23:59:59.
Civil civilUTC(std::int64_t secs) {
  std::chrono::sys_seconds s{seconds(secs)};
  auto day = std::chrono::floor<std::chrono::days>(s);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{s - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// The local civil time of `secs` and the zone's offset east of UTC in seconds.
Civil civilLocal(std::int64_t secs, long& offset) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // On failure the fields come from UTC and the offset is 0, so appendZone writes "Z" and the text
  // still names the right moment.
  if (localtime_r(&tt, &tm) == nullptr) {
    offset = 0;
    return civilUTC(secs);
  }
  offset = tm.tm_gmtoff;
  // tm_year counts from 1900 and tm_mon from 0.
  return {static_cast<long long>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),         static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),          static_cast<unsigned>(tm.tm_sec)};
}

void appendCivil(std::string& out, const Civil& c) {
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour,
                 c.minute, c.second);
}

// Nine digits with trailing zeros dropped; nothing when zero.
void appendFraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  char digits[10];
  // Relies on nanos being below 1e9, so exactly nine characters are written. No terminator is
  // added; n carries the length. 120'000'000 becomes "120000000", n drops to 2 and ".12" is
  // appended.
  fmt::format_to_n(digits, 9, "{:09}", nanos);
  int n = 9;
  while (n > 0 && digits[n - 1] == '0')
    --n;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(n));
}

// "Z" for a zero offset, else "±hh:mm"; seconds of historical offsets are dropped.
void appendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  long zone = offset / 60;  // minutes, truncated toward zero
  char sign = '+';
  // The sign is taken off first so that the division and remainder below work on a positive
  // number: -12600 s is -210 minutes, written "-03:30".
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, zone / 60, zone % 60);
}

std::string formatLocal(TimePoint t, bool withFraction) {
  auto [secs, nanos] = split(t);
  long offset = 0;
  Civil c = civilLocal(secs, offset);
  std::string out;
  // The longest usual form, with nine fraction digits and a numeric offset, takes 35 characters.
  out.reserve(36);
  appendCivil(out, c);
  if (withFraction) appendFraction(out, nanos);
  appendZone(out, offset);
  return out;
}

// Reads exactly n ASCII digits, so signs and spaces are refused. On failure value may hold a
// partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

TimePoint nowTime() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string formatLocalNano(TimePoint t) {
  return formatLocal(t, true);
}

std::string formatLocalSeconds(TimePoint t) {
  return formatLocal(t, false);
}

std::string formatUTCNano(TimePoint t) {
  auto [secs, nanos] = split(t);
  std::string out;
  out.reserve(30);
  appendCivil(out, civilUTC(secs));
  appendFraction(out, nanos);
  out.push_back('Z');
  return out;
}

Result<TimePoint> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail("неверное время " + quote(text)); };
  // 2006-01-02T15:04:05
  unsigned year, month, day, hour, minute, second;
  // The length test comes first: it covers the fixed indexes here and text[19] below, where at
  // least one zone character must follow the seconds.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                  std::chrono::month(month), std::chrono::day(day)};
  // ok() refuses days the calendar lacks, such as February 30. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (std::size_t i = start; i < pos; ++i)
      nanos = nanos * 10 + (text[i] - '0');
    // Scales the digits to nanoseconds: ".12" reads as 12 and seven more multiplications give
    // 120'000'000.
    for (std::size_t i = n; i < 9; ++i)
      nanos *= 10;
  }

  std::int64_t offset = 0;
  // The zone must be the whole rest of the text, so trailing characters or a missing zone are
  // refused.
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    unsigned zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) ||
        zone[3] != ':' || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
      return bad();
    }
    // "+03:00" gives 10800, which is subtracted below: 23:27:06 local becomes 20:27:06 UTC.
    offset = (static_cast<std::int64_t>(zh) * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The time must fit the nanosecond time point (years 1678 to 2262).
  if (secs < 0 && nanos > 0) {  // keep the product in range near the earliest time point
    // The earliest time point splits into -9'223'372'037 s and 145'224'192 ns, and that many
    // seconds overflow once multiplied. Shifted to -9'223'372'036 s and -854'775'808 ns, both
    // steps fit.
    secs += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t ns;
  // The builtins return true on overflow, so a date out of range is refused instead of wrapping.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return bad();
  }
  return TimePoint(nanoseconds(ns));
}

std::int64_t unixNanos(TimePoint t) {
  return t.time_since_epoch().count();
}

TimePoint fromUnixNanos(std::int64_t ns) {
  return TimePoint(nanoseconds(ns));
}

}  // namespace talvex

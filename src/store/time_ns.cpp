/*
 * Converts timestamp text to signed nanoseconds since 1970-01-01 UTC, formats such a count back as
 * UTC text with milliseconds, and offers the first conversion to SQL as `talvex_time_ns`. timeNs
 * tries RFC 3339, then the database form with a space, then a bare date; the last two carry no
 * offset and count as UTC. The parsers advance a shared position through the text and fill one
 * Parsed, which daysFromCivil turns into a day count. registerSqlFunctions has to run before a
 * connection is opened, because SQLite applies auto extensions only while opening one.
 */
#include "store/time_ns.h"

#include <sqlite3.h>

#include <mutex>
#include <string>

#include <fmt/core.h>

#include "store/errors.h"

namespace talvex::store {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division rounds down for negative years too: January of year 0 becomes year -1 and lands in
  // era -1, which keeps `yoe` within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year from 0: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so
  // that 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The civil date (proleptic Gregorian) of a day counted from 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February (`mp` 10 and 11) go back to the following calendar year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // `out` and `pos` change only on success, so a failed read leaves the position where it was.
  out = v;
  pos += n;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offsetSeconds = 0;
};

bool parseDate(std::string_view s, std::size_t& pos, Parsed& p) {
  // The month is checked before daysInMonth runs, since that function indexes its table with `m -
  // 1`.
  return digits(s, pos, 4, p.year) && literal(s, pos, '-') && digits(s, pos, 2, p.month) &&
         literal(s, pos, '-') && digits(s, pos, 2, p.day) && p.month >= 1 && p.month <= 12 &&
         p.day >= 1 && p.day <= daysInMonth(p.year, p.month);
}

// hh:mm:ss with an optional fraction ("." or "," and digits; digits beyond nine are dropped).
bool parseClock(std::string_view s, std::size_t& pos, Parsed& p) {
  if (!(digits(s, pos, 2, p.hour) && literal(s, pos, ':') && digits(s, pos, 2, p.minute) &&
        literal(s, pos, ':') && digits(s, pos, 2, p.second))) {
    return false;
  }
  // A leap second (":60") and hour 24 are refused.
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t start = pos;
    std::int64_t frac = 0;
    int used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (used < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    // A separator must be followed by at least one digit.
    if (pos == start) return false;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (; used < 9; ++used)
      frac *= 10;
    p.nanos = frac;
  }
  return true;
}

bool parseRfc3339(std::string_view s, Parsed& p) {
  std::size_t pos = 0;
  if (!parseDate(s, pos, p) || !literal(s, pos, 'T') || !parseClock(s, pos, p)) return false;
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || !literal(s, pos, ':') || !digits(s, pos, 2, om)) return false;
  if (oh > 23 || om > 59 || pos != s.size()) return false;
  // Positive east of UTC: "+03:00" gives 10800, which timeNs subtracts to reach UTC.
  p.offsetSeconds = sign * (oh * 3600 + om * 60);
  return true;
}

bool parseDatabaseStamp(std::string_view s, Parsed& p) {
  std::size_t pos = 0;
  return parseDate(s, pos, p) && literal(s, pos, ' ') && parseClock(s, pos, p) && pos == s.size();
}

bool parseBareDate(std::string_view s, Parsed& p) {
  std::size_t pos = 0;
  return parseDate(s, pos, p) && pos == s.size();
}

void sqlTimeNs(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(context, errors::kTimeNotText, -1);
    return;
  }
  switch (sqlite3_value_type(argv[0])) {
  case SQLITE_NULL:
    // NULL stays NULL, so rows without a time do not make the query fail.
    sqlite3_result_null(context);
    return;
  case SQLITE_TEXT:
    break;
  default:
    sqlite3_result_error(context, errors::kTimeNotText, -1);
    return;
  }
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and the
  // byte count has to describe the converted text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int length = sqlite3_value_bytes(argv[0]);
  auto ns =
      timeNs(std::string_view(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(length)));
  if (!ns) {
    sqlite3_result_error(context, ns.error().what(), -1);
    return;
  }
  sqlite3_result_int64(context, *ns);
}

int registerOnConnection(sqlite3* db, const char** /*errorMessage*/,
                         const struct sqlite3_api_routines* /*api*/) {
  // The deterministic flag holds because the result depends on the argument alone; SQLite requires
  // it for functions used in index expressions.
  return sqlite3_create_function_v2(db, "talvex_time_ns", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                    nullptr, &sqlTimeNs, nullptr, nullptr, nullptr);
}

}  // namespace

Result<std::int64_t> timeNs(std::string_view text) {
  Parsed p;
  if (!parseRfc3339(text, p)) {
    // A failed attempt may have filled some fields already, so each form starts from a cleared
    // Parsed.
    p = Parsed{};
    if (!parseDatabaseStamp(text, p)) {
      p = Parsed{};
      if (!parseBareDate(text, p)) return fail(errors::kTimeInvalid);
    }
  }
  std::int64_t seconds =
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) * 86400 +
      p.hour * 3600 + p.minute * 60 + p.second - p.offsetSeconds;
  std::int64_t nanos = p.nanos;
  if (seconds < 0 && nanos > 0) {
    // Keeps the product in range for the earliest representable moments.
    seconds += 1;
    // For the smallest int64, seconds are -9223372037 with 145224192 nanoseconds, and that product
    // alone would overflow. Shifted to -9223372036 and -854775808, both the product and the sum
    // fit.
    nanos -= 1'000'000'000;
  }
  std::int64_t scaled = 0;
  std::int64_t result = 0;
  // Four-digit years reach further than int64 nanoseconds, which cover roughly 1677 to 2262; dates
  // outside that are reported as errors instead of wrapping.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, nanos, &result)) {
    return fail(errors::kTimeOutOfRange);
  }
  return result;
}

std::string sqliteMillisText(std::int64_t ns) {
  // SQLite's clock: milliseconds of the Julian day, from the seconds as a double.
  constexpr double kEpochJulianMs = 210866760000000.0;
  const double julianMs = static_cast<double>(ns) / 1000000000.0 * 1000.0 + kEpochJulianMs;
  if (!(julianMs >= 0.0 && julianMs < 464269060800000.0)) return {};
  // Rounds to the nearest millisecond while the value is still non-negative, where truncation
  // after adding 0.5 is correct; 1500000 ns becomes 2 ms.
  const std::int64_t ms =
      static_cast<std::int64_t>(julianMs + 0.5) - static_cast<std::int64_t>(kEpochJulianMs);
  std::int64_t days = ms / 86400000;
  std::int64_t inDay = ms % 86400000;
  // The remainder is negative before 1970: -1 ms becomes day -1 with 86399999 ms, that is
  // 1969-12-31T23:59:59.999Z.
  if (inDay < 0) {
    inDay += 86400000;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", y, m, d, inDay / 3600000,
                     inDay / 60000 % 60, inDay / 1000 % 60, inDay % 1000);
}

void registerSqlFunctions() {
  static std::once_flag once;
  // Repeated calls do nothing, and a concurrent caller returns only once the first registration
  // has finished.
  std::call_once(once, [] {
    // The cast is the documented form: auto extensions are declared as taking no arguments.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&registerOnConnection));
  });
}

}  // namespace talvex::store

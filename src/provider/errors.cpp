/*
 * Turns failed answers of the search services into errors and derives from them the class, the
 * wait and the decision to retry. A status failure enters through httpStatusError and a code
 * inside an answer through apiError; both end in serviceError, which hangs the class and wait on
 * the error as a detail. classifyError, retryDelay and retryableError read that detail back, and
 * classifyError falls back on the wording when there is none. redactError rebuilds an error around
 * its cleaned text and carries over the detail that those readers depend on. The functions keep no
 * state between calls, so they need no order.
 */
#include "provider/errors.h"

#include <date/date.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include "catalog/error_text.h"
#include "core/unicode.h"

namespace talvex::provider {

const ErrorIdentity ErrNetworkTimeout{"истекло время ожидания сетевого ответа"};

namespace {

using namespace std::chrono_literals;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The match is by exact bytes, so callers pass lower-cased text and lower-case parts.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// The whole text must be one number that fits 64 signed bits: "-34" gives -34, while "12a", "+"
// and an empty text give nothing. The sign is taken off by hand because from_chars accepts no
// plus; reading the rest as unsigned also rejects a second sign, as in "+-5".
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  std::string_view digits = text.substr(start);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The smallest 64-bit value has a magnitude one above the largest, so it is accepted here but
    // returned as a constant: its magnitude does not fit the signed type that the negation works
    // in.
    if (value > kMax + 1) return std::nullopt;
    return value == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
  }
  if (value > kMax) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// HTTP dates (RFC 9110): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850
// form "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994". Names are
// matched exactly (English, as HTTP requires), whatever the process's locale.
class DateReader {
public:
  explicit DateReader(std::string_view s) : s_(s) {}

  // Moves the cursor only on a full match, which lets dayName and month try one name after another
  // from the same place.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Reads exactly the given count of characters, and unlike literal it has already moved the
  // cursor when it fails. With spacePadded only the first character may be a blank, so " 6" reads
  // as 6 but two blanks fail.
  bool number(int digits, int& out, bool spacePadded = false) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (spacePadded && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  // A short name also matches the start of a long one ("Sun" in "Sunday"); it is the separator the
  // caller reads next that tells the forms apart. The day name is not compared with the date.
  bool dayName(bool longForm) {
    static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu",
                                                               "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 7> kLong = {
        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (auto name : longForm ? kLong : kShort) {
      if (literal(name)) return true;
    }
    return false;
  }
  bool month(unsigned& out) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (literal(kMonths[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }
  // Checks only the layout; makeTime rejects hours, minutes and seconds that are out of range.
  bool clock(int& h, int& m, int& s) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, s);
  }
  // A zone abbreviation of upper-case letters (the RFC 850 layout takes any; only GMT is UTC).
  bool zone() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= 'A' && s_[pos_] <= 'Z')
      ++pos_;
    return pos_ - start >= 3;
  }
  bool end() const { return pos_ == s_.size(); }

private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The numbers come from digits alone and cannot be negative, so only upper bounds are tested. ok()
// refuses days the month lacks, such as 30 February, and a leap second written as 60 is refused
// too.
std::optional<TimePoint> makeTime(int y, unsigned mo, int d, int h, int mi, int s) {
  date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  auto t = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
  return TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

// Each form gets a new reader, because a failed attempt leaves the cursor somewhere inside the
// text. The shared numbers need no reset: a form must set all of them again before it reaches
// makeTime.
std::optional<TimePoint> parseHTTPDate(std::string_view text) {
  int y = 0, d = 0, h = 0, mi = 0, s = 0;
  unsigned mo = 0;
  {
    DateReader r(text);
    if (r.dayName(false) && r.literal(", ") && r.number(2, d) && r.literal(" ") && r.month(mo) &&
        r.literal(" ") && r.number(4, y) && r.literal(" ") && r.clock(h, mi, s) &&
        r.literal(" GMT") && r.end()) {
      return makeTime(y, mo, d, h, mi, s);
    }
  }
  {
    DateReader r(text);
    if (r.dayName(true) && r.literal(", ") && r.number(2, d) && r.literal("-") && r.month(mo) &&
        r.literal("-") && r.number(2, y) && r.literal(" ") && r.clock(h, mi, s) && r.literal(" ") &&
        r.zone() && r.end()) {
      // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 94 becomes 1994
      // and 68 becomes 2068.
      y += y >= 69 ? 1900 : 2000;
      return makeTime(y, mo, d, h, mi, s);
    }
  }
  {
    // In "Nov  6" the literal takes the first blank and the padded number takes the second blank
    // with the 6. This form names no zone and is read as UTC.
    DateReader r(text);
    if (r.dayName(false) && r.literal(" ") && r.month(mo) && r.literal(" ") &&
        r.number(2, d, true) && r.literal(" ") && r.clock(h, mi, s) && r.literal(" ") &&
        r.number(4, y) && r.end()) {
      return makeTime(y, mo, d, h, mi, s);
    }
  }
  return std::nullopt;
}

}  // namespace

Error serviceError(std::string message, ErrorClass errorClass, Duration delay, bool wholeAccount) {
  // The detail takes its copy of the message before the text is moved into the error; in the other
  // order the detail would hold a moved-from string.
  auto detail =
      std::make_shared<const ServiceError>(message, std::move(errorClass), delay, wholeAccount);
  return Error::withDetail(std::move(message), std::move(detail));
}

const ServiceError* findServiceError(const Error& err) {
  return findDetail<ServiceError>(err);
}

Error networkFailure(std::string text, std::string reason, bool timeout) {
  auto detail = std::make_shared<const NetworkFailure>(std::move(reason));
  if (!timeout) return Error::withDetail(std::move(text), std::move(detail));
  // The time-out identity sits on a cause below the detail, so one error answers both is() and
  // findNetworkFailure. The text is copied here because the next line still moves it.
  Error cause = Error::withIdentity(text, ErrNetworkTimeout);
  return Error::withDetail(std::move(text), std::move(detail), std::move(cause));
}

const NetworkFailure* findNetworkFailure(const Error& err) {
  return findDetail<NetworkFailure>(err);
}

namespace {

// The wait a "через N секунд" in a service's text names; nothing when it names none.
std::optional<Duration> namedWait(std::string_view lower) {
  constexpr std::string_view kAfter = "через";
  // Only the first occurrence is looked at, and positions are byte offsets into the UTF-8 text.
  auto pos = lower.find(kAfter);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += kAfter.size();
  while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t'))
    ++pos;
  std::size_t end = pos;
  // Nine digits always fit the integer. A longer number stops the scan before its end, so the test
  // for " сек" fails and no wait is named.
  while (end < lower.size() && end - pos < 9 && lower[end] >= '0' && lower[end] <= '9')
    ++end;
  // "через 30 секунд" yields 30 seconds, while "через 5 минут" yields nothing because another unit
  // follows the number.
  if (end == pos || !lower.substr(end).starts_with(" сек")) return std::nullopt;
  std::int64_t seconds = 0;
  (void)std::from_chars(lower.data() + pos, lower.data() + end, seconds);
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Codes whose meaning the service's own code table fixes, whatever words the text holds (a
// suspension notice may speak of money without the account lacking any).
std::optional<Error> documentedCode(std::string_view code, std::string_view lower,
                                    std::string& message) {
  // The message is moved from only in branches that return an error, so the caller can still use
  // it when nothing is returned.
  if (code == "33" || code == "34" || code == "43" || code == "44" || code == "48") {
    // The account, its address list, its key version, the address the request went to or the
    // search type it is registered for refuses the request: no later request fares better.
    return serviceError(std::move(message), std::string(errorclass::kAuth));
  }
  if (code == "1" || code == "18" || code == "10002") {
    // The phrase's syntax, a request that cannot be validated, too many words: the phrase's own
    // fault.
    return serviceError(std::move(message), std::string(errorclass::kRequest));
  }
  if (code == "100") {
    // A robot check: it passes after a while.
    return serviceError(std::move(message), std::string(errorclass::kTemporary));
  }
  // Without a readable wait in the text, 2 seconds apply. A named wait above 60 seconds also makes
  // retryableError refuse the error.
  if (code == "115") {
    // Too many parallel requests: access reopens after the seconds the text names.
    return serviceError(std::move(message), std::string(errorclass::kRateLimit),
                        namedWait(lower).value_or(2s));
  }
  if (code == "120" || code == "121") {
    // Characters or operators the service refuses, a bad request id: the phrase's own fault.
    return serviceError(std::move(message), std::string(errorclass::kRequest));
  }
  // The 20 minutes exceed the limit in retryableError, so this error is not retried there although
  // its class is temporary.
  if (code == "201") {
    // Answers not collected: the account takes no requests for about 20 minutes, whatever the
    // engine.
    return serviceError(std::move(message), std::string(errorclass::kTemporary), 20min, true);
  }
  return std::nullopt;
}

}  // namespace

// The first rule that fits decides: the documented codes, then money words, then the table, then
// number ranges. Code 33 therefore stays "auth" even if the text mentions the balance, while code
// 500 with such a text becomes "balance".
Error apiError(std::string_view code, std::string_view text) {
  std::string message = "API ";
  message.append(code).append(": ").append(text);

  std::string lower = toLower(text);
  if (auto err = documentedCode(code, lower, message)) return std::move(*err);
  // The Russian entries are mostly word stems, so that inflected forms match as well.
  if (containsAny(lower, {"баланс", "деньг", "денег", "недостаточно средств", "balance", "fund"})) {
    return serviceError(std::move(message), std::string(errorclass::kBalance));
  }

  struct Row {
    std::initializer_list<std::string_view> codes;
    std::string_view errorClass;
    Duration delay;
  };
  // Codes are compared as text, sign included, so "-32" and "32" are different rows and "032"
  // matches neither. A row's delay feeds retryDelay, and the 5 minutes of "-55" also rule out a
  // retry.
  static const Row kTable[] = {
      {{"31", "42", "45", "-34"}, errorclass::kAuth, {}},
      {{"200", "-32"}, errorclass::kBalance, {}},
      {{"32", "55", "110", "111", "429"}, errorclass::kRateLimit, 2s},
      {{"202"}, errorclass::kTemporary, 10s},
      {{"-55"}, errorclass::kTemporary, 5min},
      {{"101", "500"}, errorclass::kTemporary, {}},
      {{"-132", "2", "16", "19", "37", "-37", "102", "103", "104", "105", "106", "107", "108"},
       errorclass::kRequest,
       {}},
  };
  for (const Row& row : kTable) {
    for (auto c : row.codes) {
      if (c == code)
        return serviceError(std::move(message), std::string(row.errorClass), row.delay);
    }
  }

  std::string_view cls = errorclass::kUnknown;
  // Codes left over are judged by value: "22" is temporary, "7" is a request fault, and "15" or a
  // code that is no number stays unknown. The two ranges do not overlap, so the order of the tests
  // does not matter.
  if (auto n = parseDecimal(code)) {
    if (*n >= 20 && *n <= 25) cls = errorclass::kTemporary;
    if (*n >= 3 && *n <= 14) cls = errorclass::kRequest;
  }
  return serviceError(std::move(message), std::string(cls));
}

Duration retryAfter(std::string_view value) {
  return retryAfter(value, TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())));
}

Duration retryAfter(std::string_view value, TimePoint now) {
  // A number is tried before a date; zero, a negative number, a past date and unreadable text all
  // mean no wait.
  if (auto n = parseDecimal(trimSpace(value))) {
    if (*n <= 0) return {};
    // The largest count of whole seconds that still fits in 64-bit nanoseconds, 9223372036.
    // Anything above it becomes the longest duration instead of overflowing in the conversion.
    constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
    if (*n > kMaxSeconds) return Duration::max();
    return std::chrono::seconds(*n);
  }
  if (auto when = parseHTTPDate(trimSpace(value)); when && *when > now) return *when - now;
  return {};
}

Duration retryDelay(const std::optional<Error>& err, int round) {
  // Far rounds saturate instead of overflowing the shift.
  int shift = round < 0 ? 0 : (round > 40 ? 40 : round);
  Duration delay = std::chrono::milliseconds(500) * (std::int64_t{1} << shift);
  if (err) {
    // The longer wait wins. With a service delay of 10 s, round 1 waits 10 s instead of 1 s, but
    // round 5 waits its own 16 s.
    if (const ServiceError* se = findServiceError(*err); se && se->delay > delay) delay = se->delay;
  }
  return delay;
}

bool retryableError(const std::optional<Error>& err, std::string_view errorClass) {
  if (err) {
    // The limit is exclusive: a delay of exactly 60 s may still be retried. It is tested before
    // the class, so a long wait overrules even "temporary".
    if (const ServiceError* se = findServiceError(*err); se && se->delay > 60s) return false;
  }
  return errorClass == errorclass::kTemporary || errorClass == errorclass::kRateLimit ||
         errorClass == errorclass::kParse;
}

// A changed text leads to a new error without the old one as its cause, since the old text still
// holds what was hidden. The kinds are tested from the richest down, so a service error keeps its
// class and wait before the network details are considered.
Error redactError(const Error& err, const std::vector<std::string>& secrets) {
  std::string snippet = catalog::safeSnippet(err.text(), secrets);
  if (snippet == err.text()) return err;
  if (const ServiceError* se = findServiceError(err)) {
    return serviceError(std::move(snippet), se->errorClass, se->delay, se->wholeAccount);
  }
  // A hidden secret must not hide that the transport timed out or got no answer: the retries and
  // the router's view of the connection go by them.
  if (const NetworkFailure* nf = findNetworkFailure(err)) {
    return networkFailure(std::move(snippet), nf->reason, is(err, ErrNetworkTimeout));
  }
  if (is(err, ErrNetworkTimeout)) return Error::withIdentity(std::move(snippet), ErrNetworkTimeout);
  return Error(std::move(snippet));
}

ErrorClass classifyError(const std::optional<Error>& err) {
  if (!err) return {};
  return classifyError(*err);
}

ErrorClass classifyError(const Error& err) {
  // A carried class is final; the wording is consulted only for errors that have none.
  if (const ServiceError* se = findServiceError(err)) return se->errorClass;
  std::string text = toLower(err.text());
  auto cls = [](std::string_view c) { return std::string(c); };
  // The word rules run from top to bottom and the first match wins, so their order is part of the
  // result: "timeout 110" is temporary although "110" alone means a rate limit, and a text with
  // both "key" and "xml" is "auth". Moving a rule changes the class of such texts.
  if (is(err, ErrCanceled) || is(err, ErrDeadline) || is(err, ErrNetworkTimeout) ||
      containsAny(text, {"timeout", "сетев", "http 5", "очеред"})) {
    return cls(errorclass::kTemporary);
  }
  if (containsAny(text, {"110", "202", "210", "429", "rate", "перегруж"})) {
    return cls(errorclass::kRateLimit);
  }
  if (containsAny(text, {"key", "ключ", "auth", "401", "403"})) return cls(errorclass::kAuth);
  if (containsAny(text, {"balance", "баланс", "fund"})) return cls(errorclass::kBalance);
  if (containsAny(text, {"xml", "json", "парс"})) return cls(errorclass::kParse);
  return cls(errorclass::kUnknown);
}

std::optional<Error> httpStatusError(int status, std::string_view retryAfterValue,
                                     std::string_view body,
                                     const std::vector<std::string>& secrets) {
  return httpStatusError(status, retryAfterValue, body, secrets,
                         TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())));
}

std::optional<Error> httpStatusError(int status, std::string_view retryAfterValue,
                                     std::string_view body, const std::vector<std::string>& secrets,
                                     TimePoint now) {
  // Status 202 counts as a failure here because the answer is not ready yet; other statuses below
  // 400 give no error.
  if (status < 400 && status != 202) return std::nullopt;
  Duration delay = retryAfter(retryAfterValue, now);
  // Ten seconds is a floor, not a fixed wait: a Retry-After of 3 becomes 10 s, while 30 stays 30
  // s.
  if (status == 202 && delay < 10s) delay = 10s;
  std::string message =
      "HTTP " + std::to_string(status) + ": " + catalog::safeSnippet(body, secrets);
  return serviceError(std::move(message), httpStatusClass(status), delay);
}

// The special statuses must be tested before the ranges that contain them: 202 before "below 400",
// 429, 401 and 403 before "below 500", and 503 before the final branch. So 404 gives "request",
// 500 "temporary" and 503 "rate_limit".
ErrorClass httpStatusClass(int status) {
  std::string_view cls;
  if (status == 202) {
    cls = errorclass::kTemporary;
  } else if (status < 400) {
    cls = {};
  } else if (status == 429 || status == 503) {
    cls = errorclass::kRateLimit;
  } else if (status == 401 || status == 403) {
    cls = errorclass::kAuth;
  } else if (status < 500) {
    cls = errorclass::kRequest;
  } else {
    cls = errorclass::kTemporary;
  }
  return std::string(cls);
}

}  // namespace talvex::provider

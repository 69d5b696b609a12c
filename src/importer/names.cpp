// The small rules of the plan: ids, dates and labels from file names, domains from folder names,
// ini files.

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "core/ids.h"
#include "core/unicode.h"
#include "importer/plan.h"
#include "sourceprofile/numbers.h"
#include "sourceprofile/paths.h"

namespace talvex::importer {
namespace {

using sourceprofile::baseName;
using sourceprofile::cleanPath;
using sourceprofile::dirName;

// A longer line ends the parsing, while the entries before it are kept.
constexpr std::size_t kMaxIniLine = 64 * 1024;
constexpr std::size_t kMaxIniBytes = 1 << 20;

const RE2& domainPattern() {
  // A label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen. The
  // letter ё is listed separately because it lies outside the range а-я.
  static const RE2 pattern(
      "(?i)((?:[a-zа-яё0-9](?:[a-zа-яё0-9-]{0,61}[a-zа-яё0-9])?\\.)+"
      "(?:рф|ru|su|by|kz|kg|am|ge|md|uz|tj|com|net|org|pro|site|online|shop|рф))");
  return pattern;
}

// The file's name without its extension (from the last "." of the name).
std::string_view stem(std::string_view path) {
  // The directory part is removed first, so a dot in a folder name is not taken for the extension.
  // The result is a view into the path and lives no longer than it.
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::size_t leadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9')
    ++n;
  return n;
}

// The caller guarantees n digits from position at, few enough for an int; nothing is checked here.
int digitsValue(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i)
    v = v * 10 + (text[i] - '0');
  return v;
}

bool leapYear(int y) {
  // 2000 is a leap year because 400 divides it; 1900 is not, because 100 divides it and 400 does
  // not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, as it indexes the table; localStamp tests it before
  // calling.
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// yyyyMMddHHmmss as a moment of the machine's own time zone; nothing when it is not a date.
std::optional<std::int64_t> localStamp(std::string_view d) {
  const int year = digitsValue(d, 0, 4), month = digitsValue(d, 4, 2), day = digitsValue(d, 6, 2);
  const int hour = digitsValue(d, 8, 2), minute = digitsValue(d, 10, 2),
            second = digitsValue(d, 12, 2);
  // mktime would quietly turn day 31 of a 30-day month into the 1st of the next, so the ranges are
  // checked first.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applied at that moment.
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // -1 is also a valid moment, one second before the epoch, so errno has to confirm the failure.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t decimalOrMax(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, so v never overflows: with v = 922337203685477580 a digit 7 still
    // fits and gives the maximum, while a digit 8 returns the maximum early.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::numeric_limits<std::int64_t>::max();
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

// Keeps 12 of the 20 digest bytes, giving 24 hex characters. Project and snapshot ids are made
// here, so another hash or length would stop later imports from finding them.
std::string stableID(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

// Reads the leading digits of the file name: 14 or more are tried as a local date, exactly 13
// count as milliseconds, others as seconds. So "1700000000123 a.dat" gives 1700000000. Without
// digits the result is 0, which the planner refuses.
std::int64_t snapshotTime(std::string_view path) {
  const std::string_view name = stem(path);
  const std::string_view digits = name.substr(0, leadingDigits(name));
  if (digits.size() > 13) {
    if (auto t = localStamp(digits.substr(0, 14))) return *t;
  }
  const std::int64_t v = decimalOrMax(digits);
  return digits.size() == 13 ? v / 1000 : v;
}

std::string snapshotLabel(std::string_view path) {
  const std::string_view name = stem(path);
  return trimSpace(name.substr(leadingDigits(name)));
}

// Climbs from the folder towards the root and returns the domain in the nearest name that has one.
// The root's own name is tried too before giving up, and an empty result means none was found.
std::string inferDomain(std::string_view folder, std::string_view root) {
  const std::string top = cleanPath(root);
  std::string dir = cleanPath(folder);
  while (true) {
    const std::string name = baseName(dir);
    std::string match;
    if (RE2::PartialMatch(name, domainPattern(), &match)) {
      if (match.starts_with("www.")) match.erase(0, 4);
      return toLower(match);
    }
    if (dir == top) return {};
    const std::string parent = dirName(dir);
    // The first test stops at the top of the file system, where a folder is its own parent.
    if (parent == dir || !sourceprofile::inside(parent, top)) return {};
    dir = parent;
  }
}

std::string relativeName(std::string_view root, std::string_view path) {
  if (auto rel = sourceprofile::relativePath(root, path)) return *rel;
  return baseName(path);
}

std::int64_t intValue(std::string_view text, std::int64_t fallback) {
  return sourceprofile::parseDecimal(trimSpace(text)).value_or(fallback);
}

std::string stringValue(std::string_view text, std::string_view fallback) {
  std::string trimmed = trimSpace(text);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// Failure to open, a link in place of the file, or anything that is not a regular file gives an
// empty map, so callers treat these like a missing file.
std::map<std::string, std::string> readINI(const std::string& path) {
  std::map<std::string, std::string> out;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return out;
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    bytes.resize(kMaxIniBytes);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the loop like end of file, and what was read so far is still parsed.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);

  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    if (cut == std::string_view::npos && bytes.size() == kMaxIniBytes) break;  // cut off by the cap
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxIniLine) break;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const std::string trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#' || trimmed[0] == '[') continue;
    // The first "=" splits the line, so "1=a=b" gives key "1" and value "a=b".
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    // A key given twice keeps its last value.
    out.insert_or_assign(trimSpace(std::string_view(trimmed).substr(0, eq)),
                         trimSpace(std::string_view(trimmed).substr(eq + 1)));
  }
  return out;
}

}  // namespace talvex::importer

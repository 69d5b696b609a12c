// The loopback interface's rules that need no network: answers of calls, stream messages, call
// bodies, cookies, paths and the interface files. Kept apart from the server so that they compile
// without Boost.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/errors.h"
#include "app/imports.h"
#include "core/embedded.h"
#include "core/json.h"
#include "core/json_string.h"
#include "core/unicode.h"
#include "loopback/loopback.h"

namespace talvex::embedded {
// Tables of the interface files built into the program, declared here and defined elsewhere. Each
// array goes with its count, and the loops below trust that count as the array's length.
extern const EmbeddedFile interfaceFiles[];
extern const std::size_t interfaceFilesCount;
extern const EmbeddedFile interfaceFilesEncoded[];
extern const std::size_t interfaceFilesEncodedCount;
}  // namespace talvex::embedded

namespace talvex::app {

namespace {

// The depth limit decodeCallBody hands to the parser. The byte limit beside it is just the body's
// own length, so it bounds nothing that the caller has not already accepted.
constexpr std::size_t kMaxCallDepth = 64;

// Compact JSON that a page may embed anywhere: <, > and & only ever stand inside strings of the
// dump, so replacing them everywhere keeps the document equal.
std::string dumpForPage(const Json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character instead
  // of making dump throw, so one bad byte does not cost the whole answer.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  appendPageSafe(out, raw);
  return out;
}

// The four blanks that JSON itself allows between tokens. A form feed or a no-break space is not
// among them and so counts as content.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the JSON value that starts at `i` (not a blank): its closing bracket or quote, or the
// first delimiter after a scalar. A value that never closes runs to the end of `text`.
std::size_t valueEnd(std::string_view text, std::size_t i) {
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    std::size_t depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return i + 1;  // a stray closer: let the parser refuse it
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A scalar such as 12, true or null has no closing mark of its own, so it ends before the next
  // blank or structural character, or at the end of the text.
  while (i < text.size() && !isJsonSpace(text[i]) &&
         std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos)
    ++i;
  return i == 0 ? 1 : i;
}

// Touches only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay intact.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Goes by the last extension, in any letter case. A dot that stands before the last slash belongs
// to a folder: "v1.2/readme" has no extension and gets the general binary type, as does an
// extension that the table lacks.
std::string contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = types.find(lowerASCII(name.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Both kinds of quote are escaped as well, so the result fits inside a quoted attribute as well as
// between tags; listing uses it for both.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Percent-encodes what would end or alter a path in a link, such as a blank, "?", "#" and "%"
// itself: "a b#1" becomes "a%20b%231". The slash is kept, because listing and the folder redirect
// pass names that end in one.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  // The byte is read as unsigned so that one above 0x7F prints as two digits, 0xC3 as "%C3", and
  // not as a negative number.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The short text answer behind the error replies here; the line end is added, so callers pass the
// text without one.
StaticReply plain(int status, std::string_view text) {
  StaticReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

bool parseNumber(std::string_view s, std::uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow. Longer input is refused even if it is only leading zeros. On a refusal `out` may
  // hold a partial value.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// One byte range "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes: unsatisfiable
// when the header is malformed or asks for nothing inside the file. Several ranges are answered
// with the whole file.
enum class RangeKind { whole, part, unsatisfiable };
// `from` and `to` are both inclusive and are set only when the result is `part`. For a file of
// 1000 bytes, "bytes=-200" gives 800 to 999, "bytes=900-5000" gives 900 to 999, and "bytes=1000-"
// is unsatisfiable.
RangeKind parseRange(std::string_view header, std::uint64_t size, std::uint64_t& from,
                     std::uint64_t& to) {
  if (header.empty()) return RangeKind::whole;
  if (!header.starts_with("bytes=")) return RangeKind::unsatisfiable;
  std::string_view wanted = header.substr(6);
  if (wanted.find(',') != std::string_view::npos) return RangeKind::whole;
  while (!wanted.empty() && wanted.front() == ' ')
    wanted.remove_prefix(1);
  while (!wanted.empty() && wanted.back() == ' ')
    wanted.remove_suffix(1);
  const auto dash = wanted.find('-');
  if (dash == std::string_view::npos) return RangeKind::unsatisfiable;
  const std::string_view a = wanted.substr(0, dash);
  const std::string_view b = wanted.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  // The suffix form counts from the end. Asking for more bytes than there are yields the whole
  // file, still as a part from 0. An empty file is refused first, since size - 1 would wrap
  // around.
  if (a.empty()) {
    if (!parseNumber(b, y) || y == 0 || size == 0) return RangeKind::unsatisfiable;
    from = y >= size ? 0 : size - y;
    to = size - 1;
    return RangeKind::part;
  }
  // Requiring x < size also proves that the file is not empty, so size - 1 is sound in both
  // branches below.
  if (!parseNumber(a, x) || x >= size) return RangeKind::unsatisfiable;
  from = x;
  if (b.empty()) {
    to = size - 1;
  } else {
    if (!parseNumber(b, y) || y < x) return RangeKind::unsatisfiable;
    to = std::min(y, size - 1);
  }
  return RangeKind::part;
}

// Builds the answer for a file already found. `forms` is null when no encoded forms exist for it;
// then neither Vary nor Content-Encoding is sent. A pre-compressed body goes out only for the
// whole file: ranges are cut from, and counted in, the plain content.
StaticReply fileReply(std::string_view name, const std::string& content, std::string_view range,
                      std::string_view acceptEncoding, const EncodedForms* forms) {
  StaticReply r;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Type", contentTypeFor(name));
  // Whichever form goes out, a cache keeps each apart.
  if (forms) r.headers.emplace_back("Vary", "Accept-Encoding");
  // A hashed name changes when its content does, so a cache may keep such a file for a year
  // (31536000 seconds) without asking again. Other files get no Cache-Control here.
  if (isHashedAsset(name))
    r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  std::uint64_t from = 0, to = 0;
  switch (parseRange(range, content.size(), from, to)) {
  case RangeKind::whole:
    if (const std::string_view coding =
            forms ? chooseContentCoding(acceptEncoding, *forms) : std::string_view();
        !coding.empty()) {
      r.headers.emplace_back("Content-Encoding", std::string(coding));
      r.body = coding == "br" ? forms->brotli : forms->gzip;
    } else {
      r.body = content;
    }
    break;
  case RangeKind::part:
    r.status = 206;
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", from, to, content.size()));
    // Both ends are inclusive, hence the + 1: bytes 800 to 999 are 200 bytes.
    r.body = content.substr(from, to - from + 1);
    break;
  case RangeKind::unsatisfiable:
    // Replaces the reply as a whole, so the file's type, Vary and cache headers set above do not
    // travel with the error. Content-Range is added afterwards and tells the client the real size.
    r = plain(416, "invalid range");
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", content.size()));
    break;
  }
  return r;
}

// Lists one level of a folder. `prefix` is empty for the root or ends in a slash. With "docs/",
// the files "docs/a.txt", "docs/img/x.png" and "docs/img/y.png" give the entries "a.txt" and
// "img/".
StaticReply listing(const InterfaceFiles& files, const std::string& prefix) {
  std::set<std::string> entries;
  // The names are sorted, so those sharing a prefix stand together; the walk starts at the first
  // and stops at the first name without it.
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const auto slash = rest.find('/');
    // Deeper files are cut after their first slash, and the set merges the repeats, so a folder
    // shows once however many files it holds.
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  StaticReply r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The link is percent-encoded first and then escaped for HTML: path encoding leaves "&" and "'"
  // as they are, and these still need escaping inside the attribute.
  for (const std::string& e : entries)
    r.body +=
        fmt::format("<a href=\"{}\">{}</a>\n", escapeHTML(escapePathSegment(e)), escapeHTML(e));
  r.body += "</pre>\n";
  return r;
}

// Compares whole segments between slashes, so "/a/../b" is caught while a name such as "a..b"
// passes. It reads the text as it stands, so percent-encoding must have been resolved before.
bool hasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    // For the last segment `end` is the size of the path, so this puts `start` past it and ends
    // the loop.
    start = end + 1;
  }
  return false;
}

// Returns -1 for anything else, which decodeURLPath relies on to refuse a malformed escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Copied out of the embedded table on the first call and kept until the program ends, so the
// reference stays valid. The initialisation of a local static is thread-safe. If a name occurred
// twice, emplace would keep the first.
const InterfaceFiles& embeddedInterfaceFiles() {
  static const InterfaceFiles files = [] {
    InterfaceFiles out;
    for (std::size_t i = 0; i < embedded::interfaceFilesCount; ++i) {
      const auto& f = embedded::interfaceFiles[i];
      out.emplace(f.name, std::string(reinterpret_cast<const char*>(f.data), f.size));
    }
    return out;
  }();
  return files;
}

// Joins the encoded table by plain name: "assets/a.js.gz" and "assets/a.js.br" fill the two
// members of the one entry "assets/a.js". A form that is absent stays empty, which
// chooseContentCoding takes as not on offer. Names with another ending are skipped.
const EncodedInterfaceFiles& embeddedEncodedFiles() {
  static const EncodedInterfaceFiles files = [] {
    EncodedInterfaceFiles out;
    for (std::size_t i = 0; i < embedded::interfaceFilesEncodedCount; ++i) {
      const auto& f = embedded::interfaceFilesEncoded[i];
      const std::string_view name = f.name;
      std::string bytes(reinterpret_cast<const char*>(f.data), f.size);
      if (name.ends_with(".gz")) {
        out[std::string(name.substr(0, name.size() - 3))].gzip = std::move(bytes);
      } else if (name.ends_with(".br")) {
        out[std::string(name.substr(0, name.size() - 3))].brotli = std::move(bytes);
      }
    }
    return out;
  }();
  return files;
}

// The encoded forms were made from `original`, while `files` is what is served. A form is kept
// only where both hold the same bytes; otherwise a client that accepts compression would receive
// different content from one that does not.
EncodedInterfaceFiles encodedFormsOf(const InterfaceFiles& files, const InterfaceFiles& original,
                                     const EncodedInterfaceFiles& encoded) {
  EncodedInterfaceFiles out;
  for (const auto& [name, forms] : encoded) {
    auto file = files.find(name);
    auto made = original.find(name);
    if (file != files.end() && made != original.end() && file->second == made->second)
      out.emplace(name, forms);
  }
  return out;
}

// Weighs the client's wishes against the forms at hand. "gzip;q=0.5, br" gives gzip 0.5 and brotli
// 1, so "br" wins; "br;q=0, *" refuses brotli and leaves gzip 1 through the star. An empty result
// means the plain content. The views returned are literals and do not depend on the arguments.
std::string_view chooseContentCoding(std::string_view acceptEncoding, const EncodedForms& forms) {
  // The weight of each coding as the header gives it, directly or through "*"; -1: not named.
  double gzip = -1, brotli = -1, any = -1;
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      return v;
    };
    const auto semi = item.find(';');
    const std::string coding = lowerASCII(trim(item.substr(0, semi)));
    // A coding named without a weight counts as fully wanted.
    double q = 1;
    if (semi != std::string_view::npos) {
      const std::string param = lowerASCII(trim(item.substr(semi + 1)));
      if (param.starts_with("q=")) {
        // "0", "0.5", "1.000": at most three decimals; anything else counts as refusal.
        const std::string_view v = std::string_view(param).substr(2);
        q = 0;
        double scale = 1;
        bool dot = false;
        bool valid = !v.empty() && (v.front() == '0' || v.front() == '1');
        for (char c : v) {
          if (!valid) break;
          if (c == '.' && !dot) {
            dot = true;
          } else if (c >= '0' && c <= '9') {
            if (dot) {
              // Each decimal counts a tenth of the one before: "0.25" adds 2 * 0.1 and then 5 *
              // 0.01.
              scale /= 10;
              q += (c - '0') * scale;
            } else {
              q = q * 10 + (c - '0');
            }
          } else {
            valid = false;
          }
        }
        // This also turns down weights such as "1.5", which pass the digit check but lie above the
        // allowed range.
        if (!valid || q > 1) q = 0;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = q;
    } else if (coding == "br") {
      brotli = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  // The star speaks only for codings that the header did not name, so it is applied after the
  // whole list is read and the order of the items does not matter. Without a star, -1 becomes 0: a
  // coding nobody asked for is not used.
  if (gzip < 0) gzip = std::max(any, 0.0);
  if (brotli < 0) brotli = std::max(any, 0.0);
  // A form that does not exist cannot be chosen, whatever its weight. This must come before the
  // comparison, or a missing brotli form would beat an existing gzip one.
  if (forms.brotli.empty()) brotli = 0;
  if (forms.gzip.empty()) gzip = 0;
  // On equal weights brotli is preferred.
  if (brotli > 0 && brotli >= gzip) return "br";
  if (gzip > 0) return "gzip";
  return {};
}

bool isHashedAsset(std::string_view name) {
  // The build names them "assets/<name>-<hash>.<ext>" with a hash of 8 characters of the URL-safe
  // alphabet; a hash of lower-case letters only cannot be told from a word and is not trusted.
  constexpr std::size_t kHash = 8;
  if (!name.starts_with("assets/")) return false;
  const std::string_view file = name.substr(name.rfind('/') + 1);
  const auto dot = file.find('.');
  // Before the dot there must be at least one character of name, the hyphen and the 8 of the hash,
  // so 10 in all. In "index-B4xk29Qa.js" the dot is at 14, the hash starts at 6 and the hyphen is
  // at 5. The check also keeps the subtractions below from wrapping.
  if (dot == std::string_view::npos || dot < kHash + 2) return false;
  const std::string_view hash = file.substr(dot - kHash, kHash);
  if (file[dot - kHash - 1] != '-') return false;
  bool telling = false;
  for (char c : hash) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool other = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!lower && !other && c != '-' && c != '_') return false;
    // One capital letter or digit is enough to tell a hash from a word; "-" and "_" are allowed
    // but prove nothing.
    telling = telling || other;
  }
  return telling;
}

// Gives the data that goes with an error, if it carries any: only an import's report does.
// writeAPI then puts it beside the error text.
std::optional<Json> errorAnswerData(const Error& error) {
  if (const auto* counts = findDetail<ImportReportDetail>(error)) return toJson(counts->report);
  return std::nullopt;
}

// Wraps a call's result in one envelope: "data" on success, "error" with status 400 on failure.
// The body ends in a line feed.
APIReply writeAPI(const Result<Json>& result) {
  APIReply reply;
  Json envelope = Json::object();
  if (result) {
    envelope["data"] = *result;
  } else {
    reply.status = 400;
    envelope["error"] = result.error().text();
    // A failed import answers its counts so far beside the error.
    if (auto data = errorAnswerData(result.error())) envelope["data"] = std::move(*data);
  }
  try {
    reply.body = dumpForPage(envelope) + "\n";
  } catch (const std::exception&) {
    // Unreachable with replacement of invalid UTF-8; an answer must still go out.
    reply.status = 400;
    // Put together by hand, because the JSON writer is what has just failed; the constant
    // therefore has to be text that needs no escaping inside a JSON string.
    reply.body = std::string("{\"error\":\"") + errors::kReplyNotWritten + "\"}\n";
  }
  return reply;
}

// Writes a stream message as {"name":...,"payload":...} on a single line, since the dump is
// compact and line ends inside strings are escaped. A payload that cannot be written gives no
// message instead of an exception.
std::optional<std::string> encodeEventMessage(std::string_view name, const Json& payload) {
  try {
    Json message = Json::object();
    message["name"] = std::string(name);
    message["payload"] = payload;
    return dumpForPage(message);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the arguments out of a body such as {"args":[1,2]}. An empty object, null, or "args": null
// all mean no arguments and give an empty array; an empty body, another key or another type is an
// error.
Result<Json> decodeCallBody(std::string_view body) {
  static const std::string badJson = errors::kBadJson;
  std::size_t start = 0;
  while (start < body.size() && isJsonSpace(body[start]))
    ++start;
  if (start == body.size()) return fail(badJson);
  // valueEnd needs a start that is not blank and lies inside the text, which the check above
  // ensures. Cutting the value out first lets text after it be reported as an error of its own.
  const std::size_t end = valueEnd(body, start);
  auto parsed = parseStrictJson(body.substr(start, end - start),
                                JsonLimits{.maxDepth = kMaxCallDepth, .maxBytes = body.size()});
  if (!parsed) return fail(badJson);
  Json args = Json::array();
  if (parsed->is_object()) {
    bool seen = false;
    for (auto& [key, value] : parsed->items()) {
      // Two spellings of the key would leave it unclear which arguments were meant.
      if (!equalFold(key, "args") || seen) return fail(badJson);
      seen = true;
      if (value.is_array()) {
        args = std::move(value);
      } else if (!value.is_null()) {
        return fail(badJson);
      }
    }
  } else if (!parsed->is_null()) {
    return fail(badJson);
  }
  // Checked last, so a bad value takes precedence: "{} x" is answered with trailing data, but "[]
  // x" with bad JSON.
  for (std::size_t i = end; i < body.size(); ++i) {
    if (!isJsonSpace(body[i])) return fail(errors::kTrailingData);
  }
  return args;
}

// Resolves a path in order: refusals, the index redirect, an exact file, then a folder with its
// index page or a listing. Nothing is percent-decoded here, so `path` must come decoded. `encoded`
// may be null, which means that only plain content is served.
StaticReply serveInterfaceFile(const InterfaceFiles& files, std::string_view path,
                               std::string_view range, std::string_view acceptEncoding,
                               const EncodedInterfaceFiles* encoded) {
  if (path.empty() || path.front() != '/' || hasDotDot(path)) return plain(400, errors::kBadPath);
  const std::string name(path.substr(1));
  if (name == "index.html" || name.ends_with("/index.html")) {
    // A folder's page is served at the folder's own address.
    StaticReply r;
    r.status = 301;
    // Relative to the address asked for: from "/docs/index.html" it leads to "/docs/", whose
    // answer is that same page.
    r.headers.emplace_back("Location", "./");
    return r;
  }
  // An empty name is the root and a final slash asks for a folder, so neither is looked up as a
  // file.
  if (!name.empty() && name.back() != '/') {
    if (auto it = files.find(name); it != files.end()) {
      const EncodedForms* forms = nullptr;
      if (encoded) {
        if (auto e = encoded->find(name); e != encoded->end()) forms = &e->second;
      }
      return fileReply(name, it->second, range, acceptEncoding, forms);
    }
  }
  std::string folder = name;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // Folders are not stored; one exists as long as some file name starts with it. In sorted order
  // the first name not below "docs/" is such a file if there is any. The final slash keeps
  // "docs2/a" from counting for "docs".
  const auto first = files.lower_bound(folder);
  const bool isFolder =
      folder.empty() || (first != files.end() && first->first.starts_with(folder));
  // A file asked for with a slash at its end, such as "/a.txt/", is not found even if names below
  // "a.txt/" exist.
  if (!isFolder ||
      (!name.empty() && name.back() == '/' && files.contains(name.substr(0, name.size() - 1))))
    return plain(404, "404 page not found");
  // Sends a folder to its address with a slash; without it the browser would resolve the page's
  // relative links one level too high. Only the last segment is given: from "/a/b", the location
  // "b/" leads to "/a/b/".
  if (!name.empty() && name.back() != '/') {
    StaticReply r;
    r.status = 301;
    const auto slash = name.rfind('/');
    r.headers.emplace_back(
        "Location",
        escapePathSegment(slash == std::string::npos ? name : name.substr(slash + 1)) + "/");
    return r;
  }
  // The index page goes out plain, with no coding offered. Its name ends in "index.html", so it
  // never counts as a hashed asset and gets no long-lived cache header.
  if (auto it = files.find(folder + "index.html"); it != files.end())
    return fileReply(it->first, it->second, range, {}, nullptr);
  return listing(files, folder);
}

// Puts the marker right behind the first "<head>", ahead of whatever else the head holds, so
// scripts there can already read it. A page without that exact tag is returned unchanged.
std::string injectTransportMarker(std::string_view page) {
  constexpr std::string_view head = "<head>";
  const auto at = page.find(head);
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  // The marker adds 45 bytes, so this reserve covers the result without growing.
  out.reserve(page.size() + 48);
  out.append(page.substr(0, at));
  out.append("<head><meta name=\"talvex-transport\" content=\"http\">");
  out.append(page.substr(at + head.size()));
  return out;
}

namespace {

// The policy's last directive: no frame may hold the page.
constexpr std::string_view kNoFrames = "; frame-ancestors 'none'";

// The digest of `text` as a policy names it: "'sha256-" and its Base64.
std::string scriptDigest(std::string_view text) {
  // A SHA-256 digest has 32 bytes; their Base64 takes 44 characters, and EVP_EncodeBlock adds a
  // NUL, which the 48 bytes below have room for.
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 48> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(size));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64.data()),
                     static_cast<std::size_t>(std::max(length, 0))) +
         "'";
}

}  // namespace

// Allows the page's own files and exactly the inline scripts it holds, each by its digest. The
// digest covers every byte between the tags, blanks included, so the policy has to be computed
// from the page as it is sent: a script changed afterwards would be blocked by the browser.
std::string pagePolicy(std::string_view page) {
  std::string scripts = "'self'";
  for (std::size_t at = page.find("<script"); at != std::string_view::npos;
       at = page.find("<script", at + 1)) {
    const auto tagEnd = page.find('>', at);
    if (tagEnd == std::string_view::npos) break;
    const std::string_view tag = page.substr(at, tagEnd - at);
    const auto close = page.find("</script>", tagEnd);
    if (close == std::string_view::npos) break;
    // Scripts with a source are covered by 'self' and need no digest. The blank before "src="
    // matters: an attribute such as data-src= does not make a script external.
    if (tag.find(" src=") == std::string_view::npos)
      scripts += " " + scriptDigest(page.substr(tagEnd + 1, close - tagEnd - 1));
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'" +
         std::string(kNoFrames);
}

// Writes the policy into the page itself. It is computed before the insertion, which adds no
// script and changes none, so the digests still hold. Its sources are quoted with single quotes,
// so it fits the double-quoted attribute.
std::string withPolicyMeta(std::string_view page) {
  constexpr std::string_view head = "<head>";
  const auto at = page.find(head);
  if (at == std::string_view::npos) return std::string(page);
  std::string policy = pagePolicy(page);
  // Browsers ignore frame-ancestors in a meta element, so that directive is cut off here. This
  // works only while pagePolicy puts it last.
  policy.resize(policy.size() - kNoFrames.size());
  std::string out(page.substr(0, at + head.size()));
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
  out += page.substr(at + head.size());
  return out;
}

// Returns the first cookie of that exact name, going through the headers in order. A cookie with
// an empty value gives an empty string, not nullopt. Parts without "=" are skipped, and only the
// first "=" separates: in "a=b=c" the value is "b=c".
std::optional<std::string> findCookie(const std::vector<std::string>& cookieHeaders,
                                      std::string_view name) {
  for (const std::string& header : cookieHeaders) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
        part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
        part.remove_suffix(1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of surrounding quotes is taken off. The length check keeps a lone quote from
      // being read as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Decodes each escape once; "+" stays a plus sign. Since "%2e%2e" becomes ".." and "%2F" a slash,
// checks on the segments of a path belong after this step.
std::optional<std::string> decodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must exist: "%2" at the end is refused, while in "%2F" the second digit is the
    // last character and passes.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexDigit(path[i + 1]);
    const int lo = hexDigit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// An address of the socket tables: 8 (IPv4) or 32 (IPv6) hexadecimal digits, each group of 8 a
// 32-bit word printed from its bytes in memory order; then ":" and the port in hexadecimal.
std::optional<SocketEnd> parseTableEnd(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port.empty() || port.size() > 4) {
    return std::nullopt;
  }
  auto word = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  SocketEnd end;
  std::uint8_t* bytes = end.address.data();
  // An IPv4 address is stored in its IPv6-mapped form, ::ffff:a.b.c.d, with the four address bytes
  // at 12 to 15.
  if (hex.size() == 8) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    bytes += 12;
  }
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    auto w = word(hex.substr(i, 8));
    if (!w) return std::nullopt;
    // Copying the word in the machine's own byte order undoes the way it was printed and restores
    // the address bytes in network order. Eight digits make four bytes, hence i / 2.
    std::memcpy(bytes + i / 2, &*w, 4);
  }
  auto p = word(port);
  if (!p) return std::nullopt;
  // At most four digits were let through, so the value fits 16 bits. The port is printed as a
  // number and needs no swapping.
  end.port = static_cast<std::uint16_t>(*p);
  return end;
}

}  // namespace

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> readSocketTable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// `address` is a number in host order whose highest byte comes first: 0x7F000001 is stored as 127,
// 0, 0, 1 behind the mapped prefix.
SocketEnd ipv4End(std::uint32_t address, std::uint16_t port) {
  SocketEnd end;
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  for (int i = 0; i < 4; ++i)
    end.address[12 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  end.port = port;
  return end;
}

// Finds the user id of the process end of a local connection by searching the tables that `read`
// supplies. nullopt means that no row matched, or that the matching row held no proper number.
std::optional<std::uint32_t> socketOwner(const SocketTableReader& read, const SocketEnd& client,
                                         const SocketEnd& server) {
  // Both tables are searched, since a socket opened as IPv6 can carry an IPv4 connection and is
  // then listed in tcp6 with a mapped address. A table that cannot be read is passed over.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read(path);
    if (!table) continue;
    std::string_view rest = *table;
    bool header = true;
    while (!rest.empty()) {
      const auto eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (header) {
        header = false;  // the column names
        continue;
      }
      // "sl local remote st tx:rx tr:when retrnsmt uid ..."
      std::string_view fields[8];
      std::size_t count = 0;
      std::size_t at = 0;
      // Columns are padded with varying numbers of blanks, so each field is found by skipping
      // blanks instead of by position. The uid is the eighth field; rows with fewer are ignored.
      while (count < 8) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        const auto stop = std::min(line.find(' ', at), line.size());
        fields[count++] = line.substr(at, stop - at);
        at = stop;
      }
      if (count < 8) continue;
      const auto local = parseTableEnd(fields[1]);
      const auto remote = parseTableEnd(fields[2]);
      // When both ends are on this machine the connection has two rows, mirror images of each
      // other. The client's row has the client as its local end; taking the other would yield the
      // server's user.
      if (!local || !remote || *local != client || *remote != server) continue;
      std::uint32_t uid = 0;
      const auto [ptr, ec] =
          std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
      if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) return std::nullopt;
      return uid;
    }
  }
  return std::nullopt;
}

// Asks the kernel over netlink for this one connection instead of reading the tables.
// `unavailable` tells the two kinds of nullopt apart: true means that the question could not be
// put or was refused, false that no owner was found.
std::optional<std::uint32_t> askSocketOwner(const SocketEnd& client, const SocketEnd& server,
                                            bool& unavailable) {
  unavailable = false;
  auto isV4 = [](const SocketEnd& e) {
    return std::all_of(e.address.begin(), e.address.begin() + 10, [](auto b) { return b == 0; }) &&
           e.address[10] == 0xff && e.address[11] == 0xff;
  };
  // Only if both ends are mapped IPv4 addresses is the question put as IPv4, with the last four
  // bytes of each; otherwise all sixteen are sent.
  const bool v4 = isV4(client) && isV4(server);
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.diag.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  // Every bit is set so that no connection state is left out.
  request.diag.idiag_states = ~0u;
  // The socket whose own end is the client's and whose peer is the server.
  request.diag.id.idiag_sport = htons(client.port);
  request.diag.id.idiag_dport = htons(server.port);
  std::memcpy(request.diag.id.idiag_src, client.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(request.diag.id.idiag_dst, server.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  // A socket's cookie is not known here; these values tell the kernel not to compare it.
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    unavailable = true;
    return std::nullopt;
  }
  sockaddr_nl kernel{};
  // The port id stays 0 from the initialisation, which addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> owner;
  // Aligned because the bytes are read through nlmsghdr pointers below.
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = -1;
  // If the request is not sent in full, `n` keeps its -1 and the case is reported as unavailable,
  // just like a failed receive. A receive interrupted by a signal is repeated.
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    do {
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) {
    unavailable = true;
    return std::nullopt;
  }
  auto len = static_cast<std::uint32_t>(n);
  // NLMSG_OK checks that a whole message lies within the bytes left, and NLMSG_NEXT lowers `len`
  // as it advances, so `len` must be a variable of its own.
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket is an answer; any other refusal means the kernel cannot be asked.
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != -ENOENT) unavailable = true;
      return std::nullopt;
    }
    // The length is checked before the payload is read as inet_diag_msg, so that a short message
    // is not read past its end. The first full answer settles the owner.
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      owner = m->idiag_uid;
      break;
    }
  }
  return owner;
}

}  // namespace talvex::app

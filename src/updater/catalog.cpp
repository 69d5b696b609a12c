/*
 * Fetches a release catalog over HTTPS, proves that its payload was signed with the release key
 * and picks the file for the running platform. checkWithCatalog drives the path: fetchCatalog
 * collects the bytes, verifyEnvelope turns them into a Manifest, and versionCompare decides
 * whether a file is looked up. Inside verifyEnvelope the parsed envelope gives the shape and the
 * signature text, while rawPayload cuts the payload's own bytes out of the same text for the
 * signature check and the manifest. saveCatalog runs verifyEnvelope afresh on the bytes it is
 * given.
 */
#include "updater/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "updater/crypto.h"
#include "updater/download.h"
#include "updater/errors.h"

namespace talvex::updater {

namespace {

// The four characters JSON allows as white space between tokens.
constexpr std::string_view kBlanks = " \t\r\n";

// `lower` must already be in lower case, since just `text` is folded; the folding covers ASCII
// letters and ignores the locale.
bool lowerEquals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// ---- versions ----

std::optional<std::array<int, 3>> parseVersion(std::string_view text) {
  std::array<int, 3> parts{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    // Canonical decimal: digits only, no leading zero but a lone 0.
    if (part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The length cap leaves room for the six digits of 100000, so 100001 to 999999 get this far
    // and are refused here.
    if (ec != std::errc() || end != part.data() + part.size() || value < 0 || value > 100000) {
      return std::nullopt;
    }
    // from_chars accepts a leading minus, and "-0" yields 0, which passes the range test above;
    // this test refuses it.
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = value;
    start = last ? text.size() : dot + 1;
  }
  return parts;
}

Error badVersion(std::string_view text) {
  return Error(fmt::format(text::kBadVersion, quote(text)));
}

// ---- the envelope's raw payload ----

// A scanner over a document that parseStrictJson accepted: it only has to find where values
// begin and end.
class Scanner {
public:
  // Holds a view, so the document must outlive the scanner and the pieces it returns.
  explicit Scanner(std::string_view text) : text_(text) {}

  void blanks() {
    while (pos_ < text_.size() && kBlanks.find(text_[pos_]) != std::string_view::npos)
      ++pos_;
  }
  // Consumes `c` on a match; otherwise the position stays at the character found, so the caller
  // can try another.
  bool take(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The raw text of the string token at the position, quotes included.
  std::optional<std::string_view> stringToken() {
    blanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t begin = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      pos_ += text_[pos_] == '\\' ? 2 : 1;
    }
    // The step of two may carry the position past the end, hence >= and not ==.
    if (pos_ >= text_.size()) return std::nullopt;
    ++pos_;
    return text_.substr(begin, pos_ - begin);
  }
  // The raw text of the value at the position.
  std::optional<std::string_view> value() {
    blanks();
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (c == '"') return stringToken();
    const std::size_t begin = pos_;
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        // Strings are stepped over whole, so a bracket inside one, as in {"a":"}"}, does not
        // change the depth.
        if (d == '"') {
          if (!stringToken()) return std::nullopt;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          // One counter serves both kinds of bracket, because the parser has already established
          // that they pair up. For {"a":[1]} the depth goes 1, 2, 1, 0 and the piece ends with the
          // outer brace.
          if (--depth == 0) return text_.substr(begin, pos_ - begin);
        }
      }
      return std::nullopt;
    }
    // A number, true, false or null runs up to the next delimiter, which stays unread so that
    // rawPayload can take its comma.
    while (pos_ < text_.size() &&
           std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return text_.substr(begin, pos_ - begin);
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The raw bytes of the top-level "payload" member (the document is valid, without repeated
// keys).
std::optional<std::string_view> rawPayload(std::string_view catalog) {
  // The result is a view into `catalog`, without the blanks around the value but with those inside
  // it. Writing the parsed payload out again could change spacing or key order, and the signature
  // would no longer match.
  Scanner s(catalog);
  if (!s.take('{')) return std::nullopt;
  if (s.take('}')) return std::nullopt;
  do {
    auto key = s.stringToken();
    if (!key || !s.take(':')) return std::nullopt;
    auto value = s.value();
    if (!value) return std::nullopt;
    auto decoded = parseStrictJson(*key);  // keys may be written with escapes
    if (decoded && decoded->is_string() && decoded->get<std::string>() == "payload") return value;
  } while (s.take(','));
  return std::nullopt;
}

// ---- the manifest's fields ----

// Readers of one field: absent or null leaves the value; a wrong JSON type fails.
bool readText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // Tested before the cast: 9223372036854775808 is one more than INT64_MAX and does not fit the
    // signed result.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool readArtifact(const Json& j, Artifact& a) {
  if (!j.is_object()) return false;
  return readText(j, "os", a.os) && readText(j, "arch", a.arch) && readText(j, "url", a.url) &&
         readText(j, "sha256", a.sha256) && readInt(j, "size", a.size);
}

bool readManifest(const Json& j, Manifest& m) {
  if (!j.is_object()) return false;
  // Missing fields pass here with their defaults, and verifyEnvelope refuses those it needs:
  // schema 0 is not 1, and an empty version does not parse.
  if (!(readInt(j, "schema", m.schema) && readText(j, "product", m.product) &&
        readText(j, "version", m.version) && readText(j, "channel", m.channel) &&
        readText(j, "publishedAt", m.publishedAt) &&
        readText(j, "minimumVersion", m.minimumVersion) && readText(j, "notes", m.notes))) {
    return false;
  }
  // A missing or null list leaves `files` empty, which verifyEnvelope refuses; a missing installer
  // is accepted.
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const Json& entry : *it) {
      Artifact a;
      if (!readArtifact(entry, a)) return false;
      m.files.push_back(std::move(a));
    }
  }
  if (auto it = j.find("installer"); it != j.end() && !it->is_null()) {
    Artifact a;
    if (!readArtifact(*it, a)) return false;
    m.installer = std::move(a);
  }
  return true;
}

// The first failure in the order address, size, digest gives the error. The size runs from 1 byte
// to 512 MiB inclusive, and the digest is 64 hex digits in either case, 32 bytes once decoded.
Status checkArtifact(const Artifact& a) {
  if (auto st = httpsURL(a.url); !st) return st;
  if (a.size < 1 || a.size > kMaxArtifactBytes) return fail(text::kBadSize);
  auto digest = decodeHex(a.sha256);
  if (!digest || digest->size() != 32) return fail(text::kBadDigest);
  return ok();
}

}  // namespace

Status httpsURL(std::string_view address) {
  auto refuse = [] { return fail(text::kNotHTTPS); };
  // Control characters, spaces and DEL are refused anywhere in the address. The unsigned cast
  // keeps bytes from 0x80 up from comparing as negative, and so as below 0x20, where char is
  // signed.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse();
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || !lowerEquals(address.substr(0, colon), "https")) {
    return refuse();
  }
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return refuse();
  rest.remove_prefix(2);
  if (address.find('#') != std::string_view::npos) return refuse();
  // The authority ends at the first slash or question mark, so an @ in the path or query is
  // allowed while one before that is refused.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host may hold colons of its own, so the port is looked for after the closing
  // bracket: "[a:b]:8443" gives `close` 4, host "a:b" and port "8443".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return refuse();
      port = after.substr(1);
    }
  } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // An empty port passes, whether the colon is missing or has nothing after it.
  if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse();
  }
  return ok();
}

Result<int> versionCompare(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va) return fail(badVersion(a));
  auto vb = parseVersion(b);
  if (!vb) return fail(badVersion(b));
  // The first part that differs decides, compared as a number: 1.10.0 against 1.9.0 sets 10
  // against 9 and gives 1, where text order would say the opposite.
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] < (*vb)[i] ? -1 : 1;
  }
  return 0;
}

std::string decodePublicKey(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  return decodeBase64(text).value_or(std::string());
}

Result<Manifest> verifyEnvelope(std::string_view catalog, std::string_view publicKey) {
  // A key text that did not decode arrives here as an empty string; testing the length first
  // reports it as a missing key and not as a bad signature.
  if (publicKey.size() != 32) return fail(text::kNoKey);

  // The envelope: a JSON object (no repeated key anywhere) with an object "payload" and a text
  // "signature".
  auto envelope = parseStrictJson(catalog, JsonLimits{64, kMaxCatalogBytes * 64});
  if (!envelope || !envelope->is_object()) return fail(text::kBadEnvelope);
  auto payloadIt = envelope->find("payload");
  auto signatureIt = envelope->find("signature");
  if (payloadIt == envelope->end() || !payloadIt->is_object() || signatureIt == envelope->end() ||
      !signatureIt->is_string()) {
    return fail(text::kBadEnvelope);
  }
  auto payload = rawPayload(catalog);
  if (!payload) return fail(text::kBadEnvelope);

  auto signature = decodeBase64(signatureIt->get<std::string>());
  if (!signature || !verifyEd25519(publicKey, *payload, *signature)) {
    return fail(text::kBadSignature);
  }

  // Decoded from the verified bytes themselves.
  Manifest m;
  auto decoded = parseStrictJson(*payload);
  if (!decoded || !readManifest(*decoded, m)) return fail(text::kBadManifest);

  // Tested ahead of the version, so a signed catalog of another product gets the error that says
  // so, whatever its version looks like.
  if (m.schema != 1 || m.product != "talvex") return fail(text::kOtherProduct);
  if (!parseVersion(m.version)) return fail(badVersion(m.version));
  // An empty minimum means that none is demanded; checkWithCatalog skips its own test in the same
  // case.
  if (!m.minimumVersion.empty() && !parseVersion(m.minimumVersion)) {
    return fail(badVersion(m.minimumVersion));
  }
  if (m.channel != "stable") return fail(text::kBadChannel);
  if (!parseRFC3339(m.publishedAt)) return fail(text::kBadPublished);
  if (m.files.empty() || m.files.size() > 12) return fail(text::kNoFiles);
  std::set<std::string> platforms;
  for (const Artifact& a : m.files) {
    if (auto st = checkArtifact(a); !st) return fail(st.error());
    // checkWithCatalog takes the first file that matches, so one entry for each os and arch pair
    // leaves its choice unambiguous.
    if (!platforms.insert(a.os + "/" + a.arch).second) return fail(text::kDuplicatePlatform);
  }
  if (m.installer) {
    if (auto st = checkArtifact(*m.installer); !st) return fail(st.error());
  }
  return m;
}

Client::Client(std::string publicKey, ClientOptions options)
    : publicKey_(std::move(publicKey)), options_(std::move(options)) {}

// The speed floor is set for downloads; otherwise those two fields keep the values HttpLimits
// starts with.
HttpLimits Client::limits(std::chrono::milliseconds total, bool download) const {
  HttpLimits l;
  l.connectTimeout = options_.connectTimeout;
  l.total = total;
  l.caFile = options_.caFile;
  if (download) {
    l.lowSpeedBytes = options_.lowSpeedBytes;
    l.lowSpeedTime = options_.lowSpeedTime;
  }
  return l;
}

Status Client::renameOver(const std::filesystem::path& from,
                          const std::filesystem::path& to) const {
  if (options_.rename) return options_.rename(from, to);
  return atomicReplace(from, to);
}

Result<std::string> Client::fetchCatalog(const Context& parent, const std::string& address,
                                         std::string_view currentVersion) const {
  if (auto st = httpsURL(address); !st) return fail(st.error());
  // This deadline is handed on together with `exchangeLimit`; with the default 90 seconds there,
  // the 20 seconds here are the shorter.
  auto [ctx, cancel] = Context::withTimeout(parent, std::chrono::seconds(20));
  std::string body;
  auto status =
      httpsGet(ctx, limits(options_.exchangeLimit, false), address,
               {"Accept: application/json", fmt::format("User-Agent: Talvex/{}", currentVersion)},
               [&](std::string_view chunk) -> Status {
                 // Tested before the append, so `body` never exceeds the cap: with 1048000 bytes
                 // held, a chunk of 600 would make 1048600, over 1048576, and ends the exchange.
                 if (body.size() + chunk.size() > kMaxCatalogBytes) {
                   return fail(text::kCatalogUnreadable);
                 }
                 body.append(chunk);
                 return ok();
               });
  cancel();
  if (!status) {
    if (is(status.error(), ErrNoResponse)) return fail(text::kServerUnavailable);
    return fail(text::kCatalogUnreadable);
  }
  // The status is looked at after the exchange, so the body of an error answer has been collected
  // under the same cap and is dropped here.
  if (*status != 200) return fail(fmt::format(text::kCatalogStatus, *status));
  return body;
}

Result<CheckResult> Client::checkWithCatalog(const Context& ctx, const std::string& address,
                                             std::string_view currentVersion, std::string_view os,
                                             std::string_view arch) const {
  auto catalog = fetchCatalog(ctx, address, currentVersion);
  if (!catalog) return fail(std::move(catalog.error()));
  auto manifest = verifyEnvelope(*catalog, publicKey_);
  if (!manifest) return fail(std::move(manifest.error()));
  auto newer = versionCompare(manifest->version, currentVersion);
  if (!newer) return fail(std::move(newer.error()));
  // Moves out of `manifest` and `catalog`; the code below must read the manifest through `result`.
  CheckResult result{std::move(*manifest), std::nullopt, std::move(*catalog)};
  // An equal or older release is a success without an artifact, and its minimumVersion is not
  // consulted.
  if (*newer <= 0) return result;
  const Manifest& m = result.manifest;
  if (!m.minimumVersion.empty()) {
    auto below = versionCompare(currentVersion, m.minimumVersion);
    if (!below) return fail(std::move(below.error()));
    // With a minimum of 1.3.0, a running 1.2.0 gives -1 and is refused, while 1.3.0 itself gives 0
    // and goes on.
    if (*below < 0) return fail(fmt::format(text::kNeedsMinimum, m.minimumVersion));
  }
  for (const Artifact& a : m.files) {
    if (a.os == os && a.arch == arch) {
      result.artifact = a;
      return result;
    }
  }
  return fail(fmt::format(text::kNoPlatformFile, os, arch));
}

Status Client::saveCatalog(std::string_view catalog, const std::filesystem::path& path) const {
  if (catalog.size() > kMaxCatalogBytes) return fail(text::kCatalogTooLarge);
  // Verification comes before the first touch of the disk, so a refused catalog creates no folder
  // and leaves the old file in place.
  if (auto m = verifyEnvelope(catalog, publicKey_); !m) return fail(std::move(m.error()));
  if (auto st = ensureDir(path.parent_path(), kPrivateDirMode); !st) return st;
  return writeFileAtomic(path, catalog, kDataFileMode, ".catalog-");
}

}  // namespace talvex::updater

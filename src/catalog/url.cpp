/*
 * Escapes text for URLs byte by byte, and leaves address parsing to libcurl and host name
 * conversion to ICU. The two escapers share one set of unreserved characters and one percent
 * encoder, and differ in the extra characters they keep and in how a blank is written. Parsing and
 * conversion return an empty optional on failure, and what libcurl allocates is held by owners
 * that free it on every return path.
 */
#include "catalog/url.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <memory>

namespace talvex::catalog {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The high four bits pick the first digit and the low four the second: byte 0xD0 gives 13 and 0,
// so %D0. The parameter is unsigned, so both indexes stay within 0 to 15.
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// An absent part makes curl_url_get return an error code, which becomes nothing here, so callers
// can test for a part with has_value.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> guard(raw);
  return std::string(raw);
}

}  // namespace

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string ParsedURL::hostname() const {
  // The size test keeps front and back off an empty host. For [::1], five characters, three are
  // taken from index 1: ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<ParsedURL> parseURL(std::string_view text) {
  // curl reads a C string: an embedded NUL would silently shorten the address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(text);
  // No default or guessed scheme is asked for, so example.com without a scheme is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL parsed;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parsed.scheme = *scheme;
  for (char& c : parsed.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parsed.host = *host;
  parsed.hasUserInfo = urlPart(u.get(), CURLUPART_USER).has_value() ||
                       urlPart(u.get(), CURLUPART_PASSWORD).has_value() ||
                       urlPart(u.get(), CURLUPART_OPTIONS).has_value();
  // Without the default-port flag libcurl gives only a port written in the address, so plain https
  // leaves this false.
  parsed.hasPort = urlPart(u.get(), CURLUPART_PORT).has_value();
  return parsed;
}

std::optional<std::string> idnaToASCII(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  // Built once: uidna_openUTS46 is costly and the converter is safe to share for conversions.
  static UIDNA* const idna = [] {
    UErrorCode s = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                               &s);
    return U_FAILURE(s) ? nullptr : p;
  }();
  if (idna == nullptr || host.size() > 0x7FFFFFFF) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(host.size() * 4 + 64, '\0');
  int32_t len =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // On overflow len is the size needed. ICU functions return at once when status already holds a
  // failure, so it is reset before the second call.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(len), '\0');
    len = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // The DNS length limits are not ours to check (a lookup form, not a DNS name).
  constexpr uint32_t kLengthErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports problems of the name itself in info.errors while status stays successful, so both
  // are tested.
  if ((info.errors & ~kLengthErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace talvex::catalog

#include "catalog/error_text.h"

#include <re2/re2.h>

#include "catalog/url.h"
#include "core/unicode.h"

namespace talvex::catalog {

namespace {

constexpr std::size_t kSnippetBytes = 180;
constexpr std::string_view kHidden = "[скрыто]";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
    changed = true;
  }
  if (!changed) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Pieces between runs of Unicode white space, joined by single blanks.
std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    char32_t c = decodeRune(text, pos, width);
    bool invalid = c == U'\uFFFD' && width == 1;
    if (!invalid && isSpace(c)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(text.substr(pos, width));
    }
    pos += width;
  }
  return out;
}

// Unicode white space as a character class body (RE2's \s is ASCII only).
#define TALVEX_WS "\\t\\n\\v\\f\\r\\x{85}\\p{Z}"

const RE2& addressPattern() {
  static const RE2 re("(?i)https?://[^" TALVEX_WS "\"'<>]+");
  return re;
}

const RE2& credentialPattern() {
  static const RE2 re("(?i)((?:api[-_]?key|access[-_]?token|authorization|key|token|password|"
                      "secret)[\"']?[" TALVEX_WS "]*[:=][" TALVEX_WS "]*[\"']?)"
                      "(?:(?:bearer|basic)[" TALVEX_WS "]+)?[^" TALVEX_WS "&\"'<>]+");
  return re;
}

#undef TALVEX_WS

}  // namespace

std::string safeSnippet(std::string_view data, const std::vector<std::string>& secrets) {
  std::string text(data);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    replaceAll(text, queryEscape(secret), kHidden);
    replaceAll(text, pathEscape(secret), kHidden);
    replaceAll(text, secret, kHidden);
  }
  return truncateBytes(collapseSpace(text), kSnippetBytes);
}

std::string sanitizeErrorMessage(std::string_view text) {
  // Most cells have no error: nothing to repair or hide, and no pattern matches an empty text.
  if (text.empty()) return {};
  // Made valid first: RE2 stops a match at a broken byte, which would leave the rest of a
  // value in the clear.
  std::string out = toValidUTF8(text);
  RE2::GlobalReplace(&out, addressPattern(), "[адрес скрыт]");
  RE2::GlobalReplace(&out, credentialPattern(), "\\1[скрыто]");
  return safeSnippet(out, {});
}

}  // namespace talvex::catalog

#include "catalog/domains.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "catalog/url.h"
#include "core/unicode.h"

namespace talvex::catalog {

namespace {

constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxDomains = 20;
// The longest DNS name in text form, without the final dot.
constexpr std::size_t kMaxNameBytes = 253;

bool hasControl(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    char32_t c = decodeRune(text, pos, width);
    pos += width;
    // Line breaks separate domains in this list, so they pass here.
    if (c == '\n' || c == '\r') continue;
    if (isControlRune(c)) return true;
  }
  return false;
}

bool isIPv4(const std::string& name) {
  in_addr addr{};
  return inet_pton(AF_INET, name.c_str(), &addr) == 1;
}

// Whether `name` read back as an address keeps its form: the URL parser takes short numeric
// forms such as "2.2" or "0x7f.1" for IPv4 addresses and rewrites them.
bool hostOfItself(const std::string& name) {
  auto url = parseURL("https://" + name + "/");
  return url && url->host == name;
}

bool validLabels(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    // Without a further dot the length is npos and substr takes the rest. For "a.b" the first pass
    // takes "a" and sets start to 2, the second takes "b" and ends the loop.
    std::string_view label = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

talvex::Result<std::string> normalizeProjectDomains(std::string_view text) {
  if (!isValidUTF8(text) || text.size() > kMaxTextBytes) {
    return fail("список доменов должен быть корректным текстом до 4096 байт");
  }
  if (hasControl(text)) return fail("домены не должны содержать управляющие символы");

  std::vector<std::string> names;
  std::size_t start = 0;
  // With <= a text ending in a separator gets one more, empty piece, which is skipped; the next
  // start is size + 1 and ends the loop. An empty text takes the same path and fails below for
  // want of names.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;

    // A bare domain gets a scheme so that both spellings go through one parser.
    if (piece.find("://") == std::string::npos) piece.insert(0, "https://");
    auto url = parseURL(piece);
    if (!url || url->hasUserInfo || (url->scheme != "http" && url->scheme != "https") ||
        url->host.empty() || url->hasPort || url->host.find(':') != std::string::npos) {
      return fail("укажите домен или HTTP(S)-адрес сайта без логина и порта");
    }
    std::string host = url->host;
    if (host.ends_with(".")) host.pop_back();
    auto ascii = idnaToASCII(toLower(host));
    std::string name = ascii ? *ascii : std::string();
    // Every leading "www." goes: what is stored comes back through this same function when the
    // profile is edited, and must come out unchanged.
    while (name.starts_with("www."))
      name.erase(0, 4);
    if (!ascii || name.empty() || name.size() > kMaxNameBytes ||
        name.find('.') == std::string::npos || isIPv4(name) || !hostOfItself(name)) {
      return fail("укажите корректное доменное имя сайта");
    }
    if (!validLabels(name)) return fail("домен содержит некорректную часть имени");
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    // Stands after the duplicate check, so with 20 names kept a repeated one still passes and a
    // new one fails.
    if (names.size() == kMaxDomains) return fail("в проекте можно указать не более 20 доменов");
    names.push_back(std::move(name));
  }
  if (names.empty()) return fail("укажите хотя бы один домен сайта");

  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace talvex::catalog

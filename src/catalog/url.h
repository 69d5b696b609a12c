// URL pieces the services and the store need: query and path escaping, parsing an address into
// its scheme, user information, host and port (libcurl's URL parser), and the IDNA lookup form of
// a host name (ICU's UTS #46).
//
// Thread contract: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvex::catalog {

// Query-component escaping: letters, digits and "-", "_", ".", "~" kept, a blank as "+", every
// other byte as "%XX" (upper-case hexadecimal).
std::string queryEscape(std::string_view text);
// Path-segment escaping: as queryEscape, but "$", "&", "+", ":", "=" and "@" are kept and a
// blank is "%20".
std::string pathEscape(std::string_view text);

struct ParsedURL {
  std::string scheme;  // lower-case
  bool hasUserInfo = false;
  std::string host;  // as written, an IPv6 address with its brackets
  bool hasPort = false;
  // The host without the brackets of an IPv6 address.
  std::string hostname() const;
};

// Parses an absolute URL; nothing when it cannot be read. Any scheme is accepted (callers check
// it); blanks in the path are allowed.
std::optional<ParsedURL> parseURL(std::string_view text);

// The ASCII form of a host name by UTS #46 lookup processing (non-transitional, STD3 ASCII rules,
// hyphen, joiner and Bidi checks, no DNS length check); nothing when the conversion fails.
std::optional<std::string> idnaToASCII(std::string_view host);

}  // namespace talvex::catalog

// The HTTPS addresses of the search services (scheme and host; request paths are appended).
// Fixed in the program, never edited by the user.
#pragma once

#include <string_view>

namespace talvex::catalog {

inline constexpr std::string_view kXMLRiverAddress = "https://xmlriver.com";
inline constexpr std::string_view kXMLStockAddress = "https://xmlstock.com";
// Takes the place of the XMLStock address when the service's mirror switch is on.
inline constexpr std::string_view kXMLStockMirrorAddress = "https://mirror.xmlstock.com";
inline constexpr std::string_view kXMLProxyAddress = "https://xmlproxy.ru";

}  // namespace talvex::catalog

/*
 * Turns stored text bytes into valid UTF-8. Valid input is returned as it is; otherwise the bytes
 * are walked one character at a time, and only where decoding fails are the next six bytes tested
 * as a surrogate pair and joined. Any other invalid byte, a lone surrogate included, rejects the
 * whole text.
 */
#include <cstdint>

#include "core/unicode.h"
#include "sourceprofile/snapshot.h"

namespace talvex::sourceprofile {
namespace {

bool within(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) {
  return b >= lo && b <= hi;
}

// ED A0..AF 80..BF  ED B0..BF 80..BF at `pos`: a high and a low surrogate, three bytes each.
bool cesuPairAt(std::string_view s, std::size_t pos) {
  if (s.size() - pos < 6) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  return b(0) == 0xED && within(b(1), 0xA0, 0xAF) && within(b(2), 0x80, 0xBF) && b(3) == 0xED &&
         within(b(4), 0xB0, 0xBF) && within(b(5), 0x80, 0xBF);
}

char32_t surrogateAt(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(s[pos + i]));
  };
  return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

}  // namespace

std::optional<std::string> decodeVantrelText(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t width = 0;
    const char32_t c = decodeRune(bytes, pos, width);
    if (c != 0xFFFD || width != 1) {  // a character, an encoded U+FFFD included
      out.append(bytes.substr(pos, width));
      pos += width;
      continue;
    }
    if (!cesuPairAt(bytes, pos)) return std::nullopt;
    const char32_t hi = surrogateAt(bytes, pos);
    const char32_t lo = surrogateAt(bytes, pos + 3);
    // For ED A0 BD ED B8 80 the halves are D83D and DE00, and 0x10000 + 0x3D * 1024 + 0x200 gives
    // U+1F600.
    appendRune(out, 0x10000 + (hi - 0xD800) * 1024 + (lo - 0xDC00));
    pos += 6;
  }
  return out;
}

}  // namespace talvex::sourceprofile

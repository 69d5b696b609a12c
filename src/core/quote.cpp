/*
 * Quotes a text by decoding it one code point at a time and choosing a form for each. Undecodable
 * bytes are handled first, then the quote and backslash, then printable characters, and whatever
 * is left gets a named or numeric escape. Each path moves on by the decoded width, so no byte is
 * skipped or read twice.
 */
#include "core/quote.h"

#include <unicode/uchar.h>

#include "core/unicode.h"

namespace talvex {
namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space. Other
// spaces, controls, format characters, surrogates, private use and unassigned code points are
// escaped.
bool isPrint(char32_t c) {
  if (c == ' ') return true;
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first: 4 digits start at shift 12 and go down to 0, so leading zeros are kept.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width;
    char32_t c = decodeRune(text, pos, width);
    // The width tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8 and is
    // copied as a printable symbol.
    if (width == 1 && c == 0xFFFD) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      pos += width;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(text.substr(pos, width));
    } else {
      switch (c) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < ' ' || c == 0x7F) {
          out.append("\\x");
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          appendHex(out, c, 4);
        } else {
          out.append("\\U");
          appendHex(out, c, 8);
        }
      }
    }
    pos += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace talvex

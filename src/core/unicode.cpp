/*
 * Walks UTF-8 one code point at a time and builds validation, trimming, case mapping, comparison,
 * truncation and UTF-16 conversion on that walk. decodeAt is the shared reader: callers advance by
 * the width it reports, which is at least 1 before the end, so their loops finish. appendRune is
 * the matching writer, used by the case mappings and by the conversion from UTF-16.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace talvex {
namespace {

// A genuine U+FFFD in the text is three bytes long, so this value with width 1 can only mean an
// invalid byte.
constexpr char32_t kReplacement = 0xFFFD;

// The code point at `pos` (U+FFFD with width 1 for an invalid byte, width 0 at the end). ICU
// reports an ill-formed sequence as its maximal subpart; like Go we step over one byte only, so
// each invalid byte counts (and is replaced) on its own.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& width) {
  if (pos >= text.size()) {
    width = 0;
    return kReplacement;
  }
  auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  auto c0 = s[0];
  if (c0 < 0x80) {
    width = 1;
    return c0;
  }
  // A code point takes at most four bytes. The cap also keeps the narrowing to 32 bits harmless
  // for very long texts.
  std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c;
  // Moves i past the sequence and sets c negative when it is ill-formed; i is then ignored in
  // favour of a one-byte step.
  U8_NEXT(s, i, length, c);
  if (c < 0) {
    width = 1;
    return kReplacement;
  }
  width = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

// The reserved size is only a starting point: an invalid byte grows to the three bytes of U+FFFD,
// and a mapped letter may differ in length from its source.
template <typename F> std::string mapRunes(std::string_view text, F&& f) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t w;
    char32_t c = decodeAt(text, pos, w);
    appendRune(out, f(c));
    pos += w;
  }
  return out;
}

// One code point folds to one, so "ß" does not match "ss".
char32_t fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t w;
    char32_t c = decodeAt(text, pos, w);
    if (c == kReplacement && w == 1) return false;
    pos += w;
  }
  return true;
}

std::string toValidUTF8(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t w;
    char32_t c = decodeAt(text, pos, w);
    if (c == kReplacement && w == 1) {
      out.append(replacement);
    } else {
      // Valid sequences are copied byte for byte, a genuine U+FFFD included.
      out.append(text.substr(pos, w));
    }
    pos += w;
  }
  return out;
}

bool isSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string trimSpace(std::string_view text) {
  // begin equal to the text size means no visible character has been found yet. For "  a b " the
  // walk ends with begin 2 and end 5, giving "a b"; a blank text keeps end at 0 and returns empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t w;
    char32_t c = decodeAt(text, pos, w);
    // An invalid byte decodes as U+FFFD, which is no space: it stays.
    if (!isSpace(c)) {
      if (begin == text.size()) begin = pos;
      end = pos + w;
    }
    pos += w;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string toLower(std::string_view text) {
  return mapRunes(
      text, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
}

std::string toUpper(std::string_view text) {
  return mapRunes(
      text, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
}

std::string caseFold(std::string_view text) {
  return mapRunes(text, fold);
}

// Each side advances by its own width, because equal characters may differ in length: the Kelvin
// sign takes three bytes and matches the one-byte "k". Invalid bytes compare equal to one another,
// since they all decode to U+FFFD.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t wa, wb;
    char32_t ca = decodeAt(a, i, wa);
    char32_t cb = decodeAt(b, j, wb);
    if (ca != cb && fold(ca) != fold(cb)) return false;
    i += wa;
    j += wb;
  }
  // Both texts must be used up, otherwise a prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    std::size_t w;
    decodeAt(text, pos, w);
    pos += w;
  }
  return n;
}

std::string truncateRunes(std::string_view text, std::size_t maxRunes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < maxRunes && pos < text.size(); ++n) {
    std::size_t w;
    decodeAt(text, pos, w);
    pos += w;
  }
  return std::string(text.substr(0, pos));
}

std::string truncateBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t w;
    decodeAt(text, pos, w);
    // With "яя" and a limit of 3, the first letter ends at byte 2 and the second would end at 4,
    // so two bytes are kept. The result is empty when even the first character does not fit.
    if (pos + w > maxBytes) break;
    pos += w;
  }
  return std::string(text.substr(0, pos));
}

bool isControlRune(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool hasControlRune(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    // A stray byte 0x80 to 0x9F decodes to U+FFFD and is not a control here; C1 controls count
    // only in their two-byte form.
    if (isControlRune(decodeRune(text, pos, width))) return true;
    pos += width == 0 ? 1 : width;
  }
  return false;
}

char32_t decodeRune(std::string_view text, std::size_t pos, std::size_t& width) {
  return decodeAt(text, pos, width);
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // The append macro below does no checking, so surrogates and values past the Unicode range must
  // be replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t w;
    char32_t c = decodeAt(text, pos, w);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 becomes the pair D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
    pos += w;
  }
  return out;
}

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = text[i++];
    // A lead unit takes the next unit only if that is a trail. Otherwise it becomes U+FFFD and the
    // next unit is read on its own, so D83D followed by "a" keeps the "a".
    if (U16_IS_LEAD(c) && i < text.size() && U16_IS_TRAIL(text[i])) {
      c = static_cast<char32_t>(U16_GET_SUPPLEMENTARY(c, text[i]));
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = kReplacement;
    }
    appendRune(out, c);
  }
  return out;
}

}  // namespace talvex

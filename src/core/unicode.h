// Unicode helpers over ICU for UTF-8 text.
//
// Invalid UTF-8: functions that map text (lower-casing, folding, trimming keeps bytes) replace
// each invalid byte by U+FFFD, as Go's strings.Map does; counting treats an invalid byte as one
// character.
//
// Thread contract: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvex {

bool isValidUTF8(std::string_view text);
// Every invalid byte replaced by `replacement` (U+FFFD by default).
std::string toValidUTF8(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

// Leading and trailing White_Space code points removed (Unicode's property, as Go's
// strings.TrimSpace).
std::string trimSpace(std::string_view text);
bool isSpace(char32_t c);

// Simple (one-to-one) lower-case mapping of every code point.
std::string toLower(std::string_view text);
// Simple upper-case mapping of every code point.
std::string toUpper(std::string_view text);
// Simple case folding (ICU default folding) of every code point.
std::string caseFold(std::string_view text);
// Equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// Number of code points.
std::size_t runeCount(std::string_view text);
// The first `maxRunes` code points.
std::string truncateRunes(std::string_view text, std::size_t maxRunes);
// At most `maxBytes` bytes, never splitting a character.
std::string truncateBytes(std::string_view text, std::size_t maxBytes);

// Decodes the code point at `pos`; sets `width` to its length (1 for an invalid byte, whose value
// is returned as U+FFFD).
char32_t decodeRune(std::string_view text, std::size_t pos, std::size_t& width);
// C0 controls, DEL and C1 controls.
bool isControlRune(char32_t c);
// Whether `text` holds a control character anywhere, line breaks included.
bool hasControlRune(std::string_view text);
void appendRune(std::string& out, char32_t c);

// UTF-16 <-> UTF-8; unpaired surrogates become U+FFFD.
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);

}  // namespace talvex

// The inside of a JSON string written straight into a text, as the program's dump writes it.
//
// Thread contract: pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace talvex {

// The inside of the JSON string of `text`, without its quotes, as dumpJson writes it (invalid UTF-8
// replaced); with `pageSafe`, <, > and & then written as \u003c, \u003e and \u0026, as a text
// that stands inside a page is. Pieces written one after another give the string of their whole
// text when each piece but the last ends before an ASCII byte of the whole.
void appendJsonStringInside(std::string& out, std::string_view text, bool pageSafe);

// `json`, a dump or a piece of one, with <, > and & written as \u003c, \u003e and \u0026: in a dump
// they stand only inside strings, so a page may embed the result anywhere.
void appendPageSafe(std::string& out, std::string_view json);

}  // namespace talvex

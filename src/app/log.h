// Log lines: plain text on the standard error stream, local date and time in front. There is no
// log file.
//
// Thread contract: thread-safe; each line is written with one call, so lines of different threads
// do not interleave.
#pragma once

#include <string_view>

namespace talvex::app {

// Writes "YYYY/MM/DD hh:mm:ss " (local time), `text` and a line break to standard error.
void logLine(std::string_view text);

}  // namespace talvex::app

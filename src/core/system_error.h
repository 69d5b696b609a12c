// The operating system's errors in the user's words, for every place that shows one.
//
// Thread contract: thread-safe (no state).
#pragma once

#include <string>
#include <system_error>

namespace talvex {

// The operating system's error number in the user's words: Russian for the common ones (no space,
// a read-only file system, no access, not a program, not found, name too long, not a folder, no
// resources, ...), the system's own text otherwise.
std::string systemErrorText(int code);
// The same for an error code of the system's categories; another category's own text.
std::string systemErrorText(const std::error_code& code);

}  // namespace talvex

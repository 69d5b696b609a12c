// RFC 3339 times as the program writes and reads them.
//
// Writing: nanoseconds with trailing zeros dropped (no fraction at all when it is zero), local
// time with its offset ("+03:00") or UTC ("Z"). Reading: RFC 3339 with an optional fraction of up
// to nine digits and "Z" or an offset.
//
// Thread contract: thread-safe (local time reads the process's zone through localtime_r).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint nowTime();

// "2026-12-15T23:27:06.123456789+03:00", trailing zeros of the fraction dropped.
std::string formatLocalNano(TimePoint t);
// "2026-12-15T20:27:06.123456789Z".
std::string formatUTCNano(TimePoint t);
// To the second, local time with offset: "2026-12-15T23:27:06+03:00".
std::string formatLocalSeconds(TimePoint t);

// Parses RFC 3339 ("T" or "t" between date and time, "Z"/"z" or "±hh:mm"). Error text:
// "неверное время %q".
Result<TimePoint> parseRFC3339(std::string_view text);

std::int64_t unixNanos(TimePoint t);
TimePoint fromUnixNanos(std::int64_t ns);

}  // namespace talvex

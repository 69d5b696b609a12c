// talvex_time_ns, the SQL function through which every ordering of runs by time goes: text time
// to Unix nanoseconds; and the way back that the stored file's report views take.
//
// Accepted, first match wins, no trimming: RFC 3339 with an optional fraction and a required zone
// ("Z" or "±hh:mm"); "YYYY-MM-DD hh:mm:ss" with an optional fraction, read as UTC (the database's
// own CURRENT_TIMESTAMP form); "YYYY-MM-DD", read as UTC midnight.
//
// Thread contract: thread-safe; the function keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::store {

// The moment of `text` as Unix nanoseconds. Errors: "неверная дата проверки" for any other form,
// "дата проверки вне поддерживаемого диапазона" when the moment does not fit a signed 64-bit
// count of nanoseconds.
[[nodiscard]] Result<std::int64_t> timeNs(std::string_view text);

// Unix nanoseconds `ns` as SQLite's strftime('%Y-%m-%dT%H:%M:%fZ', ns / 1000000000.0,
// 'unixepoch') writes them ("2026-01-01T00:00:00.123Z"), byte for byte: rounded to the
// millisecond through the same double arithmetic, within whose range every int64 falls.
[[nodiscard]] std::string sqliteMillisText(std::int64_t ns);

// Registers talvex_time_ns (deterministic, one argument) for every connection opened afterwards,
// read-only ones included. Idempotent; the store calls it before it opens any database.
void registerSqlFunctions();

}  // namespace talvex::store

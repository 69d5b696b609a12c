// Readers of the built-in region tables: gzip decompression with an output cap, and the CSV
// and line forms the tables are written in.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvex::catalog {

// The whole content of gzip data (concatenated members read as one); fails on damaged data or
// when the content would exceed `maxBytes`.
talvex::Result<std::string> gunzip(std::string_view data, std::size_t maxBytes);

// Reads CSV records with `separator` and RFC 4180 double-quote quoting (a quote inside an
// unquoted field is an error), any number of fields per record, LF or CR LF line ends, blank
// lines skipped. Each record goes to `row`; its error ends the reading and is returned as it
// is. A malformed text fails with "справочник регионов не прочитан полностью".
Status readCSV(std::string_view text, char separator,
               const std::function<Status(std::vector<std::string>& fields)>& row);

}  // namespace talvex::catalog

// The application's operations by name, as the loopback interface calls them: a fixed table of
// names, each argument decoded from its position in a JSON array, the result in the JSON form of
// its record.
//
// Argument decoding is the ordinary, lenient one: keys of a record match without regard to ASCII
// case and unknown keys are ignored; null leaves the zero value (an optional field not given);
// scalars keep their JSON types: a text is a string, an integer a number written without
// fraction or exponent, a boolean true/false.
//
// Thread contract: thread-safe. invoke keeps no state and holds no lock; the App is safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex::app {

class App;

// The argument at zero-based `position` of the array `args`, decoded into a T. Defined for
// std::string, std::int64_t, bool and the input records the table takes. Errors: "недостаточно
// аргументов" when `args` has no such position (or is not an array); "неверный формат аргумента
// %d" with the one-based position when the value has the wrong JSON type (the detail stays
// reachable as the cause).
template <typename T> [[nodiscard]] Result<T> decodeArg(const Json& args, std::size_t position);

// Runs the operation `name` (exact, case-sensitive) with the positional arguments `args`.
// Arguments beyond an operation's parameters are ignored. `vantrelSource` is the other program's
// folder given on the command line, empty when none was. Returns the result's JSON (null for an
// operation that answers only an error) or an error: "метод недоступен" for a name outside the
// table, a decoding error of the first bad argument (nothing is run then), else the operation's
// own error unchanged.
// The names of the table, sorted.
std::vector<std::string_view> operationNames();

[[nodiscard]] Result<Json> invoke(App& app, std::string_view vantrelSource, std::string_view name,
                                  const Json& args);

// An operation's error as invoke answers it: a low-level English text is said in words, with the
// original as the cause.
[[nodiscard]] Error inUserWords(Error err);

}  // namespace talvex::app

// Go-style "%q" quoting: the text in double quotes, with quotes, backslashes and control
// characters escaped by a backslash (\a \b \f \n \r \t \v, else \xNN, \uNNNN or \UNNNNNNNN);
// printable characters (Unicode's graphic ones) stay as they are; an invalid UTF-8 byte becomes
// \xNN.
#pragma once

#include <string>
#include <string_view>

namespace talvex {

std::string quote(std::string_view text);

}  // namespace talvex

// The program's command line: options written with one or two dashes, a value after "=" or as
// the next argument, booleans standing alone; parsing stops at the first argument that is not an
// option ("--" ends the options too) and the rest is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvex::app {

struct CommandLine {
  bool preview = false;
  bool api = false;
  std::int64_t previewPort = 5177;
  std::string vantrelSource;
  std::string applyUpdate;
  std::string dataDir;
  bool dataDirGiven = false;  // given, possibly with an empty value
  bool help = false;          // "-h", "-help" or "--help"
};

// `args` without the program's own path. Errors (a malformed command line): "неизвестный
// параметр: -%s", "параметру -%s нужно значение", "неверное значение %q параметра -%s: %s",
// "неверный синтаксис параметра: %s".
[[nodiscard]] Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// The options with their help texts, for the standard error stream.
std::string commandLineUsage();

}  // namespace talvex::app

/*
 * Builds a stamped line in one string, then writes and flushes it to stderr.
 */
#include "app/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace talvex::app {

void logLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills this call's own buffer; plain localtime would share one between threads.
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace talvex::app

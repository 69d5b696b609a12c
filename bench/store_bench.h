// What the store benchmarks share: failing loudly (the temporary folder removed first) and wall
// times in milliseconds.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/error.h"

namespace talvex::bench {

using SteadyClock = std::chrono::steady_clock;

// The benchmark's name in its failure lines; set first thing in main.
inline const char* gName = "bench";
// The temporary folder this run made, removed when it fails too.
inline std::filesystem::path gMadeDir;

inline double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", gName, what.c_str());
  if (!gMadeDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gMadeDir, ec);
  }
  std::exit(1);
}

template <typename T> T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}

inline void must(const Status& st, const char* what) {
  if (!st) die(fmt::format("{}: {}", what, st.error().text()));
}

}  // namespace talvex::bench

// One fuzz target: LLVMFuzzerTestOneInput, and the seeds its corpus starts from, made by this
// program's own encoders. The same file builds the replay of the test command (replay_main.cpp)
// and the coverage-guided build of scripts/fuzz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace talvex::fuzz {

// The seeds of the target, as whole inputs.
std::vector<std::string> seeds();

// An oracle that does not hold: reported and the process stopped, as a sanitizer stops it, so
// that the fuzzer keeps the input as a reproducer.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace talvex::fuzz

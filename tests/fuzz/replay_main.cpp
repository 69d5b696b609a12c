// The replay of a fuzz target's corpus: every seed the target makes and damaged copies of it, then
// every file of the folders and files named on the command line (the reproducers kept under
// corpus/<target>/), each fed once to LLVMFuzzerTestOneInput. "--write-seeds DIR" writes the seeds
// as files instead, the starting corpus of scripts/fuzz.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/target.h"
#include "testkit/sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCuts = 12;
constexpr std::size_t kFlipped = 24;

void feed(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write-seeds") {
    fs::create_directories(args[1]);
    for (const std::string& seed : talvex::fuzz::seeds()) {
      std::ofstream(fs::path(args[1]) / talvex::testkit::sha256Hex(seed), std::ios::binary) << seed;
    }
    return 0;
  }
  std::size_t fed = 0;
  // Each seed, and damaged copies of it made the same way on every run: cut at lengths spread
  // over it, and with a few bits flipped.
  std::mt19937_64 rng(20261218);
  for (const std::string& seed : talvex::fuzz::seeds()) {
    feed(seed);
    ++fed;
    for (std::size_t i = 1; i <= kCuts && i * seed.size() / (kCuts + 1) > 0; ++i) {
      feed(seed.substr(0, i * seed.size() / (kCuts + 1)));
      ++fed;
    }
    for (std::size_t i = 0; i < kFlipped && !seed.empty(); ++i) {
      std::string copy = seed;
      for (std::size_t flips = 1 + rng() % 4; flips > 0; --flips)
        copy[rng() % copy.size()] ^= static_cast<char>(1u << (rng() % 8));
      feed(copy);
      ++fed;
    }
  }
  for (const std::string& arg : args) {
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::exists(arg)) {
      files.emplace_back(arg);
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      feed(readFile(file));
      ++fed;
    }
  }
  std::printf("replayed %zu inputs\n", fed);
  return 0;
}

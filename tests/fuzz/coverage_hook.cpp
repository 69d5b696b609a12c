// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: g++ calls
// __sanitizer_cov_trace_pc at every edge, and libFuzzer (built for clang's inline counters) is
// told of a table of 8-bit counters that those calls bump, one per hashed return address. Only
// the fuzzing build links it into the fuzzer; the replay build of scripts/fuzz links it too, for
// the same symbols, and never registers anything.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 20;
alignas(64) std::uint8_t counters[kCounters];
// Pairs of (address, flags) as libFuzzer expects them: the counter's index stands for its address.
alignas(64) std::uintptr_t pcs[kCounters * 2];

}  // namespace

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop)
    __attribute__((weak));
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop)
    __attribute__((weak));

__attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9e3779b97f4a7c15ULL;
  std::uint8_t& c = counters[(pc >> 40) & (kCounters - 1)];
  c = static_cast<std::uint8_t>(c + 1 + (c == 255));
}
}

namespace {

__attribute__((constructor, no_sanitize_coverage)) void registerCounters() {
  if (__sanitizer_cov_8bit_counters_init == nullptr) return;
  for (std::size_t i = 0; i < kCounters; ++i)
    pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  if (__sanitizer_cov_pcs_init != nullptr) __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}

}  // namespace

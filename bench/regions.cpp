// The first load of the built-in region catalogues: how long it takes and how much memory it
// keeps, with the first searches after it.
//
// The process does nothing else before, so the figures are the load's own: the geography table
// (read when the catalogues object is made), then the catalogues (country labels, the Google
// list, the Yandex list), then a few searches of the loaded Google catalogue. Memory is the heap
// in use (malloc's count) and the resident set, each before and after.
//
// Output: one "name: value unit" line per figure. Exit status 1: a load or a search failed.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "catalog/regions.h"

namespace {

using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// In use: the arena's blocks and the large blocks malloc maps on their own.
double heapMiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's processor time: less disturbed than the wall clock by other work on the machine.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  using namespace talvex::catalog;
  const double heap0 = heapMiB();
  const long rss0 = residentKiB();

  auto start = Clock::now();
  const auto geography = loadGoogleGeography();
  const double geographyMs = msSince(start);
  const double heap1 = heapMiB();
  const long rss1 = residentKiB();
  if (!geography) {
    std::fprintf(stderr, "geography: %s\n", geography.error().text().c_str());
    return 1;
  }

  start = Clock::now();
  const double cpu0 = cpuMs();
  const auto loaded = loadRegionCatalogs();
  const double loadCpuMs = cpuMs() - cpu0;
  const double loadMs = msSince(start);
  const double heap2 = heapMiB();
  const long rss2 = residentKiB();
  if (!loaded) {
    std::fprintf(stderr, "catalogues: %s\n", loaded.error().text().c_str());
    return 1;
  }
  auto infos = regionCatalogInfos();
  if (!infos) return 1;

  std::printf("google regions: %lld\n", static_cast<long long>((*infos)[1].count));
  std::printf("google selectable: %lld\n", static_cast<long long>((*infos)[1].selectableCount));
  std::printf("google countries: %lld\n", static_cast<long long>((*infos)[1].countryCount));
  std::printf("yandex regions: %lld\n", static_cast<long long>((*infos)[0].count));
  std::printf("geography load: %.1f ms\n", geographyMs);
  std::printf("geography heap: %.1f MiB\n", heap1 - heap0);
  std::printf("geography resident: %.1f MiB\n", static_cast<double>(rss1 - rss0) / 1024.0);
  std::printf("catalogue load: %.1f ms\n", loadMs);
  std::printf("catalogue load cpu: %.1f ms\n", loadCpuMs);
  std::printf("catalogue heap: %.1f MiB\n", heap2 - heap1);
  std::printf("catalogue resident: %.1f MiB\n", static_cast<double>(rss2 - rss1) / 1024.0);

  for (const char* query : {"москва", "kazan", "a", ""}) {
    start = Clock::now();
    auto found = searchRegions("google", query, 0, std::nullopt, 0, 50);
    const double ms = msSince(start);
    if (!found) return 1;
    std::printf("google search \"%s\": %.2f ms (%lld matches)\n", query, ms,
                static_cast<long long>(found->total));
  }
  return 0;
}

// The replaced operator new and delete of a test executable, and their hooks.
#include "testkit/allocations/allocations.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace talvex::testkit::allocations {
namespace {

// Atomics with constant initial values are ready before any dynamic initialisation, so allocations
// made by static constructors can already read them.
std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> total{0};
std::atomic<std::size_t> failing{0};
// Bytes of the blocks made while counting and not yet freed, and their most.
std::atomic<std::ptrdiff_t> live{0};
// Signed, since freeing blocks made before counting can take the balance below zero.
std::atomic<std::ptrdiff_t> peak{0};

}  // namespace

void startCounting() {
  largest = 0;
  total = 0;
  live = 0;
  peak = 0;
  // Set last, so that counting begins after the figures are cleared.
  counting = true;
}
void stopCounting() {
  // The figures stay readable until the next start.
  counting = false;
}
std::size_t largestCounted() {
  return largest.load();
}
std::size_t totalCounted() {
  return total.load();
}
std::size_t peakHeldCounted() {
  return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, peak.load()));
}
void failFrom(std::size_t bytes) {
  failing = bytes;
}

namespace {

void* allocate(std::size_t size) {
  const std::size_t limit = failing.load(std::memory_order_relaxed);
  // Checked before counting, so a refused request is in no figure. With failFrom(1000), 999 bytes
  // pass and 1000 throw.
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    total.fetch_add(size, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
    // thread has stored a larger one.
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like a failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    if (counting.load(std::memory_order_relaxed)) {
      // Uses the allocator's size, which release() can read back from the pointer. fetch_add
      // returns the old balance, so the size is added once more.
      const auto held = live.fetch_add(static_cast<std::ptrdiff_t>(::malloc_usable_size(p))) +
                        static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
      std::ptrdiff_t seen = peak.load(std::memory_order_relaxed);
      while (held > seen && !peak.compare_exchange_weak(seen, held)) {
      }
    }
    return p;
  }
  throw std::bad_alloc();
}

void release(void* p) {
  // The size must be read before the block is freed.
  if (p != nullptr && counting.load(std::memory_order_relaxed))
    live.fetch_sub(static_cast<std::ptrdiff_t>(::malloc_usable_size(p)));
  std::free(p);
}

}  // namespace
}  // namespace talvex::testkit::allocations

// Every plain form is replaced, so that whatever one form allocates another can free.
void* operator new(std::size_t size) {
  return talvex::testkit::allocations::allocate(size);
}
void* operator new[](std::size_t size) {
  return talvex::testkit::allocations::allocate(size);
}
// failFrom() reaches this form too, as a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return talvex::testkit::allocations::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  talvex::testkit::allocations::release(p);
}
void operator delete[](void* p) noexcept {
  talvex::testkit::allocations::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  talvex::testkit::allocations::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  talvex::testkit::allocations::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  talvex::testkit::allocations::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  talvex::testkit::allocations::release(p);
}

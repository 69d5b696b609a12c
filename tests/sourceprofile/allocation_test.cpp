// A header that declares 2,000,000 rows over a file of a hundred bytes must not make the reader
// reserve memory for them. Counts the bytes asked of operator new while a parse runs.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "sourceprofile/snapshot.h"
#include "testkit/vantrel_files.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> total{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    total.fetch_add(size, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every plain form is replaced, so that whatever one form allocates another can free.
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace talvex::sourceprofile {
namespace {

namespace vantrel = testkit::vantrel;

TEST(SnapshotAllocation, DeclaredRowCountsReserveOnlyWhatTheBytesCanHold) {
  for (unsigned sub : {0u, 1u, 2u}) {
    vantrel::Snapshot s;
    s.subformat = sub;
    s.keywordRows = 2'000'000;
    s.keywords = {{1, "a", {1, 2, 3}}};
    const std::string data = vantrel::write(s).bytes;
    ASSERT_LT(data.size(), 100u);
    largest = 0;
    total = 0;
    counting = true;
    auto parsed = parseSnapshot(data);
    counting = false;
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), "не распознана структура строк KeyW");
    EXPECT_LT(largest.load(), 64u * 1024) << "sub-format " << sub;
    EXPECT_LT(total.load(), 256u * 1024) << "sub-format " << sub;
  }
}

}  // namespace
}  // namespace talvex::sourceprofile

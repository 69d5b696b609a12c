// An allocation that fails on the import's own thread or on a thread that reads ahead ends the
// import with its error, never the program. Allocations of a large file are made to fail once
// the run reaches a chosen phase.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/context.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "testkit/store_fixture.h"
#include "testkit/vantrel_files.h"

namespace {

// Allocations of at least this many bytes fail while armed.
std::atomic<std::size_t> failFrom{0};

void* allocate(std::size_t size) {
  const std::size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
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

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

class ImportAllocationTest : public testkit::StoreTest {
protected:
  void TearDown() override {
    failFrom = 0;
    StoreTest::TearDown();
  }
};

TEST_F(ImportAllocationTest, AFailedAllocationEndsTheImportWithItsError) {
  // A project whose newest file has 4 MiB, beside a small older one.
  vantrel::DataFolder data(dir() / "data");
  vantrel::ProjectSnapshot small;
  small.keywords = {"окна"};
  data.file("Projects/A/1705296600.dat", vantrel::projectSnapshot(small));
  vantrel::Snapshot large;
  large.keywords = {{1, std::string(std::size_t{4} << 20, 'k'), {0, 0, 0}}};
  data.file("Projects/A/1705296700.dat", vantrel::write(large).bytes);

  struct Case {
    const char* armedAt;  // the phase whose first progress arms the failure
    std::string error;
  };
  const Case cases[] = {
      // Planning reads the newest file on the import's thread.
      {"inventory", "недостаточно памяти для импорта"},
      // The snapshots are read ahead of their saves on threads of their own.
      {"projects", "архив A/1705296700.dat: недостаточно памяти, чтобы прочитать снимок"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.armedAt);
    FullImportOptions options;
    options.progress = [&](const ImportProgress& p) {
      if (p.phase == c.armedAt) failFrom = std::size_t{1} << 20;
    };
    FullImportReport report;
    auto st = VantrelFolder{}.importAll(Context::background(), (dir() / "data").string(), store(),
                                        options, report);
    failFrom = 0;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // The import runs whole once the memory is there.
  FullImportReport report;
  auto st = VantrelFolder{}.importAll(Context::background(), (dir() / "data").string(), store(),
                                      {}, report);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.snapshotCount, 2);
}

}  // namespace
}  // namespace talvex::importer

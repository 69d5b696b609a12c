// An allocation that fails on the import's own thread or on a thread that reads ahead ends the
// import with its error, never the program. Allocations of a large file are made to fail once
// the run reaches a chosen phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "store/source_archive.h"
#include "testkit/allocations/allocations.h"
#include "testkit/store_fixture.h"
#include "testkit/threads/threads.h"
#include "testkit/vantrel_files.h"

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

class ImportAllocationTest : public testkit::StoreTest {
protected:
  void TearDown() override {
    testkit::allocations::failFrom(0);
    testkit::threads::failStarts(false);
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
      if (p.phase == c.armedAt) testkit::allocations::failFrom(std::size_t{1} << 20);
    };
    FullImportReport report;
    auto st = VantrelFolder{}.importAll(Context::background(), (dir() / "data").string(), store(),
                                        options, report);
    testkit::allocations::failFrom(0);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  // The import runs whole once the memory is there.
  FullImportReport report;
  auto st = VantrelFolder{}.importAll(Context::background(), (dir() / "data").string(), store(), {},
                                      report);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.snapshotCount, 2);

  // Loading the stored large snapshot without the memory for it is no sign of a damaged file.
  const std::string project = scalar("SELECT project_id FROM source_current");
  const std::string check = scalar("SELECT check_id FROM source_current");
  testkit::allocations::failFrom(std::size_t{1} << 20);
  auto loaded = store::sourceSnapshot(store(), Context::background(), project, check);
  testkit::allocations::failFrom(0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "недостаточно памяти для этой операции");
  EXPECT_TRUE(store::sourceSnapshot(store(), Context::background(), project, check));
}

// Without threads to read ahead the import still runs, each file read when its save takes it.
TEST_F(ImportAllocationTest, AnImportWithoutItsReadingThreads) {
  vantrel::DataFolder data(dir() / "data");
  vantrel::ProjectSnapshot p;
  p.keywords = {"окна"};
  data.file("Projects/A/1705296600.dat", vantrel::projectSnapshot(p));
  data.file("Projects/A/1705296700.dat", vantrel::projectSnapshot(p));
  FullImportReport report;
  testkit::threads::failStarts(true);
  auto st = VantrelFolder{}.importAll(Context::background(), (dir() / "data").string(), store(), {},
                                      report);
  testkit::threads::failStarts(false);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(report.snapshotCount, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 2);
}

}  // namespace
}  // namespace talvex::importer

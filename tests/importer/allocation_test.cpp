// An allocation that fails on the import's own thread or on a thread that reads ahead ends the
// import with its error, never the program. Allocations of a large file are made to fail once
// the run reaches a chosen phase.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "importer/plan.h"
#include "importer/run.h"
#include "model/msgpack.h"
#include "store/reports.h"
#include "store/source/archive.h"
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

// Reading the report of an imported project never holds a stored snapshot decoded: the largest
// block any report read asks for stays under half the snapshot's stored (MessagePack) form,
// which the whole decoding holds at once, beside a tree many times its size, and under 160 bytes
// a keyword. The current view,
// the newest imported run and the run before it (whose report compares with the snapshot before
// it), each of two files of 3,000 keywords in four columns.
TEST_F(ImportAllocationTest, AnImportedProjectsReportHoldsNoDecodedSnapshot) {
  vantrel::DataFolder data(dir() / "data");
  std::size_t stored = 0;
  for (int s = 0; s < 2; ++s) {
    vantrel::Snapshot file;
    for (int k = 0; k < 3000; ++k)
      file.keywords.push_back({1, "окна " + std::to_string(k), {0x11, 0x22, 0x33}});
    for (const char* tag : {"YFrq", "Yand", "Goog", "Mail"}) {
      vantrel::Group g;
      g.tag = tag;
      g.name = tag;
      g.cells.resize(file.keywords.size());
      for (std::size_t k = 0; k < g.cells.size(); ++k) {
        g.cells[k].frequency = static_cast<std::int64_t>(k * 7 % 5000);
        g.cells[k].position = static_cast<std::int64_t>(1 + (k + s) % 100);
      }
      file.groups.push_back(std::move(g));
    }
    const auto written = vantrel::write(file);
    stored = model::toMsgpack(written.expected).size();
    data.file("Projects/A/" + std::to_string(1705296600 + s * 86400) + ".dat", written.bytes);
  }
  FullImportReport report;
  ASSERT_TRUE(VantrelFolder{}
                  .importAll(Context::background(), (dir() / "data").string(), store(), {}, report)
                  .has_value());
  ASSERT_EQ(report.snapshotCount, 2);
  const std::string project = scalar("SELECT project_id FROM source_current");
  const std::string earlier = scalar("SELECT check_id FROM source_snapshots ORDER BY started_ns "
                                     "LIMIT 1");

  struct Case {
    const char* view;
    std::function<Result<model::ProjectDetail>(const store::KeywordRowSink&)> read;
  };
  const Case cases[] = {
      {"current",
       [&](const store::KeywordRowSink& each) {
         return store::projectDetailAt(store(), Context::background(), project, "", each);
       }},
      {"latest",
       [&](const store::KeywordRowSink& each) {
         return store::latestProjectDetail(store(), Context::background(), project, each);
       }},
      {"earlier run",
       [&](const store::KeywordRowSink& each) {
         return store::projectDetailAt(store(), Context::background(), project, earlier, each);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    std::size_t rows = 0;
    testkit::allocations::startCounting();
    auto detail = c.read([&](model::KeywordRow&, std::size_t) { ++rows; });
    testkit::allocations::stopCounting();
    ASSERT_TRUE(detail.has_value()) << detail.error().text();
    EXPECT_EQ(rows, 3000u);
    EXPECT_LT(testkit::allocations::largestCounted(), stored / 2) << "stored form " << stored;
    // Nor any table of the reading more than 160 bytes a keyword: the native fold's cell table,
    // the largest, has room for four cells a keyword.
    EXPECT_LT(testkit::allocations::largestCounted(), 3000u * 160);
  }
}

}  // namespace
}  // namespace talvex::importer

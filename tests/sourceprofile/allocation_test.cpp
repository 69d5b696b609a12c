// A header that declares 2,000,000 rows over a file of a hundred bytes must not make the reader
// reserve memory for them. Counts the bytes asked of operator new while a parse runs.
#include <string>

#include <gtest/gtest.h>

#include "sourceprofile/snapshot.h"
#include "testkit/allocations/allocations.h"
#include "testkit/vantrel_files.h"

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
    testkit::allocations::startCounting();
    auto parsed = parseSnapshot(data);
    testkit::allocations::stopCounting();
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), "не распознана структура строк KeyW");
    EXPECT_LT(testkit::allocations::largestCounted(), 64u * 1024) << "sub-format " << sub;
    EXPECT_LT(testkit::allocations::totalCounted(), 256u * 1024) << "sub-format " << sub;
  }
}

}  // namespace
}  // namespace talvex::sourceprofile

// Source archives as stored: compression, revision heads, and the loaders of an archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/context.h"
#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "store/source_archive.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

TEST(SourceCompression, RoundTripsAndCompresses) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "окна пвх " + std::to_string(i % 97) + "\n";
  const std::string packed = sourceprofile::compressSource(text);
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(sourceprofile::decompressSource(packed).value(), text);
  // The empty input is a valid frame of its own.
  EXPECT_EQ(sourceprofile::decompressSource(sourceprofile::compressSource("")).value(), "");
}

TEST(SourceVersionAfter, RevisionFirstThenLowerCasedHash) {
  struct Case {
    std::int64_t revA;
    std::string hashA;
    std::int64_t revB;
    std::string hashB;
    bool after;
  };
  const Case cases[] = {
      {2, "aa", 1, "ff", true},  {1, "ff", 2, "aa", false}, {5, "b0", 5, "a0", true},
      {5, "a0", 5, "b0", false}, {5, "AB", 5, "ab", false}, {5, "ab", 5, "AB", false},
      {5, "B0", 5, "a0", true},  {5, "ab", 5, "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sourceVersionAfter(c.revA, c.hashA, c.revB, c.hashB), c.after)
        << c.revA << c.hashA << " vs " << c.revB << c.hashB;
  }
}

class SourceArchiveTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    exec("INSERT INTO projects(id, name) VALUES ('p', 'P'), ('q', 'Q');"
         "INSERT INTO checks(id, project_id, status, started_at) VALUES "
         "('run', 'p', 'completed', '2024-01-01T00:00:00Z'),"
         "('src', 'p', 'completed', '2024-01-02T00:00:00Z');");
  }

  // An archive of check "src" holding `snapshot` and `ids`, without a revision head.
  void storeArchive(const model::SourceSnapshot& snapshot, const std::vector<std::int64_t>& ids,
                    const std::string& sha = std::string(64, 'A')) {
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    const std::string snapshotBlob = encodeSourceSnapshot(snapshot);
    const std::string idsBlob = encodeSourceKeywordIds(ids);
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, raw_zstd,
  snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known)
VALUES ('src', 'p', 'A/1.dat', ?, 'QXv2/2', 1, x'', ?, ?, ?, 0)
)sql");
      q.bind(1, sha);
      q.bind(2, snapshotBlob.data(), static_cast<int>(snapshotBlob.size()));
      q.bind(3, idsBlob.data(), static_cast<int>(idsBlob.size()));
      q.bind(4, static_cast<std::int64_t>(ids.size()));
      q.exec();
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  static model::SourceSnapshot twoKeywords() {
    model::SourceSnapshot s;
    s.format = "QXv2/2";
    s.keywords = {{"окна", true, ""}, {"двери", false, "#112233"}};
    model::SourceSnapshotColumn c;
    c.tag = "Yand";
    c.kind = 2;
    c.cells.resize(2);
    c.cells[0].position = 4;
    s.columns.push_back(c);
    return s;
  }
};

TEST_F(SourceArchiveTest, AHeadOnceCreatedStays) {
  storeArchive(twoKeywords(), {1, 2});
  auto first = sourceRunVersion(store(), Context::background(), "src");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->source);
  EXPECT_GT(first->revisionNs, 0);
  EXPECT_EQ(first->sha256, std::string(64, 'a'));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads WHERE check_id = 'src' AND "
                  "sha256 = '" +
                  std::string(64, 'a') + "'"),
            1);
  for (int i = 0; i < 3; ++i) {
    auto again = sourceRunVersion(store(), Context::background(), "src");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
  }
  reopen();
  EXPECT_EQ(sourceRunVersion(store(), Context::background(), "src").value(), *first);
}

TEST_F(SourceArchiveTest, AnOrdinaryRunHasNoVersionAndGetsNoHead) {
  auto version = sourceRunVersion(store(), Context::background(), "run");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, SourceVersion{});
  auto transport = sourceTransportArchive(store(), Context::background(), "p", "run");
  ASSERT_TRUE(transport.has_value());
  EXPECT_FALSE(transport->source);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads"), 0);
}

TEST_F(SourceArchiveTest, AHeadOfAnotherHashRefusesEveryReader) {
  storeArchive(twoKeywords(), {1, 2});
  exec("INSERT INTO source_revision_heads(check_id, revision_ns, sha256) VALUES ('src', 1, '" +
       std::string(64, 'b') + "')");
  auto version = sourceRunVersion(store(), Context::background(), "src");
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().text(), "редакция исходного снимка не соответствует архиву");
  auto transport = sourceTransportArchive(store(), Context::background(), "p", "src");
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().text(), "редакция исходного снимка не соответствует архиву");

  // The same hash in other letters is the archive's own.
  exec("UPDATE source_revision_heads SET revision_ns = 5, sha256 = '" + std::string(64, 'A') + "'");
  EXPECT_EQ(sourceRunVersion(store(), Context::background(), "src").value(),
            (SourceVersion{5, std::string(64, 'a'), true}));
}

TEST_F(SourceArchiveTest, TransportArchiveOfItsOwnProjectOnly) {
  storeArchive(twoKeywords(), {1, 2});
  auto other = sourceTransportArchive(store(), Context::background(), "q", "src");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(is(other.error(), ErrNoRows));
  // The head made on the way is rolled back with the failed read.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads"), 0);

  auto own = sourceTransportArchive(store(), Context::background(), "p", "src");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_TRUE(own->source);
  EXPECT_EQ(own->run.path, "A/1.dat");
  EXPECT_EQ(own->run.sha256, std::string(64, 'a'));
  EXPECT_GT(own->run.revisionNs, 0);
  EXPECT_EQ(decodeSourceSnapshot(own->snapshotZstd).value(), twoKeywords());
  EXPECT_EQ(decodeSourceKeywordIds(own->keywordIdsZstd).value(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(SourceArchiveTest, LoadersDecodeAndCheckTheCorpus) {
  storeArchive(twoKeywords(), {7, std::numeric_limits<std::int64_t>::min()});
  auto loaded = sourceSnapshot(store(), Context::background(), "p", "src");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->snapshot, twoKeywords());
  EXPECT_EQ(loaded->keywordIds,
            (std::vector<std::int64_t>{7, std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(sourceSnapshotColumns(store(), Context::background(), "p", "src").value(),
            twoKeywords().columns);
  EXPECT_EQ(sourceSnapshotCheckIDs(store(), Context::background()).value(),
            (std::set<std::string>{"src"}));

  auto missing = sourceSnapshot(store(), Context::background(), "q", "src");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));

  exec("DELETE FROM source_snapshots");
  storeArchive(twoKeywords(), {7});
  auto short_ = sourceSnapshot(store(), Context::background(), "p", "src");
  ASSERT_FALSE(short_.has_value());
  EXPECT_EQ(short_.error().text(), "повреждён корпус исходного снимка");

  exec("UPDATE source_snapshots SET keyword_ids_zstd = x'00'");
  EXPECT_FALSE(sourceSnapshot(store(), Context::background(), "p", "src").has_value());
}

}  // namespace
}  // namespace talvex::store

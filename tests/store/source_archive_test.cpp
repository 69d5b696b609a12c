// Source archives as stored: compression, revision heads, and the loaders of an archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/context.h"
#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "store/source/archive.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

// Checks that compressing and decompressing gives the input back and that repetitive text shrinks
// to under a quarter. The size bound rests on the repetition in the text built here; it is no
// promise for arbitrary input.
TEST(SourceCompression, RoundTripsAndCompresses) {
  std::string text;
  // The modulus leaves 97 distinct lines repeated over 20000 rows, so the compressor finds long
  // matches. With a plain i every line would differ and the factor of four would be much harder to
  // reach.
  for (int i = 0; i < 20000; ++i)
    text += "окна пвх " + std::to_string(i % 97) + "\n";
  const std::string packed = sourceprofile::compressSource(text);
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(sourceprofile::decompressSource(packed).value(), text);
  // The empty input is a valid frame of its own.
  EXPECT_EQ(sourceprofile::decompressSource(sourceprofile::compressSource("")).value(), "");
}

// Pins a strict order over pairs of revision and hash. The larger revision wins whatever the
// hashes say; on a tie the larger hash wins, compared without regard to letter case; a full tie is
// false both ways, so two copies of one version never count as newer than each other.
TEST(SourceVersionAfter, RevisionFirstThenLowerCasedHash) {
  struct Case {
    std::int64_t revA;
    std::string hashA;
    std::int64_t revB;
    std::string hashB;
    bool after;
  };
  // The row {5, "B0", 5, "a0"} is the one that shows the lower-casing: as raw bytes 'B' sorts
  // before 'a' and the answer would be false, while "b0" against "a0" gives true. The two
  // "AB"/"ab" rows show that letter case alone makes neither side later.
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

// One rule for what is stored and what is loaded: with small limits, every snapshot the writer
// refuses is one the loader would refuse, and every one it takes the loader reads back whole.
TEST(StoredSnapshotRule, WhatTheWriterTakesTheLoaderReads) {
  // The limits used outside tests. They serve below to encode snapshots which the small limits
  // refuse, so that the loader has bytes to judge at all.
  detail::SourceArchiveLimits unlimited = detail::sourceArchiveLimits();
  // Builds a snapshot with one default cell per keyword in each column, so keywords times columns
  // gives the number of cells. The cell count has to match the keyword count for the snapshot to
  // be a well-formed one.
  auto snapshotOf = [](std::size_t keywords, std::size_t columns) {
    model::SourceSnapshot s;
    s.format = "QXv2/2";
    for (std::size_t i = 0; i < keywords; ++i)
      s.keywords.push_back(model::ImportedKeyword{"k" + std::to_string(i), true, ""});
    for (std::size_t c = 0; c < columns; ++c) {
      model::SourceSnapshotColumn column;
      column.tag = "Yand";
      column.kind = 2;
      column.cells.resize(keywords);
      s.columns.push_back(column);
    }
    return s;
  };
  const model::SourceSnapshot small = snapshotOf(2, 1);
  // The byte cap is measured on the packed form before compression, which is why this size is the
  // exact boundary: a cap of smallBytes takes the snapshot and a cap one lower refuses it.
  const std::size_t smallBytes = model::toMsgpack(small).size();
  struct Case {
    const char* name;
    model::SourceSnapshot snapshot;
    std::size_t maxBytes;
    std::string refusal;
  };
  std::vector<Case> cases;
  cases.push_back({"small", small, smallBytes, ""});
  cases.push_back(
      {"one byte over the cap", small, smallBytes - 1,
       "снимок не помещается в архив: запись больше " + std::to_string(smallBytes - 1) + " байт"});
  // Four keywords and four columns keep every list at the limit of 4, so the sixteen cells can be
  // refused for their bytes alone.
  cases.push_back({"many cells", snapshotOf(4, 4), 2000,
                   "снимок не помещается в архив: запись больше 2000 байт"});
  // No columns here, so the keyword list is the one list that is too long: five against four.
  cases.push_back({"five keywords", snapshotOf(5, 0), 4096,
                   "снимок не помещается в архив: список длиннее 4 элементов"});
  model::SourceSnapshot longPhrase = small;
  longPhrase.keywords[0].phrase = std::string(33, 'a');
  cases.push_back(
      {"long phrase", longPhrase, 4096, "снимок не помещается в архив: строка длиннее 32 байт"});
  model::SourceSnapshot longURL = small;
  // The overlong text sits in the last cell of the column, so a check that looked at the first
  // cell alone would miss it.
  longURL.columns[0].cells[1].url = std::string(33, 'u');
  cases.push_back(
      {"long URL", longURL, 4096, "снимок не помещается в архив: строка длиннее 32 байт"});
  model::SourceSnapshot urlAtLimit = small;
  // Exactly 32 bytes is still accepted; together with the 33-byte case above this fixes the string
  // limit as inclusive.
  urlAtLimit.columns[0].cells[1].url = std::string(32, 'u');
  cases.push_back({"URL at the limit", urlAtLimit, 4096, ""});
  model::SourceSnapshot settings = small;
  // Twenty entries against a limit of nineteen, with short keys and empty values, so that neither
  // the string limit nor the byte cap comes first.
  for (int i = 0; i < 20; ++i)
    settings.settings.emplace("s" + std::to_string(i), "");
  cases.push_back(
      {"settings", settings, 4096, "снимок не помещается в архив: словарь больше 19 записей"});
  // A cell's own map has twelve keys and more: below that no cell is stored.
  cases.push_back(
      {"a cell's map", small, 4096, "снимок не помещается в архив: словарь больше 11 записей"});

  // Runs three paths over each snapshot: the writer, the check that writes nothing, and the
  // loader. All three must agree on whether it is storable, and the first two must also agree on
  // the wording of the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SourceArchiveLimits limits;
    limits.msgpack.maxArray = 4;
    limits.msgpack.maxString = 32;
    // Lowers the map limit for the one case that needs it. The name is wrapped in a string_view
    // because comparing two char pointers would compare addresses, not text.
    limits.msgpack.maxMap = std::string_view(c.name) == "a cell's map" ? 11 : 19;
    limits.maxBytes = c.maxBytes;
    auto written = detail::encodeSourceSnapshot(c.snapshot, limits);
    auto checked = detail::checkStorableSourceSnapshot(c.snapshot, limits);
    // The blob is made under the full limits and read under the small ones. Taking the writer's
    // own output would leave nothing to load in the refused cases, and the loader's refusal would
    // go untested.
    auto loaded = detail::decodeSourceSnapshot(
        detail::encodeSourceSnapshot(c.snapshot, unlimited).value(), limits);
    // The check must predict the writer: a caller that asks first must not be told yes and then
    // fail on writing.
    EXPECT_EQ(written.has_value(), checked.has_value());
    // An empty refusal marks a case that has to be accepted.
    if (c.refusal.empty()) {
      // The streamed message is evaluated just when the assertion fails, so error() is not asked
      // of a successful result.
      ASSERT_TRUE(written.has_value()) << written.error().text();
      EXPECT_EQ(detail::decodeSourceSnapshot(*written, limits).value(), c.snapshot);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    } else {
      // A fatal assertion, because the next lines read error(), which makes sense only on a failed
      // result. It leaves the whole test, so the remaining cases are skipped as well.
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text(), c.refusal);
      EXPECT_EQ(checked.error().text(), c.refusal);
      EXPECT_FALSE(loaded.has_value()) << "the loader would read what the writer refuses";
    }
  }
}

// Cells read column by column give the blob and the refusals of the snapshot holding them.
TEST(StoredSnapshotRule, CellsReadByColumnGiveTheSameBlobAndRefusals) {
  // The reference snapshot with its cells in place. The loop further down strips a copy of its
  // cells and hands them over through a callback, then compares both ways of encoding.
  model::SourceSnapshot whole;
  whole.format = "QXv2/2";
  whole.keywords = {{"окна", true, "#102030"}, {"двери", false, ""}};
  for (std::uint8_t kind : {1, 2, 3}) {
    model::SourceSnapshotColumn column;
    column.tag = kind == 1 ? "YFrq" : kind == 2 ? "Yand" : "Goog";
    column.kind = kind;
    column.settings["region_id"] = "213";
    column.cells.resize(2);
    column.cells[0].position = kind;
    column.cells[1].frequency = 100 * kind;
    // The prefix is 16 bytes long, so the URLs measure 17, 18 and 19 bytes for kinds 1, 2 and 3.
    // Under the limit of 18 used below only the last column breaks the rule, which proves that the
    // walk reaches the end.
    column.cells[1].url = "https://site.ru/" + std::string(kind, 'a');
    column.cells[0].suffixPosition2 = kind == 3 ? -5 : 0;
    whole.columns.push_back(column);
  }
  const std::size_t packed = model::toMsgpack(whole).size();
  struct Case {
    const char* name;
    std::size_t maxString;
    std::size_t maxBytes;
    std::string refusal;
  };
  const Case cases[] = {
      {"taken", 64, packed, ""},
      // Over the cap by its texts only: found by packing it.
      {"one byte over the cap", 64, packed - 1,
       "снимок не помещается в архив: запись больше " + std::to_string(packed - 1) + " байт"},
      {"a long URL in the last column", 18, packed,
       "снимок не помещается в архив: строка длиннее 18 байт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SourceArchiveLimits limits = detail::sourceArchiveLimits();
    limits.msgpack.maxString = c.maxString;
    limits.maxBytes = c.maxBytes;
    // The copy keeps keywords, tags and settings but loses its cells, so any cell found in its
    // blob must have come through the callback.
    model::SourceSnapshot skeleton = whole;
    std::vector<std::size_t> asked;
    for (auto& column : skeleton.columns)
      column.cells.clear();
    // The reader contract: column index, first cell, number of cells; the answer is exactly that
    // slice, copied. An index past the last column would throw from at().
    const model::SourceColumnCells cells =
        [&](std::size_t i, std::size_t first,
            std::size_t count) -> Result<std::vector<model::SourceSnapshotCell>> {
      asked.push_back(i);
      const auto& all = whole.columns.at(i).cells;
      return std::vector<model::SourceSnapshotCell>(all.begin() + first,
                                                    all.begin() + first + count);
    };
    // The ordinary encoding under the same limits is the yardstick for both the bytes and the
    // refusal text.
    auto expected = detail::encodeSourceSnapshot(whole, limits);
    auto written = detail::encodeSourceSnapshot(skeleton, limits, cells);
    auto checked = detail::checkStorableSourceSnapshot(skeleton, limits, cells);
    // Guards against a vacuous pass, where the blob would be made without consulting the reader.
    EXPECT_FALSE(asked.empty());
    EXPECT_EQ(checked.has_value(), written.has_value());
    if (c.refusal.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      EXPECT_EQ(*written, expected.value());  // byte for byte
      EXPECT_EQ(detail::decodeSourceSnapshot(*written, limits).value(), whole);
    } else {
      ASSERT_FALSE(expected.has_value());
      EXPECT_EQ(expected.error().text(), c.refusal);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text(), c.refusal);
      EXPECT_EQ(checked.error().text(), c.refusal);
    }
  }

  // A column that cannot be read fails the blob and the check with the reader's error.
  const model::SourceColumnCells broken =
      [](std::size_t i, std::size_t,
         std::size_t count) -> Result<std::vector<model::SourceSnapshotCell>> {
    // Columns 0 and 1 are served with default cells and the third one fails, so the error arrives
    // after part of the work is done and must still replace the whole result.
    if (i == 2) return fail(Error("столбец не прочитан"));
    return std::vector<model::SourceSnapshotCell>(count);
  };
  // The snapshot passed here still holds its own cells, yet the reader's error comes out: once a
  // reader is given, it is the source of the cells.
  EXPECT_EQ(encodeSourceSnapshot(whole, broken).error().text(), "столбец не прочитан");
  EXPECT_EQ(checkStorableSourceSnapshot(whole, broken).error().text(), "столбец не прочитан");
}

// Columns longer than one block of cells: each block packs on where the one before stopped.
TEST(StoredSnapshotRule, ColumnsOfManyBlocksGiveTheSameBlob) {
  // One full block and a remainder of seven, so a column needs exactly two reads and the second is
  // shorter than a block.
  const std::size_t keywords = model::kSourceCellBlock + 7;
  model::SourceSnapshot whole;
  whole.format = "QXv2/2";
  for (std::size_t i = 0; i < keywords; ++i)
    whole.keywords.push_back({"k" + std::to_string(i), true, ""});
  for (std::uint8_t kind : {2, 3}) {
    model::SourceSnapshotColumn column;
    column.tag = kind == 2 ? "Yand" : "Goog";
    column.kind = kind;
    column.settings["check_until"] = "100";
    column.cells.resize(keywords);
    // Multiplying by the kind makes the columns differ, so swapped columns would show. For i = 50
    // kind 2 gives 100 % 101 = 100 and kind 3 gives 150 % 101 = 49.
    for (std::size_t i = 0; i < keywords; ++i)
      column.cells[i].position = static_cast<std::int64_t>((i * kind) % 101);
    whole.columns.push_back(column);
  }
  model::SourceSnapshot skeleton = whole;
  for (auto& column : skeleton.columns)
    column.cells.clear();
  // Records where each read starts, in call order, to pin how the encoder walks the cells.
  std::vector<std::size_t> firsts;
  const model::SourceColumnCells cells =
      [&](std::size_t i, std::size_t first,
          std::size_t count) -> Result<std::vector<model::SourceSnapshotCell>> {
    firsts.push_back(first);
    const auto& all = whole.columns.at(i).cells;
    return std::vector<model::SourceSnapshotCell>(all.begin() + first, all.begin() + first + count);
  };
  auto written = encodeSourceSnapshot(skeleton, cells);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, encodeSourceSnapshot(whole).value());
  // Two columns of two blocks in two passes make eight reads. A reader must therefore be able to
  // serve the same block again with the same cells.
  const std::size_t b = model::kSourceCellBlock;
  // Walked twice, each column block by block: once to measure, once to pack.
  EXPECT_EQ(firsts, (std::vector<std::size_t>{0, b, 0, b, 0, b, 0, b}));
  EXPECT_EQ(decodeSourceSnapshot(*written).value(), whole);
}

// Ties two constants to the real packed size of default values. Adding or removing a packed field
// changes these sizes, and the constants must then change with it.
TEST(StoredSnapshotRule, TheFewestBytesOfACellAndAKeyword) {
  EXPECT_EQ(model::toMsgpack(model::ImportedKeyword{}).size(), model::kMinPackedSourceKeyword);
  model::SourceSnapshotColumn column;
  const std::size_t empty =
      model::toMsgpack(model::SourceSnapshot{{}, {}, {}, false, {column}, {}}).size();
  column.cells.resize(3);
  const std::size_t three =
      model::toMsgpack(model::SourceSnapshot{{}, {}, {}, false, {column}, {}}).size();
  // MessagePack writes the length of an array of up to 15 elements in one byte, so the header
  // costs the same for zero cells and for three. The difference is thus purely the cells.
  EXPECT_EQ(three - empty, 3 * model::kMinPackedSourceCell);
}

// Fixture with two projects and two checks, both of project "p": "run" stays an ordinary check,
// while "src" becomes a source check once storeArchive gives it a row. Project "q" owns nothing
// and serves to ask for "src" under the wrong owner. Archives are inserted by raw SQL, so no
// revision head exists until a reader makes one.
class SourceArchiveTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the inserts would run on a store that did not open.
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
    const std::string snapshotBlob = encodeSourceSnapshot(snapshot).value();
    const std::string idsBlob = encodeSourceKeywordIds(ids);
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, raw_zstd,
  snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known)
VALUES ('src', 'p', 'A/1.dat', ?, 'QXv2/2', 1, x'', ?, ?, ?, 0)
)sql");
      // The default hash is 64 upper-case letters, while the tests expect lower case back: the
      // folding is the readers' work, not the stored row's.
      q.bind(1, sha);
      // Bound with an explicit length, since compressed bytes may contain zeros that would cut a C
      // string short.
      q.bind(2, snapshotBlob.data(), static_cast<int>(snapshotBlob.size()));
      q.bind(3, idsBlob.data(), static_cast<int>(idsBlob.size()));
      // The count follows the ids, not the snapshot's keywords, so a test can store a row whose
      // count and ids agree with each other but not with the snapshot.
      q.bind(4, static_cast<std::int64_t>(ids.size()));
      q.exec();
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // Builds a new value on each call, so tests use it both as the input and as the expected result.
  // The second cell keeps its defaults, which covers a keyword without a position.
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

// The first read of an archive without a head creates one; later reads must return that same
// revision, otherwise the version would seem to change on each look.
TEST_F(SourceArchiveTest, AHeadOnceCreatedStays) {
  storeArchive(twoKeywords(), {1, 2});
  auto first = sourceRunVersion(store(), Context::background(), "src");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->source);
  EXPECT_GT(first->revisionNs, 0);
  EXPECT_EQ(first->sha256, std::string(64, 'a'));
  // The head row itself must hold the lower-cased hash, not just the value handed back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads WHERE check_id = 'src' AND "
                  "sha256 = '" +
                  std::string(64, 'a') + "'"),
            1);
  for (int i = 0; i < 3; ++i) {
    auto again = sourceRunVersion(store(), Context::background(), "src");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
  }
  // Reopening rules out a revision that lives in memory alone.
  reopen();
  EXPECT_EQ(sourceRunVersion(store(), Context::background(), "src").value(), *first);
}

TEST_F(SourceArchiveTest, AnOrdinaryRunHasNoVersionAndGetsNoHead) {
  auto version = sourceRunVersion(store(), Context::background(), "run");
  ASSERT_TRUE(version.has_value());
  // An ordinary check is no error: the answer succeeds with a default version, and its source flag
  // is what callers have to look at.
  EXPECT_EQ(*version, SourceVersion{});
  auto transport = sourceTransportArchive(store(), Context::background(), "p", "run");
  ASSERT_TRUE(transport.has_value());
  EXPECT_FALSE(transport->source);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads"), 0);
}

// A head whose hash differs from the archive's describes some other file, so both readers must
// refuse instead of picking one of the two.
TEST_F(SourceArchiveTest, AHeadOfAnotherHashRefusesEveryReader) {
  storeArchive(twoKeywords(), {1, 2});
  // Planted before the first read, so no reader has yet made a head of its own for "src".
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
  // Told apart by error kind, not text: a wrong project looks the same as an absent row.
  EXPECT_TRUE(is(other.error(), ErrNoRows));
  // The head made on the way is rolled back with the failed read.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_revision_heads"), 0);

  auto own = sourceTransportArchive(store(), Context::background(), "p", "src");
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_TRUE(own->source);
  EXPECT_EQ(own->run.path, "A/1.dat");
  EXPECT_EQ(own->run.sha256, std::string(64, 'a'));
  EXPECT_GT(own->run.revisionNs, 0);
  // The transport form hands over the blobs still encoded; decoding them shows that they are the
  // stored ones.
  EXPECT_EQ(decodeSourceSnapshot(own->snapshotZstd).value(), twoKeywords());
  EXPECT_EQ(decodeSourceKeywordIds(own->keywordIdsZstd).value(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(SourceArchiveTest, LoadersDecodeAndCheckTheCorpus) {
  // The smallest 64-bit value checks that ids survive encoding over the full signed range,
  // negatives included.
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
  // One id for a snapshot of two keywords. Ids and keywords pair up by position, so the loader
  // must reject the mismatch instead of returning a shorter list.
  storeArchive(twoKeywords(), {7});
  auto short_ = sourceSnapshot(store(), Context::background(), "p", "src");
  ASSERT_FALSE(short_.has_value());
  EXPECT_EQ(short_.error().text(), "повреждён корпус исходного снимка");

  // A single zero byte is no zstd frame, as the frame's magic number alone takes four bytes.
  exec("UPDATE source_snapshots SET keyword_ids_zstd = x'00'");
  EXPECT_FALSE(sourceSnapshot(store(), Context::background(), "p", "src").has_value());
}

}  // namespace
}  // namespace talvex::store

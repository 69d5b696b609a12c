// A source check travels as a run package: exported on one database file, applied on another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "model/records.h"
#include "model/source_cells.h"
#include "store/carry.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source/archive.h"
#include "store/source/stream.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "store/sync.h"
#include "store/workspace_records.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

Context ctx() {
  return Context::background();
}

// Registers a bare imported project through the store's own call. The source path contains the id,
// so projects "p" and "q" count as different sources.
void addProject(Store& store, const std::string& id) {
  model::ImportedProject p;
  p.id = id;
  p.name = "Проект " + id;
  p.domain = "site.ru";
  // Runs are tied to their source project and path, so equal paths would blur the case where
  // another project claims a run id.
  p.sourcePath = "/data/Projects/" + id;
  auto st = upsertImportedProject(store, ctx(), p);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

// Yandex only: the export still writes a Google result per keyword.
model::SourceSnapshot snapshot() {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.keywords = {{"окна", true, ""}, {"двери", true, ""}};
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.name = "Яндекс";
  c.kind = 2;
  // The token stands for a setting that must stay at home: the receiver is expected to show
  // "check_until" alone.
  c.settings = {{"check_until", "50"}, {"token", "секрет"}};
  model::SourceSnapshotCell a;
  a.position = 4;
  a.url = "https://u:p@site.ru/a#x";
  a.extraString = "служебное";
  model::SourceSnapshotCell b;
  // Minus one is how the snapshot says "not found"; the exported result turns it into an absent
  // position.
  b.position = -1;
  c.cells = {a, b};
  s.columns.push_back(c);
  s.settings = {{"k", "v"}};
  return s;
}

// Fixture with two stores on separate database files. The first holds project "p" with the saved
// source check "s1"; the second, the receiver, knows projects "p" and "q" but has no checks. Tests
// take a package from exported() and apply it on second_.
class SourceRunTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto opened = Store::open(dir() / "second.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    second_ = std::move(*opened);
    addProject(store(), "p");
    addProject(*second_, "p");
    // Project "q" exists on the receiver so that a package claiming it fails over the run id and
    // not over an unknown project.
    addProject(*second_, "q");
    SourceHistoryWriter writer(store());
    SourceSnapshotMetadata m;
    m.projectId = "p";
    m.checkId = "s1";
    m.path = "Проект/s1.dat";
    // The hash is that of the very bytes passed to save below; the two have to describe the same
    // file.
    m.sha256 = testkit::sha256Hex("file");
    m.startedAt = *parseRFC3339("2024-01-01T10:00:00+03:00");
    auto saved = writer.save(ctx(), m, snapshot(), "file");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  // Closes the second store before the base fixture tears down, since its database file lies in
  // the fixture's directory.
  void TearDown() override {
    second_.reset();
    StoreTest::TearDown();
  }

  // Fills in the identity of the run and lets exportSourceRun add the version, the source part and
  // the results. Non-fatal expectations are used because gtest's ASSERT macros need a function
  // that returns void.
  WorkspaceRun exported() {
    WorkspaceRun run;
    run.projectId = "p";
    run.checkId = "s1";
    run.eventId = std::string(24, 'e');
    run.startedAt = "2024-01-01T10:00:00.5+03:00";
    auto source = exportSourceRun(store(), ctx(), run);
    EXPECT_TRUE(source.has_value()) << source.error().text();
    // False would mean that the check is not a source check; value_or keeps this line usable when
    // the export failed.
    EXPECT_TRUE(source.value_or(false));
    return run;
  }

  std::unique_ptr<Store> second_;
};

// Follows one package from export to the receiver's project view, then applies it again. The
// second application must succeed and report false, so a package seen twice does no harm.
TEST_F(SourceRunTest, ExportedOnOneStoreAppliesOnceOnAnother) {
  WorkspaceRun run = exported();
  EXPECT_EQ(run.version, 2);
  ASSERT_TRUE(run.source.has_value());
  EXPECT_EQ(run.source->path, "Проект/s1.dat");
  EXPECT_EQ(run.source->sha256, testkit::sha256Hex("file"));
  EXPECT_GT(run.source->revisionNs, 0);
  // Two keywords times three rows, in the order yandex, google, frequency. Keyword k starts at
  // index 3 * k, which is why index 3 is the Yandex row of the second keyword.
  ASSERT_EQ(run.results.size(), 6u);
  EXPECT_EQ(run.results[0].engine, "yandex");
  EXPECT_EQ(run.results[0].position, 4);
  EXPECT_EQ(run.results[0].url, "https://site.ru/a");
  // The depth is the column's "check_until" setting turned into a number.
  EXPECT_EQ(run.results[0].checkDepth, 50);
  EXPECT_EQ(run.results[1].engine, "google");
  EXPECT_EQ(run.results[1].position, std::nullopt);
  EXPECT_EQ(run.results[2].engine, "frequency");
  EXPECT_EQ(run.results[3].phrase, "двери");
  EXPECT_EQ(run.results[3].position, std::nullopt);
  for (const auto& r : run.results)
    EXPECT_EQ(r.provider, "vantrel");

  auto applied = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", run);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_TRUE(*applied);
  auto detail = projectDetailAt(*second_, ctx(), "p", "s1");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  ASSERT_EQ(detail->keywords.size(), 2u);
  EXPECT_EQ(detail->keywords[0].yandex.position, 4);
  EXPECT_EQ(detail->keywords[0].yandex.url, "https://site.ru/a");
  ASSERT_EQ(detail->sourceColumns.size(), 1u);
  // Read on the receiver, so it shows that the token did not travel inside the packed snapshot
  // either, not just that it is missing from the results.
  EXPECT_EQ(detail->sourceColumns[0].settings,
            (std::map<std::string, std::string>{{"check_until", "50"}}));

  // The very same package and path: the answer is "nothing new", not an error.
  auto again = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", run);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again);
}

// Damages a good package in one way per case and expects a particular refusal. The store must be
// left as it was, so the order of the checks inside the application matters: nothing may be
// written before the last one passes.
TEST_F(SourceRunTest, RefusedPackagesChangeNothing) {
  WorkspaceRun base = exported();
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the edits capture nothing; each gets its own copy of
    // the good package.
    void (*edit)(WorkspaceRun&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version", [](WorkspaceRun& r) { r.version = 1; },
       "исходный снимок требует вторую версию протокола"},
      {"no source", [](WorkspaceRun& r) { r.source.reset(); },
       "исходный снимок требует вторую версию протокола"},
      {"time", [](WorkspaceRun& r) { r.startedAt = "01.01.2024"; },
       "некорректная дата исходного съёма"},
      {"payload", [](WorkspaceRun& r) { r.source->typedSnapshotZstd += "x"; },
       "контрольная сумма пакета снимка не совпадает"},
      {"other project's run id",
       [](WorkspaceRun& r) {
         // A run id belongs to the project that first brought it. Accepting it here would move or
         // overwrite the history of "p".
         r.projectId = "q";
         r.eventId = std::string(24, 'f');
       },
       "идентификатор снимка принадлежит другому исходному проекту или пути"},
  };
  // The id "s1" belongs to project "p" on the receiver once applied there.
  auto first = applySourceRun(*second_, ctx(), "runs/p/s1.msgpack", base);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceRun run = base;
    // Differs from the event id of the package applied above, so the changed package is not the
    // same event. The edit runs afterwards, so the last case's own id is the one that stands.
    run.eventId = std::string(24, 'd');
    c.edit(run);
    auto r = applySourceRun(*second_, ctx(), "runs/x.msgpack", run);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto detail = projectDetailAt(*second_, ctx(), "q", "s1");
  EXPECT_FALSE(detail.has_value());
}

// Past the transport's column limit: the run is refused as one that can never travel, naming its
// file, so that a publication can pass it over and go on.
TEST_F(SourceRunTest, ASnapshotOverTheTransportsLimitIsRefusedAsTooLargeToTravel) {
  // Starts from the small valid snapshot and multiplies its column, so the number of columns is
  // the one thing out of the ordinary.
  model::SourceSnapshot wide = snapshot();
  model::SourceSnapshotColumn extra = wide.columns[0];
  extra.tag = "Extr";
  extra.kind = 0;
  // The repeated column is a separate copy, not a reference into the vector that assign replaces.
  wide.columns.assign(257, extra);
  SourceHistoryWriter writer(store());
  SourceSnapshotMetadata m;
  m.projectId = "p";
  m.checkId = "wide";
  m.path = "Проект/wide.dat";
  m.sha256 = testkit::sha256Hex("wide");
  m.startedAt = *parseRFC3339("2024-01-02T10:00:00+03:00");
  // Saving must succeed: the archive on this device has wider limits than the transport, and the
  // snapshot stays usable here although it cannot be sent.
  auto saved = writer.save(ctx(), m, wide, "wide");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  WorkspaceRun run;
  run.projectId = "p";
  run.checkId = "wide";
  auto source = exportSourceRun(store(), ctx(), run);
  ASSERT_FALSE(source.has_value());
  // Callers recognise this case by error kind and can skip the run; the text is there for the user
  // and names the file.
  EXPECT_TRUE(is(source.error(), ErrSourceTooLargeToTravel)) << source.error().text();
  EXPECT_EQ(source.error().text(), "исходный снимок «Проект/wide.dat» не передан на другие "
                                   "устройства: снимок превышает допустимый размер корпуса");
  // A refused export leaves no half-filled source part behind.
  EXPECT_FALSE(run.source.has_value());
  // The others still go.
  WorkspaceRun other = exported();
  EXPECT_TRUE(other.source.has_value());
}

// More keywords than two blocks of cells, two columns of one kind (the later one gives the rows
// their cells), a column of no row, flags, settings and cells that the transport cleans.
model::SourceSnapshot blocksSnapshot(std::size_t keywords) {
  // Values are derived from the keyword's number by different divisors, so empty and filled fields
  // mix in changing patterns and a cell that slips by one place is noticed.
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.settings = {{"k", "v"}};
  for (std::size_t i = 0; i < keywords; ++i) {
    s.keywords.push_back({"фраза " + std::to_string(i), i % 5 != 0, i % 7 == 0 ? "red" : ""});
    s.keywordFlags.push_back(static_cast<std::uint8_t>(i % 3));
  }
  // The shift is added to the row number, so columns of equal kind still hold different cells. In
  // the last column, with shift 4, keyword 0 has n = 4: position 4 and the URL ending in "/4#x".
  const auto column = [&](const char* tag, std::uint8_t kind, const char* until, int shift) {
    model::SourceSnapshotColumn c;
    c.tag = tag;
    c.name = tag;
    c.kind = kind;
    c.index = shift;
    c.settings = {{"check_until", until}, {"token", "секрет"}, {"region_id", "213"}};
    for (std::size_t i = 0; i < keywords; ++i) {
      model::SourceSnapshotCell cell;
      const auto n = static_cast<std::int64_t>(i) + shift;
      // Every eleventh n is "not found"; the rest run from 0 to 59. For n = 22 the result is -1,
      // for n = 64 it is 4.
      cell.position = n % 11 == 0 ? -1 : n % 60;
      cell.frequency = n * 3;
      cell.checkedAt = 1'700'000'000 + n;
      // An error text that mentions a key, one of the cell contents that the cleaned copy is
      // compared on later.
      if (n % 13 == 0) cell.error = "ключ API abc неверен";
      if (n % 17 == 0) cell.errorCode = 5;
      if (n % 4 == 0) cell.url = "https://u:p@site.ru/" + std::to_string(n) + "#x";
      if (n % 6 == 0) cell.title = "Заголовок";
      cell.extraString = n % 2 == 0 ? "служебное" : "";
      cell.checkingState = static_cast<std::uint8_t>(n % 2);
      c.cells.push_back(std::move(cell));
    }
    return c;
  };
  s.columns.push_back(column("YFrq", 1, "10", 0));
  s.columns.push_back(column("Yand", 2, "50", 1));
  s.columns.push_back(column("Mail", 4, "10", 2));
  s.columns.push_back(column("Goog", 3, "30", 3));
  // The second column of kind 2. Its depth of 100 and its shift of 4 let a test tell which of the
  // two gave the results.
  s.columns.push_back(column("Yand", 2, "100", 4));
  return s;
}

// The export reads the stored snapshot a block of cells at a time; what it gives, and the
// package written from it, are byte for byte those of the export that decoded it whole.
TEST_F(SourceRunTest, TheStreamedExportIsTheWholeExportByteForByte) {
  SourceHistoryWriter writer(store());
  SourceSnapshotMetadata m;
  m.projectId = "p";
  m.checkId = "big";
  m.path = "Проект/big.dat";
  m.sha256 = testkit::sha256Hex("big");
  m.startedAt = *parseRFC3339("2024-01-03T10:00:00+03:00");
  // A full block and seven more, so the cells of a column cannot come in a single block.
  const std::size_t keywords = model::kSourceCellBlock + 7;
  auto saved = writer.save(ctx(), m, blocksSnapshot(keywords), "big");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();

  // Exports the same check by either path, with the same event id and device so that the results
  // are comparable. The switch is global to the process, so it is put back before anything is
  // examined; otherwise later exports would silently take the whole path.
  const auto exportOnce = [&](bool whole) {
    detail::setWholeSourceExportForTesting(whole);
    auto run = exportRun(store(), ctx(), "big", std::string(24, 'e'), "device");
    detail::setWholeSourceExportForTesting(false);
    EXPECT_TRUE(run.has_value()) << run.error().text();
    return run.value_or(WorkspaceRun{});
  };
  const WorkspaceRun whole = exportOnce(true);
  const WorkspaceRun streamed = exportOnce(false);
  ASSERT_TRUE(whole.source.has_value());
  ASSERT_EQ(whole.results.size(), 3 * keywords);
  EXPECT_EQ(streamed.source, whole.source);  // the payload's bytes and hash among them
  ASSERT_EQ(streamed.results.size(), whole.results.size());
  // Counts all differences but prints the first three at most: the counter is raised only for
  // unequal rows, and the message needs the old count to be below three. A broken export would
  // otherwise print thousands of lines.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < whole.results.size(); ++i) {
    if (!(streamed.results[i] == whole.results[i]) && differ++ < 3)
      ADD_FAILURE() << "result " << i << " differs: " << streamed.results[i].phrase << " "
                    << streamed.results[i].engine;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_TRUE(streamed == whole);
  // The later Yandex column's depth, the URL cleaned.
  EXPECT_EQ(whole.results[0].checkDepth, 100);
  // Keyword 0 in the last column has n = 0 + 4, hence the 4. The earlier column of the same kind
  // has shift 1, and its n = 1 would give no URL.
  EXPECT_EQ(whole.results[0].url, "https://site.ru/4");

  // Applied on the other store as it is decoded, the snapshot stored there is the one that
  // travelled, every cell of it.
  auto applied = applySourceRun(*second_, ctx(), "runs/p/big.tvr", streamed);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();
  EXPECT_TRUE(*applied);
  auto stored = sourceSnapshot(*second_, ctx(), "p", "big");
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  // Compared with the cleaned form of the input, not the input itself, because the package carries
  // the cleaned snapshot.
  EXPECT_TRUE(stored->snapshot == sanitizedSourceSnapshot(blocksSnapshot(keywords)));
  auto detail = projectDetailAt(*second_, ctx(), "p", "big");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  ASSERT_EQ(detail->keywords.size(), keywords);
  // Keyword 4 gives n = 4 + 4 = 8 in the later column, and 8 is a multiple of 4, so there is a
  // URL.
  EXPECT_EQ(detail->keywords[4].yandex.url, "https://site.ru/8");

  // The third form of export leaves the result list empty and offers a count and a function that
  // walks the results. A caller must take the rows from there; run.results being empty does not
  // mean that there are none.
  auto inPieces = exportRunStreamed(store(), ctx(), "big", std::string(24, 'e'), "device");
  ASSERT_TRUE(inPieces.has_value()) << inPieces.error().text();
  EXPECT_TRUE(inPieces->run.results.empty());
  EXPECT_EQ(inPieces->results.count, 3 * keywords);
  ASSERT_TRUE(inPieces->results.each);
  EXPECT_EQ(inPieces->run.source, whole.source);
}

// The cells of a stored blob read again by blocks: in order the blob is decoded once; a block
// asked for before the place reached starts over; one the blob does not hold is refused in
// words, and the reader starts over after it.
TEST(StoredSnapshotCellsTest, BlocksComeAsStoredInAnyOrderAskedFor) {
  // Ten keywords in five columns, so valid columns are 0 to 4 and valid cells 0 to 9.
  const model::SourceSnapshot s = blocksSnapshot(10);
  auto blob = encodeSourceSnapshot(s);
  ASSERT_TRUE(blob.has_value()) << blob.error().text();
  // The reader has to be told the number of keywords, which is the length it expects of each
  // column.
  StoredSnapshotCells reader(*blob, s.keywords.size());
  const auto cells = [&](std::size_t column, std::size_t first, std::size_t count) {
    return std::vector<model::SourceSnapshotCell>(
        s.columns[column].cells.begin() + static_cast<std::ptrdiff_t>(first),
        s.columns[column].cells.begin() + static_cast<std::ptrdiff_t>(first + count));
  };
  struct Ask {
    std::size_t column, first, count;
  };
  // Forward, a column passed over, back into an earlier column, back within one, nothing.
  for (const Ask& ask : {Ask{0, 0, 4}, Ask{0, 4, 6}, Ask{2, 3, 5}, Ask{1, 0, 10}, Ask{1, 2, 3},
                         Ask{4, 9, 1}, Ask{3, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << ask.column << " " << ask.first << " " << ask.count);
    auto block = reader.read(ask.column, ask.first, ask.count);
    ASSERT_TRUE(block.has_value()) << block.error().text();
    // The last request asks for zero cells and must give an empty list, not a refusal.
    EXPECT_TRUE(*block == cells(ask.column, ask.first, ask.count));
  }
  // The first request ends at cell 8 + 3 = 11 of a column of 10; the second names a sixth column
  // where there are five. Both must fail whole, without handing over the cells that do exist.
  for (const Ask& ask : {Ask{4, 8, 3}, Ask{5, 0, 1}}) {
    auto beyond = reader.read(ask.column, ask.first, ask.count);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().text(), "столбец исходного снимка прочитан не весь");
  }
  // A refusal leaves the decoder at an unusable place, so this read from the very start proves
  // that the reader recovers and can still be used.
  auto again = reader.read(0, 0, 10);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(*again == cells(0, 0, 10));
}

// A check without a source archive is answered with false and no error. The run keeps version 1
// and no source part, so the caller can go on to export it as an ordinary run.
TEST_F(SourceRunTest, OwnRunIsNotASourceRun) {
  WorkspaceRun run;
  run.projectId = "p";
  run.checkId = "missing";
  auto source = exportSourceRun(store(), ctx(), run);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  EXPECT_FALSE(*source);
  EXPECT_EQ(run.version, 1);
  EXPECT_FALSE(run.source.has_value());
}

}  // namespace
}  // namespace talvex::store

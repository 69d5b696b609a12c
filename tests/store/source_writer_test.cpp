// The source history writer: each save's outcome, the rows it leaves, its refusals, and its
// transaction against a concurrent writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/source/archive.h"
#include "store/source/writer.h"
#include "testkit/sha256.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::sha256Hex;

// Nanoseconds in a second. The tests give start moments as whole seconds, while columns such as
// started_ns and revision_ns hold nanoseconds, so second 100 is expected in the database as
// 100000000000.
constexpr std::int64_t kOneSecond = 1'000'000'000;

// `times` counts copies, not bytes: 118 copies of a two-byte Cyrillic letter make 236 bytes but
// 118 characters, which matters where a limit is in characters. Zero copies give an empty string.
std::string repeatText(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

// Seconds are counted from the Unix epoch, so atSecond(100) is the 1970-01-01T00:01:40Z that the
// stored check is compared with.
TimePoint atSecond(std::int64_t seconds) {
  return fromUnixNanos(seconds * kOneSecond);
}

// Columns by kind: each vector holds one cell per keyword (positions, or frequencies); an empty
// one leaves the column out.
struct Columns {
  // Values above 0 are found positions, -1 stands for checked but not found, and 0 for not
  // checked.
  std::vector<std::int64_t> yandex;
  std::vector<std::int64_t> google;
  // Here -1 stands for not checked, while 0 is a real result; snapshot() tells them apart by the
  // check time it sets.
  std::vector<std::int64_t> frequency;
};

// Builds a snapshot whose keywords are active and share one colour. Column lengths are not
// compared with the number of phrases, so a test can build a column that is too long and see it
// refused.
model::SourceSnapshot snapshot(const std::vector<std::string>& phrases, const Columns& columns) {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  for (const std::string& p : phrases)
    s.keywords.push_back({p, true, "#a0b0c0"});
  auto add = [&](const char* tag, std::uint8_t kind, const std::vector<std::int64_t>& values) {
    model::SourceSnapshotColumn c;
    c.tag = tag;
    c.kind = kind;
    // The writer stores this setting with the position rows: the case on unknown cells reads "50"
    // back as check_depth.
    c.settings["check_until"] = "50";
    for (std::int64_t v : values) {
      model::SourceSnapshotCell cell;
      if (kind == 1) {
        cell.frequency = v;
        // The check time makes a frequency of 0 count as a result. For {-1, 0} the first cell gets
        // time 0 and is stored as not_checked, the second gets a time and is stored as 0 with
        // status found.
        cell.checkedAt = v >= 0 ? 1'700'000'000 : 0;
      } else {
        cell.position = v;
        cell.url = "https://site.ru/" + std::to_string(v);
        // Differs from the frequency time above, so the source_checked_at read from a position row
        // can be traced to this cell.
        cell.checkedAt = 1'700'000'100;
      }
      c.cells.push_back(cell);
    }
    s.columns.push_back(c);
  };
  // The columns go in as frequency, Yandex, Google, which is not the member order of Columns.
  // Tests that index columns depend on it: with the three kinds given, columns[1] is Yandex.
  if (!columns.frequency.empty()) add("YFrq", 1, columns.frequency);
  if (!columns.yandex.empty()) add("Yand", 2, columns.yandex);
  if (!columns.google.empty()) add("Goog", 3, columns.google);
  return s;
}

// Public helpers: the tables of cases below call them through the fixture.
class SourceWriterTest : public testkit::StoreTest {
public:
  using StoreTest::column;
  using StoreTest::count;
  using StoreTest::exec;
  using StoreTest::scalar;
  using StoreTest::store;

  // A fatal failure inside the base SetUp returns from that function alone, so it has to be looked
  // for here before store() is used.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    writer_ = std::make_unique<SourceHistoryWriter>(store());
  }
  // The writer was built on the store, so it is released before the base class takes the fixture
  // down.
  void TearDown() override {
    writer_.reset();
    StoreTest::TearDown();
  }

  // The phrases become active keywords without a colour, in list order: for {"окна", "двери"} the
  // sort orders are 0 and 1. A failed assertion here leaves this helper but not the calling test.
  void addProject(const std::string& id, const std::vector<std::string>& phrases) {
    model::ImportedProject p;
    p.id = id;
    p.name = "Проект " + id;
    p.domain = "site.ru";
    p.sourcePath = "/data/Projects/" + id;
    for (const std::string& phrase : phrases)
      p.keywords.push_back({phrase, true, ""});
    auto st = upsertImportedProject(store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // The hash comes from `bytes`, so a caller must pass the very content it then saves, unless it
  // wants a mismatch. The path is derived from the check id, so saving one id again addresses the
  // same archive at the same path.
  SourceSnapshotMetadata local(const std::string& project, const std::string& check,
                               std::int64_t seconds, const std::string& bytes,
                               const std::string& label = "") {
    SourceSnapshotMetadata m;
    m.projectId = project;
    m.checkId = check;
    m.path = "Проект/" + check + ".dat";
    m.sha256 = sha256Hex(bytes);
    m.label = label;
    m.startedAt = atSecond(seconds);
    return m;
  }

  // Starts from local() to get the same path for the same check, which lets a transported archive
  // and a later local file meet in one row. The hash of the empty content is then replaced by the
  // given one.
  SourceSnapshotMetadata transport(const std::string& project, const std::string& check,
                                   std::int64_t seconds, const std::string& hash,
                                   std::int64_t revision) {
    SourceSnapshotMetadata m = local(project, check, seconds, "");
    m.sha256 = hash;
    m.transportOnly = true;
    m.revisionNs = revision;
    return m;
  }

  // With `largeFiles` every file of a local save is made large (padded to 4 MiB and more), so
  // that the save takes a large file's way: its keywords found in the database, not the cache.
  std::string sized(const std::string& bytes) const {
    // Appends 4194304 dots, so "A" and "B" still differ in their first byte and in their hash.
    // Expected hashes must be taken from the padded text too.
    return largeFiles ? bytes + std::string(std::size_t{4} << 20, '.') : bytes;
  }
  // Read by sized() alone; a test that passes its bytes directly to save() is not affected by it.
  bool largeFiles = false;

  SourceHistoryWriter& writer() { return *writer_; }
  // Drops the previous writer together with whatever it kept from earlier saves, so that the next
  // case depends on the database alone.
  void newWriter() { writer_ = std::make_unique<SourceHistoryWriter>(store()); }

  // Gives 0 when the check has no head row, which is what gets recorded for the cases that never
  // save a check "c1".
  std::int64_t revision(const std::string& check) {
    const std::string r =
        scalar("SELECT revision_ns FROM source_revision_heads WHERE check_id = '" + check + "'");
    return r.empty() ? 0 : std::stoll(r);
  }
  std::string current(const std::string& project) {
    return scalar("SELECT check_id FROM source_current WHERE project_id = '" + project + "'");
  }
  // "phrase:engine:position:status" of the check's position rows, by keyword order.
  std::vector<std::string> positions(const std::string& check) {
    // In SQL, joining text with NULL gives NULL for the whole expression, so a missing position is
    // turned into the word NULL first. The keyword id settles equal sort orders, which do occur:
    // an added phrase can share its number with an existing one.
    return column("SELECT k.phrase || ':' || p.engine || ':' || COALESCE(p.position, 'NULL') || "
                  "':' || p.result_status FROM positions p JOIN keywords k ON k.id = p.keyword_id "
                  "WHERE p.check_id = '" +
                  check + "' ORDER BY k.sort_order, k.id, p.engine");
  }
  std::vector<std::string> frequencies(const std::string& check) {
    return column("SELECT k.phrase || ':' || COALESCE(f.frequency, 'NULL') || ':' || "
                  "f.result_status FROM frequency_results f JOIN keywords k ON k.id = f.keyword_id "
                  "WHERE f.check_id = '" +
                  check + "' ORDER BY k.sort_order, k.id");
  }

private:
  // Held by pointer so that newWriter() can replace it and TearDown() can destroy it ahead of the
  // store.
  std::unique_ptr<SourceHistoryWriter> writer_;
};

// Turns the counts of one save into a letter, so a sequence reads as a string: "CU" is a creation
// followed by an update. A result that fits none of the three gives "?", which no case expects.
std::string outcome(const SourceImportCount& c) {
  if (c.created == 1) return "C";
  if (c.updated == 1) return "U";
  if (c.unchanged == 1) return "N";
  return "?";
}

// Every edge of the writer: the sequence of saves, their outcomes, and the rows left.
TEST_F(SourceWriterTest, EdgeCases) {
  // Transported saves bring no bytes to hash, so made-up hashes will do as long as they have 64
  // hexadecimal digits. hashX compares greater than hashLow, which the tie between equal revisions
  // needs.
  const std::string hashX = std::string(63, 'c') + "1";
  const std::string hashLow = std::string(64, '0');
  const auto okna = snapshot({"окна", "двери"}, {{3, 20}, {}, {}});
  // Differs from `okna` in both positions, so the stored rows tell which of the two snapshots was
  // written. Its average is (5 + 8) / 2 = 6.5, and both positions are within the first ten.
  const auto okna2 = snapshot({"окна", "двери"}, {{5, 8}, {}, {}});

  struct Step {
    // Receives the project id when it runs, because one table of steps serves a different project
    // in each round.
    std::function<Result<SourceImportCount>(SourceWriterTest&, const std::string& project)> save;
  };
  struct Case {
    const char* name;
    // Runs once the project and a fresh writer exist and before the first step; null when the case
    // needs no preparation.
    std::function<void(SourceWriterTest&, const std::string& project)> arrange;
    std::vector<Step> steps;
    // One letter from outcome() per step, in step order.
    std::string outcomes;
    // Given the project and the revision of check "c1" after each step.
    std::function<void(SourceWriterTest&, const std::string& project,
                       const std::vector<std::int64_t>& revisions)>
        check;
  };
  // The arguments are captured by value, since the step runs long after this call has returned. An
  // empty `current` leaves the choice of the current check to the writer, while false forbids it
  // for this save.
  auto saveLocal = [](std::string check, std::int64_t seconds, model::SourceSnapshot s,
                      std::string bytes, std::optional<bool> current = {}, std::string label = "") {
    return Step{[=](SourceWriterTest& t, const std::string& project) {
      // The padding is applied when the step runs. The table is built once, before the loop sets
      // largeFiles, so padding at that point would make both rounds use small files.
      const std::string file = t.sized(bytes);
      // The project id is put before the check id because the cases share one database, and check
      // ids such as "c1" would otherwise collide.
      return t.writer().save(Context::background(),
                             t.local(project, project + check, seconds, file, label), s, file,
                             current);
    }};
  };
  // The hash is passed on as given and the content is empty, as a save with the transport flag
  // requires; file bytes would be refused.
  auto saveTransport = [](std::string check, std::int64_t seconds, model::SourceSnapshot s,
                          std::string hash, std::int64_t revision) {
    return Step{[=](SourceWriterTest& t, const std::string& project) {
      return t.writer().save(Context::background(),
                             t.transport(project, project + check, seconds, hash, revision), s, "");
    }};
  };

  const Case cases[] = {
      {"the same file twice",
       nullptr,
       {saveLocal("c1", 100, okna, "A"), saveLocal("c1", 100, okna, "A")},
       "CN",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>& r) {
         // The repeated save finds the same hash, so it neither moves the revision nor rewrites
         // the rows.
         EXPECT_EQ(r[1], r[0]);
         EXPECT_EQ(t.positions(p + "c1"),
                   (std::vector<std::string>{"окна:yandex:3:found", "двери:yandex:20:found"}));
       }},
      {"a transported archive then its file",
       nullptr,
       {Step{[&](SourceWriterTest& t, const std::string& p) {
          // The hash has to match the file saved in the next step, whose size depends on the
          // round, so it is computed here at run time instead of through saveTransport.
          return t.writer().save(Context::background(),
                                 t.transport(p, p + "c1", 100, sha256Hex(t.sized("A")), 77), okna,
                                 "");
        }},
        saveLocal("c1", 100, okna, "A")},
       "CU",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>& r) {
         // The content is the same, so the local file keeps the transported revision 77. The save
         // still counts as an update because it supplies the raw bytes that the transported
         // archive lacked.
         EXPECT_EQ(r, (std::vector<std::int64_t>{77, 77}));
         EXPECT_GT(t.count("SELECT length(raw_zstd) FROM source_snapshots WHERE check_id = '" + p +
                           "c1'"),
                   0);
       }},
      {"a changed file at the same path",
       nullptr,
       {saveLocal("c1", 100, okna, "A"), saveLocal("c1", 100, okna2, "B")},
       "CU",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>& r) {
         // New content must get a revision above the stored one, or a peer comparing revisions
         // could not tell that it is newer.
         EXPECT_GE(r[1], r[0] + 1);
         // The new revision also follows the clock. It is compared with the time now, read after
         // the save, so a minute is allowed for the time in between.
         EXPECT_GE(r[1], unixNanos(nowTime()) - 60 * kOneSecond);
         EXPECT_EQ(t.positions(p + "c1"),
                   (std::vector<std::string>{"окна:yandex:5:found", "двери:yandex:8:found"}));
         // The summary is recomputed from the new cells: (5 + 8) / 2 is 6.5, with two positions in
         // the first ten. The first snapshot, with 3 and 20, would have given 11.5 and 1.
         EXPECT_EQ(t.scalar("SELECT yandex_average || '/' || top10 FROM check_summaries WHERE "
                            "check_id = '" +
                            p + "c1'"),
                   "6.5/2");
         EXPECT_EQ(t.scalar("SELECT sha256 FROM source_snapshots WHERE check_id = '" + p + "c1'"),
                   sha256Hex(t.sized("B")));
       }},
      {"a transported lower revision or equal revision with a smaller hash",
       nullptr,
       {saveTransport("c1", 100, okna, hashX, 200), saveTransport("c1", 100, okna2, hashLow, 100),
        saveTransport("c1", 100, okna2, hashLow, 200)},
       "CNN",
       [&](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>& r) {
         // Revision 100 loses to 200, and at an equal 200 the smaller hash loses to hashX. Both
         // saves succeed as unchanged, so receiving an outdated archive is not an error.
         EXPECT_EQ(r, (std::vector<std::int64_t>{200, 200, 200}));
         EXPECT_EQ(t.scalar("SELECT sha256 FROM source_snapshots WHERE check_id = '" + p + "c1'"),
                   hashX);
         EXPECT_EQ(t.positions(p + "c1").front(), "окна:yandex:3:found");
       }},
      {"a transported higher revision of the same content moves only the head",
       nullptr,
       {saveTransport("c1", 100, okna, hashX, 100), saveTransport("c1", 100, okna2, hashX, 300)},
       "CN",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>& r) {
         // The equal hash marks the content as the same, so the head goes from 100 to 300 while
         // the stored archive stays.
         EXPECT_EQ(r, (std::vector<std::int64_t>{100, 300}));
         // The second step passed okna2, whose first position is 5; finding 3 shows that its cells
         // were not written.
         EXPECT_EQ(t.positions(p + "c1").front(), "окна:yandex:3:found");
       }},
      {"equal start moments: the greater id is current, saved last",
       nullptr,
       {saveLocal("a", 100, okna, "A"), saveLocal("b", 100, okna2, "B")},
       "CC",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // Both checks start at second 100, so the ids decide, and the one ending in "b" is
         // greater. The position rows of "a" are gone although it was saved first.
         EXPECT_EQ(t.current(p), p + "b");
         EXPECT_TRUE(t.positions(p + "a").empty());
         EXPECT_EQ(t.positions(p + "b").size(), 2u);
       }},
      {"equal start moments: the greater id is current, saved first",
       nullptr,
       {saveLocal("b", 100, okna2, "B"), saveLocal("a", 100, okna, "A")},
       "CC",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // Saving in the opposite order ends with the same current check, so the result does not
         // depend on the order in which archives arrive.
         EXPECT_EQ(t.current(p), p + "b");
         EXPECT_TRUE(t.positions(p + "a").empty());
       }},
      {"an older snapshot, or one not allowed, does not become current",
       nullptr,
       {saveLocal("new", 200, okna2, "B"), saveLocal("old", 100, okna, "A"),
        saveLocal("newest", 300, okna, "C", false)},
       "CCC",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // "old" starts at 100, before the current 200; "newest" starts at 300 but was saved with
         // `current` false. Both are archived as created, yet neither gets position rows.
         EXPECT_EQ(t.current(p), p + "new");
         EXPECT_TRUE(t.positions(p + "old").empty());
         EXPECT_TRUE(t.positions(p + "newest").empty());
       }},
      {"a phrase edited after an old snapshot",
       [](SourceWriterTest& t, const std::string& p) {
         // Renames the keyword and records the change at second 150, between the two snapshots at
         // 100 and 200. The INSERT has to look for the new phrase, because the UPDATE before it
         // has already run.
         t.exec("UPDATE keywords SET phrase = 'окна пвх' WHERE project_id = '" + p +
                "' AND phrase = 'окна';"
                "INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, "
                "changed_ns) SELECT id, 'окна', '', " +
                std::to_string(150 * kOneSecond) + " FROM keywords WHERE project_id = '" + p +
                "' AND phrase = 'окна пвх'");
       },
       {saveLocal("old", 100, snapshot({"окна"}, {{4}, {}, {}}), "A", false),
        saveLocal("late", 200, snapshot({"окна"}, {{6}, {}, {}}), "B")},
       "CC",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // The renamed keyword keeps its id, and that id is what the older snapshot has to point
         // to.
         const std::string edited = t.scalar("SELECT id FROM keywords WHERE project_id = '" + p +
                                             "' AND phrase = 'окна пвх'");
         auto old = sourceSnapshot(t.store(), Context::background(), p, p + "old");
         ASSERT_TRUE(old.has_value()) << old.error().text();
         // Second 100 is before the change at 150, when this keyword still had the old phrase, so
         // the snapshot's phrase is resolved to the renamed keyword.
         EXPECT_EQ(old->keywordIds, (std::vector<std::int64_t>{std::stoll(edited)}));
         // At second 200 the old phrase no longer belongs to the renamed keyword, so the later
         // snapshot adds a separate one. It is inactive (0) and takes the colour from the
         // snapshot.
         EXPECT_EQ(t.scalar("SELECT active || color FROM keywords WHERE project_id = '" + p +
                            "' AND phrase = 'окна'"),
                   "0#a0b0c0");
         EXPECT_EQ(t.positions(p + "late"), (std::vector<std::string>{"окна:yandex:6:found"}));
       }},
      {"a phrase listed twice maps to one keyword and its later cells win",
       nullptr,
       {saveLocal("c1", 100, snapshot({"окна", "окна"}, {{3, 7}, {}, {1, 2}}), "A")},
       "C",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         auto stored = sourceSnapshot(t.store(), Context::background(), p, p + "c1");
         ASSERT_TRUE(stored.has_value());
         // The list keeps one id per snapshot row, duplicates included, so it stays aligned with
         // the cells of the columns.
         ASSERT_EQ(stored->keywordIds.size(), 2u);
         EXPECT_EQ(stored->keywordIds[0], stored->keywordIds[1]);
         // Both rows lead to one keyword, which has one result per engine: the positions 3 and 7
         // leave 7, and the frequencies 1 and 2 leave 2.
         EXPECT_EQ(t.positions(p + "c1"), (std::vector<std::string>{"окна:yandex:7:found"}));
         EXPECT_EQ(t.frequencies(p + "c1"), (std::vector<std::string>{"окна:2:found"}));
       }},
      {"new phrases are added inactive with their colours and snapshot order",
       nullptr,
       {saveLocal("c1", 100, snapshot({"окна", "новый", "двери", "ещё"}, {{1, 2, 3, 4}, {}, {}}),
                  "A")},
       "C",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // An added phrase takes its place in the snapshot as its sort order: 1 for the second and
         // 3 for the fourth. The existing "двери" keeps order 1 and its empty colour although it
         // stands at place 2, so two keywords share order 1.
         EXPECT_EQ(t.column("SELECT phrase || ':' || active || ':' || color || ':' || sort_order "
                            "FROM keywords WHERE project_id = '" +
                            p + "' ORDER BY id"),
                   (std::vector<std::string>{"окна:1::0", "двери:1::1", "новый:0:#a0b0c0:1",
                                             "ещё:0:#a0b0c0:3"}));
         // Phrases the project already had are linked as well as the two added ones.
         EXPECT_EQ(
             t.count("SELECT COUNT(*) FROM source_keyword_links WHERE project_id = '" + p + "'"),
             4);
       }},
      {"unknown cells keep no value",
       nullptr,
       {saveLocal("c1", 100, snapshot({"окна", "двери"}, {{-1, 0}, {}, {-1, 0}}), "A")},
       "C",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // The markers -1 and 0 become a status with a NULL position; stored as numbers they would
         // enter averages and sorting.
         EXPECT_EQ(t.positions(p + "c1"),
                   (std::vector<std::string>{"окна:yandex:NULL:not_found",
                                             "двери:yandex:NULL:not_checked"}));
         // The same two numbers mean something else for frequencies: -1 is not checked, and 0 with
         // a check time is a result to keep.
         EXPECT_EQ(t.frequencies(p + "c1"),
                   (std::vector<std::string>{"окна:NULL:not_checked", "двери:0:found"}));
         EXPECT_EQ(
             t.scalar("SELECT check_depth FROM positions WHERE check_id = '" + p + "c1' LIMIT 1"),
             "50");
       }},
      {"a label given by the user stays",
       nullptr,
       {saveLocal("c1", 100, okna, "A", {}, "из файла"),
        Step{[](SourceWriterTest& t, const std::string& p) -> Result<SourceImportCount> {
          // Stands for a user's edit between two saves. The second file has other content, so its
          // save really updates the archive and has the chance to overwrite the label.
          t.exec("UPDATE check_annotations SET label = 'моя' WHERE check_id = '" + p + "c1'");
          const std::string file = t.sized("B");
          return t.writer().save(Context::background(), t.local(p, p + "c1", 100, file, "из файла"),
                                 snapshot({"окна"}, {{9}, {}, {}}), file);
        }}},
       "CU",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // The edit changed the label alone, so the event id and the revision are the writer's
         // own; the revision equals the snapshot's start moment in nanoseconds.
         EXPECT_EQ(t.scalar("SELECT label || '|' || event_id || '|' || revision_ns FROM "
                            "check_annotations WHERE check_id = '" +
                            p + "c1'"),
                   "моя|source-" + p + "c1|" + std::to_string(100 * kOneSecond));
       }},
      {"a label from a file name is held to the run-label rule",
       nullptr,
       {saveLocal("c1", 100, okna, "A", {}, std::string("\xff") + repeatText("я", 118) + " конец")},
       "C",
       [](SourceWriterTest& t, const std::string& p, const std::vector<std::int64_t>&) {
         // Valid UTF-8 and 120 characters at most, the blank left at the cut trimmed.
         EXPECT_EQ(t.scalar("SELECT label FROM check_annotations WHERE check_id = '" + p + "c1'"),
                   std::string("\xEF\xBF\xBD") + repeatText("я", 118));
       }},
  };

  // Every case with small files, then with large ones: both ways give each phrase its keyword.
  for (const bool large : {false, true}) {
    // Must be set before the steps run and stay until the checks are done, because both call
    // sized() and have to agree on the content.
    largeFiles = large;
    int index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (large ? ", large files" : ""));
      // The letter differs between the rounds and the number between the cases, giving "p0" and
      // later "q0". The fixture and its database last for the whole test, so a reused id would
      // find the rows of an earlier case.
      const std::string project = (large ? "q" : "p") + std::to_string(index++);
      addProject(project, {"окна", "двери"});
      newWriter();
      if (c.arrange) c.arrange(*this, project);
      std::string outcomes;
      std::vector<std::int64_t> revisions;
      for (const Step& step : c.steps) {
        auto saved = step.save(*this, project);
        // A failed save ends the whole test here, since the later steps and the final check rely
        // on it; the trace above names the case.
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        outcomes += outcome(*saved);
        // Taken after each step, so that a check can compare the revision before and after a later
        // save.
        revisions.push_back(revision(project + "c1"));
      }
      EXPECT_EQ(outcomes, c.outcomes);
      c.check(*this, project, revisions);
    }
  }
}

TEST_F(SourceWriterTest, ASnapshotThatShrankLeavesNoStaleRows) {
  // The project starts without keywords, so the first save adds the three phrases itself.
  addProject("p", {});
  auto wide = snapshot({"а", "б", "в"}, {{1, 2, 3}, {4, 5, 6}, {10, 20, 30}});
  ASSERT_TRUE(writer().save(Context::background(), local("p", "c1", 100, "A"), wide, "A"));
  // Three phrases with two engines give six position rows.
  EXPECT_EQ(positions("c1").size(), 6u);
  EXPECT_EQ(frequencies("c1").size(), 3u);

  // One phrase and one column are left, so the rows to remove are of three kinds: those of the
  // missing phrases, of the missing engine and of the missing frequencies.
  auto narrow = snapshot({"а"}, {{7}, {}, {}});
  // The id and path are the same and the bytes differ, which makes this an update of the stored
  // check instead of a second one.
  auto saved = writer().save(Context::background(), local("p", "c1", 100, "B"), narrow, "B");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->updated, 1);
  EXPECT_EQ(positions("c1"), (std::vector<std::string>{"а:yandex:7:found"}));
  EXPECT_TRUE(frequencies("c1").empty());
  // The keywords that left the current corpus are switched off, not removed.
  EXPECT_EQ(column("SELECT phrase || active FROM keywords WHERE project_id = 'p' ORDER BY id"),
            (std::vector<std::string>{"а0", "б0", "в0"}));
  // The current corpus follows the latest snapshot and drops the two phrases that left, while
  // their keyword rows remain.
  EXPECT_EQ(column("SELECT k.phrase FROM source_current_corpus c JOIN keywords k ON "
                   "k.id = c.keyword_id WHERE c.project_id = 'p'"),
            (std::vector<std::string>{"а"}));
}

// One writer's saves of a project: thousands of phrases, some of the project before, some added by
// the first save and named again by the second in another order; each takes its own keyword.
TEST_F(SourceWriterTest, ThePhrasesOfEarlierSavesKeepTheirKeywords) {
  // The number starts at the third character of the phrase; the last query below cuts it out
  // there.
  const auto phrase = [](int n) { return "kw" + std::to_string(n); };
  std::vector<std::string> before;
  for (int n = 0; n < 2000; ++n)
    before.push_back(phrase(n));
  addProject("p", before);
  std::vector<std::string> first;
  std::vector<std::int64_t> firstPositions;
  // Covers kw1000 to kw3999: the first thousand belong to the project already and the other two
  // thousand are new, which brings the project to 4000 keywords.
  for (int n = 1000; n < 4000; ++n) {
    first.push_back(phrase(n));
    firstPositions.push_back(1);
  }
  ASSERT_TRUE(writer().save(Context::background(), local("p", "c1", 100, "A"),
                            snapshot(first, {firstPositions, {}, {}}), "A"));
  std::vector<std::string> second;
  std::vector<std::int64_t> secondPositions;
  // Goes backwards from kw4499, so the first 500 phrases are new and the rest were known in
  // another order. A writer that matched phrases by place and not by text would mix them up.
  for (int n = 4499; n >= 0; --n) {
    second.push_back(phrase(n));
    // One is added because position 0 would mean not checked, and kw0 needs a found position like
    // the others.
    secondPositions.push_back(n + 1);
  }
  auto saved = writer().save(Context::background(), local("p", "c2", 200, "B"),
                             snapshot(second, {secondPositions, {}, {}}), "B");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // This count and the distinct one must agree: a phrase added twice would raise the first and
  // leave the second.
  EXPECT_EQ(count("SELECT count(*) FROM keywords"), 4500);
  EXPECT_EQ(scalar("SELECT count(DISTINCT phrase) FROM keywords"), "4500");
  // The phrases kw1000 to kw3999 occur in both saves and still have one link each.
  EXPECT_EQ(count("SELECT count(*) FROM source_keyword_links"), 4500);
  EXPECT_EQ(scalar("SELECT count(*) FROM positions WHERE check_id = 'c2'"), "4500");
  // Recomputes the expected position from the phrase: kw37 must have 38. A cell written to another
  // phrase's keyword breaks the equality and lowers the count below 4500.
  EXPECT_EQ(scalar("SELECT count(*) FROM positions p JOIN keywords k ON k.id = p.keyword_id "
                   "WHERE p.check_id = 'c2' AND p.position = CAST(substr(k.phrase, 3) AS "
                   "INTEGER) + 1"),
            "4500");
}

TEST_F(SourceWriterTest, CountsAndTheStoredArchive) {
  addProject("p", {"окна"});
  // Five thousand equal bytes compress to almost nothing, which is what the bound of 100 on the
  // stored size relies on.
  const std::string bytes(5000, 'x');
  auto s = snapshot({"окна"}, {{2}, {}, {15}});
  auto saved =
      writer().save(Context::background(), local("p", "c1", 100, bytes, "метка"), s, bytes);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  const std::int64_t rawZstd = count("SELECT length(raw_zstd) FROM source_snapshots");
  const std::int64_t snapZstd = count("SELECT length(snapshot_zstd) FROM source_snapshots");
  // The last two numbers are the length of the file and the stored size, which adds up both
  // compressed blobs: the raw file and the snapshot.
  EXPECT_EQ(*saved, (SourceImportCount{1, 0, 0, 5000, rawZstd + snapZstd}));
  EXPECT_LT(rawZstd, 100);
  // One position and one frequency make two items, both checked. The check starts and ends at the
  // snapshot's start moment, not at the time of the save.
  EXPECT_EQ(scalar("SELECT status || '|' || total_items || '|' || completed_items || '|' || "
                   "started_at || '|' || completed_at FROM checks WHERE id = 'c1'"),
            "completed|2|2|1970-01-01T00:01:40Z|1970-01-01T00:01:40Z");
  EXPECT_EQ(scalar("SELECT path || '|' || format || '|' || started_ns || '|' || corpus_count || "
                   "'|' || activity_known FROM source_snapshots"),
            "Проект/c1.dat|QXv2/2|" + std::to_string(100 * kOneSecond) + "|1|1");
  // Reading the archive back must give an equal snapshot, including fields that the result rows do
  // not show, such as the colours and the column settings.
  EXPECT_EQ(sourceSnapshot(store(), Context::background(), "p", "c1")->snapshot, s);
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id = 'c1'"), "метка");
  EXPECT_EQ(scalar("SELECT provider || source_checked_at FROM positions"), "vantrel1700000100");
}

// The snapshot without its cells, and a reader of them from `whole` that records which columns
// it was asked for.
struct CellsReadByColumn {
  // Keeps the keywords and the columns with their tags and settings; just the cells are taken out.
  model::SourceSnapshot skeleton;
  // Refers to the snapshot it was made from and to `asked` below, so both must stay alive and in
  // place while it is in use.
  model::SourceColumnCells reader;
  // Column indexes in the order of the calls; one column appears several times if it is read in
  // parts.
  std::vector<std::size_t> asked;
};
// Returned by pointer because the reader holds a reference to the `asked` member. On the heap that
// member keeps its address, while moving the struct itself would leave the reference pointing at
// the old one. `whole` must outlive the result.
std::unique_ptr<CellsReadByColumn> cellsReadByColumn(const model::SourceSnapshot& whole) {
  auto out = std::make_unique<CellsReadByColumn>();
  out->skeleton = whole;
  for (auto& column : out->skeleton.columns)
    column.cells.clear();
  out->reader = [&whole, &asked = out->asked](
                    std::size_t i, std::size_t first,
                    std::size_t count) -> Result<std::vector<model::SourceSnapshotCell>> {
    asked.push_back(i);
    // An index past the last column throws, but `first` and `count` are not compared with the
    // number of cells, so the caller has to ask for a range inside the column.
    const auto& all = whole.columns.at(i).cells;
    return std::vector<model::SourceSnapshotCell>(all.begin() + first, all.begin() + first + count);
  };
  return out;
}

// A save whose cells are read column by column writes what the save of the whole snapshot does:
// the same archive, result rows and summary.
TEST_F(SourceWriterTest, CellsReadByColumnSaveAsTheWholeSnapshot) {
  const std::vector<std::string> phrases{"а", "б", "в"};
  // The two saves go to separate projects so that both checks are current and have result rows to
  // compare.
  addProject("p", phrases);
  addProject("q", phrases);
  auto whole = snapshot(phrases, {{1, -1, 0}, {4, 5, 6}, {10, -1, 30}});
  // columns[1] is Yandex, because the frequency column comes first. The error is put on the cell
  // with position 0, which turns an unchecked cell into one that was checked and failed.
  whole.columns[1].cells[2].errorCode = 7;
  whole.columns[1].cells[0].title = "Окна ПВХ";
  ASSERT_TRUE(writer().save(Context::background(), local("p", "c1", 100, "A"), whole, "A"));
  auto byColumn = cellsReadByColumn(whole);
  SourceSavePrepared prepared;
  // With a reader given, the writer takes the cells from it; the snapshot passed to save() has
  // none.
  prepared.cells = byColumn->reader;
  auto saved = writer().save(Context::background(), local("q", "c2", 100, "A"), byColumn->skeleton,
                             "A", std::move(prepared));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->created, 1);
  // Shows that the cells really came through the reader; the comparisons below would not say so by
  // themselves.
  EXPECT_FALSE(byColumn->asked.empty());
  EXPECT_EQ(positions("c2"), positions("c1"));
  EXPECT_EQ(frequencies("c2"), frequencies("c1"));
  // Three phrases with two engines. The exact size also rules out that the lists above are equal
  // because both are empty.
  EXPECT_EQ(positions("c2").size(), 6u);
  // The compressed archives must match as stored, so reading the cells by column may not change
  // the serialised form.
  EXPECT_EQ(scalar("SELECT snapshot_zstd FROM source_snapshots WHERE check_id = 'c2'"),
            scalar("SELECT snapshot_zstd FROM source_snapshots WHERE check_id = 'c1'"));
  EXPECT_EQ(sourceSnapshot(store(), Context::background(), "q", "c2")->snapshot, whole);
  const std::string summary =
      "SELECT s.yandex_average || '|' || s.google_average || '|' || s.average || '|' || s.top10 || "
      "'|' || s.top30 || '|' || c.total_items || '|' || c.completed_items FROM check_summaries s "
      "JOIN checks c ON c.id = s.check_id WHERE s.check_id = ";
  EXPECT_EQ(scalar(summary + "'c2'"), scalar(summary + "'c1'"));
  // Yandex has the single position 1, and Google averages (4 + 5 + 6) / 3 = 5. The best positions
  // per phrase are 1, 5 and 6, giving 4.0. Of the 9 cells only the frequency -1 is unchecked,
  // since the failed Yandex cell counts as completed, hence 8.
  EXPECT_EQ(scalar(summary + "'c1'"), "1.0|5.0|4.0|3|3|9|8");
}

// A reader that fails ends the save with its error, and nothing of it is written.
TEST_F(SourceWriterTest, ACellReaderThatFailsWritesNothing) {
  addProject("p", {"а"});
  auto whole = snapshot({"а"}, {{2}, {3}, {}});
  SourceSavePrepared prepared;
  // Fails on its first call, whichever column is asked for.
  prepared.cells = [](std::size_t, std::size_t,
                      std::size_t) -> Result<std::vector<model::SourceSnapshotCell>> {
    return fail(Error("столбец не прочитан"));
  };
  // The temporary holding the skeleton lives until the end of this full expression, so the
  // reference into it is valid for the whole save.
  auto saved = writer().save(Context::background(), local("p", "c1", 100, "A"),
                             cellsReadByColumn(whole)->skeleton, "A", std::move(prepared));
  ASSERT_FALSE(saved.has_value());
  // The reader's error reaches the caller with its text unchanged.
  EXPECT_EQ(saved.error().text(), "столбец не прочитан");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM positions"), 0);
}

TEST(SourceSummary, ActiveKeywordsBestPositionsAndCheckedCells) {
  // The phrase "в" has the best Google position, 2, so counting an inactive keyword by mistake
  // would change the averages and both top counts.
  auto s = snapshot({"а", "б", "в", "г"}, {{3, 12, -1, 0}, {5, 40, 2, 0}, {100, -1, 0, 7}});
  s.keywords[2].active = false;  // its positions count nowhere
  // A column that is neither frequency, Yandex nor Google. Its cells enter the cell count, while
  // the averages and top counts stay as they are.
  model::SourceSnapshotColumn mail;
  mail.kind = 4;
  mail.cells.resize(2);
  s.columns.push_back(mail);
  const SourceSummary sum = summarizeSource(s);
  EXPECT_EQ(sum.yandexAverage, 7.5);   // 3 and 12
  EXPECT_EQ(sum.googleAverage, 22.5);  // 5 and 40
  EXPECT_EQ(sum.average, 7.5);         // bests 3 and 12
  // The best positions are 3 and 12, so one is in the first ten and both are in the first thirty.
  EXPECT_EQ(sum.top10, 1);
  EXPECT_EQ(sum.top30, 2);
  EXPECT_TRUE(sum.hasYandex && sum.hasGoogle && sum.hasFrequency);
  // Three columns of four cells and one of two. Cells of the inactive keyword are counted here,
  // unlike in the averages.
  EXPECT_EQ(sum.cells, 14);
  // Not checked: the two positions 0, the frequency -1 and the Mail column's two empty cells.
  EXPECT_EQ(sum.checkedCells, 9);
  // Without columns nothing is averaged, and the result equals a default summary.
  EXPECT_EQ(summarizeSource(snapshot({"а"}, {})), (SourceSummary{}));
}

TEST(SourceCell, StatusAndErrorText) {
  struct Case {
    std::uint8_t kind;
    model::SourceSnapshotCell cell;
    std::string status;
    std::string error;
  };
  // Starts from a default cell and lets the case change it, so each entry names just the fields
  // that its status depends on.
  auto cell = [](auto f) {
    model::SourceSnapshotCell c;
    f(c);
    return c;
  };
  // An error outranks a value, even a found position 4, and its own text is preferred to the
  // message built from the code. For frequencies, -1 means not checked even with valueKnown set,
  // and 0 needs another sign, such as valueKnown or a checking state, to count as found.
  const Case cases[] = {
      {2, cell([](auto& c) {
         c.position = 4;
         c.error = "сбой";
       }),
       "error", "сбой"},
      {2, cell([](auto& c) { c.errorCode = 17; }), "error", "Исходный съём: код ошибки 17"},
      {1, cell([](auto& c) { c.errorFlag = 1; }), "error", "Исходная ячейка содержит ошибку"},
      {1, cell([](auto& c) {
         c.frequency = -1;
         c.valueKnown = true;
       }),
       "not_checked", ""},
      {1, cell([](auto& c) { c.frequency = 0; }), "not_checked", ""},
      {1, cell([](auto& c) { c.checkingState = 2; }), "found", ""},
      {1, cell([](auto& c) { c.valueKnown = true; }), "found", ""},
      {3, cell([](auto& c) { c.position = -1; }), "not_found", ""},
      {3, cell([](auto&) {}), "not_checked", ""},
      {4, cell([](auto& c) { c.position = 1; }), "found", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sourceCellStatus(c.cell, c.kind), c.status);
    // The error text must be empty whenever the status is not "error".
    EXPECT_EQ(sourceCellError(c.cell), c.error);
  }
}

TEST_F(SourceWriterTest, RefusalsChangeNothing) {
  addProject("p", {"окна"});
  addProject("q", {"окна"});
  const auto s = snapshot({"окна"}, {{1}, {}, {}});
  // Leaves exactly one archive and one revision head, so the queries on source_revision_heads
  // below need no condition.
  ASSERT_TRUE(writer().save(Context::background(), local("p", "stored", 100, "A"), s, "A"));
  // A check without a source archive, whose id is therefore taken by something the writer must not
  // replace.
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('ordinary', 'p', 'completed', '2024-01-01T00:00:00Z')");

  struct Case {
    const char* name;
    // Runs before the state is recorded, so its own changes are not mistaken for the writer's.
    std::function<void(SourceWriterTest&)> arrange;
    std::function<Result<SourceImportCount>(SourceWriterTest&)> save;
    std::string error;
  };
  // The right length and digits for a hash, used where the refusal must come from something else.
  const std::string good = std::string(64, 'a');
  const Case cases[] = {
      {"no project", nullptr,
       [&](SourceWriterTest& t) {
         auto m = t.local("", "x", 100, "A");
         return t.writer().save(Context::background(), m, s, "A");
       },
       "неполные метаданные снимка"},
      {"no start moment", nullptr,
       [&](SourceWriterTest& t) {
         auto m = t.local("p", "x", 100, "A");
         m.startedAt.reset();
         return t.writer().save(Context::background(), m, s, "A");
       },
       "неполные метаданные снимка"},
      {"staged blobs with the transport flag", nullptr,
       [&](SourceWriterTest& t) {
         auto m = t.transport("p", "x", 100, good, 5);
         return t.writer().save(Context::background(), m, s, "", SourceArchiveBlobs{"r", "s"});
       },
       "промежуточный архив неполон"},
      {"an empty staged blob", nullptr,
       [&](SourceWriterTest& t) {
         auto m = t.local("p", "x", 100, "A");
         // Staged blobs come without file bytes to compare with, so any well-formed hash passes
         // and the empty blob is what gets refused.
         m.sha256 = good;
         return t.writer().save(Context::background(), m, s, "", SourceArchiveBlobs{"", "s"});
       },
       "промежуточный архив неполон"},
      {"a staged hash of 31 bytes", nullptr,
       [&](SourceWriterTest& t) {
         auto m = t.local("p", "x", 100, "A");
         // 62 hexadecimal digits are 31 bytes, while a SHA-256 value has 32. The digits themselves
         // are valid, so the length alone is wrong.
         m.sha256 = std::string(62, 'a');
         return t.writer().save(Context::background(), m, s, "", SourceArchiveBlobs{"r", "s"});
       },
       "неверная контрольная сумма промежуточного архива"},
      {"file bytes with the transport flag", nullptr,
       [&](SourceWriterTest& t) {
         return t.writer().save(Context::background(), t.transport("p", "x", 100, good, 5), s, "A");
       },
       "пакет синхронизации не должен содержать исходный DAT"},
      {"a transported hash that is not hexadecimal", nullptr,
       [&](SourceWriterTest& t) {
         // The length of 64 is right, but "g" is not a hexadecimal digit.
         return t.writer().save(Context::background(),
                                t.transport("p", "x", 100, std::string(64, 'g'), 5), s, "");
       },
       "неверная исходная контрольная сумма"},
      {"bytes of another hash", nullptr,
       [&](SourceWriterTest& t) {
         return t.writer().save(Context::background(), t.local("p", "x", 100, "A"), s, "B");
       },
       "контрольная сумма снимка не совпадает"},
      {"a transported revision 0", nullptr,
       [&](SourceWriterTest& t) {
         return t.writer().save(Context::background(), t.transport("p", "x", 100, good, 0), s, "");
       },
       "неверная редакция исходного снимка"},
      {"the id of an archive at another path", nullptr,
       [&](SourceWriterTest& t) {
         // The content is new as well, so without the comparison of paths the save would be an
         // ordinary update of the stored archive.
         auto m = t.local("p", "stored", 100, "B");
         m.path = "Другой/stored.dat";
         return t.writer().save(Context::background(), m, s, "B");
       },
       "идентификатор снимка принадлежит другому исходному проекту или пути"},
      {"the id of an archive of another project", nullptr,
       [&](SourceWriterTest& t) {
         // local() derives the path from the check id, so it equals the stored one and the project
         // is the only difference.
         return t.writer().save(Context::background(), t.local("q", "stored", 100, "B"), s, "B");
       },
       "идентификатор снимка принадлежит другому исходному проекту или пути"},
      {"the id of an ordinary run", nullptr,
       [&](SourceWriterTest& t) {
         return t.writer().save(Context::background(), t.local("p", "ordinary", 100, "B"), s, "B");
       },
       "идентификатор снимка занят существующей проверкой"},
      {"a head of another hash",
       [](SourceWriterTest& t) {
         // Makes the head disagree with the archive it describes. Even saving the unchanged file
         // is then refused, before it can be reported as unchanged.
         t.exec("UPDATE source_revision_heads SET sha256 = '" + std::string(64, 'b') + "'");
       },
       [&](SourceWriterTest& t) {
         return t.writer().save(Context::background(), t.local("p", "stored", 100, "A"), s, "A");
       },
       "редакция исходного снимка не соответствует архиву"},
      {"the largest revision already stored",
       [](SourceWriterTest& t) {
         // The largest signed 64-bit value, so the next revision, one higher, cannot be
         // represented.
         t.exec("UPDATE source_revision_heads SET revision_ns = 9223372036854775807");
       },
       [&](SourceWriterTest& t) {
         // The bytes must differ from the stored ones: the same content keeps its revision and
         // would never reach the limit.
         return t.writer().save(Context::background(), t.local("p", "stored", 100, "B"), s, "B");
       },
       "редакция исходного снимка превышает допустимое значение"},
      {"a column longer than the keyword list", nullptr,
       [&](SourceWriterTest& t) {
         // Two cells for one keyword: the second has no phrase it could belong to.
         auto wide = snapshot({"окна"}, {{1, 2}, {}, {}});
         return t.writer().save(Context::background(), t.local("p", "x", 200, "C"), wide, "C");
       },
       "столбец не соответствует корпусу"},
  };
  // Joins the row counts and the heads into one string, so that a single comparison shows whether
  // a refusal left something behind or moved a revision.
  const std::string state =
      "SELECT (SELECT COUNT(*) FROM checks) || '/' || (SELECT COUNT(*) FROM source_snapshots) || "
      "'/' || (SELECT COUNT(*) FROM keywords) || '/' || (SELECT COUNT(*) FROM positions) || '/' "
      "|| (SELECT group_concat(revision_ns || sha256) FROM source_revision_heads)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the preparation, which may change the head, so that the row can be put back at
    // the end of the case.
    const std::string revisionBefore = scalar("SELECT revision_ns FROM source_revision_heads");
    const std::string hashBefore = scalar("SELECT sha256 FROM source_revision_heads");
    if (c.arrange) c.arrange(*this);
    const std::string before = scalar(state);
    auto saved = c.save(*this);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_EQ(scalar(state), before);
    // Without this, a head altered by one case would stay, and later saves of "stored" would be
    // refused for that reason instead of their own.
    exec("UPDATE source_revision_heads SET revision_ns = " + revisionBefore + ", sha256 = '" +
         hashBefore + "'");
  }
}

// A save waits for another connection's write to end instead of failing on it: its transaction
// takes the write lock before its first read.
TEST_F(SourceWriterTest, WaitsForAConcurrentWriter) {
  addProject("p", {"окна"});
  auto lease = store().acquire(Context::background());
  ASSERT_TRUE(lease.has_value());
  // Takes the write lock at once, so the lock is certainly held before the other thread starts its
  // save.
  auto other = Tx::immediate(*lease);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(execSql(*lease, "UPDATE projects SET name = 'Другое' WHERE id = 'p'"));

  // Filled by the thread and read after the join, so the two threads never use it at the same
  // time.
  std::optional<Result<SourceImportCount>> saved;
  // The save needs a thread of its own: it blocks until the transaction held by this one is
  // committed.
  std::thread saver([&] {
    saved = writer().save(Context::background(), local("p", "c1", 100, "A"),
                          snapshot({"окна"}, {{1}, {}, {}}), "A");
  });
  // Gives the save time to run into the lock. If the thread is slower than that, the test still
  // passes but no longer exercises the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other->commit());
  saver.join();
  // A save that did not wait would end here with a database lock error.
  ASSERT_TRUE(saved->has_value()) << (*saved).error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_snapshots"), 1);
}

}  // namespace
}  // namespace talvex::store

namespace talvex::store {
namespace {

// A bulk save gives its pooled connection back with the store's own settings.
TEST_F(SourceWriterTest, ABulkSaveRestoresItsConnection) {
  addProject("p", {"окна"});
  // Both settings belong to a connection and not to the database file, so a value left behind by a
  // bulk save would pass to the next user of the pooled connection.
  const std::string before =
      scalar("PRAGMA synchronous") + "/" + scalar("PRAGMA wal_autocheckpoint");
  SourceHistoryWriter bulk(store(), SourceHistoryWriter::Durability::bulk);
  // The first pass creates the check and the second, with other bytes, updates it, so both kinds
  // of write are followed by the comparison.
  for (const char* bytes : {"A", "B"}) {
    auto saved = bulk.save(Context::background(), local("p", "c1", 100, bytes),
                           snapshot({"окна"}, {{1}, {}, {}}), bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  // A refused save restores them too.
  ASSERT_FALSE(bulk.save(Context::background(), local("p", "c1", 100, "C"),
                         snapshot({"окна"}, {{1, 2}, {}, {}}), "C"));
  EXPECT_EQ(scalar("PRAGMA synchronous") + "/" + scalar("PRAGMA wal_autocheckpoint"), before);
  // In SQLite, synchronous 2 is FULL and 1000 is the default number of WAL pages before an
  // automatic checkpoint. Naming the values ensures that the comparison above starts from the
  // expected settings.
  EXPECT_EQ(before, "2/1000");
  // The refused save had a second cell without a phrase; the rows of the last accepted save are
  // still in place.
  EXPECT_EQ(positions("c1"), (std::vector<std::string>{"окна:yandex:1:found"}));
}

}  // namespace
}  // namespace talvex::store

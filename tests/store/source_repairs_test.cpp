// The start-up repairs of imported projects over generated files of the other program: opening
// the store fills in check settings and regions from each project's current stored snapshot,
// with the source folder's "_settings.ini" taking precedence.
#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <string>

#include "model/msgpack.h"
#include "sourceprofile/snapshot.h"
#include "store/check_settings.h"
#include "store/db.h"
#include "store/project_edits.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "testkit/store_fixture.h"
#include "testkit/vantrel_files.h"

namespace talvex::store {
namespace {

namespace vantrel = testkit::vantrel;

// Compresses in one call at level 1. The buffer is first sized to the worst case zstd can produce
// and then cut to the length actually written; without the cut the stored blob would carry
// trailing zeros.
std::string compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

// Fixture that puts imported projects into the store as they stand before a repair. Tests add
// projects with addImported, trigger the repairs by reopening the store or by calling them
// directly, and read the outcome through regions and plain queries.
class SourceRepairTest : public testkit::StoreTest {
protected:
  // A project imported from `file`, its current snapshot stored as the import stores it.
  void addImported(const std::string& id, const std::string& sourcePath, const std::string& file) {
    auto record = testkit::sourcedProject(id, id);
    // The source path matters to the repair: it is the folder where "_settings.ini" is looked for.
    record.sourcePath = sourcePath;
    ASSERT_TRUE(mergeSourceProject(store(), Context::background(), record));
    // The order goes from owner to dependant: project, check, snapshot, then the pointer to the
    // current snapshot. Each later row names ids that the earlier ones created.
    exec(testkit::runSql("s-" + id, id, "completed", "2026-01-01T00:00:00Z"));
    auto snapshot = sourceprofile::parseSnapshot(file);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
    // Both forms are stored: the file's own bytes and the parsed snapshot packed as MessagePack. A
    // repair can thus work from the archive without the original file.
    const std::string raw = compress(file);
    const std::string typed = compress(model::toMsgpack(*snapshot));
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, raw_zstd,
                             snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known)
VALUES (?1, ?2, 'f.dat', 'h', ?3, 1, ?4, ?5, X'', 0, 0)
)sql");
      q.bind(1, "s-" + id);
      q.bind(2, id);
      q.bind(3, snapshot->format);
      q.bind(4, raw.data(), static_cast<int>(raw.size()));
      q.bind(5, typed.data(), static_cast<int>(typed.size()));
      q.exec();
      // This row makes the snapshot the project's current one. Without it the repairs would have
      // nothing to read for the project.
      SQLite::Statement cur(lease->db(), "INSERT INTO source_current VALUES (?, ?)");
      cur.bind(1, id);
      cur.bind(2, "s-" + id);
      cur.exec();
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Joins the region columns with colons so that one comparison covers them all. The review flag
  // comes last, which lets tests read it with back(). In SQLite a NULL in any of the columns would
  // turn the whole joined value into NULL.
  std::string regions(const std::string& id) {
    return scalar("SELECT yandex_region_id || ':' || yandex_region || ':' || google_region_id || "
                  "':' || google_region || ':' || google_country_id || ':' || region_needs_review "
                  "FROM projects WHERE id = '" +
                  id + "'");
  }
};

// Four projects go through one reopening: "qa" has a complete snapshot, "qb" the same one plus a
// settings file, "qc" a text-format file, and "qd" a region that cannot be resolved.
TEST_F(SourceRepairTest, OpeningTheStoreFillsSettingsAndRegionsFromTheStoredSnapshots) {
  vantrel::DataFolder data(dir() / "data");
  vantrel::ProjectSnapshot binary;
  binary.keywords = {"окна", "двери"};
  // These values come back in the settings of "qa" in the store's own terms: "mobile" becomes the
  // device "phone", and the region text "213" becomes the number 213.
  binary.wordstat = vantrel::WordstatProfile{300, "mobile", "213", "Москва"};
  binary.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 50};
  binary.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 50};
  // Switches Google off in the check settings, yet the Google region is still filled in: the two
  // are restored independently.
  binary.googleEnabled = false;
  const std::string file = vantrel::projectSnapshot(binary);

  // The same file twice: once beside a settings file that names other regions.
  const std::string plain = data.folder("Projects/plain").string();
  const std::string overridden = data.folder("Projects/overridden").string();
  // Overrides the Yandex and Wordstat regions. The Google region is not named here, so "qb" must
  // still take that one from the snapshot.
  data.settingsIni("Projects/overridden", "YandexRegion=2\nWordstatRegions=0\n");
  addImported("qa", plain, file);
  addImported("qb", overridden, file);

  vantrel::LegacySnapshot legacy;
  // The text format carries its regions as plain settings and has no Wordstat part, so this
  // project can regain its regions but no check settings.
  legacy.settings = {{"YandexRegion", "213"}, {"GoogleRegion", "2643"}};
  legacy.keywords = {{{{"w", "окна"}, {"yp", "3"}}}};
  addImported("qc", data.folder("Projects/legacy").string(), vantrel::legacyFile(legacy));

  // Copied from the complete snapshot, then changed in two places: no Wordstat record, and an
  // unknown Yandex region.
  vantrel::ProjectSnapshot noWordstat = binary;
  noWordstat.wordstat.reset();
  noWordstat.yandex->regionId = "987654321";  // not in the catalogue
  addImported("qd", data.folder("Projects/unknown").string(), vantrel::projectSnapshot(noWordstat));

  reopen();  // the migration chain runs both repairs

  // Reads as Yandex id and name, Google id and name, Google country, review flag. The snapshot
  // called the Google region "Россия" while the row says "Russia", so the name comes from the
  // catalogue and not from the file.
  EXPECT_EQ(regions("qa"), "213:Москва:2643:Russia:2643:0");
  EXPECT_EQ(regions("qb"), "2:Санкт-Петербург:2643:Russia:2643:0");
  EXPECT_EQ(regions("qc"), "213:Москва:2643:Russia:2643:0");
  EXPECT_EQ(regions("qd").back(), '1');  // still awaiting review

  auto qa = projectCheckSettings(store(), Context::background(), "qa");
  ASSERT_TRUE(qa.has_value()) << qa.error().text();
  // Starts from the defaults and changes just what the snapshot states, so the comparison also
  // proves that nothing else was touched.
  auto expected = model::defaultProjectCheckSettings();
  expected.google = false;
  expected.depth = 50;
  expected.wordstat.mode = "exact";
  expected.wordstat.devices = {"phone"};
  expected.wordstat.regionIds = {213};
  EXPECT_EQ(*qa, expected);
  auto qb = projectCheckSettings(store(), Context::background(), "qb");
  ASSERT_TRUE(qb.has_value()) << qb.error().text();
  // The zero comes from the settings file; the snapshot alone would have given 213 as it did for
  // "qa".
  EXPECT_EQ(qb->wordstat.regionIds, (std::vector<std::int64_t>{0}));
  // No Wordstat record, no derived settings: those projects keep having no row.
  EXPECT_EQ(column("SELECT project_id FROM project_check_settings ORDER BY project_id"),
            (std::vector<std::string>{"qa", "qb"}));
}

// The snapshot here has both regions and a Wordstat profile, so it would suffice by itself. The
// unreadable settings file must still block the repair, since falling back to the snapshot could
// ignore an override that the user had made.
TEST_F(SourceRepairTest, AnUnusableSettingsFileKeepsTheProjectUnderReview) {
  vantrel::DataFolder data(dir() / "data");
  vantrel::ProjectSnapshot binary;
  binary.keywords = {"окна"};
  binary.wordstat = vantrel::WordstatProfile{0, "", "213", "Москва"};
  binary.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  binary.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  const std::string folder = data.folder("Projects/site").string();
  data.folder("Projects/site/_settings.ini");  // a folder of that name: its keys read "invalid"
  addImported("qa", folder, vantrel::projectSnapshot(binary));
  reopen();
  EXPECT_EQ(regions("qa").back(), '1');
  // The check settings are held back too, not filled from the snapshot's Wordstat profile.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_check_settings"), 0);
}

// A text-format file states no Wordstat profile: its stored archive is not unpacked again at every
// start for settings it cannot give.
TEST_F(SourceRepairTest, ATextFormatProjectIsNotTriedForCheckSettings) {
  vantrel::DataFolder data(dir() / "data");
  vantrel::LegacySnapshot legacy;
  legacy.settings = {{"YandexRegion", "213"}, {"GoogleRegion", "2643"}};
  legacy.keywords = {{{{"w", "окна"}, {"yp", "3"}}}};
  addImported("qc", data.folder("Projects/legacy").string(), vantrel::legacyFile(legacy));
  vantrel::ProjectSnapshot binary;
  binary.keywords = {"окна"};
  // A binary file without a Wordstat profile: nothing to recover either, but the format could have
  // held one, so it does get tried.
  addImported("qa", data.folder("Projects/binary").string(), vantrel::projectSnapshot(binary));
  std::vector<std::string> tried;
  // Called directly with a recording callback in place of the real recovery. Returning no settings
  // leaves the project without a row, and the list of ids shows which archives were handed over.
  auto st = restoreImportedCheckSettings(
      store(),
      [&](std::string_view, std::string_view,
          const model::ImportedProject& record) -> std::optional<model::ProjectCheckSettings> {
        tried.push_back(record.id);
        return std::nullopt;
      });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(tried, (std::vector<std::string>{"qa"}));
}

// A recovery that cannot succeed (no Wordstat record, a region the catalogue lacks) reads the
// stored archive once per current snapshot, not at every start; a new import of the project or a
// new current snapshot lets it try again.
TEST_F(SourceRepairTest, ARecoveryThatCannotSucceedIsTriedOncePerSnapshot) {
  // Runs a list of steps, each followed by both repairs, and counts how often the callbacks
  // receive an archive. The counts grow just after an event that could change the outcome.
  vantrel::DataFolder data(dir() / "data");
  vantrel::ProjectSnapshot binary;
  binary.keywords = {"окна"};
  binary.yandex = vantrel::RegionProfile{"987654321", "Нигде", "yandex.ru", 0, 50};
  const std::string folder = data.folder("Projects/unknown").string();
  addImported("qd", folder, vantrel::projectSnapshot(binary));

  int regionReads = 0;
  int settingsReads = 0;
  // Both callbacks report failure, by false and by an empty optional, so a repeat attempt can be
  // held back only by the store's memory of the earlier one. The assertions leave this lambda
  // alone, not the test.
  auto repairBoth = [&] {
    ASSERT_TRUE(restoreImportedRegions(store(), [&](model::ImportedProject&, std::string_view) {
      ++regionReads;
      return false;
    }));
    ASSERT_TRUE(restoreImportedCheckSettings(
        store(),
        [&](std::string_view, std::string_view,
            const model::ImportedProject&) -> std::optional<model::ProjectCheckSettings> {
          ++settingsReads;
          return std::nullopt;
        }));
  };
  // The expected reads are running totals since the start of the test, not reads per step: 1, 1,
  // 1, 2, 2, 3, 3.
  struct Step {
    const char* what;
    std::function<void()> before;
    int reads;
  };
  // The same project and folder as at the import, so merging it again changes no region; the new
  // import alone has to reopen the attempt.
  auto record = testkit::sourcedProject("qd", "qd");
  record.sourcePath = folder;
  const Step steps[] = {
      {"first start", [] {}, 1},
      {"next start", [] {}, 1},
      {"a start after a reopen", [&] { reopen(); }, 1},
      {"after a new import",
       [&] { ASSERT_TRUE(mergeSourceProject(store(), Context::background(), record)); }, 2},
      {"the start after it", [] {}, 2},
      {"after a new current snapshot",
       [&] {
         // Copies the archive row under a new check id and points the project at it. The blobs
         // stay the same, so it is the change of the current snapshot that earns the new attempt,
         // not new content.
         exec(testkit::runSql("s2-qd", "qd", "completed", "2026-02-01T00:00:00Z"));
         exec("INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, "
              "started_ns, raw_zstd, snapshot_zstd, keyword_ids_zstd, corpus_count, "
              "activity_known) SELECT 's2-qd', project_id, 'g.dat', 'h2', format, 2, raw_zstd, "
              "snapshot_zstd, keyword_ids_zstd, 0, 0 FROM source_snapshots WHERE check_id = "
              "'s-qd'; UPDATE source_current SET check_id = 's2-qd' WHERE project_id = 'qd'");
       },
       3},
      {"the start after that", [] {}, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The event comes before the repairs. The reopening step also runs the real repairs, which
    // these counters do not see; the total staying at 1 shows that the earlier attempt was
    // remembered in the database file.
    step.before();
    repairBoth();
    // Both repairs keep their own record of the attempt, so both counters are checked at each
    // step.
    EXPECT_EQ(regionReads, step.reads);
    EXPECT_EQ(settingsReads, step.reads);
  }
  EXPECT_EQ(regions("qd").back(), '1');  // still awaiting review, as it must
}

}  // namespace
}  // namespace talvex::store

/*
 * Tests edits of a whole project: name and colour, profile, regions, cloning, and the recovery of
 * regions for imported projects. The input checks run without a store; the edits start from a
 * project "p" with two keywords and are verified by reading the columns back as one joined string.
 * Region recovery has two routes, a newer record applied inside a transaction and a stored
 * snapshot decoded when the store is opened. Both depend on region_needs_review: while it is 1 the
 * regions may be filled in, and once it is 0 they count as confirmed and stay as they are. Refused
 * edits are checked for leaving the rows untouched.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <msgpack.hpp>

#include <string>
#include <vector>

#include "store/check_settings.h"
#include "store/db.h"
#include "store/keywords.h"
#include "store/project_edits.h"
#include "store/project_records.h"
#include "store/projects.h"
#include "testkit/store_fixture.h"

namespace talvex::store {
namespace {

using testkit::ownProject;
using testkit::runSql;
using testkit::sourcedProject;

// Repeats a whole string rather than one char, because the letters used here take two bytes each
// in UTF-8; 120 of them are 240 bytes and still pass a limit of 120 characters.
std::string repeatPiece(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += piece;
  return s;
}

// The limits are tested on both sides, 120 letters accepted and 121 refused. Broken UTF-8 shares
// the length message, while a tab inside the name has a message of its own.
TEST(ProjectInputTest, NamesAndColours) {
  struct Case {
    std::string name;
    const char* want;  // the stored name, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  Мой сайт  ", "Мой сайт", true},
      {repeatPiece("я", 120), nullptr, true},
      {repeatPiece("я", 121), "укажите название проекта от 1 до 120 символов", false},
      {"   ", "укажите название проекта от 1 до 120 символов", false},
      {"a\xff", "укажите название проекта от 1 до 120 символов", false},
      {"два\tслова", "название проекта не должно содержать управляющие символы", false},
  };
  // A null "want" on an accepted row means that acceptance is enough; for refused rows the text
  // must be present, as it is compared without a null test.
  for (const auto& [name, want, ok] : cases) {
    auto got = validateProjectName(name);
    ASSERT_EQ(got.has_value(), ok) << name;
    if (ok && want) {
      EXPECT_EQ(*got, want);
    }
    if (!ok) {
      EXPECT_EQ(got.error().text(), want) << name;
    }
  }
  EXPECT_EQ(normalizeProjectColor(" #A1B2C3 ").value(), "#a1b2c3");
  EXPECT_EQ(normalizeProjectColor("").value(), "");
  // The three-digit short form is refused rather than expanded to six digits.
  auto bad = normalizeProjectColor("#ABC");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "цвет проекта должен быть в формате #RRGGBB или пустым");
}

// Starts each test with one project "p" at the root of the tree, with the active keywords "a" and
// "b".
class ProjectEditTest : public testkit::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    create(ownProject("p", "Проект", {"a", "b"}));
  }
  // A failed ASSERT leaves only this helper, not the calling test body. Within SetUp it still
  // keeps the test from running.
  void create(const model::ImportedProject& p) {
    auto st = upsertImportedProject(store(), Context::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // The columns argument is pasted in as an SQL expression, so several values can be joined with
  // ||. One NULL among them turns the whole result into NULL.
  std::string project(const std::string& columns, const std::string& id = "p") {
    return scalar("SELECT " + columns + " FROM projects WHERE id = '" + id + "'");
  }
};

// The name lives in the project row and in its tree node, and the path of the node and of the
// nodes below is derived from names. A rename has to keep these in step.
TEST_F(ProjectEditTest, MetadataRenamesTheNodeAndRewritesItsPath) {
  // The padded id still finds "p"; the name is stored trimmed and the colour in lower case.
  ASSERT_TRUE(updateProjectMetadata(store(), Context::background(), " p ", " Новое ", "#ABCDEF"));
  EXPECT_EQ(project("name || color"), "Новое#abcdef");
  EXPECT_EQ(scalar("SELECT name || ':' || path FROM tree_nodes WHERE project_id = 'p'"),
            "Новое:Новое");

  // In a folder (its path stored with a trailing slash), with a folder of its own below it.
  exec("INSERT INTO tree_nodes VALUES ('a', '', 1, 'A', 'A/', ''), "
       "('below', 'project-p', 0, 'Ниже', 'Новое/Ниже', '')");
  // Moves the project into folder A but leaves the path of the node below at "Новое/Ниже", without
  // the folder. Swapping the old prefix "A/Новое" would miss that node, so the expected
  // "A/Третье/Ниже" requires a path built from the parents. The folder's own trailing slash must
  // not be doubled.
  exec("UPDATE tree_nodes SET parent_id = 'a', path = 'A/Новое' WHERE project_id = 'p'");
  model::ProjectProfileInput in;
  in.projectId = "p";
  in.name = "Третье";
  in.domain = "example.com";
  ASSERT_TRUE(updateProjectProfile(store(), Context::background(), in));
  // The inner ORDER BY fixes the order of the joined text: the ids sort as a, below, project-p.
  EXPECT_EQ(scalar("SELECT group_concat(name || ':' || path, ' ') FROM (SELECT * FROM tree_nodes "
                   "ORDER BY id)"),
            "A:A/ Ниже:A/Третье/Ниже Третье:A/Третье");
  auto missing = updateProjectMetadata(store(), Context::background(), "nope", "x", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));
}

TEST_F(ProjectEditTest, ProfileEditNormalisesDomainsAndIsRefusedDuringARun) {
  model::ProjectProfileInput in;
  in.projectId = "p";
  in.name = "Профиль";
  in.domain = "WWW.Example.RU, test.ru";
  in.includeSubdomains = false;
  ASSERT_TRUE(updateProjectProfile(store(), Context::background(), in));
  EXPECT_EQ(project("name || '|' || domain || '|' || include_subdomains"),
            "Профиль|example.ru, test.ru|0");

  // From here on the project has a running check, which stays in place until the end of the test.
  exec(runSql("r1", "p", "running", "2026-03-01T10:00:00+03:00"));
  in.name = "Другое";
  in.domain = "other.ru";
  auto refused = updateProjectProfile(store(), Context::background(), in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "дождитесь завершения проверки проекта перед изменением доменов");
  // The message speaks of domains, but the new name is dropped as well: the profile edit is stored
  // whole or not at all.
  EXPECT_EQ(project("name || '|' || domain"), "Профиль|example.ru, test.ru");

  // The check is still running, and the blank id is what gets reported, so the input is judged
  // before the project's state.
  in.projectId = " ";
  auto noId = updateProjectProfile(store(), Context::background(), in);
  ASSERT_FALSE(noId.has_value());
  EXPECT_EQ(noId.error().text(), "укажите проект");
}

// Each refusal breaks one value and leaves the rest valid, so the message can be tied to that
// value.
TEST_F(ProjectEditTest, RegionEditValidatesAndConfirms) {
  // Set by hand, since a project built by ownProject is stored without the review mark.
  exec("UPDATE projects SET region_needs_review = 1");
  model::ProjectRegionsInput in;
  in.projectId = "p";
  in.yandexRegionId = 2;
  in.yandexRegion = " Санкт-Петербург ";
  in.googleRegionId = 2643;
  in.googleRegion = "Russia";
  in.googleCountryId = 0;
  auto refused = updateProjectRegions(store(), Context::background(), in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "укажите проект и положительные ID регионов и страны Google");
  in.googleCountryId = 2643;
  // One letter over the limit of 200; the country was corrected just before, so the name is the
  // sole reason left.
  in.googleRegion = repeatPiece("я", 201);
  refused = updateProjectRegions(store(), Context::background(), in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "укажите корректные названия регионов Яндекса и Google до 200 символов");
  in.googleRegion = "Russia";
  ASSERT_TRUE(updateProjectRegions(store(), Context::background(), in));
  // The edit clears the review mark, which confirms the regions. The last value is
  // include_subdomains: a project created this way starts with 1 and the test sets nothing about
  // it, so the region edit writes that column too.
  EXPECT_EQ(project("yandex_region_id || ':' || yandex_region || ':' || region_needs_review || "
                    "':' || include_subdomains"),
            "2:Санкт-Петербург:0:0");
}

// The clone takes over the profile, the settings and the keywords that are current, but no
// history.
TEST_F(ProjectEditTest, CloneCopiesProfileSettingsAndCurrentKeywordsIntoTheFolder) {
  // A folder with three projects; the source has linked keywords of the other program.
  model::TreeNode folder{"folder-1", "", 0, "Папка", "Папка", ""};
  // The sort orders 1, 5 and 2 are deliberately out of sequence: the clone must land behind the
  // largest, at 5 + 1 = 6, and not behind its source or at the count of projects.
  for (auto [id, order] : {std::pair{"s", 1}, std::pair{"x", 5}, std::pair{"y", 2}}) {
    auto rec = ownProject(id, std::string("Проект ") + id, {"k1", "k2", "k3", "k4", "k5"});
    rec.color = "#123456";
    // The same folder node is sent with each of the three records, so the upsert has to accept a
    // node that is already there.
    rec.treeNodes = {folder,
                     {std::string("project-") + id, "folder-1", order, std::string("Проект ") + id,
                      "Папка/Проект", id}};
    create(rec);
  }
  auto settings = model::defaultProjectCheckSettings();
  // A depth other than the one a new record might get by default makes the later comparison of the
  // settings text meaningful.
  settings.depth = 30;
  ASSERT_TRUE(saveProjectCheckSettings(store(), Context::background(), "s", settings));
  exec(
      "UPDATE keywords SET active = 0, color = '#ff0000' WHERE project_id = 's' AND phrase = 'k1'");
  // k2..k5 came from the other program: k2 is in the current corpus, k3 was renamed, k4 had its
  // activity changed, k5 only lived in an older snapshot.
  exec("INSERT INTO source_keyword_links SELECT 's', id FROM keywords WHERE project_id = 's' AND "
       "phrase IN ('k2', 'k3', 'k4', 'k5')");
  // The link table marks all four as coming from outside; the corpus row, the revision and the
  // customisation that follow are three separate reasons to keep one of them. k1 has no link and
  // is copied as the project's own keyword.
  exec("INSERT INTO source_current_corpus SELECT 's', id FROM keywords WHERE project_id = 's' AND "
       "phrase = 'k2'");
  exec("INSERT INTO keyword_phrase_revisions(keyword_id, old_phrase, changed_at, changed_ns) "
       "SELECT id, 'old', '2026-01-01T00:00:00Z', 1 FROM keywords WHERE project_id = 's' AND "
       "phrase = 'k3'");
  exec("INSERT INTO keyword_customizations(keyword_id, active_changed) SELECT id, 1 FROM keywords "
       "WHERE project_id = 's' AND phrase = 'k4'");
  exec(runSql("r1", "s", "completed", "2026-03-01T10:00:00+03:00"));

  // The id and the name are padded to show that both are trimmed before use.
  auto st = cloneProject(store(), Context::background(), "s", " manual-1 ", " Копия ");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The empty field after the name is source_path: the copy is an independent project and not tied
  // to an import. Colour, folder and domain come from the source.
  EXPECT_EQ(project("name || '|' || source_path || '|' || color || '|' || parent_id || '|' || "
                    "sort_order || '|' || domain",
                    "manual-1"),
            "Копия||#123456|folder-1|6|example.ru");
  // The node id is "project-" plus the project id, and the path is built from the folder and the
  // new name.
  EXPECT_EQ(scalar("SELECT id || '|' || parent_id || '|' || sort_order || '|' || path FROM "
                   "tree_nodes WHERE project_id = 'manual-1'"),
            "project-manual-1|folder-1|6|Папка/Копия");
  EXPECT_EQ(scalar("SELECT settings_json FROM project_check_settings WHERE project_id = "
                   "'manual-1'"),
            scalar("SELECT settings_json FROM project_check_settings WHERE project_id = 's'"));
  // k5 is missing because it has a link and none of the three reasons to stay. k1 keeps its
  // inactive state and its colour, and the order values are carried over.
  EXPECT_EQ(column("SELECT phrase || ':' || active || ':' || color || ':' || sort_order FROM "
                   "keywords WHERE project_id = 'manual-1' ORDER BY sort_order, id"),
            (std::vector<std::string>{"k1:0:#ff0000:0", "k2:1::1", "k3:1::2", "k4:1::3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checks WHERE project_id = 'manual-1'"), 0);
  // k3 was copied because of its revision, but the revision itself stays with the source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_phrase_revisions r JOIN keywords k ON k.id = "
                  "r.keyword_id WHERE k.project_id = 'manual-1'"),
            0);
}

// The rows depend on each other: the third creates "p-copy" and the fourth then fails on the same
// id, so their order must be kept.
TEST_F(ProjectEditTest, CloneRefusalsLeaveNothingBehind) {
  struct Case {
    const char* source;
    const char* newId;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"p", "p", "укажите исходный проект и новый независимый ID"},
      {"p", "  ", "укажите исходный проект и новый независимый ID"},
      {"p", "p-copy", nullptr},  // succeeds: the id is then in use
      {"p", "p-copy", "создать копию проекта: "},
  };
  for (const auto& [source, newId, want] : cases) {
    auto st = cloneProject(store(), Context::background(), source, newId, "Копия");
    if (!want) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << newId;
    // rfind with position 0 is a prefix test. The text after the prefix is left open, as it comes
    // from the cause of the failure.
    EXPECT_EQ(st.error().text().rfind(want, 0), 0u) << st.error().text();
  }
  // Two projects with two keywords and one node each: the source and the one clone that succeeded.
  // A larger figure would mean that a refused clone had left rows behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM keywords"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tree_nodes"), 2);

  exec(
      "INSERT INTO archive_projects(project_id, archived_at) VALUES ('p', '2026-01-01T00:00:00Z')");
  auto trashed = cloneProject(store(), Context::background(), "p", "other", "Копия");
  ASSERT_FALSE(trashed.has_value());
  EXPECT_TRUE(is(trashed.error(), ErrInTrash));
}

// A record may confirm regions only if it is itself confirmed and complete, and only while the
// stored project is still marked for review.
TEST_F(ProjectEditTest, StalePackageConfirmsOnlyRegionsStillUnderReview) {
  exec("UPDATE projects SET region_needs_review = 1");
  model::ImportedProject record = ownProject("p", "Проект");
  record.yandexRegionId = 2;
  record.yandexRegion = "Санкт-Петербург";
  record.includeSubdomains = false;

  // Runs one restore in a transaction of its own. The lease is declared before the transaction and
  // so outlives it. An error returns without a commit, while a plain "nothing changed" is
  // committed like a success.
  auto apply = [&](const model::ImportedProject& r) -> Result<bool> {
    auto lease = store().acquire(Context::background());
    if (!lease) return fail(lease.error());
    auto tx = Tx::immediate(*lease);
    if (!tx) return fail(tx.error());
    auto changed = restoreConfirmedProfile(*tx, r);
    if (changed) {
      if (auto st = tx->commit(); !st) return fail(st.error());
    }
    return changed;
  };
  // The record still needs review, so it has nothing confirmed to pass on.
  auto underReview = record;
  underReview.regionNeedsReview = true;
  EXPECT_EQ(apply(underReview).value(), false);
  auto blank = record;
  // A region name of blanks counts as missing, even though the region ids are valid.
  blank.googleRegion = " ";
  EXPECT_EQ(apply(blank).value(), false);

  // The first complete record sets the region to 2, clears the mark and takes over the subdomain
  // setting.
  EXPECT_EQ(apply(record).value(), true);
  EXPECT_EQ(project("yandex_region_id || ':' || region_needs_review || ':' || include_subdomains"),
            "2:0:0");
  // The mark is now 0, so the same call with region 225 reports false and the stored 2 remains.
  record.yandexRegionId = 225;
  EXPECT_EQ(apply(record).value(), false);
  EXPECT_EQ(project("yandex_region_id"), "2");
}

// A typed snapshot as the import stores it: MessagePack inside Zstandard.
std::string snapshotBlob(const std::string& yandexRegion, const std::string& googleRegion) {
  // MessagePack writes the number of entries in front of a map or array, so each pack_map and
  // pack_array must be followed by exactly that many entries or the reader gets out of step.
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> p(buffer);
  p.pack_map(3);
  p.pack(std::string("format"));
  p.pack(std::string("QXv2"));
  p.pack(std::string("columns"));
  p.pack_array(3);
  // Packs one column as a map of kind and settings. The region id is written as a string, not as a
  // number.
  auto column = [&](int kind, const std::string& region) {
    p.pack_map(2);
    p.pack(std::string("kind"));
    p.pack(kind);
    p.pack(std::string("settings"));
    p.pack_map(1);
    p.pack(std::string("region_id"));
    p.pack(region);
  };
  // Three columns, as announced. Only the second and third carry the ids under test; the first has
  // a fixed one.
  column(1, "1");
  column(2, yandexRegion);
  column(3, googleRegion);
  p.pack(std::string("settings"));
  p.pack_map(0);
  // The buffer starts at the worst-case size, so compression cannot run out of room, and is then
  // cut to the length actually written.
  std::string out(ZSTD_compressBound(buffer.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), buffer.data(), buffer.size(), 3));
  return out;
}

// Holds the rows region recovery needs: an imported project, a run, the snapshot of that run, and
// the entry naming it as the project's current one.
class RegionRepairTest : public testkit::StoreTest {
protected:
  // The project id also serves as its name, which makes the source path predictable, and the run
  // is called "s-" plus the id.
  void addImported(const std::string& id, const std::string& snapshot, bool review = true) {
    ASSERT_TRUE(mergeSourceProject(store(), Context::background(), sourcedProject(id, id)));
    // Region 1 is a marker value that no snapshot here offers for Yandex, so a repaired project
    // can be told from an untouched one.
    exec("UPDATE projects SET yandex_region_id = 1, region_needs_review = " +
         std::string(review ? "1" : "0") + " WHERE id = '" + id + "'");
    exec(runSql("s-" + id, id, "completed", "2026-01-01T00:00:00Z"));
    auto lease = store().acquire(Context::background());
    ASSERT_TRUE(lease.has_value());
    // SQLiteCpp reports errors by throwing; the statements run inside attempt, and its status is
    // checked afterwards.
    auto st = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, raw_zstd,
                             snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known)
VALUES (?1, ?2, 'f', 'h', 'QXv2', 1, X'', ?3, X'', 0, 0)
)sql");
      q.bind(1, "s-" + id);
      q.bind(2, id);
      // Bound with pointer and length, because compressed data may contain zero bytes that would
      // end a C string.
      q.bind(3, snapshot.data(), static_cast<int>(snapshot.size()));
      q.exec();
      SQLite::Statement cur(lease->db(), "INSERT INTO source_current VALUES (?, ?)");
      cur.bind(1, id);
      cur.bind(2, "s-" + id);
      cur.exec();
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // The review mark comes last and the Yandex id first, so tests can check either one by the end
  // or the start of the string.
  std::string regions(const std::string& id) {
    return scalar(
        "SELECT yandex_region_id || ':' || yandex_region || ':' || google_region_id || "
        "':' || google_country_id || ':' || region_needs_review FROM projects WHERE id = '" +
        id + "'");
  }
};

// Covers one project that can be repaired and three that must stay as they are: an unreadable
// snapshot, a region id that is not known, and a project already confirmed.
TEST_F(RegionRepairTest, StartupRepairActsOnlyWhileTheReviewMarkIsSet) {
  addImported("good", snapshotBlob("213", "2643"));
  addImported("garbage", "not zstd at all");
  addImported("unknown", snapshotBlob("987654321", "2643"));
  addImported("confirmed", snapshotBlob("213", "2643"), false);
  reopen();  // the migration chain runs the repair
  // The snapshot holds ids alone, so the name "Москва" has to be looked up from 213.
  EXPECT_EQ(regions("good"), "213:Москва:2643:2643:0");
  // Opening the store succeeds in spite of the unreadable snapshot; the project keeps region 1 and
  // its review mark.
  EXPECT_EQ(regions("garbage").substr(0, 2), "1:");
  EXPECT_EQ(regions("garbage").back(), '1');
  EXPECT_EQ(regions("unknown").back(), '1');
  // Its snapshot says 213 as well, but without the mark the stored region wins.
  EXPECT_EQ(regions("confirmed").substr(0, 2), "1:");
}

// The snapshots are plain one-letter texts, since the reader passed in replaces the decoding.
TEST_F(RegionRepairTest, RepairAsksTheReaderOnlyForProjectsUnderReview) {
  addImported("a", "A");
  addImported("b", "B");
  addImported("c", "C", false);
  std::vector<std::string> asked;
  auto reader = [&](model::ImportedProject& record, std::string_view snapshot) {
    // Logs the call before deciding, so projects the reader turns down are in the list too.
    asked.push_back(record.sourcePath + "=" + std::string(snapshot));
    if (snapshot != "A") return false;
    record.yandexRegionId = 2;
    record.yandexRegion = "Санкт-Петербург";
    record.googleRegionId = 2643;
    record.googleRegion = "Russia";
    record.googleCountryId = 2643;
    return true;
  };
  ASSERT_TRUE(restoreImportedRegions(store(), reader));
  // "c" is absent because it is not under review. "b" was asked about and turned down, so its mark
  // stays set.
  EXPECT_EQ(asked, (std::vector<std::string>{"C:/Vantrel/a.qxp=A", "C:/Vantrel/b.qxp=B"}));
  EXPECT_EQ(regions("a"), "2:Санкт-Петербург:2643:2643:0");
  EXPECT_EQ(regions("b").back(), '1');
}

}  // namespace
}  // namespace talvex::store

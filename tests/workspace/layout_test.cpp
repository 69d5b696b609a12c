/*
 * Checks how ids, moments and a typed root path become names on disk, and how the sync folder is
 * made ready. The first tests compare returned values with fixed tables and moments. Those on
 * WorkspaceFolderTest run against a temporary directory and read back folders, modes and file
 * bytes. The rules of safeName carry over to the package places, which are refused when an id has
 * no safe character left. Error texts are compared literally, so rewording one breaks a test here.
 */
#include "workspace/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::readAll;
using testkit::writeAll;

// A text that does not parse records a failure but does not stop the test: the caller goes on with
// the default TimePoint.
TimePoint at(std::string_view text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(TimePoint{});
}

TEST(SafeName, Table) {
  struct Case {
    const char* text;
    const char* safe;
  };
  // Unsafe characters become "-" first, then the dashes at both ends are dropped, while inner runs
  // keep their length. In the first row every Cyrillic letter, the space and the slash turn into
  // dashes around the 7, so only "7" is left; "/../" in the middle of a name gives four dashes.
  const std::vector<Case> cases = {
      {"  Проект 7/а  ", "7"},
      {"abc_DEF-12", "abc_DEF-12"},
      {"---", ""},
      {"", ""},
      {" \t\n", ""},
      {"a b", "a-b"},
      {"a  b", "a--b"},  // one "-" for every character
      {"a/../b", "a----b"},
      {"../..", ""},
      {"-a-", "a"},
      {"x\xff"
       "y",
       "x-y"},  // an invalid byte counts as one character
      {"0123456789abcdef01234567", "0123456789abcdef01234567"},
      {"device-0123456789ab", "device-0123456789ab"},
      {"manual-0123456789abcdef01234567", "manual-0123456789abcdef01234567"},
      {"correction-0f9ccbe238c5c3cfb1e6d40691cc34393715a30fd48dff2f331b93f26dd1fc0c",
       "correction-0f9ccbe238c5c3cfb1e6d40691cc34393715a30fd48dff2f331b93f26dd1fc0c"},
      {"qx-0123456789abcdef01234567", "qx-0123456789abcdef01234567"},
      {"source-c1", "source-c1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safeName(c.text), c.safe) << c.text;
}

TEST(CleanRoot, Table) {
  struct Case {
    const char* path;
    const char* root;
  };
  // The cleaning works on the text alone. A ".." above "/" vanishes, but one above a relative
  // start stays: "a/../.." gives "..". Blank input stays empty instead of becoming ".", so it can
  // still be told apart from a chosen folder.
  const std::vector<Case> cases = {
      {"  /home/u/Яндекс Диск/Talvex/  ", "/home/u/Яндекс Диск/Talvex"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"/", "/"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"./", "."},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanRoot(c.path), c.root) << c.path;
}

TEST(PackageNames, StampAndIds) {
  // Stamps are in UTC with nine fraction digits, so .048213 is padded to 048213000. The fixed
  // width makes name order equal time order, and 19:18:55 at +03:00 gives the same stamp as
  // 16:18:55Z.
  EXPECT_EQ(packageStamp(at("2026-12-14T16:18:55.048213Z")), "20261214T161855.048213000Z");
  EXPECT_EQ(packageStamp(at("2026-12-14T19:18:55.048213+03:00")), "20261214T161855.048213000Z");
  EXPECT_EQ(packageStamp(at("2027-01-02T03:04:05Z")), "20270102T030405.000000000Z");
  EXPECT_TRUE(std::regex_match(newID(), std::regex("[0-9a-f]{24}")));
  EXPECT_NE(newID(), newID());
}

TEST(PackageNames, PlacesOfTheFourKinds) {
  const fs::path root = "/sync";
  const TimePoint now = at("2026-12-14T16:18:55.048213Z");
  auto project = projectPackagePlace(root, "manual-1", "device-0123456789ab", "e1", now);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->folder, "/sync/projects/manual-1/snapshots");
  EXPECT_EQ(
      project->file,
      "/sync/projects/manual-1/snapshots/20261214T161855.048213000Z-device-0123456789ab-e1.tvp");
  // The project id passes through the safeName rules here too, so "Проект 7" lands in the folder
  // "7".
  auto run = runPackagePlace(root, "Проект 7", "device-0123456789ab", "e2", now);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->file, "/sync/runs/7/20261214T161855.048213000Z-device-0123456789ab-e2.tvr");
  // The number is padded to 20 digits: this one has 19 and gets one zero, the 5 below gets
  // nineteen. Without the padding, 10 would sort before 9.
  auto label = annotationPackagePlace(root, "p1", 1765728000000000005, "0123abcd");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->folder, "/sync/annotations/p1");
  EXPECT_EQ(label->file, "/sync/annotations/p1/01765728000000000005-0123abcd.tva");
  auto small = annotationPackagePlace(root, "p1", 5, "e");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->file.filename(), "00000000000000000005-e.tva");
  auto corrections = correctionsPackagePlace(root, "p1", "c1", "correction-ab");
  ASSERT_TRUE(corrections);
  EXPECT_EQ(corrections->file, "/sync/corrections/p1/c1-correction-ab.tvc");
}

TEST(PackageNames, AnIdWithNothingSafeIsRefused) {
  const TimePoint now = at("2026-12-14T16:18:55Z");
  struct Case {
    const char* name;
    Result<PackagePlace> place;
    const char* text;
  };
  // Each row spoils one id and keeps the others usable, so a single bad part is enough for a
  // refusal. The message quotes the id as it was given, not its emptied safe form.
  const std::vector<Case> cases = {
      {"project", projectPackagePlace("/s", "Проект", "d", "e", now),
       "идентификатор \"Проект\" не годится для имени файла пакета"},
      {"device", runPackagePlace("/s", "p", " ", "e", now),
       "идентификатор \" \" не годится для имени файла пакета"},
      {"event", runPackagePlace("/s", "p", "d", "", now),
       "идентификатор \"\" не годится для имени файла пакета"},
      {"label", annotationPackagePlace("/s", "p", 1, "---"),
       "идентификатор \"---\" не годится для имени файла пакета"},
      {"check", correctionsPackagePlace("/s", "p", "/", "correction-1"),
       "идентификатор \"/\" не годится для имени файла пакета"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.place);
    EXPECT_EQ(c.place.error().text(), c.text);
  }
}

class WorkspaceFolderTest : public testkit::TempDirTest {};

TEST_F(WorkspaceFolderTest, PreparesTheFiveFoldersAndTheMetadata) {
  // Neither "a" nor the root exists yet, so missing parents have to be created as well. The
  // spaces, the ".." and the last slash must be gone from the returned root.
  auto root = prepareWorkspaceFolder("  " + (dir() / "a" / "b" / ".." / "Talvex/").string() + " ");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, dir() / "a" / "Talvex");
  for (const char* folder : {"projects", "runs", "devices", "annotations", "corrections"}) {
    EXPECT_TRUE(fs::is_directory(*root / folder)) << folder;
    // The mask leaves only the rwx bits, so a set-group-ID bit inherited from the parent folder
    // cannot fail the comparison.
    EXPECT_EQ(fs::status(*root / folder).permissions() & fs::perms::all, fs::perms(0755)) << folder;
  }
  std::string meta = readAll(*root / "workspace.json");
  // regex_match covers the whole text, so the key order, the indentation and the absence of a
  // final newline are all fixed.
  EXPECT_TRUE(std::regex_match(
      meta, std::regex(R"(\{\n  "createdAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",\n  "format": )"
                       R"("talvex-workspace",\n  "version": 1\n\})")))
      << meta;
  EXPECT_EQ(fs::status(*root / "workspace.json").permissions() & fs::perms::all, fs::perms(0644));

  // Opening again changes nothing.
  ASSERT_TRUE(prepareWorkspaceFolder(root->string()));
  EXPECT_EQ(readAll(*root / "workspace.json"), meta);
}

TEST_F(WorkspaceFolderTest, MetadataHoldsTheMomentToTheSecond) {
  // The fraction is cut, not rounded: 55.9 seconds stay 55, and the +03:00 offset is turned into
  // UTC.
  ASSERT_TRUE(ensureWorkspaceMetadata(dir(), at("2026-12-14T19:18:55.9+03:00")));
  EXPECT_EQ(readAll(dir() / "workspace.json"),
            "{\n  \"createdAt\": \"2026-12-14T16:18:55Z\",\n  \"format\": \"talvex-workspace\",\n"
            "  \"version\": 1\n}");
}

TEST_F(WorkspaceFolderTest, AnExistingMetadataFileIsLeftAsItIs) {
  // Existence alone decides: empty, unreadable or foreign content still counts as success and is
  // not rewritten.
  for (std::string content : {"", "not json at all", "{\"format\":\"other\"}"}) {
    writeAll(dir() / "workspace.json", content);
    ASSERT_TRUE(ensureWorkspaceMetadata(dir()));
    EXPECT_EQ(readAll(dir() / "workspace.json"), content);
  }
  // A folder in its place is not replaced either.
  fs::remove(dir() / "workspace.json");
  // The file left by the loop had to be removed first, since create_directory cannot put a folder
  // over a file.
  fs::create_directory(dir() / "workspace.json");
  EXPECT_TRUE(ensureWorkspaceMetadata(dir()));
  EXPECT_TRUE(fs::is_directory(dir() / "workspace.json"));
}

TEST_F(WorkspaceFolderTest, Refusals) {
  auto blank = prepareWorkspaceFolder(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "папка синхронизации не выбрана");

  // A regular file as the parent makes creating the root itself fail, which carries the outer
  // "создать Talvex Workspace" prefix. Only the start is compared because the rest depends on the
  // path and the system's message.
  writeAll(dir() / "file", "x");
  auto blocked = prepareWorkspaceFolder((dir() / "file" / "Talvex").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("создать Talvex Workspace: создать папку "))
      << blocked.error().text();

  // Here the root can be created and the failure comes from a folder inside it, so the message
  // lacks the outer prefix.
  writeAll(dir() / "root" / "runs", "a file where a folder belongs");
  auto inner = prepareWorkspaceFolder((dir() / "root").string());
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().text().starts_with("создать папку ")) << inner.error().text();
}

}  // namespace
}  // namespace talvex::workspace

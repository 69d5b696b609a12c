// The plan's small rules: ids, dates and labels from file names, domains from folder names and
// ini files.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "importer/plan.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"
#include "testkit/zone_override.h"

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

// The id is 24 hex digits, the first 12 of the 20 bytes of a SHA-1. Ids made this way recognise
// projects and snapshots in later imports, so another length or hash would make a re-import miss
// what is stored.
TEST(PlanNames, StableIdIsTheHeadOfSha1) {
  EXPECT_EQ(stableID("vantrel:/data/projects/site"), "84f6d657d1b808a7e07da81a");
  EXPECT_EQ(stableID(""), "da39a3ee5e6b4b0d3255bfef");
}

TEST(PlanNames, SnapshotTimeFromTheThreeDateForms) {
  testkit::ZoneOverride zone("Asia/Yekaterinburg");  // +05:00, no summer time since 2014
  // 0 stands for no date. 14 digits are local time: 10:30 at +05:00 is 05:30 UTC, 1705296600. 13
  // digits are milliseconds, cut to seconds. Other digits count as seconds, digits in the folder's
  // name do not count, and a number too large for 64 bits stops at the maximum.
  const struct {
    const char* path;
    std::int64_t seconds;
  } cases[] = {
      {"/p/20240115103000 после правок.dat", 1705296600},
      {"/p/20240115103000.v2.dat", 1705296600},
      {"/p/1705296600999 мс.dat", 1705296600},  // milliseconds rounded toward zero
      {"/p/1705296600.dat", 1705296600},
      {"/p/170529660.dat", 170529660},
      {"/p/0.dat", 0},
      {"/p/без даты.dat", 0},
      {"/p.2024/x.dat", 0},
      {"/p/20241315103000.dat", 20241315103000},  // not a date: the digits as seconds
      {"/p/999999999999.dat", 999999999999},
      {"/p/99999999999999999999999.dat", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshotTime(c.path), c.seconds) << c.path;
}

TEST(PlanNames, Labels) {
  EXPECT_EQ(snapshotLabel("/p/20240115103000  после правок .dat"), "после правок");
  EXPECT_EQ(snapshotLabel("/p/1705296600.DAT"), "");
  EXPECT_EQ(snapshotLabel("/p/ручной.dat"), "ручной");
}

TEST(PlanNames, DomainFromTheNearestFolderName) {
  // The search climbs from the folder itself to the root, the root included, and takes the first
  // name that holds a domain, in lower case: окна.рф comes from the parent of проект. Above the
  // root nothing is looked at, so the site.ru there gives no domain.
  const struct {
    const char* folder;
    const char* root;
    const char* domain;
  } cases[] = {
      {"/r/Клиенты/WWW.Site.RU (старый)", "/r", "www.site.ru"},
      {"/r/Клиенты/www.site.ru", "/r", "site.ru"},
      {"/r/окна.рф/проект", "/r", "окна.рф"},
      {"/r/Клиенты/без домена", "/r", ""},
      {"/x/site.com/a", "/x/site.com", "site.com"},  // the root's own name is tried
      {"/site.ru/y/a", "/site.ru/y", ""},            // nothing above the root
      {"/r/shop.example.online2", "/r", "shop.example.online"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inferDomain(c.folder, c.root), c.domain) << c.folder;
}

TEST(PlanNames, SmallValues) {
  EXPECT_EQ(intValue(" 42 ", 7), 42);
  EXPECT_EQ(intValue("4 2", 7), 7);
  EXPECT_EQ(intValue("", 7), 7);
  EXPECT_EQ(stringValue("  Москва ", "x"), "Москва");
  EXPECT_EQ(stringValue("  ", "x"), "x");
  EXPECT_EQ(relativeName("/r", "/r/a/b"), "a/b");
  // A path that does not lie under the root is reduced to its last component.
  EXPECT_EQ(relativeName("/r", "relative/b"), "b");
}

class IniTest : public testkit::TempDirTest {};

TEST_F(IniTest, ReadsPairsSkipsTheRestAndStopsAtAnOverlongLine) {
  vantrel::DataFolder data(dir());
  data.file("a.ini",
            "\xEF\xBB\xBF[Order]\r\n; comment\r\n# comment\r\n 0 = Alpha \r\nnoise\r\n1=b\r\n"
            "1=B2\r\n[Other]\r\n=empty key\r\n");
  // Sections are not kept apart: the pairs of both share one map, and a later key replaces an
  // earlier one, so 1 ends as B2.
  EXPECT_EQ(readINI((dir() / "a.ini").string()),
            (std::map<std::string, std::string>{{"0", "Alpha"}, {"1", "B2"}, {"", "empty key"}}));
  // The line of 66,560 characters ends the reading: the pair before it stays, the pair after it is
  // lost.
  data.file("long.ini", "0=a\n" + std::string(65 * 1024, 'x') + "\n1=b\n");
  EXPECT_EQ(readINI((dir() / "long.ini").string()),
            (std::map<std::string, std::string>{{"0", "a"}}));
  EXPECT_TRUE(readINI((dir() / "missing.ini").string()).empty());
  data.fifo("pipe.ini");  // never blocks
  EXPECT_TRUE(readINI((dir() / "pipe.ini").string()).empty());
}

}  // namespace
}  // namespace talvex::importer

/*
 * Checks the test that decides whether a file is an SQLite database with the program's tables and
 * columns. Each case puts a file, a link or nothing at talvex.db in a temporary folder, calls
 * validateDatabase and looks at the result. Several also compare the file's bytes and the folder's
 * names from before and after, because the check must not alter what it examines. Refusals come in
 * three texts: absent or linked, no SQLite file, and SQLite with other contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "datalocation/fixture.h"
#include "datalocation/internal.h"
#include "datalocation/talvex_db.h"
#include "store/store.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public testdirs::DataDirTest {
protected:
  // Only names the path; nothing exists there until a test makes it.
  fs::path db() const { return dir() / "talvex.db"; }

  // Every name in the folder: the probe must leave no journal or shared-memory file behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) {
      out.push_back(entry.path().filename().string());
    }
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DatabaseTest, AcceptsADatabaseWithTheProgramsTables) {
  testdirs::makeTalvexDatabase(db());
  // The whole content is kept, so even a changed counter in the database header would show.
  std::string before = readFile(db());
  auto st = validateDatabase(db());
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(readFile(db()), before);
  EXPECT_EQ(names(), std::vector<std::string>{"talvex.db"});
}

TEST_F(DatabaseTest, AcceptsADatabaseTheStoreMade) {
  {
    // The inner block destroys the store before the bytes are read; an open store could still
    // change the file between the two readings.
    auto store = store::Store::open(db());
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }
  std::string before = readFile(db());
  auto st = validateDatabase(db());
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(readFile(db()), before);
  // A write-ahead database read by SQLite gets its journal companions (created by the store's
  // own open right after in any case), but nothing goes into the journal. The store keeps the
  // room for the ends of runs the disk refuses beside it ("-ends").
  for (const auto& name : names()) {
    EXPECT_TRUE(name == "talvex.db" || name == "talvex.db-wal" || name == "talvex.db-shm" ||
                name == "talvex.db-ends")
        << name;
  }
  if (fs::exists(dir() / "talvex.db-wal")) {
    // An empty journal means that no page was written through it.
    EXPECT_EQ(fs::file_size(dir() / "talvex.db-wal"), 0u);
  }
}

TEST_F(DatabaseTest, RefusesAnotherSqliteDatabaseAndLeavesItAsItWas) {
  // One absent table is enough for a refusal, even though the file is a sound SQLite database.
  testdirs::makeDatabase(db(), testdirs::kTalvexTables);  // no frequency_results
  std::string before = readFile(db());
  auto st = validateDatabase(db());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "выбранная SQLite-база не соответствует формату Talvex; новая база не создавалась");
  EXPECT_EQ(readFile(db()), before);
  EXPECT_EQ(names(), std::vector<std::string>{"talvex.db"});
}

TEST_F(DatabaseTest, RefusesAColumnMissingFromATable) {
  // The frequency_results table is present this time, so the refusal rests on a column. It has the
  // same text as a missing table.
  testdirs::makeDatabase(db(),
                         "CREATE TABLE projects(id TEXT, name TEXT);"  // no domain
                         "CREATE TABLE keywords(id, project_id, phrase, active);"
                         "CREATE TABLE checks(id, project_id, status);"
                         "CREATE TABLE positions(check_id, keyword_id, engine);"
                         "CREATE TABLE frequency_results(check_id, keyword_id);"
                         "CREATE TABLE provider_settings(id);");
  auto st = validateDatabase(db());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "выбранная SQLite-база не соответствует формату Talvex; новая база не создавалась");
}

TEST_F(DatabaseTest, RefusesFilesThatAreNoSqliteDatabase) {
  // An SQLite file starts with 16 bytes, the 15 visible characters and a zero byte; the second
  // content stops after 15. The empty content matters because SQLite itself takes an empty file
  // for a new database, so opening it without an error proves nothing.
  for (const std::string& content : {std::string("not a database at all, really"),
                                     std::string("SQLite format 3"),  // cut before the zero byte
                                     std::string()}) {
    writeFile(db(), content);
    auto st = validateDatabase(db());
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_EQ(st.error().text(), "выбранная папка не содержит SQLite-базу Talvex");
    // The refused file must keep its content and not be turned into a new database.
    EXPECT_EQ(readFile(db()), content);
  }
}

TEST_F(DatabaseTest, RefusesAMissingOrLinkedDatabase) {
  // This runs before anything is created in the folder, so the path is really absent.
  auto missing = validateDatabase(db());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "служебный файл папки данных отсутствует, недоступен или является ссылкой");

  // The link points to a database that would pass under its own name, so only the link can cause
  // the refusal.
  testdirs::makeTalvexDatabase(dir() / "real.db");
  fs::create_symlink(dir() / "real.db", db());
  auto linked = validateDatabase(db());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(),
            "служебный файл папки данных отсутствует, недоступен или является ссылкой");
}

}  // namespace
}  // namespace talvex::datalocation

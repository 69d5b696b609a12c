// Builds small SQLite files for the data-directory tests through the SQLite C interface.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace talvex::testdirs {

// The tables and columns a Talvex database must have, and nothing else.
inline constexpr const char* kTalvexTables =
    "CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT, domain TEXT);"
    "CREATE TABLE keywords(id INTEGER PRIMARY KEY, project_id TEXT, phrase TEXT, active INTEGER);"
    "CREATE TABLE checks(id TEXT PRIMARY KEY, project_id TEXT, status TEXT);"
    "CREATE TABLE positions(check_id TEXT, keyword_id INTEGER, engine TEXT);"
    "CREATE TABLE provider_settings(id TEXT PRIMARY KEY);";
inline constexpr const char* kFrequencyTable =
    "CREATE TABLE frequency_results(check_id TEXT, keyword_id INTEGER);";

// Creates `path` and runs `sql` in it; fails the test on error.
inline void makeDatabase(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  ASSERT_EQ(rc, SQLITE_OK) << path;
  char* message = nullptr;
  rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string error = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << error;
}

inline void makeTalvexDatabase(const std::filesystem::path& path) {
  makeDatabase(path, kTalvexTables);
  makeDatabase(path, kFrequencyTable);
}

}  // namespace talvex::testdirs

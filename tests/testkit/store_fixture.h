// StoreTest: a Store opened over "talvex.db" in a fresh temporary folder, with helpers that run
// raw SQL on it so tests can arrange rows and inspect the schema.
//
// Header-only: it needs talvex_store, which the testkit library itself does not link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/store.h"
#include "testkit/temp_dir.h"

namespace talvex::testkit {

class StoreTest : public TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    reopen();
  }

  void TearDown() override {
    store_.reset();
    TempDirTest::TearDown();
  }

  std::filesystem::path dbPath() const { return dir() / "talvex.db"; }
  store::Store& store() { return *store_; }

  // Closes the store and opens the file again (the migration chain runs once more).
  void reopen() {
    store_.reset();
    auto opened = store::Store::open(dbPath());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_ = std::move(*opened);
  }

  // Runs statements without results; fails the test on error.
  void exec(const std::string& sql) {
    auto lease = store_->acquire(Context::background());
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    auto st = store::execSql(*lease, sql);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\nin: " << sql;
  }

  // Runs statements and returns their error (or success).
  Status tryExec(const std::string& sql) {
    auto lease = store_->acquire(Context::background());
    if (!lease) return fail(lease.error());
    return store::execSql(*lease, sql);
  }

  // The first column of every row, as text (NULL as "NULL").
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto lease = store_->acquire(Context::background());
    EXPECT_TRUE(lease.has_value());
    if (!lease) return out;
    auto st = store::attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), sql);
      while (q.executeStep()) {
        out.push_back(q.getColumn(0).isNull() ? std::string("NULL") : q.getColumn(0).getString());
      }
    });
    EXPECT_TRUE(st.has_value()) << st.error().text() << "\nin: " << sql;
    return out;
  }

  // The first column of the first row ("" when there is none).
  std::string scalar(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? std::string() : rows.front();
  }

  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

private:
  std::unique_ptr<store::Store> store_;
};

}  // namespace talvex::testkit

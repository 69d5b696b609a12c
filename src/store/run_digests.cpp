// The last step of the migration chain: a digest of each run's stored search cells, kept by
// triggers on every write of a cell, so that a report read can tell runs that checked the same
// keywords on the same engines apart without reading their cells (see reports.cpp).

#include "store/run_digests.h"

#include <string>

#include <SQLiteCpp/Statement.h>

#include "store/db.h"
#include "store/migrate_steps.h"
#include "store/store.h"

namespace talvex::store {
namespace {

// A cell's keyword and engine as one number under 2^32.
std::string cellKey(const std::string& row) {
  return "((" + row + ".keyword_id % 536870909) * 8 + CASE " + row +
         ".engine WHEN 'yandex' THEN 1 WHEN 'google' THEN 2 ELSE 3 END)";
}

// A 32-bit mix of the key plus `seed` (two rounds of xor-shift and multiply, then a shift): the
// sums of mixed values of two different sets of cells differ but by chance, where sums of the
// keys themselves often agree. SQLite's integers are signed 64-bit and have no xor; every product
// stays under 2^59.
std::string mixed(const std::string& row, const char* seed) {
  auto round = [](const char* v) {
    return std::string("((((") + v + " >> 16) | " + v + ") - ((" + v + " >> 16) & " + v +
           ")) * 73244475) & 4294967295";
  };
  return "(SELECT ((c >> 16) | c) - ((c >> 16) & c) FROM (SELECT " + round("b") +
         " AS c FROM (SELECT " + round("a") + " AS b FROM (SELECT (" + cellKey(row) + " + " +
         seed + ") & 4294967295 AS a))))";
}

std::string schema() {
  const std::string addNew = "INSERT INTO run_cell_digests(check_id, cells, sum1, sum2) SELECT "
                             "NEW.check_id, 1, " +
                             mixed("NEW", "0") + ", " + mixed("NEW", "2654435769") +
                             " WHERE true ON CONFLICT(check_id) DO UPDATE SET cells = cells + 1, "
                             "sum1 = sum1 + excluded.sum1, sum2 = sum2 + excluded.sum2;";
  const std::string takeOld = "UPDATE run_cell_digests SET cells = cells - 1, sum1 = sum1 - " +
                              mixed("OLD", "0") + ", sum2 = sum2 - " +
                              mixed("OLD", "2654435769") + " WHERE check_id = OLD.check_id;";
  return R"sql(
CREATE TABLE IF NOT EXISTS run_cell_digests (
  check_id TEXT PRIMARY KEY,
  cells INTEGER NOT NULL,
  sum1 INTEGER NOT NULL,
  sum2 INTEGER NOT NULL
) WITHOUT ROWID;
)sql" + std::string("CREATE TRIGGER IF NOT EXISTS run_cell_digest_insert AFTER INSERT ON "
                    "positions BEGIN ") +
         addNew +
         " END;\nCREATE TRIGGER IF NOT EXISTS run_cell_digest_delete AFTER DELETE ON positions "
         "BEGIN " +
         takeOld +
         " END;\nCREATE TRIGGER IF NOT EXISTS run_cell_digest_update AFTER UPDATE OF check_id, "
         "keyword_id, engine ON positions BEGIN " +
         takeOld + " " + addNew +
         " END;\nCREATE TRIGGER IF NOT EXISTS run_cell_digest_drop AFTER DELETE ON checks BEGIN "
         "DELETE FROM run_cell_digests WHERE check_id = OLD.id; END;\n";
}

}  // namespace

std::string runDigestsFromCellsSQL() {
  return "SELECT x.check_id AS check_id, COUNT(*) AS cells, SUM(" + mixed("x", "0") +
         ") AS sum1, SUM(" + mixed("x", "2654435769") +
         ") AS sum2 FROM positions x GROUP BY x.check_id";
}

Status migrateRunDigests(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  // The table, its triggers and the digests of a file made before them come together.
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());
  auto made = attempt(lease->ctx(), [&] {
    SQLite::Statement q(tx->db(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name = 'run_cell_digests'");
    q.executeStep();
    return q.getColumn(0).getInt64() != 0;
  });
  if (!made) return fail(made.error());
  if (auto st = execSql(*lease, schema()); !st) return st;
  if (!*made) {
    const std::string fill =
        "INSERT INTO run_cell_digests(check_id, cells, sum1, sum2) " + runDigestsFromCellsSQL();
    if (auto st = execSql(*lease, fill); !st) return st;
  }
  if (auto st = tx->commit(); !st) return st;
  store.setRunDigests(true);
  return ok();
}

}  // namespace talvex::store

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

// Two hashes of a cell's key under 2^31, each the product of two residues of the key by other
// moduli, taken again modulo a third: far from linear, so that the sums of two different sets
// of cells differ but by chance, where sums of the keys (or of their powers) often agree. SQLite's
// integers are signed 64-bit: every product stays under 2^63.
std::string mixed(const std::string& row, int which) {
  const std::string x = cellKey(row);
  if (which == 1) {
    return "((" + x + " * 1103515245) % 2147483647) * ((" + x +
           " * 48271 + 12345) % 2147483629) % 2147483587";
  }
  return "((" + x + " * 69069 + 1) % 2147483563) * ((" + x + " * 16807) % 2147483399) % 2147483477";
}

std::string schema() {
  // A run's row is made with the run (in a file made before the digests, from its cells at the
  // next start); every cell saved, removed or moved then changes it in place. A run without one
  // is read as ever.
  const std::string addNew = "UPDATE run_cell_digests SET cells = cells + 1, sum1 = sum1 + " +
                             mixed("NEW", 1) + ", sum2 = sum2 + " + mixed("NEW", 2) +
                             " WHERE check_id = NEW.check_id;";
  const std::string takeOld = "UPDATE run_cell_digests SET cells = cells - 1, sum1 = sum1 - " +
                              mixed("OLD", 1) + ", sum2 = sum2 - " + mixed("OLD", 2) +
                              " WHERE check_id = OLD.check_id;";
  return R"sql(
CREATE TABLE IF NOT EXISTS run_cell_digests (
  check_id TEXT PRIMARY KEY,
  cells INTEGER NOT NULL,
  sum1 INTEGER NOT NULL,
  sum2 INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS run_cell_digest_new AFTER INSERT ON checks BEGIN
  INSERT OR IGNORE INTO run_cell_digests(check_id, cells, sum1, sum2) VALUES (NEW.id, 0, 0, 0);
END;
CREATE TRIGGER IF NOT EXISTS run_cell_digest_drop AFTER DELETE ON checks BEGIN
  DELETE FROM run_cell_digests WHERE check_id = OLD.id;
END;
)sql" +
         std::string("CREATE TRIGGER IF NOT EXISTS run_cell_digest_insert AFTER INSERT ON "
                     "positions BEGIN ") +
         addNew +
         " END;\nCREATE TRIGGER IF NOT EXISTS run_cell_digest_delete AFTER DELETE ON positions "
         "BEGIN " +
         takeOld +
         " END;\nCREATE TRIGGER IF NOT EXISTS run_cell_digest_update AFTER UPDATE OF check_id, "
         "keyword_id, engine ON positions BEGIN " +
         takeOld + " " + addNew + " END;\n";
}

}  // namespace

std::string runDigestsFromCellsSQL() {
  return "SELECT x.check_id AS check_id, COUNT(*) AS cells, SUM(" + mixed("x", 1) +
         ") AS sum1, SUM(" + mixed("x", 2) + ") AS sum2 FROM positions x GROUP BY x.check_id";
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
    const std::string fill = "INSERT INTO run_cell_digests(check_id, cells, sum1, sum2) SELECT "
                             "c.id, COALESCE(d.cells, 0), COALESCE(d.sum1, 0), COALESCE(d.sum2, "
                             "0) FROM checks c LEFT JOIN (" +
                             runDigestsFromCellsSQL() + ") d ON d.check_id = c.id";
    if (auto st = execSql(*lease, fill); !st) return st;
  }
  if (auto st = tx->commit(); !st) return st;
  store.setRunDigests(true);
  return ok();
}

}  // namespace talvex::store

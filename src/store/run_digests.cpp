// The last step of the migration chain: a digest of each ended run's stored search cells, so that
// a report read can tell runs that checked the same keywords on the same engines apart without
// reading their cells (see report_fold.cpp).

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

// A run's digest is written when the run ends, from its cells, and dropped by every later write
// of its cells (the writers', and a keyword's removal here), so that a digest kept is always
// the run's cells' own. Triggers on the cells themselves would make every cell's insert keep a
// statement journal, which costs more than the cell. A run without a digest is read as ever.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS run_cell_digests (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  cells INTEGER NOT NULL,
  sum1 INTEGER NOT NULL,
  sum2 INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS run_cell_digests_keyword_gone AFTER DELETE ON keywords BEGIN
  DELETE FROM run_cell_digests WHERE check_id IN
    (SELECT c.id FROM checks c WHERE c.project_id = OLD.project_id);
END;
)sql";

// The digests of the runs of positions x that `where` keeps: check_id, cells, sum1, sum2.
std::string digestsSQL(const std::string& where) {
  return "SELECT x.check_id AS check_id, COUNT(*) AS cells, SUM(" + mixed("x", 1) +
         ") AS sum1, SUM(" + mixed("x", 2) + ") AS sum2 FROM positions x" + where +
         " GROUP BY x.check_id";
}

}  // namespace

std::string runDigestsFromCellsSQL() {
  return digestsSQL("");
}

void recordRunDigest(Tx& tx, std::string_view checkId) {
  static const std::string sql = "INSERT INTO run_cell_digests(check_id, cells, sum1, sum2) " +
                                 digestsSQL(" WHERE x.check_id = ?");
  // Dropped first: a run left without cells gets no row from the grouping.
  forgetRunDigest(tx.db(), checkId);
  SQLite::Statement q(tx.db(), sql);
  bindText(q, 1, checkId);
  q.exec();
}

void forgetRunDigest(SQLite::Database& db, std::string_view checkId) {
  SQLite::Statement q(db, kForgetRunDigestSQL);
  bindText(q, 1, checkId);
  q.exec();
}

Status migrateRunDigests(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  if (auto st = execSql(*lease, kSchema); !st) return st;
  store.setRunDigests(true);
  return ok();
}

}  // namespace talvex::store

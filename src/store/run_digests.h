// An ended run's digest of its stored search cells: how many there are and two sums of a 31-bit
// hash of each cell's keyword and engine, in run_cell_digests (made by the last step of the
// migration chain). It is written when the run ends and dropped by every later write of the
// run's cells, so a digest kept is the run's cells' own. Two runs with equal digests stored cells
// of the same keywords on the same engines, but by a chance of about one in 2^62.
#pragma once

#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "store/db.h"

namespace talvex::store {

// A statement giving every run's digest computed afresh from its cells, one row a run with cells:
// check_id, cells, sum1, sum2.
std::string runDigestsFromCellsSQL();

// Writes the run's digest from its cells as they are now (none for a run without cells). Throws
// the driver's exceptions.
void recordRunDigest(Tx& tx, std::string_view checkId);
// Drops the run's digest: called before a write of the run's cells. Throws the driver's
// exceptions.
void forgetRunDigest(SQLite::Database& db, std::string_view checkId);
// Its statement, for a writer that keeps its statements prepared (the check id bound first).
inline constexpr const char* kForgetRunDigestSQL =
    "DELETE FROM run_cell_digests WHERE check_id = ?";

}  // namespace talvex::store

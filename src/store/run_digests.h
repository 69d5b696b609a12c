// Each run's digest of its stored search cells: how many there are and two sums of a 32-bit mix
// of each cell's keyword and engine, kept in run_cell_digests by triggers on positions (made by
// the last step of the migration chain). Two runs with equal digests stored cells of the same
// keywords on the same engines, but by a chance of about one in 2^64.
#pragma once

#include <string>

namespace talvex::store {

// A statement giving every run's digest computed afresh from its cells, one row a run with cells:
// check_id, cells, sum1, sum2.
std::string runDigestsFromCellsSQL();

}  // namespace talvex::store

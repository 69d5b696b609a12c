// Check runs: the rows of `checks` (run status, counters, times, final text).
//
// Thread contract: thread-safe; each call runs its own statement.
#pragma once

#include "core/error.h"

namespace talvex::store {

class Store;

// Closes every run still marked "running" by an earlier process: status "cancelled", error
// "Проверка была прервана закрытием программы", completed_at the database's current stamp. Run
// only by Store::open. Errors: the database error as it comes.
[[nodiscard]] Status recoverInterruptedChecks(Store& store);

}  // namespace talvex::store

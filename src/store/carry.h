// Carried cells and run summaries: the rows of `check_summaries` (one summary per run) and, in
// time, the cells a new run carries from earlier runs.
//
// Thread contract: thread-safe; the functions here run on the lease or transaction they are given.
#pragma once

#include <string_view>

#include "core/error.h"

namespace talvex::store {

class Lease;

// Upserts the summary of run `checkId` computed from its own `positions` and
// `frequency_results` rows (every column replaced on conflict). Writes nothing for an unknown id
// or a run that came from an imported snapshot. Errors: the statement's error.
//   yandex_average, google_average: mean position of the engine's rows with a position above 0
//     and an empty error, NULL when none;
//   average: mean over keywords of each keyword's smallest such position of either engine;
//   top10, top30: distinct keywords with such a row at positions 1..10 (1..30);
//   has_yandex, has_google: any row of the engine; has_frequency: any frequency row.
[[nodiscard]] Status upsertStoredRunSummary(Lease& lease, std::string_view checkId);

}  // namespace talvex::store

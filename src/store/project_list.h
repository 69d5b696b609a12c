// The project list with its current figures (top 10, top 30, average position, change), built
// for many projects at once over the same cells as the current view of a report.
//
// Thread contract: thread-safe; reads only, each call one snapshot in a transaction of its own
// (applyCurrentProjectStats: inside the caller's).
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// The project index (every visible project, or the one with `projectId`) with statistics.
// Errors: the index's or the statistics' error; no list then.
[[nodiscard]] Result<std::vector<model::ProjectSummary>>
listProjects(Store& store, const Context& ctx, std::string_view projectId);

// One visible project with statistics. Errors: ErrNoRows (unwrapped) for an empty id (no query),
// a missing or a trashed project; the list's errors.
[[nodiscard]] Result<model::ProjectSummary> project(Store& store, const Context& ctx,
                                                    std::string_view projectId);

// Fills Top10, Top30, Average, Delta and StatsLoaded of every summary in place, in batches of 500
// projects (one query each) in list order. On error, earlier batches keep their figures.
[[nodiscard]] Status applyCurrentProjectStats(const Store& store, Tx& tx,
                                              std::vector<model::ProjectSummary>& summaries);

}  // namespace talvex::store

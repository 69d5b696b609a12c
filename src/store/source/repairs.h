// The record of the start-up repairs of imported projects: which repair last tried which current
// snapshot of a project. A repair that cannot succeed (a file without a Wordstat record, a region
// the catalogues lack) would otherwise unpack the project's whole archive again at every start.
// A record counts only while the project's current snapshot is the one it names, and an import
// of the project forgets it, so a new import or a new snapshot lets the repair try again.
//
// The table is local: it is neither synced nor exported, and a backup restored from before it
// simply has none (every repair tries once more).
//
// Internal to the store library. Thread contract: as the lease or transaction given.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::store {

class Lease;
class Tx;

inline constexpr std::string_view kRepairRegions = "regions";
inline constexpr std::string_view kRepairCheckSettings = "check_settings";

// A condition for a query over projects `p` joined to their `source_current` `sc` and
// `source_snapshots` `ss`: `repair` has not tried this current snapshot yet.
std::string repairNotTried(std::string_view repair);

// Notes that `repair` tried the project's current snapshot, whatever it came to.
[[nodiscard]] Status recordRepairTried(Lease& lease, std::string_view projectId,
                                       std::string_view repair);

// Inside the caller's transaction: every repair may try the project again.
[[nodiscard]] Status forgetRepairsTried(Tx& tx, std::string_view projectId);

}  // namespace talvex::store

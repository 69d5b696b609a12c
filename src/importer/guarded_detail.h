// The guarded read with a hook after each read, so tests can change the file at that moment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "importer/plan.h"

namespace talvex::importer::detail {

// readGuardedSnapshot, calling `afterRead(attempt)` (0, 1, 2) between reading the file and
// examining it again.
[[nodiscard]] Result<GuardedSnapshot>
readGuardedSnapshot(const std::string& path, std::string_view expectedSha256, bool allowDraft,
                    const std::function<void(int)>& afterRead,
                    SnapshotCells cells = SnapshotCells::held);

}  // namespace talvex::importer::detail

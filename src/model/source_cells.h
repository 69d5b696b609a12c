// The cells of a snapshot read without them: a large file's snapshot holds millions of cells of
// 104 bytes, so its reader may leave every column's `cells` empty and hand out, beside the
// snapshot, a way to read one column's cells again from the file's bytes. Whoever walks the
// cells then holds one column at a time.
//
// Thread contract: thread-compatible (a reader shares the caller's bytes and snapshot).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/error.h"
#include "model/records.h"

namespace talvex::model {

// The cells of the snapshot's column `index`, as a reader of the whole file would have given
// them; empty when the snapshot holds its own cells.
using SourceColumnCells = std::function<Result<std::vector<SourceSnapshotCell>>(std::size_t)>;

// Calls `visit` with each column of `snapshot` in order and its cells: its own, or those read
// by `cellsOf` when given (each column's freed before the next is read). Stops at the first
// error of a read or of `visit`.
[[nodiscard]] Status
forEachColumnCells(const SourceSnapshot& snapshot, const SourceColumnCells& cellsOf,
                   const std::function<Status(const SourceSnapshotColumn&,
                                              const std::vector<SourceSnapshotCell>&)>& visit);

}  // namespace talvex::model

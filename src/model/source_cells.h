// The cells of a snapshot read without them: a large file's snapshot holds millions of cells of
// 104 bytes, so its reader may leave every column's `cells` empty and hand out, beside the
// snapshot, a way to read the cells again from the file's bytes. Whoever walks the cells then
// holds one block of a column at a time.
//
// Thread contract: thread-compatible (a reader shares the caller's bytes and snapshot and may
// remember where it stopped).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "model/records.h"

namespace talvex::model {

// The cells [first, first + count) of the snapshot's column `column`, as a reader of the whole
// file would have given them. Such a snapshot has one cell per keyword in every column.
using SourceColumnCells = std::function<Result<std::vector<SourceSnapshotCell>>(
    std::size_t column, std::size_t first, std::size_t count)>;

// The rows read at once.
inline constexpr std::size_t kSourceCellBlock = 16384;

// Calls `visit` for each column of `snapshot` in order with its cells in blocks: the block, the
// row of its first cell and the column's number of cells. The first call of a column has `first`
// 0 (an empty column has one call with an empty block), its last ends at `rows`. Without
// `cellsOf` each column's own cells are one block; with it, they are read a block at a time and
// each freed before the next is read. Stops at the first error of a read or of `visit`.
[[nodiscard]] Status
forEachColumnCells(const SourceSnapshot& snapshot, const SourceColumnCells& cellsOf,
                   const std::function<Status(const SourceSnapshotColumn& column,
                                              std::span<const SourceSnapshotCell> block,
                                              std::size_t first, std::size_t rows)>& visit);

}  // namespace talvex::model

/*
 * Walks a snapshot's cells column by column, taking them from the snapshot itself or from a reader
 * in bounded blocks, and hands each block to one visitor.
 */
#include "model/source_cells.h"

#include <algorithm>

namespace talvex::model {

Status forEachColumnCells(const SourceSnapshot& snapshot, const SourceColumnCells& cellsOf,
                          const std::function<Status(const SourceSnapshotColumn& column,
                                                     std::span<const SourceSnapshotCell> block,
                                                     std::size_t first, std::size_t rows)>& visit) {
  for (std::size_t i = 0; i < snapshot.columns.size(); ++i) {
    const SourceSnapshotColumn& column = snapshot.columns[i];
    if (!cellsOf) {
      if (auto st = visit(column, column.cells, 0, column.cells.size()); !st) return st;
      continue;
    }
    const std::size_t rows = snapshot.keywords.size();
    std::size_t first = 0;
    // Runs at least once, so a column of no rows still gets its visit, with a count of 0. For
    // 40000 rows the counts are 16384, 16384 and 7232.
    do {
      const std::size_t count = std::min(kSourceCellBlock, rows - first);
      auto block = cellsOf(i, first, count);
      if (!block) return fail(block.error());
      if (block->size() != count) return fail(Error("столбец исходного снимка прочитан не весь"));
      if (auto st = visit(column, *block, first, rows); !st) return st;
      first += count;
    } while (first < rows);
  }
  return ok();
}

}  // namespace talvex::model

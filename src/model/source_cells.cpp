#include "model/source_cells.h"

namespace talvex::model {

Status
forEachColumnCells(const SourceSnapshot& snapshot, const SourceColumnCells& cellsOf,
                   const std::function<Status(const SourceSnapshotColumn&,
                                              const std::vector<SourceSnapshotCell>&)>& visit) {
  for (std::size_t i = 0; i < snapshot.columns.size(); ++i) {
    const SourceSnapshotColumn& column = snapshot.columns[i];
    if (!cellsOf) {
      if (auto st = visit(column, column.cells); !st) return st;
      continue;
    }
    auto cells = cellsOf(i);
    if (!cells) return fail(cells.error());
    if (auto st = visit(column, *cells); !st) return st;
  }
  return ok();
}

}  // namespace talvex::model

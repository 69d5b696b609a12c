// Stored typed snapshots read as they are decoded: the keywords and the cells go to the caller one
// at a time and are never built into a tree or a record, so that reading a snapshot costs what
// the caller keeps of it, not ten times its file.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "store/source/archive.h"

namespace talvex::store {

// What a stored snapshot holds beside its keywords and cells.
struct StoredSnapshotOutline {
  std::string format;
  bool activityKnown = false;
  std::map<std::string, std::string> settings;
  std::size_t keywords = 0;
  std::vector<std::uint8_t> keywordFlags;
  std::vector<model::SourceSnapshotColumn> columns;  // their cells left empty
  std::vector<std::size_t> cellCounts;               // one per column
};

// Where the keywords and the cells go, in the order they are stored. A cell's column is its index
// in the outline's columns, whose fields stored before the cells (the kind among them) are read.
struct StoredSnapshotVisit {
  std::function<void(std::size_t index, const model::ImportedKeyword& keyword)> keyword;
  std::function<void(std::size_t column, std::uint8_t kind, std::size_t row,
                     const model::SourceSnapshotCell& cell)>
      cell;
};

// Walks the stored typed snapshot `zstd` (the blob decodeSourceSnapshot reads) through `visit`,
// expecting `keywords` keywords. Nothing, and no error, when the blob is one that
// decodeSourceSnapshot would refuse, when it holds another number of keywords, or when a column's
// cells stand before its kind: the caller then reads the blob whole, for its answer or for its
// error. What `visit` was given before is to be dropped then. Errors: ErrNoMemory.
[[nodiscard]] Result<std::optional<StoredSnapshotOutline>>
streamStoredSnapshot(std::string_view zstd, std::size_t keywords, const StoredSnapshotVisit& visit);

// The cells of a stored snapshot read again a block at a time by a reader that goes on where it
// stopped: a walk over the columns in their order (as model::forEachColumnCells makes it) decodes
// the blob once and holds one block. A block asked for before the place reached starts again
// from the blob's beginning. For a blob streamStoredSnapshot read within the rules.
class StoredSnapshotCells {
public:
  // `zstd` is the caller's and outlives the reader; `keywords` is the snapshot's count.
  StoredSnapshotCells(std::string_view zstd, std::size_t keywords);
  ~StoredSnapshotCells();
  StoredSnapshotCells(const StoredSnapshotCells&) = delete;
  StoredSnapshotCells& operator=(const StoredSnapshotCells&) = delete;

  // The cells [first, first + count) of column `column`. Errors: ErrNoMemory; the decoder's;
  // "столбец исходного снимка прочитан не весь" when the blob holds fewer.
  [[nodiscard]] Result<std::vector<model::SourceSnapshotCell>>
  read(std::size_t column, std::size_t first, std::size_t count);

private:
  struct State;
  std::string_view zstd_;
  std::size_t keywords_;
  std::unique_ptr<State> state_;
};

// For streamStoredSnapshot: any number of keywords is taken.
inline constexpr std::size_t kAnyKeywordCount = static_cast<std::size_t>(-1);

namespace detail {
// The same with the limits given, so that tests reach them with small snapshots; `strict` also
// refuses (gives nothing for) a key its writer never writes, in a record of any kind.
[[nodiscard]] Result<std::optional<StoredSnapshotOutline>>
streamStoredSnapshot(std::string_view zstd, std::size_t keywords, const StoredSnapshotVisit& visit,
                     const SourceArchiveLimits& limits, bool strict = false);
}  // namespace detail

}  // namespace talvex::store

// The reader of the other program's snapshot files (".dat"): the binary format (magic "QXv2",
// sub-formats 0, 1 and 2) and the older UTF-16 text format, from bytes held in memory.
//
// Every failure is an error with one of the texts of sourceprofile/errors.h, placeholders filled
// in; nothing is kept between calls. The reader never allocates by a declared count beyond what
// the remaining bytes could hold, and limits a column to 2,000,000 rows.
//
// Thread contract: thread-safe (pure functions over read-only tables).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace talvex::sourceprofile {

// Reads either format: data beginning FF FE is the text format; otherwise at least 14 bytes
// beginning "QXv2", with the sub-format at offset 8 (0 to 2), the blocks found by searching.
[[nodiscard]] Result<model::SourceSnapshot> parseSnapshot(std::string_view data);

// parseSnapshot; when that fails, the keywords alone of a draft whose columns cannot be read:
// the data is cut just after the first row-end marker following the first "KeyW" and parsed
// again. Such a snapshot has "/columns-unparsed" after its format and the single setting
// "talvex_import_columns_status" = "unsupported_raw_preserved". Errors: "в черновике отсутствует
// подтверждённый блок KeyW", "граница корпуса черновика не подтверждена", "корпус черновика: %w".
[[nodiscard]] Result<model::SourceSnapshot> parsePreservedDraftSnapshot(std::string_view data);

// parseSnapshot (with `allowDraft`, parsePreservedDraftSnapshot) for a file whose cells are then
// read again a block at a time: its columns come without their cells, every cell still read and
// checked. Its errors.
[[nodiscard]] Result<model::SourceSnapshot> parseSnapshotWithoutCells(std::string_view data,
                                                                      bool allowDraft);

// The reader of the cells left out of a `snapshot` that parseSnapshotWithoutCells made from
// `data`: any rows of a column, as parseSnapshot gives them, read on from where its last read
// ended when that is where they begin. Empty for a draft kept by its keywords, which holds its
// own. It keeps `data` and `snapshot` by reference.
model::SourceColumnCells columnCellsReader(std::string_view data,
                                           const model::SourceSnapshot& snapshot);

// The text rule: valid UTF-8 as it is; otherwise each character copied, and a surrogate pair
// written as two three-byte sequences (CESU-8) joined into one character. Nothing when any other
// byte is invalid.
std::optional<std::string> decodeVantrelText(std::string_view bytes);

}  // namespace talvex::sourceprofile

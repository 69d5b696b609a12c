// The plan of an import of the other program's data folder, made before anything is written:
// the folder tree as tree nodes, one project per folder holding snapshot files (".dat", letter
// case ignored) with keywords, regions and check settings from its newest snapshot, and one
// entry per snapshot file with its ids, date and label. Also the guarded reading of one snapshot
// file, which the import run uses as well.
//
// Planning changes nothing on disk or in the database; it follows no symbolic link and takes only
// regular files. The same, unmoved data folder gives the same ids every time.
//
// Thread contract: thread-safe; every call keeps its state to itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace talvex::store {
class Store;
}

namespace talvex::importer {

struct FullImportOptions;
struct FullImportReport;

// One planned snapshot file.
struct SnapshotFile {
  std::string path;  // relative to the source root, "/"-separated
  std::string projectId;
  std::string checkId;       // "qx-" and 24 hexadecimal digits
  TimePoint startedAt;       // the date from the file name
  std::string label;         // the file name's text after its date
  std::string sourceRoot;    // the folder `path` is relative to when it is not the plan's root
  std::string manifestPath;  // the key of the file in a checksum manifest, when not `path`

  bool operator==(const SnapshotFile&) const = default;
};

struct FullImportPlan {
  std::string root;
  std::vector<model::ImportedProject> projects;  // in visiting order
  std::vector<model::TreeNode> treeNodes;        // in visiting order, the drafts node first
  std::vector<SnapshotFile> snapshots;           // per project, oldest first
  std::vector<std::string> warnings;             // names changed to what the editors take
};

// The importer's entry point.
struct VantrelFolder {
  // Resolves the chosen folder to its projects' root (its "Projects" sub-folder when it has one)
  // and plans it; the data folder itself also brings the "Drafts" beside "Projects", re-rooted
  // under a node "Черновики". The context is tested at every walked entry. Errors: "папка не
  // выбрана", "открыть папку: %w", "нужно выбрать папку исходных данных", walk errors, the
  // context's error, "последний снимок %s: %w", "нет достоверной даты в имени снимка %s",
  // "пути %s и %s различаются только регистром букв: переименуйте один из них",
  // "исходные черновики: %w".
  [[nodiscard]] Result<FullImportPlan> planFull(const Context& ctx, std::string_view chosen) const;

  // Plans `chosen` and writes it into `store` (see importer/run.h). `report` is filled as far as
  // the run gets, also when it fails. Errors: "лимит не может быть отрицательным" (nothing
  // planned); planning errors; the manifest's read and decoding errors; "профиль %s: %w" (project
  // name) for a project's newest snapshot that cannot be read; the errors of the merges;
  // "архив %s: %w" and "сохранение архива %s: %w" (relative path) in the snapshots phase; the
  // context's error before the next project or snapshot.
  [[nodiscard]] Status importAll(const Context& ctx, std::string_view chosen, store::Store& store,
                                 const FullImportOptions& options, FullImportReport& report) const;
};

// Whether a guarded read gives the snapshot with its cells, or leaves the file's cells in
// its bytes (the snapshot's columns without them), read again a block at a time through
// GuardedSnapshot::cells: a large file's cells, a hundred bytes each, are then never all held. A
// text-format file below 4 MiB keeps its cells all the same.
enum class SnapshotCells { held, leftInFile };

// What a guarded read gives: the bytes and their checksum also when parsing failed.
struct GuardedSnapshot {
  std::string bytes;
  std::string sha256;  // 64 lower-case hexadecimal digits
  model::SourceSnapshot snapshot;
  std::optional<Error> parseError;
  bool cellsLeftInFile = false;

  // The reader of the cells left in the file; empty when the snapshot holds them. It refers to
  // `bytes` and `snapshot` where they are now.
  model::SourceColumnCells cells() const;
};

// Reads a snapshot file whole while it stays unchanged (up to three examine-read-examine
// attempts), checks it against `expectedSha256` when one is given (exact comparison), and parses
// it (with `allowDraft`, a draft's keywords when its columns cannot be read). Only a regular file
// of at most 256 MiB is read. Errors (nothing returned): file-system errors, "снимок %s не
// является обычным файлом", "снимок %s больше 256 МиБ", "снимок меняется во время чтения",
// "снимок изменён после контрольного инвентаря". A parse failure is `parseError`.
[[nodiscard]] Result<GuardedSnapshot>
readGuardedSnapshot(const std::string& path, std::string_view expectedSha256 = {},
                    bool allowDraft = false, SnapshotCells cells = SnapshotCells::held);

// Fills the project's region fields from the snapshot's column profiles (the text format: its
// settings), then lets the region catalogues confirm them.
void applySnapshotProfile(model::ImportedProject& project, const model::SourceSnapshot& snapshot);

// Small rules, public for the import run and the tests.
[[nodiscard]] Result<std::string> resolveProjectsRoot(std::string_view chosen);
// "_order.ini" and the like: key = value lines, trimmed; comments (";", "#"), section lines and
// lines without "=" skipped; a later line wins. A missing or unusable file gives an empty map;
// reading stops at a line longer than 64 KiB or after 1 MiB, keeping what was read.
std::map<std::string, std::string> readINI(const std::string& path);
// A site domain found in the folder's name or, failing that, in the names of the folders above
// it up to the root; lower-cased, a leading "www." removed. Empty when none.
std::string inferDomain(std::string_view folder, std::string_view root);
// The date at the start of a snapshot file's name, in Unix seconds: 14 or more digits a local
// date and time yyyyMMddHHmmss, exactly 13 Unix milliseconds, fewer Unix seconds; 0 without
// digits.
std::int64_t snapshotTime(std::string_view path);
// The file name's text after its leading digits, without the extension, trimmed.
std::string snapshotLabel(std::string_view path);
// The first 12 bytes of the SHA-1 of `text` as 24 lower-case hexadecimal digits.
std::string stableID(std::string_view text);
// `path` relative to `root`, or the path's last element when none can be formed.
std::string relativeName(std::string_view root, std::string_view path);
std::int64_t intValue(std::string_view text, std::int64_t fallback);
std::string stringValue(std::string_view text, std::string_view fallback);

}  // namespace talvex::importer

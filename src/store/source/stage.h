// The staging merge: copies the imported source history of another database file of this program
// (the staging database) into the store: the imported projects with the keywords of their current
// snapshot, the imported folder nodes of the project tree ("qx-" ids), and every source archive
// with its label, through the source history writer with the compressed blobs taken over as they
// are. Nothing of the other program is read again.
//
// The staging file is opened read-only by its plain name and read in one read transaction on one
// connection, so that everything merged comes from one state of it; its main file and its "-wal"
// are compared before and after, so that a write made meanwhile is reported rather than half
// merged. It is never written, and it is closed when the merge ends, on every path.
//
// Thread contract: thread-safe. The merge holds no lock for its whole duration: each project, the
// tree and each archive are committed in transactions of their own (the project and tree merges
// take the trash lock as they always do). The progress callback runs on the merging thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Store;

// What a merge did.
struct SourceStageReport {
  std::int64_t projects = 0;   // projects merged
  std::int64_t keywords = 0;   // keywords of their current snapshots, summed
  std::int64_t snapshots = 0;  // archives saved
  std::int64_t created = 0;    // the writer's counts, summed
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t archiveBytes = 0;  // the writer's archive bytes, summed
  std::int64_t durationMs = 0;    // set only on success

  bool operator==(const SourceStageReport&) const = default;
};

// One progress report: `phase` is "projects" or "snapshots".
struct SourceStageProgress {
  std::string phase;
  std::int64_t completed = 0;
  std::int64_t total = 0;

  bool operator==(const SourceStageProgress&) const = default;
};

using SourceStageProgressFn = std::function<void(const SourceStageProgress&)>;

// Merges the staging database at `stagingPath` into `store`. Refused before the staging file is
// opened: "промежуточная и целевая базы должны отличаться" when it is the store's own file (the
// same device and inode, whatever the path's spelling, links included). Then: "промежуточная база
// не прошла quick_check: ..." when SQLite's quick check does not answer "ok"; "сначала завершите
// проверки целевой базы" while a run of the store is running; per project "архивный проект не
// имеет исходного пути" and "идентификатор исходного проекта занят другим проектом"; per archive
// "слияние <path>: <the writer's error>"; and at the end "промежуточная база изменилась во время
// слияния; повторите после завершения её записи" when the staging file or its "-wal" changed.
// Errors of reaching, opening and reading the staging file, of the context and of the store's
// operations come back as they are.
//
// `report` is reset first; on error it holds the counts reached so far, and what was merged
// stays merged. `progress` (may be empty) is told ("projects", done, total) after each project
// and ("snapshots", done, total) after every 100th archive and after the last.
[[nodiscard]] Status mergeSourceStage(Store& store, const Context& ctx,
                                      const std::filesystem::path& stagingPath,
                                      const SourceStageProgressFn& progress,
                                      SourceStageReport& report);

}  // namespace talvex::store

// Online backup of a database file: the copy the import takes before it changes the database and
// the update installer before it replaces the executable.
//
// Thread contract: thread-safe; a backup reads through its own read-only connection and may run
// while the store is in use (SQLite's online backup copies a consistent state).
#pragma once

#include <filesystem>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

// Copies the database at `source` into a new file at `target` (0600; its folder created 0755)
// through SQLite's online backup, 256 pages per step with the context checked between steps, all
// steps inside one read transaction on the source (the copy is the database as it stood when
// the backup began, and commits of other connections meanwhile never start it over), then
// verifies the copy with an integrity check. The copy is a single self-contained file in
// rollback-journal mode: no "-wal" or "-shm" companion is left beside it.
// Errors: "создать новый файл резервной копии: %w" when `target` exists or cannot be created (an
// existing file is not touched); the context's error when it ends; "резервное копирование базы:
// %w" for a failed copy; "резервная копия повреждена: %s" with the check's first row; other
// errors as they come. On every error after the target was created, the target is removed.
[[nodiscard]] Status backupDatabase(const Context& ctx, const std::filesystem::path& source,
                                    const std::filesystem::path& target);

}  // namespace talvex::store

// The migration chain run by Store::open, and its steps. Each step lives in the file of the
// concern that owns its tables; each runs under a background context, is idempotent (it tests
// what exists before it adds anything) and returns its first error.
//
// Internal to the store library. Thread contract: run only by Store::open, before the store is
// handed to anyone.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::store {

class Store;
class Lease;

// The whole chain in its order; the first failing step ends it (wrapped where its step says).
[[nodiscard]] Status migrate(Store& store);

// Step 1 (schema.cpp): the base tables, indexes and service rows in one execution.
[[nodiscard]] Status migrateBaseSchema(Store& store);
// Step 2 (trash.cpp).
[[nodiscard]] Status migrateTrash(Store& store);
// Step 3 (annotations.cpp): "подготовить хранение заметок съёмов: %w" on failure.
[[nodiscard]] Status migrateCheckAnnotations(Store& store);
// Steps 4, 5, 6, 8, 14 (migrations.cpp) and 12 (check_settings.cpp).
[[nodiscard]] Status migrateProjectProfiles(Store& store);
[[nodiscard]] Status migratePositionDepth(Store& store);
[[nodiscard]] Status migrateProjectTree(Store& store);
[[nodiscard]] Status migrateKeywordRevisions(Store& store);
[[nodiscard]] Status migrateProjectCheckSettings(Store& store);
[[nodiscard]] Status migrateProviderAccounts(Store& store);
// Step 7 (folder_trash.cpp).
[[nodiscard]] Status migrateFolderTrash(Store& store);
// Step 9 (source_history.cpp), with migrateSourceRevisions called from it.
[[nodiscard]] Status migrateSourceHistory(Store& store);
[[nodiscard]] Status migrateSourceRevisions(Store& store);
// Step 10 (corrections.cpp): sets Store::reportReadViews when it succeeds.
[[nodiscard]] Status migrateReportCells(Store& store);
// Step 11 (region_repair.cpp) and step 13 (check_settings.cpp): start-up repairs of imported
// projects, filled by their own concerns; the chain wraps their errors.
[[nodiscard]] Status restoreImportedRegions(Store& store);
[[nodiscard]] Status restoreImportedCheckSettings(Store& store);
// Before step 11 (source_repairs.cpp): the record of the repairs' tries.
[[nodiscard]] Status migrateSourceRepairs(Store& store);
// The last step (run_digests.cpp): each run's digest of its search cells; sets
// Store::runDigests when it succeeds.
[[nodiscard]] Status migrateRunDigests(Store& store);

// The column test: the names of `table`'s columns (PRAGMA table_info). `table` is a constant of
// the code, never outside input.
[[nodiscard]] Result<std::set<std::string>> tableColumns(Lease& lease, std::string_view table);
// Adds `column` with `definition` to `table` unless a column of that exact name exists; true when
// it was added.
[[nodiscard]] Result<bool> addColumnIfMissing(Lease& lease, std::string_view table,
                                              std::string_view column, std::string_view definition);

}  // namespace talvex::store

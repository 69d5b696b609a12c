// This device's own packages in the record of applied packages.
//
// Thread contract: thread-safe; each call runs its own transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Store;

// Records `eventId` with `sourcePath` in `sync_items` without applying anything: the database
// already holds what this device's own package carries. An event id recorded before is kept as
// it is. Errors: database errors.
[[nodiscard]] Status recordOwnPackage(Store& store, const Context& ctx, std::string_view eventId,
                                      std::string_view sourcePath);

// A project package of this device's edit that the sync folder refused: kept in the database,
// so that it is written, with the time of its edit, also after the program quit before the
// folder took it.
struct UnwrittenProject {
  std::string eventId;
  std::string projectId;
  std::string createdAt;
  std::string payload;  // the encoded package record
};

// Keeps `package` (one row per event id; a second keep replaces it). Errors: database errors.
[[nodiscard]] Status keepUnwrittenProject(Store& store, const Context& ctx,
                                          const UnwrittenProject& package);
// Every kept package, oldest edit first. Errors: database errors.
[[nodiscard]] Result<std::vector<UnwrittenProject>> unwrittenProjects(Store& store,
                                                                      const Context& ctx);
// Drops the package of `eventId` once it is written. Errors: database errors.
[[nodiscard]] Status dropUnwrittenProject(Store& store, const Context& ctx,
                                          std::string_view eventId);

// Whether this database holds the run `checkId` (in the trash or not). Errors: database errors.
[[nodiscard]] Result<bool> runStored(Store& store, const Context& ctx, std::string_view checkId);

// Whether `err` (or a cause of it) is a failure of a database call: this device's database (a
// full disk, an I/O error, a busy file) rather than what a package holds.
bool databaseFault(const Error& err);

// Whether `err` (or a cause of it) is a database call that failed because the database was busy
// or locked (SQLITE_BUSY, SQLITE_LOCKED in the lowest 8 bits of the result code).
bool databaseBusy(const Error& err);

}  // namespace talvex::store

// The import job of the application: one cancellable background import of the other program's
// data folder at a time. The job backs the database up, runs the full import, reports every step
// as "import:progress" and, when a sync folder was open at its start, publishes what it imported,
// also after a failure. The App's operations are declared in app.h and defined in imports.cpp.
//
// Thread contract: the records are plain values; ImportedSyncItems belongs to the job's task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "importer/run.h"

namespace talvex::store {
class Store;
}

namespace talvex::app {

// The job as the interface sees it, sent whole with every event.
struct VantrelImportJob {
  std::string id;      // 24 lower-case hexadecimal digits
  std::string status;  // "running", "completed", "failed" or "cancelled"
  // "backup", "inventory", "projects", "snapshots", "done", "sync", "cancelling", "completed",
  // "failed" or "cancelled"
  std::string phase;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::int64_t projects = 0;
  std::int64_t snapshots = 0;
  std::string startedAt;                             // RFC 3339 with nanoseconds, local time
  std::string backupPath;                            // the database copy made before the import
  std::optional<importer::FullImportReport> report;  // set when the job ends
  std::string error;

  bool operator==(const VantrelImportJob&) const = default;
};

// The answer of ImportVantrelFolder.
struct ImportReport {
  std::int64_t projects = 0;
  std::int64_t keywords = 0;
  std::int64_t historyChecks = 0;
  std::int64_t skipped = 0;  // always 0
  std::vector<std::string> warnings;
  std::string source;  // the folder
  std::int64_t durationMillis = 0;

  bool operator==(const ImportReport&) const = default;
};

// What a failed ImportVantrelFolder answers beside its error text: the counts so far. Found on
// the error with findDetail<ImportReportDetail>.
struct ImportReportDetail : ErrorDetail {
  explicit ImportReportDetail(ImportReport r) : report(std::move(r)) {}
  ImportReport report;
};

// JSON forms. The report's warnings are always a list ([] when there are none): the interface
// reads the list as it is.
Json toJson(const VantrelImportJob& job);
Json toJson(const ImportReport& report);
Json fullImportReportJson(const importer::FullImportReport& report);

// Replaces the full import when set (tests): the arguments of VantrelFolder::importAll.
using VantrelImportRunner = std::function<Status(
    const Context& ctx, const std::string& folder, store::Store& store,
    const importer::FullImportOptions& options, importer::FullImportReport& report)>;

// The window shell's folder dialog with the given title, no default folder and no filters: the
// chosen folder, empty when the user closed it.
using FolderDialog = std::function<Result<std::string>(std::string_view title)>;

// What an import wrote, for publication: each id once, in order of its first arrival.
struct ImportedSyncItems {
  std::vector<std::string> projects;
  std::vector<std::string> checks;
  std::set<std::string> projectIDs;
  std::set<std::string> checkIDs;

  void addProject(const std::string& id) {
    if (projectIDs.insert(id).second) projects.push_back(id);
  }
  void addCheck(const std::string& id) {
    if (checkIDs.insert(id).second) checks.push_back(id);
  }
};

}  // namespace talvex::app

// The full import run: plans the other program's data folder, merges every planned project with
// its keywords, regions and check settings into the store, merges the folder tree, and stores
// every snapshot file as a source check through the source history writer.
//
// The run is not one transaction: each project merge, the tree merge and each snapshot save
// commits by itself, so what was written before a failure or a cancellation stays, and a new run
// over the same folder continues it (the writer recognises what it already holds).
//
// Thread contract: one run per task; its callbacks run synchronously on the caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvex::importer {

// One step of a run: "inventory", "projects", "snapshots" or "done".
struct ImportProgress {
  std::string phase;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::int64_t projects = 0;   // merged so far
  std::int64_t snapshots = 0;  // saved so far

  bool operator==(const ImportProgress&) const = default;
};

struct FullImportOptions {
  // At most this many projects, the first of the plan; 0 = all. Any other value also leaves the
  // folder tree unmerged.
  std::int64_t projectLimit = 0;
  // The ordered snapshot list cut to this length; 0 = no cut.
  std::int64_t snapshotLimit = 0;
  // A JSON array of {"path", "sha256"} fixing which files may be imported and their content;
  // empty = no manifest.
  std::string manifestPath;
  std::function<void(const ImportProgress&)> progress;
  std::function<void(const std::string& projectId)> afterProject;  // after each merge
  std::function<void(const std::string& checkId)> afterSnapshot;   // after each save
  // Besides each project's newest snapshot, only snapshots not stored yet.
  bool latestAndMissingOnly = false;
};

struct FullImportReport {
  std::int64_t projectCount = 0;
  std::int64_t keywordCount = 0;  // of the merged projects, from their newest snapshots
  std::int64_t snapshotCount = 0;
  std::int64_t skippedSnapshots = 0;  // left out by latestAndMissingOnly
  std::int64_t sourceSnapshots = 0;   // the ordered list after the snapshot limit
  std::int64_t createdSnapshots = 0;
  std::int64_t updatedSnapshots = 0;
  std::int64_t unchangedSnapshots = 0;
  std::int64_t rawBytes = 0;
  std::int64_t archiveBytes = 0;
  std::vector<std::string> warnings;  // in the order they arose
  std::string sourceCutoff;           // RFC 3339, local time: the source is taken as of then
  std::int64_t durationMs = 0;        // set only when the run completes

  bool operator==(const FullImportReport&) const = default;
};

}  // namespace talvex::importer

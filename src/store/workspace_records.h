// The payload records of sync packages as the store exports and applies them. Their MessagePack
// forms (keys in table order, empty fields left out where allowed) live with the package codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "store/source/archive.h"

namespace talvex::store {

// One result (cell) of a run package.
struct WorkspaceResult {
  std::string phrase;  // the keyword's phrase as it was at the run
  std::string engine;  // "yandex", "google" or "frequency"
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> frequency;
  std::string url;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
  std::string resultStatus;        // carried and source cells: "found", "not_found", ...
  std::string carriedFromCheckId;  // marks a carried cell and names its source run
  std::string checkedAt;           // RFC 3339 time of a carried value
  std::int64_t checkDepth = 0;     // 10, 30, 50 or 100; 0 when unknown

  bool operator==(const WorkspaceResult&) const = default;
};

// A run package: version 1 plain run, 2 run of imported source history (with `source`), 3 plain
// run that carries cells.
struct WorkspaceRun {
  std::int64_t version = 1;
  std::string eventId;
  std::string deviceId;
  std::string projectId;
  std::string checkId;
  std::string status;       // "completed", "failed" or "cancelled"
  std::string startedAt;    // as stored (RFC 3339)
  std::string completedAt;  // as stored; empty when it has none
  std::string error;        // sanitised
  std::int64_t total = 0;
  std::int64_t completed = 0;
  bool totalsKnown = false;  // `total` and `completed` are meaningful
  std::optional<SourceRun> source;
  std::vector<WorkspaceResult> results;

  bool operator==(const WorkspaceRun&) const = default;
};

// The results of a run package made one at a time as the package is written, for a run too large
// to hold them all (a source run of hundreds of thousands of keywords). Without `each` the run's
// own `results` are the package's.
struct WorkspaceRunResults {
  std::size_t count = 0;
  // Hands every result to `sink` in the package's order; stops at the first error of either.
  std::function<Status(const std::function<Status(const WorkspaceResult&)>& sink)> each;
};

// A run package whose results may be made as it is written.
struct StreamedWorkspaceRun {
  WorkspaceRun run;
  WorkspaceRunResults results;
};

// A project package: the whole project as one device published it.
// A keyword's earlier phrase and the phrase it has now, so a receiver renames its keyword instead
// of keeping the old phrase beside the new one.
struct KeywordRename {
  std::string from;
  std::string to;

  bool operator==(const KeywordRename&) const = default;
};

struct WorkspaceProject {
  std::int64_t version = 1;
  std::string eventId;  // 24 lower-case hexadecimal digits
  std::string deviceId;
  std::string createdAt;  // UTC RFC 3339 with nanoseconds, trailing zeros dropped
  model::ImportedProject project;
  // Renames of the project's keywords, oldest first; "keyword_renames", omitted when empty.
  std::vector<KeywordRename> keywordRenames;

  bool operator==(const WorkspaceProject&) const = default;
};

}  // namespace talvex::store

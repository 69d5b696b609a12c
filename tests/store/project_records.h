// Builders shared by the project, keyword, check-settings and project-edit tests: whole project
// records and raw rows of runs and snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"

namespace talvex::testkit {

// A project of this program at the root, with its regions and the given phrases (all active).
inline model::ImportedProject ownProject(const std::string& id, const std::string& name,
                                         std::vector<std::string> phrases = {}) {
  model::ImportedProject p;
  p.id = id;
  p.name = name;
  p.domain = "example.ru";
  p.yandexRegionId = 213;
  p.yandexRegion = "Москва";
  p.googleRegionId = 2643;
  p.googleRegion = "Russia";
  p.googleCountryId = 2643;
  for (auto& phrase : phrases)
    p.keywords.push_back({std::move(phrase), true, ""});
  return p;
}

// The same project as the other program's import delivers it: a source path, regions marked for
// review.
inline model::ImportedProject sourcedProject(const std::string& id, const std::string& name,
                                             std::vector<std::string> phrases = {}) {
  model::ImportedProject p = ownProject(id, name, std::move(phrases));
  p.sourcePath = "C:/Vantrel/" + name + ".qxp";
  p.regionNeedsReview = true;
  return p;
}

// SQL inserting one run of `project` with `status` (completed ones get a completion time).
inline std::string runSql(const std::string& checkId, const std::string& project,
                          const std::string& status, const std::string& startedAt) {
  std::string completed = status == "running" ? "NULL" : "'" + startedAt + "'";
  return "INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES ('" +
         checkId + "', '" + project + "', '" + status + "', '" + startedAt + "', " + completed +
         ")";
}

}  // namespace talvex::testkit

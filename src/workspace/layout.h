// The sync folder's layout: its root, the five folders, "workspace.json", and the names of
// package files.
//
// Thread contract: thread-safe functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"

namespace talvex::workspace {

// The root for a path as the user gave it: surrounding white space removed, then lexically
// cleaned (repeated "/" joined, "." and ".." resolved, no trailing "/"). Empty for a blank path.
std::string cleanRoot(std::string_view path);

// Steps of opening a folder before any watching: the cleaned root ("папка синхронизации не
// выбрана" when blank), the root with its parents (0755; "создать Talvex Workspace: <cause>"),
// "projects", "runs", "devices", "annotations" and "corrections" in that order (0755; the file
// system's error as it is), then ensureWorkspaceMetadata. Success: the cleaned root.
[[nodiscard]] Result<std::filesystem::path> prepareWorkspaceFolder(std::string_view path);

// Whether `root` is a folder holding a regular file "workspace.json" (links are not followed).
bool workspaceUsable(const std::filesystem::path& root);

// Writes "workspace.json" ({"createdAt": `now` in UTC to the second with "Z", "format":
// "talvex-workspace", "version": 1}, indented by two blanks, mode 0644) only when the root has
// none. The file is created exclusively: an existing one, whatever it holds, is never changed or
// truncated, also when another device creates it at the same moment. Errors: the file system's.
[[nodiscard]] Status ensureWorkspaceMetadata(const std::filesystem::path& root,
                                             TimePoint now = nowTime());

// Surrounding white space removed, every code point other than A-Z, a-z, 0-9, "_" and "-"
// replaced by one "-", then leading and trailing "-" removed. Ids made by the program pass
// unchanged. May be empty: the place functions below refuse that.
std::string safeName(std::string_view text);

// A fresh event id of project and run packages: 24 lower-case hexadecimal digits.
std::string newID();

// The publication stamp of file names: UTC "20261214T161855.048213000Z" (nine digits kept).
std::string packageStamp(TimePoint t);

// Where one package goes: its folder (made by the publisher, 0755) and the file in it.
struct PackagePlace {
  std::filesystem::path folder;
  std::filesystem::path file;
};

// Each name part passes through safeName; a part that comes out empty would put the file
// elsewhere or under a name of no id, so the package is refused with "идентификатор <quoted> не
// годится для имени файла пакета".
//   project:     <root>/projects/<project>/snapshots/<stamp>-<device>-<event>.tvp
//   run:         <root>/runs/<project>/<stamp>-<device>-<event>.tvr
//   annotation:  <root>/annotations/<project>/<revision, 20 digits>-<label event>.tva
//   corrections: <root>/corrections/<project>/<check>-<content id>.tvc
[[nodiscard]] Result<PackagePlace> projectPackagePlace(const std::filesystem::path& root,
                                                       std::string_view projectId,
                                                       std::string_view deviceId,
                                                       std::string_view eventId, TimePoint now);
[[nodiscard]] Result<PackagePlace> runPackagePlace(const std::filesystem::path& root,
                                                   std::string_view projectId,
                                                   std::string_view deviceId,
                                                   std::string_view eventId, TimePoint now);
[[nodiscard]] Result<PackagePlace> annotationPackagePlace(const std::filesystem::path& root,
                                                          std::string_view projectId,
                                                          std::int64_t revisionNs,
                                                          std::string_view labelEventId);
[[nodiscard]] Result<PackagePlace> correctionsPackagePlace(const std::filesystem::path& root,
                                                           std::string_view projectId,
                                                           std::string_view checkId,
                                                           std::string_view contentId);

}  // namespace talvex::workspace

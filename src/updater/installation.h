// What the installing program and the update helper share: the names in a version folder, the
// installation plan "install.json", the rule for restart arguments, and the checks of a kept
// catalog and of a finished download.
//
// A version folder ("updates/<version>" in the data directory in use) holds "talvex" (the
// verified release file; "talvex.part" while it downloads), "stable.json" (the verified catalog
// as fetched), and once installing began the database backup, "install.json" and
// "update-helper"; the helper adds "previous-talvex", "failed-talvex" and "install-error.txt".
//
// Thread contract: thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "updater/catalog.h"

namespace talvex::updater {

// This program's platform in the catalog.
inline constexpr const char* kPlatformOS = "linux";
inline constexpr const char* kPlatformArch = "amd64";

// Names of the installed program and of the files in a version folder.
inline constexpr const char* kExecutableName = "talvex";
inline constexpr const char* kCatalogName = "stable.json";
inline constexpr const char* kPlanName = "install.json";
inline constexpr const char* kHelperName = "update-helper";
inline constexpr const char* kPreviousName = "previous-talvex";
inline constexpr const char* kFailedName = "failed-talvex";
inline constexpr const char* kInstallErrorName = "install-error.txt";
// The new program's sign of life for the helper that started it: its process id.
inline constexpr const char* kReadyMarkName = "ready";
// In the "updates" folder itself: the highest release version this installation has verified.
inline constexpr const char* kVerifiedVersionName = "verified-version";
// How many database backups ("before-update-*.db") a version folder keeps.
inline constexpr std::size_t kKeptDatabaseBackups = 3;

// The largest plan the helper reads.
inline constexpr std::size_t kMaxPlanBytes = 65536;

// The installation plan; JSON keys "target", "parentPid", "oldSha256", "version", "arguments" in
// this order.
struct UpdateInstallation {
  std::string target;  // absolute path of the installed executable
  std::int64_t parentPid = 0;
  std::string oldSha256;               // lower-case hexadecimal SHA-256 of the installed executable
  std::string version;                 // the release to install: the version folder's name
  std::vector<std::string> arguments;  // the restart's command line without the program

  bool operator==(const UpdateInstallation&) const = default;
};
Json toJson(const UpdateInstallation& plan);
// The ordinary reading: unknown keys ignored, a wrong type refused ("неверный план установки").
[[nodiscard]] Result<UpdateInstallation> readUpdateInstallation(const Json& value);

// Refuses restart arguments that would start the helper again: any argument beginning with "-"
// whose text after its leading dashes is "apply-update" or begins with "apply-update=". Error:
// "неверные параметры перезапуска".
[[nodiscard]] Status validateUpdateArguments(const std::vector<std::string>& arguments);

// Reads a kept catalog of at most 1 MiB. Errors: the open or read error; "неверный размер
// каталога обновлений".
[[nodiscard]] Result<std::string> readUpdateCatalog(const std::filesystem::path& path);

// The kept catalog bytes still describe the checked release and file. Errors: "неверный размер
// каталога обновлений", verifyEnvelope's, "скачанный каталог не совпадает с проверенным
// релизом", "файл обновления не принадлежит проверенному каталогу".
[[nodiscard]] Status validateUpdateCatalog(std::string_view catalog, std::string_view publicKey,
                                           const Manifest& manifest, const Artifact& artifact);

// The version folder holds a complete, verified download: its "stable.json" validates against
// the checked release and its "talvex" passes verifyFile. Errors: "каталог скачанного
// обновления недоступен: %w", validateUpdateCatalog's, verifyFile's.
[[nodiscard]] Status verifyCachedUpdate(const std::filesystem::path& folder,
                                        std::string_view publicKey, const Manifest& manifest,
                                        const Artifact& artifact);

// validateUpdateCatalog, then the client's saveCatalog.
[[nodiscard]] Status writeUpdateCatalog(const Client& client, std::string_view catalog,
                                        const std::filesystem::path& path, const Manifest& manifest,
                                        const Artifact& artifact);

// Tidies the "updates" folder: of the version folders older than `runningVersion` only the
// newest is kept (the one this program was installed from); in folders newer than it, a
// download left unfinished ("talvex.part") is removed unless its version is `offeredVersion`
// (nothing is removed there when `offeredVersion` is unset); every kept folder keeps its newest
// kKeptDatabaseBackups backups. Links and names that are not versions are left alone; failures
// are ignored (the next pass tries again).
void pruneUpdateFolders(const std::filesystem::path& updatesFolder, std::string_view runningVersion,
                        const std::optional<std::string>& offeredVersion);
// Removes all but the newest `keep` "before-update-*.db" files of a version folder (the names
// carry their time, so the name order is their age).
void pruneDatabaseBackups(const std::filesystem::path& folder, std::size_t keep);

// Tells the helper that installed `version` that the program works: the process id in "ready" of
// the version's folder, when that folder exists (a program not installed by an update has none).
// Failures are ignored.
void markProgramReady(const std::filesystem::path& updatesFolder, std::string_view version);

// Removes what a helper ended half-way (killed, or the machine off) left behind: in each version
// folder that no helper holds, partial copies and temporary files ("*.part" but the download's
// "talvex.part", "*.tmp"); beside the installed `program`, the next file of a replacement and its
// partial copy, once no version folder is held. Only regular files; failures are ignored.
void sweepInstallLeftovers(const std::filesystem::path& updatesFolder,
                           const std::filesystem::path& program);

// The text the update helper left in "install-error.txt" of the version's folder; nothing when
// there is none.
std::optional<std::string> installFailure(const std::filesystem::path& updatesFolder,
                                          const std::string& version);
// The highest version above `runningVersion` whose folder holds an installation failure.
std::optional<std::string> latestInstallFailure(const std::filesystem::path& updatesFolder,
                                                std::string_view runningVersion);

}  // namespace talvex::updater

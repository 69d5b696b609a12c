/*
 * Manages the version folders under `updates`: prunes old ones, clears what an interrupted
 * installation left, reads failure texts, converts the installation plan to and from JSON, and
 * checks a kept catalog and download. The folder functions start from versionFolders, whose
 * ascending list holds only names that versionCompare accepts, so they dereference its results
 * without a test. The catalog checks build on each other: verifyCachedUpdate reads the catalog,
 * validates it, then verifies the program file, while writeUpdateCatalog validates before it
 * saves. Nothing is kept in memory between calls; the sweep coordinates with a running helper
 * through a lock on each folder.
 */
#include "updater/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "core/atomic_file.h"
#include "core/json.h"
#include "updater/download.h"
#include "updater/errors.h"

namespace talvex::updater {

namespace {

constexpr const char* kBadPlan = "неверный план установки";
// "install-error.txt" holds one error text.
constexpr std::size_t kMaxInstallErrorBytes = 64 * 1024;

namespace fs = std::filesystem;

// A name compared with itself gives a value only if it can be read as a version, so this doubles
// as the syntax check.
bool isVersion(std::string_view name) {
  return versionCompare(name, name).has_value();
}

// The version folders directly inside `updates` (no links), by version.
std::vector<std::string> versionFolders(const fs::path& updates) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and ends the loop, leaving the names gathered so far.
  for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isVersion(name) && it->symlink_status(ec).type() == fs::file_type::directory) {
      out.push_back(name);
    }
  }
  // Callers depend on the ascending order: pruneUpdateFolders takes the last older entry, and
  // latestInstallFailure walks from the back.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return *versionCompare(a, b) < 0; });
  return out;
}

}  // namespace

void pruneDatabaseBackups(const fs::path& folder, std::size_t keep) {
  std::vector<fs::path> backups;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("before-update-") && name.ends_with(".db") &&
        it->symlink_status(ec).type() == fs::file_type::regular) {
      backups.push_back(it->path());
    }
  }
  if (backups.size() <= keep) return;
  std::sort(backups.begin(), backups.end());
  // The first names in order go: with five backups and `keep` 3, `i` takes 0 and 1 and the last
  // three stay.
  for (std::size_t i = 0; i + keep < backups.size(); ++i)
    fs::remove(backups[i], ec);
}

void pruneUpdateFolders(const fs::path& updates, std::string_view runningVersion,
                        const std::optional<std::string>& offeredVersion) {
  const std::vector<std::string> versions = versionFolders(updates);
  std::optional<std::string> previous;
  for (const std::string& v : versions) {
    // Each older version overwrites the one before, so the newest of them remains.
    // `runningVersion` must itself be a valid version, since the result is dereferenced.
    if (*versionCompare(v, runningVersion) < 0) previous = v;
  }
  std::error_code ec;
  for (const std::string& v : versions) {
    const fs::path folder = updates / v;
    const int order = *versionCompare(v, runningVersion);
    if (order < 0 && v != previous) {
      fs::remove_all(folder, ec);
      continue;
    }
    if (order > 0 && offeredVersion && v != *offeredVersion) {
      fs::remove(folder / (std::string(kExecutableName) + ".part"), ec);
    }
    // Reached for the running version, the newest older one and all newer ones; the other older
    // folders are already gone.
    pruneDatabaseBackups(folder, kKeptDatabaseBackups);
  }
}

void markProgramReady(const fs::path& updates, std::string_view version) {
  const fs::path folder = updates / std::string(version);
  struct stat info {};
  // lstat does not follow links, so a link in place of the folder counts as no folder and nothing
  // is written through it.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  (void)writeFileAtomic(folder / kReadyMarkName, std::to_string(::getpid()) + "\n", kDataFileMode,
                        ".ready-");
}

namespace {

bool regularFile(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A version folder held for the sweep; nothing while a helper holds it.
struct FolderHold {
  // The lock lives as long as this descriptor, and closing it gives the lock up. Keep the object
  // behind its unique_ptr: a copy would close the same descriptor twice and end the hold early.
  int fd = -1;
  ~FolderHold() {
    if (fd >= 0) ::close(fd);
  }
};
std::unique_ptr<FolderHold> holdFolder(const fs::path& folder) {
  auto hold = std::make_unique<FolderHold>();
  // A link or a non-directory is refused here, and the descriptor is not passed on to a program
  // started by exec, which would otherwise prolong the lock.
  hold->fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hold->fd < 0) return nullptr;
  int rc = 0;
  // Does not wait for a holder: only an interrupted call is repeated, and a lock held elsewhere
  // ends the loop with an error. The caller treats every null result as a held folder.
  while ((rc = ::flock(hold->fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? std::move(hold) : nullptr;
}

}  // namespace

void sweepInstallLeftovers(const fs::path& updates, const fs::path& program) {
  const std::string download = std::string(kExecutableName) + ".part";
  // Kept until the function returns, so the folders stay locked while the files beside the program
  // are removed.
  std::vector<std::unique_ptr<FolderHold>> holds;
  bool allHeld = true;
  for (const std::string& v : versionFolders(updates)) {
    const fs::path folder = updates / v;
    auto hold = holdFolder(folder);
    if (!hold) {
      allHeld = false;
      continue;
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The unfinished download is spared because it may still be continued or wanted;
      // pruneUpdateFolders decides about it.
      if ((name.ends_with(".part") && name != download) || name.ends_with(".tmp")) {
        if (regularFile(it->path())) ::unlink(it->path().c_str());
      }
    }
    holds.push_back(std::move(hold));
  }
  // One folder that could not be locked is enough to leave the program's neighbours alone, as a
  // helper may be replacing it now. With no version folders at all, the removal below still runs.
  if (!allHeld || program.empty()) return;
  const fs::path next = nextFilePath(program);
  for (const fs::path& p : {next, fs::path(next.string() + ".part")}) {
    if (regularFile(p)) ::unlink(p.c_str());
  }
}

std::optional<std::string> installFailure(const fs::path& updates, const std::string& version) {
  auto text = readFileLimited(updates / version / kInstallErrorName, kMaxInstallErrorBytes);
  // An unreadable file and an empty one both count as no failure.
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> latestInstallFailure(const fs::path& updates,
                                                std::string_view runningVersion) {
  const std::vector<std::string> versions = versionFolders(updates);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    // The walk goes from the highest version down, so the first one not above the running version
    // ends the search.
    if (*versionCompare(*it, runningVersion) <= 0) break;
    if (installFailure(updates, *it)) return *it;
  }
  return std::nullopt;
}

// readUpdateInstallation spells the same keys and ignores unknown ones, so a key renamed only here
// would silently read back as its default.
Json toJson(const UpdateInstallation& plan) {
  Json j = Json::object();
  j["target"] = plan.target;
  j["parentPid"] = plan.parentPid;
  j["oldSha256"] = plan.oldSha256;
  j["version"] = plan.version;
  j["arguments"] = Json::array();
  for (const std::string& a : plan.arguments)
    j["arguments"].push_back(a);
  return j;
}

Result<UpdateInstallation> readUpdateInstallation(const Json& value) {
  if (!value.is_object()) return fail(kBadPlan);
  UpdateInstallation plan;
  for (auto [key, field] :
       {std::pair{"target", &plan.target}, std::pair{"oldSha256", &plan.oldSha256},
        std::pair{"version", &plan.version}}) {
    auto it = value.find(key);
    // An absent or null key keeps the field's default, so the caller cannot tell it from an empty
    // text; the same holds for `parentPid` (0) and `arguments` (empty list).
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(kBadPlan);
    *field = it->get<std::string>();
  }
  if (auto it = value.find("parentPid"); it != value.end() && !it->is_null()) {
    // Unsigned values above INT64_MAX are refused before the conversion: 9223372036854775808 would
    // otherwise turn negative. Negative numbers are accepted here.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      return fail(kBadPlan);
    }
    plan.parentPid = it->get<std::int64_t>();
  }
  if (auto it = value.find("arguments"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return fail(kBadPlan);
    for (const Json& a : *it) {
      if (!a.is_string()) return fail(kBadPlan);
      plan.arguments.push_back(a.get<std::string>());
    }
  }
  return plan;
}

Status validateUpdateArguments(const std::vector<std::string>& arguments) {
  for (std::string_view a : arguments) {
    if (!a.starts_with('-')) continue;
    // An argument of dashes alone becomes empty and passes. "--apply-update=x" is cut to
    // "apply-update=x" and refused, while "--apply-update-x" matches neither form.
    a.remove_prefix(a.find_first_not_of('-') == std::string_view::npos ? a.size()
                                                                       : a.find_first_not_of('-'));
    if (a == "apply-update" || a.starts_with("apply-update=")) {
      return fail(text::kBadRestartArguments);
    }
  }
  return ok();
}

Result<std::string> readUpdateCatalog(const std::filesystem::path& path) {
  // One byte beyond the limit is requested, so a file of exactly the limit passes and a larger one
  // is noticed without being read whole.
  auto bytes = readPrefix(path, kMaxCatalogBytes + 1);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() > kMaxCatalogBytes) return fail(text::kCatalogTooLarge);
  return bytes;
}

Status validateUpdateCatalog(std::string_view catalog, std::string_view publicKey,
                             const Manifest& manifest, const Artifact& artifact) {
  if (catalog.size() > kMaxCatalogBytes) return fail(text::kCatalogTooLarge);
  auto kept = verifyEnvelope(catalog, publicKey);
  if (!kept) return fail(std::move(kept.error()));
  // The manifest is compared only after verifyEnvelope has accepted the bytes. It must equal the
  // checked one as a whole, so a catalog validly signed for another release is refused too.
  if (!(*kept == manifest)) return fail(text::kCatalogMismatch);
  for (const Artifact& a : kept->files) {
    if (a == artifact) return ok();
  }
  return fail(text::kArtifactMismatch);
}

Status verifyCachedUpdate(const std::filesystem::path& folder, std::string_view publicKey,
                          const Manifest& manifest, const Artifact& artifact) {
  auto catalog = readUpdateCatalog(folder / kCatalogName);
  if (!catalog) return fail(wrap(text::kCachedCatalogUnavailable, std::move(catalog.error())));
  // The catalog is checked first, since it confirms that `artifact`, against which the file is
  // then verified, belongs to the release.
  if (auto st = validateUpdateCatalog(*catalog, publicKey, manifest, artifact); !st) return st;
  return verifyFile(folder / kExecutableName, artifact);
}

Status writeUpdateCatalog(const Client& client, std::string_view catalog,
                          const std::filesystem::path& path, const Manifest& manifest,
                          const Artifact& artifact) {
  // Must stay ahead of saveCatalog, so that bytes failing the check never reach `path` from here.
  if (auto st = validateUpdateCatalog(catalog, client.publicKey(), manifest, artifact); !st) {
    return st;
  }
  return client.saveCatalog(catalog, path);
}

}  // namespace talvex::updater

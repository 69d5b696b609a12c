#include "app/update_helper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/version.h"
#include "datalocation/session.h"
#include "platform/process.h"
#include "updater/crypto.h"
#include "updater/download.h"

namespace talvex::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kForeignFolder = "папка обновления не принадлежит Talvex";
constexpr const char* kBadPlan = "неверный план установки";
constexpr const char* kBadTarget = "неверная цель установки";
constexpr const char* kHelperMismatch = "помощник установки не совпадает с прежней программой";
constexpr const char* kWaitFailed = "не удалось дождаться завершения программы";  // + ": "
constexpr const char* kParentMismatch = "родительский процесс не совпадает с программой";
constexpr const char* kParentStillRunning = "программа не завершилась; установка отменена";
constexpr const char* kVersionMismatch = "версия установки не совпадает с каталогом";
constexpr const char* kNotNewer = "обновление не новее установленной программы";
constexpr const char* kIncompatible = "релиз несовместим с установленной версией";
constexpr const char* kNoLinuxFile = "нет файла обновления Linux/{}";
constexpr const char* kNewDidNotStart = "новая программа не запустилась";  // + ": " + cause
constexpr const char* kTargetReplaced = "файл программы изменился; автоматический откат отменён";
constexpr const char* kRestored = "{}; прежняя программа восстановлена и запущена";
constexpr const char* kNotRestored = "{}; прежняя программа не запущена автоматически: {}";
constexpr const char* kAlreadyInstalling = "установка этой версии уже выполняется";
constexpr const char* kEndedBeforeWork = "программа завершилась, не начав работу, {}";
constexpr const char* kNeverWorked = "программа не начала работу за {} с и остановлена";
// How long a silent program is given to end on SIGTERM before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

// The version folder held for the helper's whole run, so two helpers never work on one folder.
class FolderLock {
public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  Status take() {
    if (fd_ < 0) return fail(fmt::format("открыть папку обновления: {}", systemErrorText(errno)));
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return fail(kAlreadyInstalling);
      return fail(fmt::format("заблокировать папку обновления: {}", systemErrorText(errno)));
    }
    return ok();
  }

private:
  int fd_;
};

// The path with links resolved; nothing when it does not exist.
std::optional<fs::path> realPath(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The version folder as it really is, when it lies directly inside an accepted "updates"
// folder and is no link itself.
Result<fs::path> acceptedFolder(const fs::path& given) {
  auto defaultDir = datalocation::defaultDirectory();
  if (!defaultDir) return fail(std::move(defaultDir.error()));
  std::error_code ec;
  const fs::path folder = fs::absolute(given, ec);
  if (ec) return fail(Error(systemErrorText(ec)));

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(kForeignFolder);
  auto real = realPath(folder);
  if (!real) return fail(kForeignFolder);

  std::vector<fs::path> roots;
  if (auto root = realPath(*defaultDir / "updates")) roots.push_back(*root);
  // A data directory chosen elsewhere is the one the locator records; a broken locator adds
  // nothing.
  if (auto recorded = datalocation::recordedDirectory(*defaultDir); recorded && *recorded) {
    if (auto root = realPath(**recorded / "updates")) roots.push_back(*root);
  }
  for (const fs::path& root : roots) {
    if (real->parent_path() == root && !real->filename().empty()) return *real;
  }
  return fail(kForeignFolder);
}

Status startWith(const UpdateHelperOps& ops, const fs::path& path,
                 const std::vector<std::string>& arguments) {
  return ops.start ? ops.start(path, arguments) : restartUpdateProgram(path, arguments);
}

// The new program, which must show that it works.
Status startNewWith(const UpdateHelperOps& ops, const fs::path& folder, const fs::path& path,
                    const std::vector<std::string>& arguments) {
  if (ops.startNew) return ops.startNew(path, arguments);
  if (ops.start) return ops.start(path, arguments);
  return startUpdatedProgram(path, arguments, folder / updater::kReadyMarkName);
}

// The version folder's record of a failed installation; a failed write is not the user's news.
void recordInstallError(const fs::path& folder, const std::string& text) {
  (void)writeFileAtomic(folder / updater::kInstallErrorName, text, kDataFileMode,
                        ".install-error-");
}

}  // namespace

Status ensureNoUpdateHelperAtWork(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ok();  // the hand-over's own steps report the folder
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases a lock taken here
  return held ? fail(kAlreadyInstalling) : ok();
}

Status restartUpdateProgram(const fs::path& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds window) {
  auto child = platform::startInNewSession(path, arguments);
  if (!child) return fail(std::move(child.error()));
  // A missing library or a crash at start passes the start itself: watch the first seconds.
  if (auto ended = platform::earlyExit(*child, window)) {
    return fail("программа завершилась сразу после запуска " + *ended);
  }
  return ok();
}

Status startUpdatedProgram(const fs::path& path, const std::vector<std::string>& arguments,
                           const fs::path& readyMark, std::chrono::milliseconds limit) {
  platform::ReadyMark mark(readyMark);
  auto child = platform::startInNewSession(path, arguments);
  if (!child) return fail(std::move(child.error()));
  using Kind = platform::ReadyMark::Outcome::Kind;
  const platform::ReadyMark::Outcome outcome = mark.await(*child, limit);
  ::unlink(readyMark.c_str());
  switch (outcome.kind) {
  case Kind::ready:
    return ok();
  case Kind::ended:
    return fail(fmt::format(kEndedBeforeWork, outcome.ended));
  case Kind::silent:
    break;
  }
  // A program hung or waiting in a message box would keep the data folder from the old one.
  platform::stopProcessGroup(*child, kStopGrace);
  return fail(
      fmt::format(kNeverWorked, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

Status waitForUpdateParent(const updater::UpdateInstallation& plan,
                           std::chrono::milliseconds limit) {
  if (plan.parentPid < 1 || plan.parentPid > std::numeric_limits<pid_t>::max()) {
    return fail(kBadTarget);
  }
  auto watch = platform::ProcessWatch::open(static_cast<pid_t>(plan.parentPid));
  if (!watch) return fail(wrap(kWaitFailed, std::move(watch.error())));
  if (!*watch) return ok();  // already gone
  // A live process whose executable cannot be read is ending: its main thread has gone while
  // another one finishes. Only waited for, since there is nothing left to compare.
  if (auto image = (*watch)->executable();
      image && image->lexically_normal() != fs::path(plan.target).lexically_normal()) {
    return fail(kParentMismatch);
  }
  auto ended = (*watch)->waitEnded(limit);
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return fail(kParentStillRunning);
  return ok();
}

Status restartPreviousUpdate(const fs::path& folder, const std::optional<updater::Artifact>& chosen,
                             const UpdateHelperOps& ops, const updater::UpdateInstallation& plan,
                             const std::string& failure) {
  // The old program reads the record once, as it starts: it must be there already. Should the
  // start fail, the helper's final error replaces it.
  auto restart = [&] {
    if (!failure.empty()) recordInstallError(folder, fmt::format(kRestored, failure));
    return startWith(ops, plan.target, plan.arguments);
  };
  auto current = updater::fileSHA256(plan.target);
  if (!current) return fail(std::move(current.error()));
  if (updater::equalFold(*current, plan.oldSha256)) return restart();
  if (chosen && updater::equalFold(*current, chosen->sha256)) {
    const fs::path previous = folder / updater::kPreviousName;
    struct stat info {};
    if (::stat(previous.c_str(), &info) != 0) {
      return fail(fmt::format("проверить файл {}: {}", previous.string(), systemErrorText(errno)));
    }
    updater::Artifact old;
    old.sha256 = plan.oldSha256;
    old.size = static_cast<std::int64_t>(info.st_size);
    if (auto st = updater::replaceBinary(plan.target, previous, folder / updater::kFailedName,
                                         chosen->sha256, old);
        !st) {
      return st;
    }
    return restart();
  }
  return fail(kTargetReplaced);
}

Status applyUpdateInstallation(const fs::path& folder, std::string_view publicKey,
                               std::string_view currentVersion, std::string_view arch,
                               const updater::UpdateInstallation& plan,
                               const UpdateHelperOps& ops) {
  const fs::path target(plan.target);
  if (folder.filename() != plan.version || plan.parentPid < 1 ||
      plan.parentPid > std::numeric_limits<pid_t>::max() || !target.is_absolute() ||
      target.filename() != updater::kExecutableName) {
    return fail(kBadTarget);
  }
  if (auto st = updater::validateUpdateArguments(plan.arguments); !st) return st;

  auto own = ops.ownExecutable ? ops.ownExecutable() : platform::currentExecutable();
  if (!own) return fail(std::move(own.error()));
  auto ownDigest = updater::fileSHA256(*own);
  if (!ownDigest || !updater::equalFold(*ownDigest, plan.oldSha256)) return fail(kHelperMismatch);

  std::optional<updater::Artifact> chosen;
  auto rollBack = [&](Error err) -> Status {
    if (auto st = restartPreviousUpdate(folder, chosen, ops, plan, err.text()); !st) {
      return fail(Error::withCause(fmt::format(kNotRestored, err.text(), st.error().text()), err));
    }
    return fail(Error::withCause(fmt::format(kRestored, err.text()), err));
  };

  if (auto st = ops.waitForParent ? ops.waitForParent(plan) : waitForUpdateParent(plan); !st) {
    // The old program was told to quit: whatever kept the wait from seeing its end, the user is
    // left with no program unless it is started again (a second start raises a running one).
    return rollBack(std::move(st.error()));
  }

  // From here on a failure puts the old program back and starts it.

  auto catalog = updater::readUpdateCatalog(folder / updater::kCatalogName);
  if (!catalog) return rollBack(std::move(catalog.error()));
  auto manifest = updater::verifyEnvelope(*catalog, publicKey);
  if (!manifest) return rollBack(std::move(manifest.error()));
  if (manifest->version != plan.version) return rollBack(Error(kVersionMismatch));
  if (auto newer = updater::versionCompare(manifest->version, currentVersion);
      !newer || *newer <= 0) {
    return rollBack(Error(kNotNewer));
  }
  if (!manifest->minimumVersion.empty()) {
    if (auto below = updater::versionCompare(currentVersion, manifest->minimumVersion);
        !below || *below < 0) {
      return rollBack(Error(kIncompatible));
    }
  }
  for (const updater::Artifact& a : manifest->files) {
    if (a.os == updater::kPlatformOS && a.arch == arch) {
      chosen = a;
      break;
    }
  }
  if (!chosen) return rollBack(Error(fmt::format(kNoLinuxFile, arch)));

  // A helper of this release broken off after staging its next file left it whole; it would
  // refuse every later attempt. Another release's next file is not ours to remove.
  const fs::path next = updater::nextFilePath(target);
  if (struct stat info{}; ::lstat(next.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                          updater::verifyFile(next, *chosen)) {
    ::unlink(next.c_str());
  }

  if (auto st = updater::replaceBinary(target, folder / updater::kExecutableName,
                                       folder / updater::kPreviousName, plan.oldSha256, *chosen);
      !st) {
    return rollBack(std::move(st.error()));
  }
  if (auto st = startNewWith(ops, folder, target, plan.arguments); !st) {
    return rollBack(wrap(kNewDidNotStart, std::move(st.error())));
  }
  return ok();
}

Status runUpdateHelper(const fs::path& given, std::string_view publicKeyText, UpdateHelperOps ops) {
  auto folder = acceptedFolder(given);
  if (!folder) return fail(std::move(folder.error()));
  const std::string name = folder->filename().string();
  if (auto v = updater::versionCompare(name, name); !v) return fail(std::move(v.error()));

  // Held to the end; a second helper ends here without touching the folder's record.
  FolderLock lock(*folder);
  if (auto st = lock.take(); !st) return st;

  const fs::path errorFile = *folder / updater::kInstallErrorName;
  auto finish = [&](Status st) -> Status {
    if (!st) recordInstallError(*folder, st.error().text());
    return st;
  };

  auto bytes = updater::readPrefix(*folder / updater::kPlanName, updater::kMaxPlanBytes + 1);
  if (!bytes) return finish(fail(std::move(bytes.error())));
  if (bytes->size() > updater::kMaxPlanBytes) return finish(fail(kBadPlan));
  auto json = parseStrictJson(*bytes);
  if (!json) return finish(fail(std::move(json.error())));
  auto plan = updater::readUpdateInstallation(*json);
  if (!plan) return finish(fail(std::move(plan.error())));

  auto st = applyUpdateInstallation(*folder, updater::decodePublicKey(publicKeyText), kVersion,
                                    updater::kPlatformArch, *plan, ops);
  if (st) ::unlink(errorFile.c_str());
  return finish(std::move(st));
}

}  // namespace talvex::app

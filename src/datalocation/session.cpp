/*
 * Decides which data directory a run uses and holds its locks until the end. open() locks the
 * default directory first, then choose() reads the locator, tests the target folder and locks it
 * too if it is a different one. Only when every test has passed does choose() store the directory
 * and note whether the locator needs writing. persist() acts on that note later, and close()
 * releases the locks, from the destructor at the latest.
 */
#include "datalocation/session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/atomic_file.h"
#include "core/json.h"
#include "datalocation/errors.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFile = "app.lock";
constexpr const char* kLocatorFile = "data-location.json";
constexpr const char* kDatabaseFile = "talvex.db";
constexpr std::size_t kLocatorLimit = 4096;

bool absolute(const char* value) {
  return value != nullptr && value[0] == '/';
}

// Texts joined one per line; the first error stays reachable as the cause.
Error joinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e.text();
  }
  return Error::withCause(std::move(joined), errors.front());
}

}  // namespace

Result<fs::path> defaultDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) {
    return fs::path(xdg) / "Talvex";
  }
  if (const char* home = std::getenv("HOME"); absolute(home)) {
    return fs::path(home) / ".config" / "Talvex";
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() answers -1 when there is no fixed limit, hence the fallback size. The strings of
  // `entry` live in this buffer, so it must outlast the use of pw_dir below.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && absolute(found->pw_dir)) {
    return fs::path(found->pw_dir) / ".config" / "Talvex";
  }
  return fail(wrap(text::kFindDefault, Error(text::kNoHome)));
}

Result<std::optional<fs::path>> recordedDirectory(const fs::path& defaultDir) {
  const fs::path locatorPath = defaultDir / kLocatorFile;
  Locator locator;
  auto read = readJSON(
      locatorPath, [&](const Json& value) { return decodeLocator(value, locator); }, kLocatorLimit,
      true);
  if (!read) return fail(wrap(text::kReadLocator, read.error()));
  if (locator.version == 0) return std::optional<fs::path>();
  if (locator.version != 1 || locator.directory.empty()) return fail(text::kBadLocator);
  return std::optional<fs::path>(fs::path(locator.directory));
}

// directory_ is declared before defaultDirectory_ and so is initialised first, copying the path
// before it is moved away. Swapping the two declarations would make directory_ copy a moved-from
// path.
Session::Session(fs::path defaultDir, std::unique_ptr<instance::Lock> lock)
    : directory_(defaultDir), defaultDirectory_(std::move(defaultDir)) {
  locks_.push_back(std::move(lock));
}

Session::~Session() {
  (void)close();
}

Result<std::unique_ptr<Session>> Session::open(const fs::path& defaultDir,
                                               std::string_view requested) {
  auto cleanedDefault = plainPath(defaultDir.native());
  if (!cleanedDefault) return fail(cleanedDefault.error());

  fs::path lockPath = *cleanedDefault / kLockFile;
  if (auto st = plainFile(lockPath, true); !st) return fail(st.error());
  auto lock = instance::Lock::acquire(lockPath);
  if (!lock) return fail(lock.error());

  std::unique_ptr<Session> session(new Session(*cleanedDefault, std::move(*lock)));
  if (auto st = session->choose(requested); !st) {
    // The caller gets no session: the locks go now, the last taken first.
    (void)session->close();
    return fail(st.error());
  }
  return session;
}

Status Session::choose(std::string_view requested) {
  const std::string def = defaultDirectory_.native();

  fs::path locatorPath = defaultDirectory_ / kLocatorFile;
  struct stat info {};
  // Tells an absent locator from one that is there but holds nothing usable: the first is a normal
  // start, the second fails below instead of passing for no choice.
  bool locatorMissing = ::lstat(locatorPath.c_str(), &info) != 0 && errno == ENOENT;
  Locator locator;
  auto read = readJSON(
      locatorPath, [&](const Json& value) { return decodeLocator(value, locator); }, kLocatorLimit,
      true);
  if (!read) return fail(wrap(text::kReadLocator, read.error()));
  if (!locatorMissing &&
      (locator.version != 1 || locator.directory.empty() || locator.deviceId.empty())) {
    return fail(text::kBadLocator);
  }

  std::string target(requested);
  // With the locator recording /data/b, both an empty request and one for the default folder lead
  // to /data/b. A request for /data/c keeps its own target.
  if ((requested.empty() || samePath(requested, def)) && locator.version == 1) {
    target = locator.directory;
  }
  // First start, or a default directory never switched: the store creates its database here.
  if (target.empty()) return ok();

  auto cleanedTarget = plainPath(target);
  if (!cleanedTarget) return fail(cleanedTarget.error());
  const fs::path& dir = *cleanedTarget;
  // plainPath() accepts a folder that does not exist yet, so existence is tested here.
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(text::kNoTarget);

  auto deviceId = readDeviceID(dir, false);
  if (!deviceId) return fail(deviceId.error());
  // The recorded id takes precedence, even when another folder is requested; without it the
  // default directory's own id is used. If both are empty, the target's id is not compared with
  // anything.
  std::string expected = locator.deviceId;
  if (expected.empty()) {
    auto own = readDeviceID(defaultDirectory_, true);
    if (!own) return fail(own.error());
    expected = std::move(*own);
  }
  if (!expected.empty() && expected != *deviceId) return fail(text::kOtherDevice);

  fs::path database = dir / kDatabaseFile;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto st = plainFile(fs::path(database.native() + suffix), true); !st) return st;
  }

  // The default directory's lock is held since open(). The new one is taken before
  // validateDatabase() runs and goes to the end of locks_, so close() releases it first.
  if (!samePath(dir.native(), def)) {
    fs::path lockPath = dir / kLockFile;
    if (auto st = plainFile(lockPath, true); !st) return st;
    auto lock = instance::Lock::acquire(lockPath);
    if (!lock) return fail(lock.error());
    std::lock_guard guard(closeMutex_);
    locks_.push_back(std::move(*lock));
  }

  if (auto st = validateDatabase(database); !st) return st;

  directory_ = dir;
  recordDirectory_ = dir.native();
  recordDeviceId_ = *deviceId;
  // Only an explicit request can change the locator, and not when it already holds this folder and
  // id. With /data/b recorded, requesting /data/b writes nothing, while /data/c sets persist_.
  persist_ = !requested.empty() &&
             !(locator.version != 0 && samePath(locator.directory, recordDirectory_) &&
               locator.deviceId == recordDeviceId_);
  return ok();
}

Status Session::persist() {
  if (!persist_) return ok();
  fs::path locatorPath = defaultDirectory_ / kLocatorFile;
  if (auto st = plainFile(locatorPath, true); !st) return st;
  Locator record{1, recordDirectory_, recordDeviceId_};
  std::string bytes = dumpJsonIndented(locatorJson(record), 2);
  if (auto st = writeFileAtomic(locatorPath, bytes, kDataFileMode, ".data-location-"); !st) {
    return st;
  }
  // Reached only after a successful write, so a failed one can be tried again.
  persist_ = false;
  return ok();
}

Status Session::close() {
  // Held while the locks are closed, so a concurrent caller waits and then gets the finished
  // result.
  std::lock_guard guard(closeMutex_);
  if (closed_) return closeResult_;
  closed_ = true;
  std::vector<Error> errors;
  for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
    if (auto st = (*it)->close(); !st) errors.push_back(st.error());
  }
  locks_.clear();
  if (!errors.empty()) closeResult_ = fail(joinErrors(errors));
  return closeResult_;
}

}  // namespace talvex::datalocation

// Watching and applying: the background task, the full scan, the apply dispatch of the four
// package kinds with their acceptance rules, retries and parking.
#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/scope_exit.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/errors.h"
#include "store/sync.h"
#include "store/sync_own.h"
#include "store/trash.h"
#include "workspace/codec.h"
#include "workspace/errors.h"
#include "workspace/layout.h"
#include "workspace/manager.h"
#include "workspace/manager_parts.h"
#include "workspace/package_file.h"

namespace talvex::workspace {

namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 5;

std::string baseName(const fs::path& path) {
  return path.filename().string();
}

// The status's key of a package that failed for good.
std::string failureKey(const fs::path& path) {
  return "package:" + path.string();
}

// The status's key of folders without a watch.
constexpr const char* kWatchFault = "watch";

// The scan's group of a file by its extension: projects, runs, labels, corrections; -1 for
// other files.
int kindOrder(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".tvp") return 0;
  if (ext == ".tvr") return 1;
  if (ext == ".tva") return 2;
  if (ext == ".tvc") return 3;
  return -1;
}

}  // namespace

void Manager::firstScan() {
  ScopeExit done([this] { firstScanDone_.store(true); });
  if (rootLost_) {
    status_.setError(requireRoot().error());
    return;
  }
  if (auto scanned = scan(); !scanned) {
    if (!ctx_.done()) status_.setError(scanned.error());
    return;
  }
  status_.setReady();
  status_.publishStatus();
}

void Manager::recoverRoot() {
  auto walked = collectPackages(root_);
  if (!walked) {
    status_.setError(walked.error());
    return;
  }
  rootLost_ = false;
  if (auto scanned = scan(); !scanned) {
    if (!ctx_.done()) status_.setError(scanned.error());
    return;
  }
  status_.touch();
}

void Manager::loop() {
  using Steady = std::chrono::steady_clock;
  firstScan();
  auto nextScan = Steady::now() + options_.rescanPeriod;
  auto nextRootCheck = Steady::now() + options_.rootPollPeriod;
  auto nextRepublish = Steady::now();
  auto nextWaitRetry = Steady::now() + options_.waitRetryPeriod;
  auto nextWatchRetry = Steady::now() + options_.watchRetryPeriod;
  while (!ctx_.done()) {
    // The root is looked for while it is there too: a folder moved away or a mount removed
    // does not always end a watch. While it is lost no scan runs, so a scan falling due must not
    // wake the task: it would turn without waiting until the root came back.
    auto wake = rootLost_ ? nextRootCheck : std::min(nextScan, nextRootCheck);
    if (!rootLost_) {
      for (const auto& [path, waiting] : deferred_)
        wake = std::min(wake, waiting.due);
      if (republish_.load()) wake = std::min(wake, nextRepublish);
      bool anyWaiting = false;
      {
        std::lock_guard lock(parkedMu_);
        anyWaiting = !waiting_.empty();
      }
      if (anyWaiting) wake = std::min(wake, nextWaitRetry);
      if (!unwatched_.empty()) wake = std::min(wake, nextWatchRetry);
    }
    // Rounded up: a wait cut to the millisecond below would turn without waiting until then.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now());
    auto events = watcher_->next(std::max(left, std::chrono::milliseconds(0)));
    if (!events || ctx_.done()) return;
    bool overflow = false;
    for (const WatchEvent& event : *events) {
      if (ctx_.done()) return;
      switch (event.kind) {
      case WatchEvent::Kind::overflow:
        overflow = true;
        break;
      case WatchEvent::Kind::error:
        status_.setError(Error(event.error));
        break;
      case WatchEvent::Kind::gone:
        // The root itself went away (deleted, moved, unmounted): look for it until it returns.
        if (event.path == root_ && !rootLost_) {
          rootLost_ = true;
          nextRootCheck = Steady::now() + options_.rootPollPeriod;
          status_.setError(requireRoot().error());
        }
        break;
      default:
        if (!rootLost_) handleEvent(event);
      }
    }
    const bool missingSeen = rootMissing_.exchange(false);
    if (!rootLost_ && (missingSeen || Steady::now() >= nextRootCheck)) {
      nextRootCheck = Steady::now() + options_.rootPollPeriod;
      if (auto st = requireRoot(); !st) {
        rootLost_ = true;
        status_.setError(st.error());
      }
    }
    if (rootLost_) {
      const bool due = Steady::now() >= nextRootCheck;
      if (options_.lostRootTurnForTesting) options_.lostRootTurnForTesting(due);
      if (!due) continue;
      nextRootCheck = Steady::now() + options_.rootPollPeriod;
      if (!workspaceUsable(root_)) continue;
      recoverRoot();
      nextScan = Steady::now() + options_.rescanPeriod;
      nextRepublish = Steady::now();
      if (rootLost_) continue;
    }
    retryDue();
    if (!unwatched_.empty() && Steady::now() >= nextWatchRetry) {
      pollUnwatched();
      nextWatchRetry = Steady::now() + options_.watchRetryPeriod;
    }
    if (Steady::now() >= nextWaitRetry) {
      retryWaiting();
      nextWaitRetry = Steady::now() + options_.waitRetryPeriod;
    }
    // Events were lost: only a full scan knows what arrived meanwhile.
    if (overflow || Steady::now() >= nextScan) {
      if (auto st = scan(); !st && !ctx_.done()) status_.setError(st.error());
      nextScan = Steady::now() + options_.rescanPeriod;
    }
    if (!rootLost_ && Steady::now() >= nextRepublish && republish_.exchange(false)) {
      if (auto st = publishMissing(ctx_); !st) {
        if (ctx_.done()) return;
        republish_.store(true);
        nextRepublish = Steady::now() + options_.republishPeriod;
      }
      noteWaiting();
    }
  }
}

void Manager::noteWaiting() {
  bool running = false;
  {
    std::lock_guard lock(parkedMu_);
    for (const auto& [path, waiting] : waiting_)
      running = running || !waiting.trash;
  }
  status_.setWaiting(republish_.load() || running);
}

std::optional<bool> Manager::passingRefusal(const Error& err) {
  if (is(err, ErrInTrash)) return true;
  // The store's refusals while a check of the project or the run runs.
  for (const char* text :
       {store::errors::kSettingsCheckRunning, store::errors::kKeywordCheckRunning,
        store::errors::kProfileCheckRunning, store::errors::kFolderChecksRunning,
        store::errors::kWaitForReport, store::errors::kWaitForRun,
        store::errors::kTrashProjectCheckRunning, store::errors::kTrashRunRunning}) {
    if (err.text().find(text) != std::string::npos) return false;
  }
  return std::nullopt;
}

void Manager::retryWaiting() {
  std::map<fs::path, Waiting> waiting;
  {
    std::lock_guard lock(parkedMu_);
    waiting = waiting_;
  }
  for (const auto& [path, cause] : waiting) {
    if (ctx_.done()) return;
    if (cause.trash) {
      // Only once it is out of the trash: the package itself is not read meanwhile.
      auto hold = cause.checkId.empty()
                      ? store::lockProjectPublication(store_, ctx_, cause.projectId)
                      : store::lockVisibleCheck(store_, ctx_, cause.checkId);
      if (!hold && is(hold.error(), ErrInTrash)) continue;
    }
    {
      std::lock_guard lock(parkedMu_);
      waiting_.erase(path);
    }
    Attempt outcome = attemptFile(path, 1);
    if (outcome.failure) {
      status_.setError(*outcome.failure);
    } else if (outcome.applied) {
      status_.countApplied();
      status_.touch();
    }
  }
  noteWaiting();
}

void Manager::handleEvent(const WatchEvent& event) {
  if (event.kind == WatchEvent::Kind::removed) {
    if (!event.directory && !isPackage(event.path.string())) return;
    // A package that fails no more, and maybe one this device holds (a cloud-disk client may
    // delete files): what the folder now lacks is written again, so a device joining later still
    // reads the whole state.
    if (!event.directory) forgetFailure(event.path);
    publishLater();
    return;
  }
  const bool arrived =
      event.kind == WatchEvent::Kind::created || event.kind == WatchEvent::Kind::movedIn;
  if (event.directory) {
    if (!arrived) return;
    // A folder made by another device: watched from now on, and what it holds already is applied
    // in the scan's order (a project before its runs).
    auto packages = collectPackages(event.path);
    if (!packages) {
      status_.setError(packages.error());
      return;
    }
    for (const fs::path& path : *packages) {
      if (ctx_.done()) return;
      (void)applyWithRetry(path);
    }
    return;
  }
  // A creation alone may be a file arriving whole (a hard link, some cloud-disk clients) or one
  // whose content is still to come: it is tried, and a file still short waits for its next
  // attempt or for the write that completes it.
  if (!isPackage(event.path.string())) return;
  // As in the scan, only regular files: never a link, a pipe or a device.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(event.path, ec))) return;
  (void)applyWithRetry(event.path);
}

Result<std::vector<fs::path>> Manager::collectPackages(const fs::path& dir) {
  std::array<std::vector<fs::path>, 4> kinds;
  std::vector<fs::path> folders{dir};
  ScopeExit watches([this] { noteWatches(); });
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    // The root may be named through a link (when it was missing at open, it is not resolved).
    if (auto added = watcher_->add(folder, folder == root_); added) {
      unwatched_.erase(folder);
    } else {
      // Read by the poll of unwatched folders meanwhile, and watched once the system allows.
      unwatched_.insert(folder);
      watchFailure_ = added.error().text();
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
      return fail(fmt::format("прочитать папку {}: {}", folder.string(), systemErrorText(ec)));
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec)
      return fail(fmt::format("прочитать папку {}: {}", folder.string(), systemErrorText(ec)));
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      // Links are never followed: neither into folders nor to files elsewhere.
      const fs::file_status st = fs::symlink_status(entry, ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        folders.push_back(entry);
      } else if (fs::is_regular_file(st)) {
        const int kind = kindOrder(entry);
        if (kind >= 0) kinds[static_cast<std::size_t>(kind)].push_back(entry);
      }
    }
  }
  std::vector<fs::path> out;
  for (auto& list : kinds) {
    std::sort(list.begin(), list.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

void Manager::noteWatches() {
  if (unwatched_.empty()) {
    polled_.clear();
    if (!watchFaultShown_.empty()) {
      watchFaultShown_.clear();
      status_.clearFault(kWatchFault);
    }
    return;
  }
  const std::string text =
      fmt::format(fmt::runtime(errors::kFoldersUnwatched), unwatched_.size(), watchFailure_);
  if (text == watchFaultShown_) return;
  watchFaultShown_ = text;
  status_.setFault(kWatchFault, Error(text));
}

void Manager::pollUnwatched() {
  // The outermost folders only: a walk takes in the folders below.
  std::vector<fs::path> tops;
  for (const fs::path& folder : unwatched_) {
    if (!tops.empty()) {
      const fs::path rel = folder.lexically_relative(tops.back());
      if (!rel.empty() && *rel.begin() != "..") continue;
    }
    tops.push_back(folder);
  }
  for (const fs::path& folder : tops) {
    if (ctx_.done()) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
      // Gone, with whatever was below it.
      std::erase_if(unwatched_, [&](const fs::path& f) {
        const fs::path rel = f.lexically_relative(folder);
        return !rel.empty() && *rel.begin() != "..";
      });
      continue;
    }
    auto packages = collectPackages(folder);
    if (!packages) continue;  // unreadable now: tried at the next turn
    for (const fs::path& path : *packages) {
      if (ctx_.done()) return;
      auto stamp = stampOf(path);
      if (!stamp) continue;
      auto seen = polled_.find(path);
      if (seen != polled_.end() && seen->second == *stamp) continue;
      polled_[path] = *stamp;
      if (deferred_.contains(path)) continue;
      (void)applyWithRetry(path);
    }
  }
  noteWatches();
}

Status Manager::scan() {
  if (auto st = requireRoot(); !st) {
    rootLost_ = true;
    return st;
  }
  auto packages = collectPackages(root_);
  if (!packages) return fail(std::move(packages.error()));
  {
    // A failed file that is gone fails no more.
    std::vector<fs::path> present = *packages;
    std::sort(present.begin(), present.end());
    forgetFailuresNotIn(present);
  }
  std::optional<Error> first;
  for (const fs::path& path : *packages) {
    if (auto err = ctx_.err()) return fail(*err);
    // A file that failed for good is read again: a content replaced without a trace in its
    // stamp would otherwise never be seen.
    // A file waiting for its next attempt keeps its turn.
    if (deferred_.contains(path)) continue;
    Attempt attempt = attemptFile(path, 1);
    if (auto err = ctx_.err()) return fail(*err);
    // One bad package must not hold back the ones after it.
    if (attempt.failure && !first) first = std::move(attempt.failure);
    if (attempt.applied) status_.countApplied();
  }
  if (!packages->empty()) status_.touch();
  if (first) return fail(std::move(*first));
  return ok();
}

Manager::Attempt Manager::attemptFile(const fs::path& path, int attempt) {
  Attempt out;
  if (isOwnFile(path)) return out;
  auto applied = apply(path);
  bool wasWaiting = false;
  {
    std::lock_guard lock(parkedMu_);
    wasWaiting = waiting_.erase(path) > 0;
  }
  if (wasWaiting) noteWaiting();
  if (applied) {
    deferred_.erase(path);
    forgetFailure(path);
    out.applied = *applied;
    return out;
  }
  Error err = std::move(applied.error());
  if (notSyncedError(err) || ctx_.done()) {
    deferred_.erase(path);
    return out;
  }
  if (auto trash = passingRefusal(err)) {
    // Not the file's fault: held until its cause ends, then applied.
    deferred_.erase(path);
    {
      std::lock_guard lock(parkedMu_);
      waiting_[path] = Waiting{*trash, applyingProject_, applyingCheck_};
    }
    noteWaiting();
    return out;
  }
  if (retryablePackageError(err)) {
    // A file still growing or being rewritten is a download in progress, not a failure: it waits
    // past the attempts as long as it changes between them. One that stays cut is reported.
    auto stamp = stampOf(path);
    auto previous = deferred_.find(path);
    const bool changing = previous != deferred_.end() && stamp && previous->second.stamp &&
                          *previous->second.stamp != *stamp;
    if (attempt < kAttempts || changing) {
      const int made = std::min(attempt, kAttempts - 1);
      deferred_[path] =
          Deferred{made, std::chrono::steady_clock::now() + options_.retryStep * made, stamp};
      if (options_.putOffForTesting) options_.putOffForTesting(path, attempt);
      return out;
    }
    if (!stamp && isFileNotFound(err)) {
      // Removed while it waited: nothing is wrong with the folder.
      deferred_.erase(path);
      return out;
    }
  }
  deferred_.erase(path);
  rememberFailure(path, err);
  out.failure = std::move(err);
  return out;
}

void Manager::retryDue() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<fs::path, int>> due;
  for (const auto& [path, waiting] : deferred_) {
    if (waiting.due <= now) due.emplace_back(path, waiting.attempts + 1);
  }
  for (const auto& [path, attempt] : due) {
    if (ctx_.done()) return;
    Attempt outcome = attemptFile(path, attempt);
    if (outcome.failure) {
      status_.setError(*outcome.failure);
    } else if (outcome.applied) {
      status_.countApplied();
      status_.touch();
    }
  }
}

std::optional<Error> Manager::applyWithRetry(const fs::path& path) {
  if (failedUnchanged(path)) return std::nullopt;
  Attempt outcome = attemptFile(path, 1);
  if (outcome.failure) {
    status_.setError(*outcome.failure);
    return outcome.failure;
  }
  if (outcome.applied) {
    status_.countApplied();
    status_.touch();
  }
  return std::nullopt;
}

Result<bool> Manager::apply(const fs::path& path) {
  applyingProject_.clear();
  applyingCheck_.clear();
  if (options_.readForTesting) options_.readForTesting(path);
  // The status names the file: a torn one is otherwise a bare "unexpected EOF".
  const auto readError = [&](Error err) {
    if (findDetail<FileErrorDetail>(err) != nullptr || err.text() == errors::kUnknownPackage)
      return err;
    return wrap(path.lexically_relative(root_).string(), std::move(err));
  };
  auto reader = PackageReader::open(path);
  if (!reader) return fail(readError(std::move(reader.error())));
  if ((*reader)->magic() == kRunMagic) {
    // Read as it is decompressed: a source run's results, most of its bytes, are never held.
    std::optional<Error> streamError;
    auto run = decodeWorkspaceRunInPieces([&]() -> Result<std::string_view> {
      auto piece = (*reader)->next();
      if (!piece) streamError = piece.error();
      return piece;
    });
    if (!run && streamError) return fail(readError(std::move(*streamError)));
    reader->reset();
    if (!run) return fail(wrap(fmt::format("decode {}", baseName(path)), run.error()));
    return applyDecodedRun(path, *run);
  }
  Package whole;
  whole.magic = (*reader)->magic();
  for (;;) {
    auto piece = (*reader)->next();
    if (!piece) return fail(readError(std::move(piece.error())));
    if (piece->empty()) break;
    whole.payload.append(*piece);
  }
  reader->reset();
  const Package* package = &whole;
  if (package->magic == kProjectMagic) return applyProject(path, package->payload);
  if (package->magic == kAnnotationMagic) return applyAnnotation(path, package->payload);
  if (package->magic == kCorrectionsMagic) return applyReportCorrections(path, package->payload);
  return fail(errors::kUnknownPackage);
}

Result<bool> Manager::applyProject(const fs::path& path, std::string_view payload) {
  auto package = decodeWorkspaceProject(payload);
  if (!package) return fail(wrap(fmt::format("decode {}", baseName(path)), package.error()));
  if (package->version != 1 || package->eventId.empty()) {
    return fail(fmt::format("unsupported project package {}", baseName(path)));
  }
  if (isPublished(package->eventId)) return false;
  applyingProject_ = package->project.id;
  Result<bool> result = false;
  {
    ProjectTurn turn = takeTurn(package->project.id);
    auto known = store::syncApplied(store_, ctx_, package->eventId);
    if (!known) return fail(std::move(known.error()));
    if (!*known) result = store::applyWorkspaceProject(store_, ctx_, path.string(), *package);
  }
  if (result) retryParked(parkedRuns_, package->project.id);
  return result;
}

Result<bool> Manager::applyDecodedRun(const fs::path& path, const store::WorkspaceRun& decoded) {
  const store::WorkspaceRun* run = &decoded;
  const bool plain = !run->source && (run->version == 1 || run->version == 3);
  const bool source = run->source && run->version == 2;
  if (run->eventId.empty() || (!plain && !source)) {
    return fail(fmt::format("unsupported run package {}", baseName(path)));
  }
  if (source &&
      (run->source->revisionNs <= 0 || run->status != "completed" || run->checkId.empty())) {
    return fail(fmt::format("invalid source revision in run package {}", baseName(path)));
  }
  applyingProject_ = run->projectId;
  applyingCheck_ = run->checkId;
  Result<bool> result = false;
  {
    std::lock_guard lock(runsMu_);
    if (isPublished(run->eventId)) {
      if (auto st = rememberRunLocked(ctx_, path, *run); !st) return fail(std::move(st.error()));
      return false;
    }
    auto known = store::syncApplied(store_, ctx_, run->eventId);
    if (!known) return fail(std::move(known.error()));
    bool stored = false;
    if (!*known && run->deviceId == deviceId_) {
      auto present = store::runStored(store_, ctx_, run->checkId);
      if (!present) return fail(std::move(present.error()));
      stored = *present;
    }
    if (stored) {
      // This device's own run from an earlier session that the database holds: only recorded.
      // One the database lacks (a database started afresh, or another data folder with the same
      // device id) is applied as any other device's.
      if (auto st = store::recordOwnPackage(store_, ctx_, run->eventId, path.string()); !st) {
        return fail(std::move(st.error()));
      }
    } else if (!*known) {
      result = store::applyWorkspaceRun(store_, ctx_, path.string(), *run);
    }
    if (!result && notSyncedError(result.error())) {
      park(parkedRuns_, run->projectId, path);
      return result;
    }
    if (result) {
      if (auto st = rememberRunLocked(ctx_, path, *run); !st) result = fail(std::move(st.error()));
    }
  }
  if (result) {
    unpark(parkedRuns_, run->projectId, path);
    retryParked(parkedLabels_, run->checkId);
    retryParked(parkedCorrections_, run->checkId);
  }
  return result;
}

Result<bool> Manager::applyAnnotation(const fs::path& path, std::string_view payload) {
  auto package = decodeAnnotationPackage(payload);
  if (!package) {
    return fail(wrap(fmt::format("прочитать пакет заметки {}", baseName(path)), package.error()));
  }
  const store::CheckAnnotation& label = package->annotation;
  if (package->version != 1 || label.eventId.empty()) {
    return fail(fmt::format("неподдерживаемый пакет заметки {}", baseName(path)));
  }
  if (isPublished(label.eventId)) return false;
  applyingProject_ = label.projectId;
  applyingCheck_ = label.checkId;
  auto known = store::syncApplied(store_, ctx_, label.eventId);
  if (!known) return fail(std::move(known.error()));
  if (*known) {
    unpark(parkedLabels_, label.checkId, path);
    return false;
  }
  auto applied = store::applyCheckAnnotation(store_, ctx_, path.string(), label);
  if (!applied && notSyncedError(applied.error())) {
    park(parkedLabels_, label.checkId, path);
  } else if (applied) {
    unpark(parkedLabels_, label.checkId, path);
  }
  return applied;
}

Result<bool> Manager::applyReportCorrections(const fs::path& path, std::string_view payload) {
  auto package = decodeReportCorrections(payload);
  if (!package) {
    return fail(
        wrap(fmt::format("прочитать пакет исправлений {}", baseName(path)), package.error()));
  }
  auto id = correctionEventID(*package);
  if (!id) return fail(std::move(id.error()));
  if (package->version != 1 || package->cells.empty() ||
      package->cells.size() > kMaxCorrectionCells || package->eventId != *id) {
    return fail(
        fmt::format("неподдерживаемый или изменённый пакет исправлений {}", baseName(path)));
  }
  if (isPublished(package->eventId)) return false;
  applyingProject_ = package->projectId;
  applyingCheck_ = package->checkId;
  auto known = store::syncApplied(store_, ctx_, package->eventId);
  if (!known) return fail(std::move(known.error()));
  if (*known) {
    unpark(parkedCorrections_, package->checkId, path);
    return false;
  }
  auto applied = store::applyReportCorrections(store_, ctx_, path.string(), *package);
  if (!applied && notSyncedError(applied.error())) {
    park(parkedCorrections_, package->checkId, path);
  } else if (applied) {
    unpark(parkedCorrections_, package->checkId, path);
  }
  return applied;
}

void Manager::park(std::map<std::string, std::set<fs::path>>& parked, const std::string& key,
                   const fs::path& path) {
  std::lock_guard lock(parkedMu_);
  parked[key].insert(path);
}

void Manager::unpark(std::map<std::string, std::set<fs::path>>& parked, const std::string& key,
                     const fs::path& path) {
  std::lock_guard lock(parkedMu_);
  auto it = parked.find(key);
  if (it == parked.end()) return;
  it->second.erase(path);
  if (it->second.empty()) parked.erase(it);
}

void Manager::retryParked(std::map<std::string, std::set<fs::path>>& parked,
                          const std::string& key) {
  std::set<fs::path> waiting;
  {
    std::lock_guard lock(parkedMu_);
    auto it = parked.find(key);
    if (it == parked.end()) return;
    waiting = std::move(it->second);
    parked.erase(it);
  }
  // Once each: a package still missing its record parks itself again.
  for (const fs::path& path : waiting) {
    if (ctx_.done()) return;
    (void)applyWithRetry(path);
  }
}

std::optional<Manager::FileStamp> Manager::stampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp out;
  out.device = static_cast<std::uintmax_t>(st.st_dev);
  out.inode = static_cast<std::uintmax_t>(st.st_ino);
  out.size = static_cast<std::uintmax_t>(st.st_size);
  out.modifiedNs =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

bool Manager::failedUnchanged(const fs::path& path) {
  FileStamp stamp;
  {
    std::lock_guard lock(parkedMu_);
    auto it = failedFiles_.find(path);
    if (it == failedFiles_.end()) return false;
    stamp = it->second;
  }
  auto now = stampOf(path);
  return now && *now == stamp;
}

void Manager::rememberFailure(const fs::path& path, const Error& err) {
  // A failure that may pass by itself (a file still being copied, a busy database) is tried
  // again by the next event or scan; so is one of this device's database (a full disk, an I/O
  // error): only what the file holds can fail for good.
  if (retryablePackageError(err) || store::databaseFault(err)) return;
  auto stamp = stampOf(path);
  if (!stamp) return;
  {
    std::lock_guard lock(parkedMu_);
    failedFiles_[path] = *stamp;
  }
  status_.setFault(failureKey(path), err);
}

void Manager::forgetFailure(const fs::path& path) {
  {
    std::lock_guard lock(parkedMu_);
    if (failedFiles_.erase(path) == 0) return;
  }
  status_.clearFault(failureKey(path));
}

void Manager::forgetFailuresNotIn(const std::vector<fs::path>& present) {
  std::vector<fs::path> gone;
  {
    std::lock_guard lock(parkedMu_);
    for (const auto& [path, stamp] : failedFiles_) {
      if (!std::binary_search(present.begin(), present.end(), path)) gone.push_back(path);
    }
  }
  for (const fs::path& path : gone)
    forgetFailure(path);
}

}  // namespace talvex::workspace

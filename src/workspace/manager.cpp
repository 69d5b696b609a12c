// The manager's life: opening, closing, the counted publications and the per-project turns.
#include "workspace/manager.h"
#include "workspace/manager_parts.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "store/sync_own.h"
#include "workspace/errors.h"
#include "workspace/layout.h"
#include "workspace/package_file.h"

namespace talvex::workspace {

namespace {

namespace fs = std::filesystem;

bool containsFolded(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

}  // namespace

bool notSyncedError(const Error& err) {
  return is(err, ErrNotSynced) || err.text().find("not synced yet") != std::string::npos;
}

bool retryablePackageError(const Error& err) {
  if (is(err, ErrUnexpectedEOF) || isFileNotFound(err)) return true;
  if (store::databaseBusy(err)) return true;
  return containsFolded(err.text(), "unexpected eof");
}

Status Manager::requireRoot() const {
  if (workspaceUsable(root_)) return ok();
  return fail(fmt::format(fmt::runtime(errors::kWorkspaceMissing), root_.string()));
}

Manager::ProjectTurn Manager::takeTurn(const std::string& projectId) {
  TurnSlot* slot = nullptr;
  {
    std::lock_guard lock(turnsMu_);
    auto& entry = turns_[projectId];
    if (!entry) entry = std::make_unique<TurnSlot>();
    ++entry->users;
    slot = entry.get();
  }
  return ProjectTurn(*this, projectId, slot);
}

Manager::Manager(const Context& ctx, std::filesystem::path root, const std::string& shownRoot,
                 std::string deviceId, store::Store& store, OnChange onChange,
                 ManagerOptions options, std::unique_ptr<Watcher> watcher)
    : root_(std::move(root)), deviceId_(std::move(deviceId)), store_(store), options_(options),
      watcher_(std::move(watcher)), status_(shownRoot, deviceId_, std::move(onChange)) {
  auto [child, cancel] = Context::withCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
}

Result<std::unique_ptr<Manager>> Manager::open(const Context& ctx, std::string_view path,
                                               std::string deviceId, store::Store& store,
                                               OnChange onChange, ManagerOptions options) {
  const std::string cleaned = cleanRoot(path);
  if (cleaned.empty()) return fail(errors::kNoSyncFolder);
  // A folder named in the configuration whose "workspace.json" is gone is an unmounted volume
  // or a deleted folder: rebuilding it would hide what goes into it from the other devices.
  const bool present = options.createRoot || workspaceUsable(cleaned);
  fs::path root(cleaned);
  if (present) {
    auto prepared = prepareWorkspaceFolder(cleaned);
    if (!prepared) return fail(std::move(prepared.error()));
    // Resolved once: a root named through a link ("Яндекс Диск" moved to another disk) is the
    // folder it names for the whole session. Links below the root are still never followed.
    std::error_code ec;
    fs::path resolved = fs::canonical(*prepared, ec);
    root = ec ? std::move(*prepared) : std::move(resolved);
  }
  auto watcher = Watcher::create();
  if (!watcher) return fail(std::move(watcher.error()));
  std::unique_ptr<Manager> manager(new Manager(ctx, std::move(root), cleaned, std::move(deviceId),
                                               store, std::move(onChange), options,
                                               std::move(*watcher)));
  if (present) {
    // Before anything is written: what a kill left of this device's writes is no write under way.
    (void)sweepPartialFiles(manager->root_, safeName(manager->deviceId_));
    // A folder that gets no watch (the system's limit reached) does not keep the others from
    // syncing: it is looked at by the background task until it gets one.
    auto walked = manager->collectPackages(manager->root_);
    if (!walked) {
      (void)manager->close();
      return fail(std::move(walked.error()));
    }
  } else {
    manager->rootLost_ = true;
  }
  if (options.publishMissing) manager->publishLater();
  Manager* self = manager.get();
  manager->task_ = std::jthread([self] { self->loop(); });
  return manager;
}

Manager::~Manager() {
  (void)close();
}

Status Manager::close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return ok();
    closed_ = true;
  }
  cancel_();
  watcher_->close();
  if (task_.joinable()) task_.join();
  publications_.wait();
  return ok();
}

void Manager::addPublished(const std::string& eventId) {
  std::lock_guard lock(publishedMu_);
  published_.insert(eventId);
}

bool Manager::isPublished(const std::string& eventId) {
  std::lock_guard lock(publishedMu_);
  return published_.contains(eventId);
}

void Manager::addOwnFile(const fs::path& path) {
  std::lock_guard lock(publishedMu_);
  ownFiles_.insert(path.lexically_normal());
}

bool Manager::isOwnFile(const fs::path& path) {
  std::lock_guard lock(publishedMu_);
  return ownFiles_.contains(path.lexically_normal());
}

}  // namespace talvex::workspace

/*
 * Builds the application object, starts it, ends it, and carries its events. Opening acquires the
 * store and then the configuration, and hands both to the constructor, which wires check jobs,
 * admission and late run endings to publication and events. Startup must come before operations
 * are served, because it writes the window context and bus that event sending reads without a
 * lock. Closing refuses new work, cancels what runs, waits for it, and only then lets go of the
 * sync folder, the store and the instance lock.
 */
#include "app/app.h"

#include <utility>

#include "app/desktop_controller.h"
#include "app/errors.h"
#include "app/update_controller.h"
#include "checker/engine.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/unicode.h"
#include "model/json.h"
#include "provider/router.h"
#include "store/run_ends.h"
#include "store/store.h"
#include "workspace/local_config.h"

namespace talvex::app {

namespace {

// Empty text counts as blank, and so does " \t"; only ASCII whitespace is recognised, so any other
// byte makes the text non-blank.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<App>> App::openAtDataDirectory(const std::filesystem::path& dataDir,
                                                      platform::KeySource& keys,
                                                      AppOptions options) {
  // Reads the caller's options by reference, so it may run only before they are moved into the
  // App; from then on close() releases the lock.
  auto releaseLock = [&options] {
    if (options.services.closeInstanceLock) options.services.closeInstanceLock();
  };
  auto opened = store::Store::open(dataDir / "talvex.db");
  if (!opened) {
    releaseLock();
    return fail(opened.error());
  }
  std::filesystem::path configPath = dataDir / "config.json";
  auto config = workspace::loadLocalConfig(configPath);
  if (!config) {
    (void)(*opened)->close();
    // Released after the store is closed, so whoever takes the lock next does not meet a database
    // still open here.
    releaseLock();
    return fail(wrap(errors::kReadLocalConfig, config.error()));
  }
  return std::unique_ptr<App>(
      new App(std::move(*opened), keys, std::move(options), configPath, std::move(*config)));
}

App::App(std::unique_ptr<store::Store> store, platform::KeySource& keys, AppOptions options,
         std::filesystem::path configPath, model::LocalConfig localConfig)
    : store_(std::move(store)), keys_(keys), options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::system()),
      configPath_(std::move(configPath)), eventSink_(options_.eventSink),
      checkJobs_(CheckJobs::Hooks{
          [this](const model::CheckEvent& e) { emitEvent("check:event", model::toJson(e)); },
          [this](const std::string& projectName, const model::CheckEvent& e) {
            desktop().notifyCheckCompletion(projectName, e);
            if (options_.services.notifyCheckCompletion) {
              options_.services.notifyCheckCompletion(projectName, e);
            }
            publishAfterDone(e);
          }}),
      admission_(
          [this](const std::string& projectId) { return checkJobs_.projectRunning(projectId); }),
      routers_(checkJobs_), localConfig_(std::move(localConfig)) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  appCtx_ = ctx;
  appCancel_ = cancel;
  // An end the disk refused is written later; the store tells of it on its own thread, joined
  // by its close.
  store::onRunEndWritten(
      *store_, [this](const store::RunEnd& end) { publishFinishedRun(end.checkId, false); });
}

App::~App() {
  (void)close();
}

void App::startup(std::optional<Context> windowCtx, EventSink windowBus) {
  ctx_ = std::move(windowCtx);
  // Without a window context the bus is dropped, and events reach only the event sink.
  if (ctx_) windowBus_ = std::move(windowBus);
  startUpdateChecks();
  if (options_.services.startUpdateChecks) options_.services.startUpdateChecks();
  // Without a window the program works from here on; the window's does once its page has loaded.
  if (!ctx_) updates().markReady();

  std::string syncPath;
  std::string deviceId;
  {
    // Both values are copied so that configMu_ is free during the opening, which holds the
    // workspace lock throughout.
    std::lock_guard lock(configMu_);
    syncPath = localConfig_.syncPath;
    deviceId = localConfig_.deviceId;
  }
  if (blank(syncPath) || !options_.services.openWorkspace) return;
  auto opened = openWorkspace(syncPath, false);
  if (opened) return;
  model::SyncInfo info;
  info.enabled = true;
  info.path = syncPath;
  info.deviceId = deviceId;
  info.status = "error";
  info.lastError = opened.error().text();
  // Kept before the event goes out, so a listener that answers it by calling syncInfo() finds the
  // failure already recorded.
  keepUnopenedWorkspace(info, opened.error());
  emitEvent("sync:event", model::toJson(info));
}

Status App::close() {
  // A second caller, the destructor included, waits for a close in progress and then gets the same
  // stored result.
  std::call_once(closeOnce_, [this] {
    stopDesktop();
    if (options_.services.stopDesktop) options_.services.stopDesktop();
    stopFeedback();
    if (options_.services.stopFeedback) options_.services.stopFeedback();
    stopUpdateChecks();
    if (options_.services.stopUpdateChecks) options_.services.stopUpdateChecks();

    // No job registers once the closing mark is set, so every one is among these cancels.
    admission_.close();
    std::vector<CancelFunc> cancels = checkJobs_.cancels();
    // Engines stop retrying a failed closing write once this ends (the next open closes the run).
    appCancel_();
    for (auto& cancel : cancels)
      cancel();

    stopVantrelImport();

    // Waiting before the cancels above would last until the admitted work ended by itself.
    admission_.wait();
    joinVantrelImport();
    checkJobs_.reap();
    routers_.clear();

    std::shared_ptr<SyncManager> manager;
    {
      std::unique_lock lock(workspaceMu_);
      // Taken out under the lock but closed outside it, since the manager's close waits for
      // publications in flight.
      manager = std::move(workspace_);
    }
    if (manager) (void)manager->close();

    // The store goes after the manager, which was given a plain pointer to it.
    closeResult_ = store_->close();
    if (options_.services.closeInstanceLock) options_.services.closeInstanceLock();
  });
  return closeResult_;
}

void App::setEventSink(EventSink sink) {
  eventSink_ = std::move(sink);
}

void App::emitEvent(std::string_view name, const Json& payload) const {
  if (ctx_ && windowBus_) windowBus_(name, payload);
  if (eventSink_) eventSink_(name, payload);
}

void App::emitSyncFailure(SyncManager& manager, std::string lastError) const {
  model::SyncInfo info = manager.info();
  info.status = "error";
  info.lastError = std::move(lastError);
  emitEvent("sync:event", model::toJson(info));
}

void App::reportFolderSyncError(const Error& err) {
  auto manager = workspaceManager();
  if (!manager) return;
  emitSyncFailure(*manager, errors::kSyncFolderNotSynced + err.text());
}

Context App::context() const {
  return ctx_ ? *ctx_ : Context::background();
}

std::shared_ptr<SyncManager> App::workspaceManager() {
  std::shared_lock lock(workspaceMu_);
  // The returned copy keeps the manager alive for its caller even if close() takes it out
  // meanwhile.
  return workspace_;
}

model::SyncInfo App::syncInfo() {
  {
    std::shared_lock lock(workspaceMu_);
    if (workspace_) return workspace_->info();
  }
  model::SyncInfo info;
  {
    std::lock_guard lock(configMu_);
    info.path = localConfig_.syncPath;
    info.deviceId = localConfig_.deviceId;
  }
  // The stored path is still reported: with "/sync" configured but no opener set, the answer is
  // "not_configured" with path "/sync".
  info.status = "not_configured";
  return info;
}

}  // namespace talvex::app

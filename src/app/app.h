// App: the one application object of the process. Its operations are the whole interface of the
// program; the window shell and the loopback interface call them from threads of their own.
//
// Lifecycle: openAtDataDirectory → startup → operations → close (once). Operations that start
// lasting work (checks, imports, service saves, run labels, account refreshes) test `closing_`
// and count themselves in `runsWG_` in the same critical section under `jobsMu_`, so close waits
// for everything it admitted.
//
// Lock order: jobsMu_ before workspaceMu_ (either side) where both are held. No lock is held
// while an event is emitted, a cancel function runs, a notice is sent or a run is published.
//
// Thread contract: every public operation is thread-safe; close is called once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/sync.h"
#include "app/imports.h"
#include "app/report_csv.h"
#include "model/records.h"
#include "provider/account.h"
#include "provider/client.h"

namespace talvex::store {
class Store;
}
namespace talvex::provider {
class Router;
struct RegionCatalogInfo;
struct RegionOption;
struct RegionSearchRequest;
struct RegionSearchResult;
}
namespace talvex::checker {
class Engine;
}
namespace talvex::platform {
class KeySource;
}

namespace talvex::app {

// A receiver of events: the name and the payload, the event's one argument. Must not block.
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

// The open sync folder as the application uses it. Until the sync subsystem lands no manager is
// ever opened (see AppServices::openWorkspace).
class SyncManager {
public:
  virtual ~SyncManager() = default;
  virtual model::SyncInfo info() = 0;
  virtual Status close() = 0;
  [[nodiscard]] virtual Result<std::string> publishRun(const Context& ctx,
                                                       const std::string& checkId) = 0;
  [[nodiscard]] virtual Result<std::string>
  publishReportCorrections(const Context& ctx, const std::string& checkId) = 0;
  [[nodiscard]] virtual Result<std::string> publishCheckAnnotation(const Context& ctx,
                                                                   const std::string& projectId,
                                                                   const std::string& checkId) = 0;
  // Writes one project package and applies it locally; the package's path.
  [[nodiscard]] virtual Result<std::string> publishProject(const Context& ctx,
                                                           const model::ImportedProject& project) = 0;
};

// The neighbouring services the application calls; each does nothing while unset.
struct AppServices {
  std::function<void()> startUpdateChecks;
  std::function<void()> stopUpdateChecks;
  std::function<void()> stopFeedback;
  std::function<void()> stopDesktop;
  std::function<void(const std::string& projectName, const model::CheckEvent&)>
      notifyCheckCompletion;
  // Opens the sync folder at a path for this device; unset: no sync folder is ever opened.
  std::function<Result<std::shared_ptr<SyncManager>>(const std::string& path,
                                                     const std::string& deviceId)>
      openWorkspace;
  // The data-directory session's close, run last by close(); its error is ignored.
  std::function<void()> closeInstanceLock;
  // The window shell's save-file dialog; unset without a desktop window.
  SaveFileDialog saveFileDialog;
  // The window shell's folder dialog; unset without a desktop window.
  FolderDialog folderDialog;
};

struct AppOptions {
  AppServices services;
  // The loopback interface's broadcast; installed before startup.
  EventSink eventSink;
  // The clock of job times and of the engine's waits; the system clock when null. Must outlive
  // the App.
  Clock* clock = nullptr;
  // The clock of the routers' waits; the system clock when null. Must outlive the App.
  Clock* routerClock = nullptr;
  provider::ServiceEndpoints endpoints = provider::ServiceEndpoints::defaults();
  // Asks a service for its account data; provider::accountInfo when unset.
  std::function<provider::AccountInfo(const provider::APIProvider&, const Context&)> accountFetcher;
  // Replaces the full import of the import job when set (tests only).
  VantrelImportRunner importRunner;
};

// The capacity of one service as a router was built with it.
struct ProviderRouterCapacity {
  std::int64_t shared = 0;
  bool independent = false;
  std::int64_t yandex = 0;
  std::int64_t google = 0;
  std::int64_t frequency = 0;
  bool operator==(const ProviderRouterCapacity&) const = default;
};
using CapacityMap = std::map<std::string, ProviderRouterCapacity>;

// The pure rules of service limits (providers.cpp).
std::int64_t providerConcurrency(const model::ProviderSummary& summary);
bool accountFresh(TimePoint now, const model::ProviderSummary& summary);
std::optional<std::map<std::string, std::int64_t>>
providerEngineConcurrency(TimePoint now, const model::ProviderSummary& summary);
CapacityMap providerRouterCapacities(const std::vector<model::ProviderSummary>& summaries,
                                     TimePoint now);

// 24 lower-case hexadecimal digits from 12 bytes of the secure random source.
std::string randomHexID();

// The host of a typed domain: lower case, without scheme, path, port and a leading "www.".
std::string normalizeDomain(std::string_view text);
// The lines of a pasted keyword list, cut at every CR and LF; empty pieces are dropped.
std::vector<std::string> splitKeywordLines(std::string_view text);

// Reads "config.json"; a missing or empty file gives an empty configuration; without a device id
// one is made and the file written (folder 0755, file 0600).
[[nodiscard]] Result<model::LocalConfig> loadLocalConfig(const std::filesystem::path& path);

class App {
public:
  // Opens the store "talvex.db" and the configuration "config.json" in `dataDir`. Errors: the
  // store's unchanged; "прочитать локальные настройки: %w". Everything taken is released (the
  // instance lock included) before an error is returned. `keys` must outlive the App.
  [[nodiscard]] static Result<std::unique_ptr<App>>
  openAtDataDirectory(const std::filesystem::path& dataDir, platform::KeySource& keys,
                      AppOptions options = {});

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start step: keeps the window context and its event bus (none in the preview mode),
  // starts the update checks, opens the stored sync folder. Never fails.
  void startup(std::optional<Context> windowCtx = std::nullopt, EventSink windowBus = {});
  // The close step; returns the database's close error only.
  Status close();

  // Check jobs (jobs.cpp).
  [[nodiscard]] Result<model::JobInfo> startCheck(std::string_view projectId,
                                                  model::CheckOptions options);
  [[nodiscard]] Result<model::JobInfo> recheckErrors(std::string_view projectId,
                                                     std::string_view checkId);
  [[nodiscard]] Result<model::JobInfo> getJob(const std::string& jobId);
  std::vector<model::JobInfo> getJobs();
  [[nodiscard]] Status cancelCheck(const std::string& jobId);

  // Services (providers.cpp).
  [[nodiscard]] Status saveProvider(const model::ProviderConfig& config);
  [[nodiscard]] Result<std::vector<model::ProviderSummary>> refreshProviderStats();
  [[nodiscard]] Result<std::vector<model::ProviderSummary>> providerSummaries(const Context& ctx);

  // Run labels (annotations.cpp).
  [[nodiscard]] Status annotateCheck(std::string_view projectId, std::string_view checkId,
                                     std::string_view label, std::string_view note);

  // Project reports (projects.cpp). Errors: the store's unchanged.
  [[nodiscard]] Result<model::ProjectDetail> getProject(std::string_view projectId);
  [[nodiscard]] Result<model::ProjectDetail> getLatestProject(std::string_view projectId);
  [[nodiscard]] Result<model::ProjectDetail> getProjectCheck(std::string_view projectId,
                                                             std::string_view checkId);

  // Project edits (projects.cpp). The guards refuse with plain sentences before anything is
  // changed; store errors come unchanged unless wrapped ("добавить запросы: %w").
  [[nodiscard]] Result<model::ProjectSummary> createProject(const model::CreateProjectInput& input);
  [[nodiscard]] Result<model::ProjectSummary> cloneProject(std::string_view sourceId,
                                                           std::string_view name);
  [[nodiscard]] Result<model::ProjectSummary> updateProjectMetadata(std::string_view projectId,
                                                                    std::string_view name,
                                                                    std::string_view color);
  [[nodiscard]] Result<model::ProjectSummary>
  updateProjectProfile(const model::ProjectProfileInput& input);
  [[nodiscard]] Result<model::ProjectSummary>
  updateProjectRegions(const model::ProjectRegionsInput& input);
  // The number of phrases added or re-activated.
  [[nodiscard]] Result<std::int64_t> addKeywords(std::string_view projectId, std::string_view text);
  [[nodiscard]] Result<model::KeywordRow> updateKeyword(const model::UpdateKeywordInput& input);
  [[nodiscard]] Result<model::ProjectCheckSettings>
  getProjectCheckSettings(std::string_view projectId);
  [[nodiscard]] Result<model::ProjectCheckSettings>
  saveProjectCheckSettings(const model::SaveProjectCheckSettingsInput& input);

  // Region catalogues (regions.cpp); the catalogues' errors unchanged.
  [[nodiscard]] Result<std::vector<provider::RegionCatalogInfo>> getRegionCatalog();
  [[nodiscard]] Result<std::vector<provider::RegionOption>>
  getRegionCountries(std::string_view engine);
  [[nodiscard]] Result<provider::RegionSearchResult>
  searchRegions(const provider::RegionSearchRequest& request);
  [[nodiscard]] Result<provider::RegionOption> getRegion(std::string_view engine,
                                                         std::int64_t regionId);

  // Report files (report_csv.cpp). An empty run id means the current view. Errors: "подготовить
  // отчёт: %w", "прочитать подпись съёма: %w".
  [[nodiscard]] Result<CSVReport> exportReportCSV(std::string_view projectId,
                                                  std::string_view checkId);
  // Saves a report through the save dialog; an empty path means the user cancelled. Errors:
  // "сохранение через выбор папки доступно в desktop-приложении", "выберите непустой CSV или HTML
  // отчёт размером до 16 МБ", the dialog's own, "используйте расширение %s", "сохранить отчёт: %w".
  [[nodiscard]] Result<std::string> saveReportFile(std::string_view fileName,
                                                   std::string_view content);

  // Start data (bootstrap.cpp).
  [[nodiscard]] Result<model::Bootstrap> bootstrap();

  // The import of the other program's data folder (imports.cpp). The first two ask for the folder
  // with the window's folder dialog ("выбор папки доступен в desktop-приложении" without a
  // window, "импорт отменён" when none was chosen); the ...Path ones take it given. A start
  // answers the admitted job in phase "backup"; an import waits for the job's end and answers
  // its report, or the job's error text. Refusals: "некорректный лимит импорта" (outside 0 to
  // 100,000), "не задана папка исходных данных", "программа закрывается", "импорт уже
  // выполняется", "дождитесь завершения проверок перед импортом", "дождитесь завершения
  // изменения корзины перед импортом".
  [[nodiscard]] Result<VantrelImportJob> startVantrelImport(std::int64_t limit);
  [[nodiscard]] Result<ImportReport> importVantrelFolder(std::int64_t limit);
  [[nodiscard]] Result<VantrelImportJob> startVantrelImportPath(const std::string& folder,
                                                                std::int64_t limit);
  [[nodiscard]] Result<ImportReport> importVantrelPath(const std::string& folder,
                                                       std::int64_t limit);
  // A copy of the running or last job; nothing before the first import.
  std::optional<VantrelImportJob> getVantrelImport();
  // Asks the running job to stop; an ended job with the id is left as it is. Error: "импорт не
  // найден" for another id.
  [[nodiscard]] Status cancelVantrelImport(const std::string& importId);

  // Installs the loopback interface's broadcast as the event sink. Called once, before startup
  // and before any operation is served; never cleared.
  void setEventSink(EventSink sink);
  // Sends one event to the window bus and the event sink, whichever are present.
  void emitEvent(std::string_view name, const Json& payload) const;
  // The window context, or a background context that never ends.
  Context context() const;
  model::SyncInfo syncInfo();
  std::shared_ptr<SyncManager> workspaceManager();
  store::Store& store() { return *store_; }

private:
  struct ConfigSet;
  struct CellKey {
    std::int64_t keywordId = 0;
    std::string engine;
    bool operator==(const CellKey&) const = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const;
  };
  using CellIndex = std::unordered_map<CellKey, std::size_t, CellKeyHash>;
  // An engine with the router it runs on. Destroyed (which joins its thread) only off its own
  // callback, once its start returned and its end was handled.
  struct RunningEngine {
    std::shared_ptr<provider::Router> router;
    std::unique_ptr<checker::Engine> engine;
    bool startReturned = false;
    bool endHandled = false;
  };
  using PrepareFunc =
      std::function<Result<model::CheckOptions>(const Context&, const model::ProjectSummary&)>;

  App(std::unique_ptr<store::Store> store, platform::KeySource& keys, AppOptions options,
      std::filesystem::path configPath, model::LocalConfig localConfig);

  // jobs.cpp
  Result<model::JobInfo> startCheckWith(std::string_view projectId, PrepareFunc prepare,
                                        model::CheckOptions options);
  Result<model::CheckOptions> resolveProjectCheckOptions(const Context& ctx,
                                                         const std::string& projectId,
                                                         model::CheckOptions options);
  void onEngineEvent(const std::string& projectName, const model::CheckEvent& event);
  void publishAfterDone(const model::CheckEvent& event);
  void trimJobsLocked();
  void reapEngines();

  // Emits a copy of the manager's state with the status "error" and `lastError`; the manager's
  // own state is left as it is.
  void emitSyncFailure(SyncManager& manager, std::string lastError) const;
  // A failed publication of a folder change, as a "sync:event"; nothing without a sync folder.
  void reportFolderSyncError(const Error& err);

  // imports.cpp
  struct VantrelImportTask;
  // Whether an import job runs; the caller holds jobsMu_.
  bool vantrelImportRunningLocked() const;
  // The import's guards; the caller holds jobsMu_.
  Status admitVantrelImportLocked();
  // Admits the job and starts its task; `admitted` (when given) receives the job as admitted.
  Result<std::shared_ptr<VantrelImportTask>> registerVantrelImport(const std::string& folder,
                                                                   std::int64_t limit,
                                                                   VantrelImportJob* admitted);
  void runVantrelImport(std::shared_ptr<VantrelImportTask> task, std::string folder,
                        std::int64_t limit);
  Status publishImportedItems(const Context& ctx,
                              const std::function<void(std::int64_t, std::int64_t)>& progress,
                              const ImportedSyncItems& items);
  Result<std::string> chooseImportFolder();
  // For close: the running or last job's cancel (empty when none), under jobsMu_; then the wait
  // for its task's thread.
  CancelFunc vantrelImportCancelLocked() const;
  void joinVantrelImport();

  // projects.cpp
  bool projectJobRunningLocked(const std::string& projectId) const;
  // A failed export (exporting) or publication of a project record.
  struct PublishFailure {
    bool exporting = false;
    Error error;
  };
  // Exports one project and publishes the record through `manager`.
  std::optional<PublishFailure> exportAndPublish(const Context& ctx, SyncManager& manager,
                                                 const std::string& projectId);
  // exportAndPublish when a sync folder is open, its failure wrapped in the text of its step.
  Status publishProjectWrapped(const Context& ctx, const std::string& projectId,
                               std::string_view exportText, std::string_view publishText);
  // Errors: "проект сохранён, но не подготовлен к синхронизации: %w", "проект сохранён, но не
  // синхронизирован: %w".
  Status publishManagedProject(const Context& ctx, const std::string& projectId);
  // Exports and publishes one project for an edit that does not fail on it: the failure's text
  // is sent as a "sync:event" after `prefix`.
  void publishProjectReporting(const Context& ctx, const std::string& projectId,
                               std::string_view prefix);
  // The guards of a reserved edit, then the project's marker and one count in runsWG_.
  Status reserveProject(const std::string& projectId, std::string_view busyText,
                        std::string_view markerText, std::string_view runningText);
  void releaseProject(const std::string& projectId);

  // providers.cpp
  Result<std::pair<std::vector<provider::Config>, CapacityMap>> providerConfigs(const Context& ctx);
  Result<std::shared_ptr<provider::Router>> routerForCheck(const Context& ctx);
  Status refreshIdleRouterCapacity(const Context& ctx);
  void updateRouterCapacityLocked(const std::vector<model::ProviderSummary>& summaries,
                                  TimePoint now);
  void dropRouterLocked();

  // Constant after construction (startup writes its two before operations are served).
  const std::unique_ptr<store::Store> store_;  // safe for concurrent use
  platform::KeySource& keys_;                  // thread-safe
  const AppOptions options_;
  Clock& clock_;
  const std::filesystem::path configPath_;
  std::optional<Context> ctx_;  // written once by startup
  EventSink windowBus_;         // written once by startup
  EventSink eventSink_;         // written once before serving (options or setEventSink)
  // Ends in close before it waits: engines stop retrying their closing writes.
  Context appCtx_;
  CancelFunc appCancel_;

  mutable std::mutex jobsMu_;                            // the jobs mutex
  std::map<std::string, CancelFunc> jobs_;               // guarded by jobsMu_: running jobs
  std::map<std::string, model::JobInfo> jobInfos_;       // guarded by jobsMu_: the job table
  std::map<std::string, CellIndex> pendingCellIndices_;  // guarded by jobsMu_
  std::map<std::string, RunningEngine> engines_;         // guarded by jobsMu_
  WaitGroup runsWG_;  // counts admitted jobs until their end is handled, saves, labels, refreshes
  bool closing_ = false;                        // guarded by jobsMu_; set once by close
  std::set<std::string> trashChanges_;          // guarded by jobsMu_: change reservations
  std::shared_ptr<provider::Router> router_;    // guarded by jobsMu_: kept between checks
  CapacityMap routerCapacities_;                // guarded by jobsMu_
  bool routerCapacityDirty_ = false;            // guarded by jobsMu_
  std::uint64_t providerCapacityRevision_ = 0;  // guarded by jobsMu_
  model::LocalConfig localConfig_;              // guarded by jobsMu_ when changed
  // guarded by jobsMu_: the running or last import job; replaced by the next admission.
  std::shared_ptr<VantrelImportTask> vantrelImport_;
  // guarded by jobsMu_: the guards' view of vantrelImportRunningLocked(), set with it.
  bool importRunning_ = false;

  // Serialises the keyword and project edits that must not interleave; taken before jobsMu_.
  std::mutex projectEditsMu_;

  std::shared_mutex workspaceMu_;
  std::shared_ptr<SyncManager> workspace_;  // guarded by workspaceMu_

  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace talvex::app

// App: the one application object of the process. Its operations are the whole interface of the
// program; the window shell and the loopback interface call them from threads of their own.
//
// Lifecycle: openAtDataDirectory → startup → operations → close (once). Every operation that
// writes or starts lasting work (edits, checks, imports, service saves, run labels, account
// refreshes) enters through the admission (admission.h), which refuses it once close has begun and
// counts it until it returns, so close waits for everything it admitted.
//
// Thread contract: every public operation is thread-safe; close is called once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/admission.h"
#include "app/check_jobs.h"
#include "app/desktop.h"
#include "app/imports.h"
#include "app/report_csv.h"
#include "app/router_cache.h"
#include "app/updates.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/thread_annotations.h"
#include "feedback/records.h"
#include "model/records.h"
#include "provider/account.h"
#include "provider/client.h"

namespace talvex::store {
class Store;
}
namespace talvex::provider {
class Router;
}
namespace talvex::catalog {
struct RegionCatalogInfo;
struct RegionOption;
struct RegionSearchRequest;
struct RegionSearchResult;
}  // namespace talvex::catalog
namespace talvex::checker {
class Engine;
}
namespace talvex::platform {
class KeySource;
}
namespace talvex::feedback {
class FeedbackController;
}

namespace talvex::app {

// A receiver of events: the name and the payload, the event's one argument. Must not block.
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

// The open sync folder as the application uses it (the program's is workspace::Manager, through
// app/workspace_sync.h). Thread contract: thread-safe; publications run on their callers' tasks.
class SyncManager {
public:
  virtual ~SyncManager() = default;
  virtual model::SyncInfo info() = 0;
  // Ends the background work and waits for the publications in flight; later publications are
  // refused.
  virtual Status close() = 0;
  [[nodiscard]] virtual Result<std::string> publishRun(const Context& ctx,
                                                       const std::string& checkId) = 0;
  [[nodiscard]] virtual Result<std::string>
  publishReportCorrections(const Context& ctx, const std::string& checkId) = 0;
  [[nodiscard]] virtual Result<std::string> publishCheckAnnotation(const Context& ctx,
                                                                   const std::string& projectId,
                                                                   const std::string& checkId) = 0;
  // Writes one project package and applies it locally; the package's path.
  [[nodiscard]] virtual Result<std::string>
  publishProject(const Context& ctx, const model::ImportedProject& project) = 0;
  // The record that `exportRecord` gives, published as publishProject does. A manager that
  // applies other devices' packages runs the export, the write and the local apply in one turn
  // with every other publication and application of the project's packages, so an export made
  // before a newer package was applied never goes out under a later stamp.
  using ProjectExport = std::function<Result<model::ImportedProject>(const Context&)>;
  [[nodiscard]] virtual Result<std::string>
  publishExportedProject(const Context& ctx, const std::string& projectId,
                         const ProjectExport& exportRecord) {
    (void)projectId;
    auto record = exportRecord(ctx);
    if (!record) return fail(std::move(record.error()));
    return publishProject(ctx, *record);
  }
  // Publishing everything, for a newly chosen folder; each stops at its first failure. A manager
  // that applies other devices' packages reads the folder's first, and writes only what the
  // folder lacks, each project with the time of its edit: a later edit there is never
  // overwritten.
  [[nodiscard]] virtual Status publishAllProjects(const Context& ctx) = 0;
  [[nodiscard]] virtual Status publishAllRuns(const Context& ctx) = 0;
  [[nodiscard]] virtual Status publishAllCheckAnnotations(const Context& ctx) = 0;
  [[nodiscard]] virtual Status publishAllReportCorrections(const Context& ctx) = 0;
};

// What the opener of a sync folder is given.
struct WorkspaceRequest {
  // The application's context: the manager's background work is its child.
  Context ctx;
  std::string path;  // as configured or chosen (cleaned by the manager)
  std::string deviceId;
  store::Store* store = nullptr;  // the App's store; outlives the manager
  // Told of every status change of the manager, outside its locks; emits "sync:event".
  std::function<void(const model::SyncInfo&)> onChange;
  // The user has just chosen this folder: it may be created. Otherwise it is the configured one,
  // which is never created again (an unmounted volume is waited for) and into which what the
  // device holds and the folder lacks is published.
  bool chosen = false;
};

// The neighbouring services the application calls; each does nothing while unset.
struct AppServices {
  std::function<void()> startUpdateChecks;
  std::function<void()> stopUpdateChecks;
  std::function<void()> stopFeedback;
  std::function<void()> stopDesktop;
  std::function<void(const std::string& projectName, const model::CheckEvent&)>
      notifyCheckCompletion;
  // Opens the sync folder of a request (workspace_sync.h has the program's); unset: no sync
  // folder is ever opened.
  std::function<Result<std::shared_ptr<SyncManager>>(const WorkspaceRequest&)> openWorkspace;
  // The data-directory session's close, run last by close(); its error is ignored.
  std::function<void()> closeInstanceLock;
  // The window shell's save-file dialog; unset without a desktop window.
  SaveFileDialog saveFileDialog;
  // Starts the notification-area icon for the desktop controller; unset: no icon.
  TrayFactory startTray;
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
  // The address feedback messages are posted to; empty: the maker's feedback service.
  std::string feedbackEndpoint;
  // Replaces the full import of the import job when set (tests only).
  VantrelImportRunner importRunner;
  // The update controller's key, catalog address and surroundings.
  UpdateOptions updates;
};

// The host of a typed domain: lower case, without scheme, path, port and a leading "www.".
std::string normalizeDomain(std::string_view text);
// The lines of a pasted keyword list, cut at every CR and LF; empty pieces are dropped.
std::vector<std::string> splitKeywordLines(std::string_view text);
// The keyword rules of an edit applied to every non-blank line of a pasted list for `projectId`:
// nothing when all pass; otherwise "запросы не добавлены: " and the refused lines by their
// numbers in `text` (a CR LF pair ends one line), ten at most, then "и ещё строк с ошибками: %d".
[[nodiscard]] Status checkKeywordLines(std::string_view projectId, std::string_view text);

class DesktopController;
class UpdateController;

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
  // The quit's first step, before the callers still waiting are joined: the operations that can
  // run for minutes (an update check or download, an import) end now with their cancelled
  // outcome, and no new one starts; a feedback send ends too, its message kept in the outbox.
  // close() follows.
  void cancelLongOperations();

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
  // The same reports with their rows handed to `each` one at a time, in order, with the number
  // of keywords read (room for them), instead of kept: the detail comes back with no keywords.
  // For answers written row by row; on error rows may have gone to `each` already.
  using ReportRowSink = std::function<void(model::KeywordRow& row, std::size_t keywords)>;
  [[nodiscard]] Result<model::ProjectDetail> getProjectRows(std::string_view projectId,
                                                            const ReportRowSink& each);
  [[nodiscard]] Result<model::ProjectDetail> getLatestProjectRows(std::string_view projectId,
                                                                  const ReportRowSink& each);
  [[nodiscard]] Result<model::ProjectDetail> getProjectCheckRows(std::string_view projectId,
                                                                 std::string_view checkId,
                                                                 const ReportRowSink& each);

  // Project edits (projects.cpp). The guards refuse with plain sentences before anything is
  // changed; store errors come unchanged unless wrapped ("добавить запросы: %w").
  [[nodiscard]] Result<model::ProjectSummary> createProject(const model::CreateProjectInput& input);
  [[nodiscard]] Result<model::ProjectSummary> cloneProject(std::string_view sourceId,
                                                           std::string_view name);
  [[nodiscard]] Result<model::ProjectSummary>
  updateProjectMetadata(std::string_view projectId, std::string_view name, std::string_view color);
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
  [[nodiscard]] Result<std::vector<catalog::RegionCatalogInfo>> getRegionCatalog();
  [[nodiscard]] Result<std::vector<catalog::RegionOption>>
  getRegionCountries(std::string_view engine);
  [[nodiscard]] Result<catalog::RegionSearchResult>
  searchRegions(const catalog::RegionSearchRequest& request);
  [[nodiscard]] Result<catalog::RegionOption> getRegion(std::string_view engine,
                                                        std::int64_t regionId);

  // Report files (report_csv.cpp). An empty run id means the current view. Errors: "подготовить
  // отчёт: %w", "прочитать подпись съёма: %w".
  [[nodiscard]] Result<CSVReport> exportReportCSV(std::string_view projectId,
                                                  std::string_view checkId);
  // The same export as its answer's JSON text (toJson of the report, dumped; page-safe as the
  // loopback writes it when `pageSafe`) between `before` and `after`, written into that one text
  // as the rows are read.
  [[nodiscard]] Result<std::string> exportReportCSVAnswer(std::string_view projectId,
                                                          std::string_view checkId,
                                                          std::string_view before,
                                                          std::string_view after, bool pageSafe);
  // Saves a report through the save dialog; an empty path means the user cancelled. Errors:
  // "сохранение через выбор папки доступно в desktop-приложении", "выберите непустой CSV или HTML
  // отчёт размером до 16 МБ", the dialog's own, "используйте расширение %s", "сохранить отчёт: %w".
  [[nodiscard]] Result<std::string> saveReportFile(std::string_view fileName,
                                                   std::string_view content);

  // Folders (folders.cpp). Each change passes the admission (closing, import, the folder's key,
  // the project, its running check), marks the projects of the branches it touches, and runs the
  // store's change under a 15-second deadline; a rename or a move then publishes the branch's
  // projects again, and a failed publication is only a "sync:event". Errors: the admission's
  // texts, the plans' refusals, the store's unchanged.
  [[nodiscard]] Result<model::TreeNode> createFolder(std::string_view parentId,
                                                     std::string_view name);
  [[nodiscard]] Status renameFolder(std::string_view folderId, std::string_view name);
  [[nodiscard]] Status moveProjectToFolder(std::string_view projectId, std::string_view folderId);

  // The trash (trash.cpp), never published: it belongs to this device. Errors: "укажите съём",
  // "укажите проект", "укажите папку", the admission's texts, the plans' and the store's.
  [[nodiscard]] Status archiveProject(std::string_view projectId);
  [[nodiscard]] Status restoreProject(std::string_view projectId);
  [[nodiscard]] Status archiveCheck(std::string_view projectId, std::string_view checkId);
  [[nodiscard]] Status restoreCheck(std::string_view projectId, std::string_view checkId);
  [[nodiscard]] Result<model::TrashFolder> archiveFolder(std::string_view nodeId);
  [[nodiscard]] Status restoreFolder(std::string_view batchId);
  // Answers also while an import runs. Errors: "программа закрывается"; the store's.
  [[nodiscard]] Result<model::Trash> getTrash();

  // Start data (bootstrap.cpp).
  [[nodiscard]] Result<model::Bootstrap> bootstrap();

  // The desktop controller (desktop.cpp); in the preview mode they answer in their own words.
  DesktopState getDesktopState();
  [[nodiscard]] Result<DesktopState> saveDesktopSettings(const DesktopSettings& settings);
  DesktopState showDesktopWindow();
  [[nodiscard]] Status closeDesktopWindow();
  [[nodiscard]] Status quitDesktop();
  DesktopState testDesktopNotification();
  // The window shell's page-loaded hook; `shell` must outlive close().
  void desktopStartup(DesktopShell& shell);
  // The window shell's before-close hook: true keeps the window.
  bool beforeDesktopClose();
  // Before an update is installed: closing the window no longer hides it.
  void prepareDesktopExit();
  // First step of close.
  void stopDesktop();

  // Feedback (feedback.cpp): the draft, prepared messages and their delivery, kept in
  // "feedback/outbox.json" of the data directory. Errors: "Программа закрывается" once
  // stopFeedback ran, the outbox's load errors (the next call loads again), the controller's.
  [[nodiscard]] Result<feedback::FeedbackState> getFeedbackState();
  [[nodiscard]] Result<feedback::FeedbackState>
  saveFeedbackDraft(const feedback::FeedbackInput& form);
  // Gathers the diagnostics first when the form asks for them.
  [[nodiscard]] Result<feedback::FeedbackState>
  prepareFeedback(const feedback::FeedbackInput& form);
  [[nodiscard]] Result<feedback::FeedbackState> sendFeedback(std::string_view id, bool confirmed);
  [[nodiscard]] Result<feedback::FeedbackState> restoreFeedback(std::string_view id);
  // A step of close: later feedback calls are refused; a running send is cancelled and its
  // outcome written before this returns.
  void stopFeedback();
  // Cancels a running send without closing (its outcome is written as for any failed send).
  void cancelFeedbackSend();

  // The import of the other program's data folder (imports.cpp). The first two ask for the folder
  // with the window's folder dialog ("выбор папки доступен в desktop-приложении" without a
  // window, "импорт отменён" when none was chosen); the ...Path ones take it given. A start
  // answers the admitted job in phase "backup"; an import waits for the job's end and answers
  // its report, or the job's error text carrying the report so far (ImportReportDetail); when the
  // window ends first it answers at once as a cancelled job does. Refusals:
  // "некорректный лимит импорта" (outside 0 to 100,000), "не задана папка исходных данных", then
  // the admission's: "программа закрывается", "импорт уже выполняется", "дождитесь завершения
  // проверок перед импортом", "дождитесь завершения изменения корзины перед импортом".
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
  // Cancels the running job as close does (no "cancelling" phase, no event of its own): close
  // calls it, and so does the preview when it is interrupted, so that a call waiting for the
  // import ends at once and the interface can stop.
  void stopVantrelImport();
  // Updates (updates.cpp). Every status handed out has canInstall computed. Errors: the
  // controller's (update_controller.h).
  UpdateStatus getUpdateStatus();
  [[nodiscard]] Result<UpdateStatus> saveUpdateSettings(const UpdateSettings& settings);
  [[nodiscard]] Result<UpdateStatus> checkForUpdates();
  [[nodiscard]] Result<UpdateStatus> downloadUpdate();
  // Backs the database up, writes the plan, starts the update helper and quits. Errors:
  // "установка обновления доступна в desktop-программе", "дождитесь завершения съёмов и импорта
  // перед обновлением", the controller's, "неверные параметры перезапуска", "установка этой
  // версии уже выполняется" (the previous attempt's helper is still at work), "обновление
  // устанавливается только из релизной программы talvex", "нет доступа на запись в папку
  // программы %s: %s" (checked before anything is written, as the helper would only fail after
  // the quit), "резервная копия данных не создана: %w", the file system's; nothing is handed over
  // on error. A version folder keeps its newest few database backups.
  [[nodiscard]] Status installUpdate();
  // The start step's and the close step's parts.
  void startUpdateChecks();
  void stopUpdateChecks();

  // Installs the loopback interface's broadcast as the event sink. Called once, before startup
  // and before any operation is served; never cleared.
  void setEventSink(EventSink sink);
  // Sends one event to the window bus and the event sink, whichever are present.
  void emitEvent(std::string_view name, const Json& payload) const;
  // The window context, or a background context that never ends.
  Context context() const;
  model::SyncInfo syncInfo();
  std::shared_ptr<SyncManager> workspaceManager();

  // The sync folder (sync_folder.cpp). Asks for the folder with the window's dialog, opens it in
  // place of the current one, saves it in "config.json" and publishes everything into it.
  // Errors: "выберите папку синхронизации в desktop-приложении Talvex" without the window, the
  // dialog's own, "выбор папки отменён", "дождитесь завершения импорта перед сменой папки
  // синхронизации" while closing or importing, the opening's and the save's, "не удалось
  // запустить синхронизацию", "опубликовать проекты: %w", "опубликовать историю проверок: %w",
  // "синхронизировать подписи съёмов: %w", "синхронизировать исправления отчётов: %w" (the new
  // folder stays open and chosen after the last four).
  [[nodiscard]] Result<model::SyncInfo> configureSyncFolder();
  store::Store& store() { return *store_; }
  // The data directory in use (the folder of "config.json").
  std::filesystem::path dataDirectory() const { return configPath_.parent_path(); }

  // The admission every writing operation goes through; for tests to set its seams.
  Admission& admissionForTesting() { return admission_; }

private:
  using PrepareFunc =
      std::function<Result<model::CheckOptions>(const Context&, const model::ProjectSummary&)>;

  App(std::unique_ptr<store::Store> store, platform::KeySource& keys, AppOptions options,
      std::filesystem::path configPath, model::LocalConfig localConfig);

  // jobs.cpp
  Result<model::JobInfo> startCheckWith(std::string_view projectId, PrepareFunc prepare,
                                        model::CheckOptions options);
  // The admission of a check start with its job's registration; the router kept for it (null:
  // build one) comes back in `router`.
  Result<Admission::Ticket> admitCheck(const std::string& projectId, const model::JobInfo& info,
                                       CancelFunc cancel,
                                       std::shared_ptr<provider::Router>& router);
  // Prepares and starts a registered job; the error of a failed step, which fails the start.
  Result<model::JobInfo> launchCheck(const Context& jobCtx, const std::string& jobId,
                                     const std::string& projectId, const PrepareFunc& prepare,
                                     model::CheckOptions options,
                                     std::shared_ptr<provider::Router> router);
  Result<model::CheckOptions> resolveProjectCheckOptions(const Context& ctx,
                                                         const std::string& projectId,
                                                         model::CheckOptions options);
  void publishAfterDone(const model::CheckEvent& event);
  // The run's package (and its corrected cells with `reportUpdate`) into the open sync folder.
  void publishFinishedRun(const std::string& checkId, bool reportUpdate);

  // sync_folder.cpp: replaces the current manager by one opened on `path` (none without the
  // opener), under the workspace lock for the whole opening; on error no manager stays open.
  // `chosen`: as WorkspaceRequest::chosen.
  Status openWorkspace(const std::string& path, bool chosen);
  // Keeps the stand-in for a configured folder that failed to open with `cause`, unless a folder
  // opened meanwhile.
  void keepUnopenedWorkspace(const model::SyncInfo& info, const Error& cause);

  // Emits a copy of the manager's state with the status "error" and `lastError`; the manager's
  // own state is left as it is.
  void emitSyncFailure(SyncManager& manager, std::string lastError) const;
  // A failed publication of a folder change, as a "sync:event"; nothing without a sync folder.
  void reportFolderSyncError(const Error& err);

  // imports.cpp
  struct VantrelImportTask;
  // Admits the job through the admission and starts its task; `admitted` (when given) receives
  // the job as admitted.
  Result<std::shared_ptr<VantrelImportTask>>
  registerVantrelImport(const std::string& folder, std::int64_t limit, VantrelImportJob* admitted);
  void runVantrelImport(std::shared_ptr<VantrelImportTask> task, std::string folder,
                        std::int64_t limit);
  // Runs too large to travel are passed over, each with a warning in `warnings`.
  Status publishImportedItems(const Context& ctx,
                              const std::function<void(std::int64_t, std::int64_t)>& progress,
                              const ImportedSyncItems& items, std::vector<std::string>& warnings);
  Result<std::string> chooseImportFolder();
  // For close, after the wait for every ticket: the join of the last job's thread.
  void joinVantrelImport();

  // projects.cpp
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
  // An edit's admission: the project marked for the edit's lifetime.
  Result<Admission::Ticket> admitEdit(const std::string& projectId, const AdmissionTexts& texts);
  // A failure of an operation on `projectId` as the user reads it: when the project is missing
  // "проект не найден", when it is in the trash "объект находится в корзине; сначала
  // восстановите его" (the first keeps `err` as its cause, the second is the shared trash
  // identity), whatever the store's text said; any
  // other failure as it came. Looks the project up only after a no-rows or trash failure.
  // `lookUp` looks the project up after any failure (for a store step that words both cases
  // alike).
  Error projectRefusal(std::string_view projectId, Error err, bool lookUp = false);
  // The same for an operation on run `checkId` of the project: a bare no-rows failure of a
  // visible project reads "проверка не найдена" when the project has no such run, and
  // `unfinished` (when given) when the run has not finished; other failures as projectRefusal.
  Error runRefusal(std::string_view projectId, std::string_view checkId, Error err,
                   std::string_view unfinished = {});
  template <typename T>
  Result<T> inWords(std::string_view projectId, Result<T> r, bool lookUp = false) {
    if (r) return r;
    return std::unexpected(projectRefusal(projectId, std::move(r.error()), lookUp));
  }
  template <typename T>
  Result<T> inRunWords(std::string_view projectId, std::string_view checkId, Result<T> r,
                       std::string_view unfinished = {}) {
    if (r) return r;
    return std::unexpected(runRefusal(projectId, checkId, std::move(r.error()), unfinished));
  }

  // desktop.cpp: created on first use under desktopMu_.
  DesktopController& desktop();

  // feedback.cpp: loaded on first use under feedbackMu_; a failed load keeps nothing.
  Result<std::shared_ptr<feedback::FeedbackController>> feedback();
  // updates.cpp: created on first use under updatesMu_.
  UpdateController& updates();
  // The hand-over of installUpdate, under the admission's hold and the controller's mutex.
  Status handOverUpdate(const std::filesystem::path& folder, const std::string& version);

  // folders.cpp
  // The store step of a folder operation, given the operation's deadline.
  using FolderStep = std::function<Status(const Context& deadline)>;
  // The admission of a folder operation with its reservations ("folder:" and the folder id, the
  // project when not empty, the projects of the folder's and the project's branches), then `step`
  // under the 15-second deadline. Every reservation ends when it returns.
  Status manageFolderAndProject(std::string_view folderId, const std::string& projectId,
                                const FolderStep& step);
  // The id of a visible project's tree node. Errors: ErrInTrash, ErrNoRows, "узел проекта не
  // найден".
  Result<std::string> folderProjectNodeID(const Context& ctx, const std::string& projectId);
  // Publishes every visible project of the branch of `nodeId` when a sync folder is open; the
  // first failure goes to reportFolderSyncError and ends it.
  void publishFolderBranch(const Context& ctx, const std::string& nodeId);

  // trash.cpp
  Status changeTrash(std::string_view projectId, std::string_view checkId, bool archive);
  Result<model::TrashFolder> changeFolderTrash(std::string_view id, bool archive);

  // providers.cpp
  Result<std::pair<std::vector<provider::Config>, CapacityMap>> providerConfigs(const Context& ctx);
  Result<std::shared_ptr<provider::Router>> routerForCheck(const Context& ctx);
  Status refreshIdleRouterCapacity(const Context& ctx);
  // Asks one service for its account data and stores it; a failure goes to `report`.
  void refreshAccount(const Context& appCtx, const provider::Config& config,
                      const std::function<void(Error)>& report);

  // The one lock order: a lock is never taken while a lock after it is held.
  //   providerSettingsMu_ → the store's trash lock (inside store calls) → importMu_ →
  //   admission_'s mutex → routers_' mutex → checkJobs_' mutex → workspaceMu_, configMu_.
  // Only providerSettingsMu_ is held across store and credential-store calls. Code that holds the
  // trash lock (the store's own, the engines' callbacks) may take the later App locks, never the
  // reverse. No lock is held while an event is emitted, a cancel function runs, a notice is sent
  // or a run is published. An operation enters the admission before it takes the trash lock, as
  // an admitted edit may be waiting for that lock while it marks its project.
  // installUpdate takes the admission's hold (no entry, check start or import meanwhile), then the
  // update controller's mutex, and keeps both across the database backup, the plan and the copy
  // of the executable; the controller's mutex is never held while the admission is entered.
  // A folder or trash change makes every mark it needs (its folder key, its project, the projects
  // of the branches its plans name) before its store call, and holds none of the App's locks
  // during that call or the publication after it.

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

  // Own synchronisation, in construction order (each depends on those above it).
  CheckJobs checkJobs_;
  Admission admission_;  // depends on checkJobs_
  RouterCache routers_;  // depends on checkJobs_

  // The running or last import job; replaced only by the next admitted import. Taken before the
  // admission's mutex: the job's end releases its import mark while it sets the final state.
  std::mutex importMu_;
  std::shared_ptr<VantrelImportTask> vantrelImport_ GUARDED_BY(importMu_);

  // Writers of service settings and account data hold it exclusively across their check and
  // write; a router is built from settings read holding it shared, so never from half a save.
  std::shared_mutex providerSettingsMu_;

  std::shared_mutex workspaceMu_ ACQUIRED_AFTER(providerSettingsMu_);
  // The open folder; or, when the configured one could not be opened at start, a stand-in that
  // shows why (the event sent at that moment reaches no page yet) and refuses publications.
  std::shared_ptr<SyncManager> workspace_ GUARDED_BY(workspaceMu_);

  std::mutex configMu_ ACQUIRED_AFTER(providerSettingsMu_);
  model::LocalConfig localConfig_ GUARDED_BY(configMu_);

  // Taken only to create the controller; never while the controller's own mutex is held.
  std::mutex desktopMu_;
  std::unique_ptr<DesktopController> desktop_ GUARDED_BY(desktopMu_);

  // Taken only to create or take the controller (its load reads the outbox); never while the
  // controller's own mutex is held.
  std::mutex feedbackMu_;
  std::shared_ptr<feedback::FeedbackController> feedback_ GUARDED_BY(feedbackMu_);
  bool feedbackClosed_ GUARDED_BY(feedbackMu_) = false;
  // Taken only to create or find the controller; never while the controller's own mutex is held.
  std::mutex updatesMu_;
  std::unique_ptr<UpdateController> updates_ GUARDED_BY(updatesMu_);

  std::once_flag closeOnce_;
  Status closeResult_;
};

}  // namespace talvex::app

// Manager: one open sync folder. It publishes this device's changes as package files and applies
// the packages of the other devices: a full scan when it opens and every rescan period, and the
// watcher's events in between, on one background task.
//
// Publications run on their callers' tasks, each counted until it returns; close() ends the
// background task and waits for them. The export, write and local apply of a project package run
// in one turn per project, shared with the application of the project's incoming packages, so
// what goes out under a new stamp is never older than what the database already holds.
//
// The first scan runs on the background task, so opening never waits for the folder's packages;
// the status says "syncing" until it ends. A package that cannot be read whole yet (a torn file,
// a busy database) waits for its next attempt without holding up the others, and past its
// attempts, without a word, while its file still changes (a download in progress). When a
// publication fails (a read-only folder, a missing root), the edit still becomes the project's
// head here with its own time, and what the folder lacks is published again on its own schedule
// once it can be written, and at every start, carrying the time of the edit it holds: a later
// edit on another device wins over it everywhere. The refused package itself is kept in the
// database and written as it is, under the root open then, also after a restart and when a later
// package took the head meanwhile, so the other devices learn of every edit (its keywords among
// them). A missing root (noticed by the watcher, by a publication or by the background task
// looking) is never created again but looked for until it returns, when its folders are watched and
// scanned anew. The root is resolved through links once, at open. A package that leaves the folder
// (a cloud-disk client deleted it) has what this device holds and the folder lacks written again.
// A folder that gets no watch (the system's limit reached) is looked at every few seconds until it
// gets one, and the status says so meanwhile.
//
// A package refused for a reason that passes (a check running on its project, its run in the
// trash) waits and is tried again until the cause ends; a running check shows as "syncing".
//
// A package that refers to a record not here yet is parked without waiting: a run whose project
// is missing until a package of that project applies, a label or a corrections package whose run
// is missing until a package of that run applies; each is then tried once more (and every scan
// tries it again). A file that failed for good is passed over by the watcher until its content
// changes, and read again by every scan; the status says "error" with its failure until it
// applies or is removed, whatever else applies meanwhile.
//
// Thread contract: thread-safe. Lock order: a project's turn → runsMu_ → the store's trash lock;
// annotationsMu_ and correctionsMu_ → the trash lock; the other mutexes are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "store/annotations.h"
#include "store/source/archive.h"
#include "store/workspace_records.h"
#include "workspace/status.h"
#include "workspace/watcher.h"

namespace talvex::store {
class Store;
}

namespace talvex::workspace {

struct ManagerOptions {
  // Between full scans.
  std::chrono::milliseconds rescanPeriod = std::chrono::minutes(5);
  // The wait before attempt n (2 to 5) of a package is (n - 1) times this. The waits never hold
  // up other packages: a package waiting for its next attempt is taken up again when it is due.
  std::chrono::milliseconds retryStep = std::chrono::milliseconds(250);
  // Whether open may create the root and "workspace.json": only for a folder the user has just
  // chosen. Otherwise a missing root (an unmounted volume) is waited for, never rebuilt.
  bool createRoot = true;
  // Whether the background task, after the first scan, publishes what this device holds and the
  // folder lacks (a folder named in the configuration, a change that could not be written).
  bool publishMissing = false;
  // While the root or its "workspace.json" is missing: how often to look for it again.
  std::chrono::milliseconds rootPollPeriod = std::chrono::seconds(1);
  // After a publication failed: how often to try publishing what is missing again.
  std::chrono::milliseconds republishPeriod = std::chrono::seconds(10);
  // How often a package refused for a passing reason (a running check, a run in the trash) is
  // looked at again.
  std::chrono::milliseconds waitRetryPeriod = std::chrono::seconds(2);
  // While some folder has no watch (the system's limit of watches reached): how often its watch
  // is tried again and its files looked at for new or changed packages.
  std::chrono::milliseconds watchRetryPeriod = std::chrono::seconds(2);
  // Told on the background task of each package put off for its next attempt, with the attempts
  // made so far, once its wait is set.
  std::function<void(const std::filesystem::path& path, int attempts)> putOffForTesting;
  // Told on the background task at each turn of its loop while the root is lost, with whether
  // the turn looked for it again.
  std::function<void(bool looked)> lostRootTurnForTesting;
  // Told on the background task of each package file opened to be applied.
  std::function<void(const std::filesystem::path& path)> readForTesting;
};

// Whether a failure of a package may pass by itself: a cut file (ErrUnexpectedEOF, also in the
// text), a missing file, a busy or locked database (Linux knows no sharing violations of files).
// A record that is not here yet is not among them: such packages are parked, never waited for.
bool retryablePackageError(const Error& err);

// Whether `err` is the not-synced condition (ErrNotSynced, or "not synced yet" in the text).
bool notSyncedError(const Error& err);

class Manager {
public:
  using OnChange = SyncStatus::OnChange;
  using ProjectExport = std::function<Result<model::ImportedProject>(const Context&)>;

  // Opens the folder at `path`: the folders and "workspace.json" (with `createRoot`; otherwise a
  // root without "workspace.json" opens with the status "error" and is waited for), a watch on
  // every folder, then the background task, which runs the first scan (its failure only sets the
  // status "error"). `ctx` bounds every background store call; `store` must outlive the manager.
  // Errors: "папка синхронизации не выбрана", "создать Talvex Workspace: %w", the file system's
  // and the watcher's.
  [[nodiscard]] static Result<std::unique_ptr<Manager>>
  open(const Context& ctx, std::string_view path, std::string deviceId, store::Store& store,
       OnChange onChange, ManagerOptions options = {});

  // Closes (see close()).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Cancels the background work (a retry wait ends at once), closes the watcher, waits for the
  // background task and for every publication in flight. Later publications are refused with
  // "папка синхронизации закрыта". Idempotent; always succeeds.
  Status close();

  model::SyncInfo info() const { return status_.info(); }
  const std::filesystem::path& root() const { return root_; }

  // Publishing (publish.cpp). Each returns the package's path: the one already in the folder when
  // nothing new was written, empty when there was nothing to publish.
  //
  // A new project package with `project` as given, applied locally afterwards; a failed local
  // apply is reported in the status, the package stays.
  [[nodiscard]] Result<std::string> publishProject(const Context& ctx,
                                                   const model::ImportedProject& project);
  // publishProject of what `exportRecord` gives, the export inside the project's turn.
  [[nodiscard]] Result<std::string> publishExportedProject(const Context& ctx,
                                                           const std::string& projectId,
                                                           const ProjectExport& exportRecord);
  // A finished run, written once per manager (a source run again when its snapshot is newer).
  // Errors: "проверка %s ещё не завершена", "исходный архив %s не найден", "исходный архив %s не
  // имеет достоверной редакции", the store's and the file system's.
  [[nodiscard]] Result<std::string> publishRun(const Context& ctx, const std::string& checkId);
  // The run's label, written when no file of its revision and event id exists.
  [[nodiscard]] Result<std::string> publishCheckAnnotation(const Context& ctx,
                                                           const std::string& projectId,
                                                           const std::string& checkId);
  // The run's corrected cells under their content id; nothing for a run without corrections.
  // Errors: "файл исправлений уже занят другим пакетом", "сохранённый пакет исправлений изменён",
  // the codec's, the store's and the file system's.
  [[nodiscard]] Result<std::string> publishReportCorrections(const Context& ctx,
                                                             const std::string& checkId);
  // Once the first scan has ended: the refused packages still to go out, then every project
  // whose state the folder lacks, each with the time of its edit (as publishMissing).
  [[nodiscard]] Status publishAllProjects(const Context& ctx);
  // Every finished run; one too large to travel (store::ErrSourceTooLargeToTravel) is passed
  // over and its refusal becomes the status's error.
  [[nodiscard]] Status publishAllRuns(const Context& ctx);
  [[nodiscard]] Status publishAllCheckAnnotations(const Context& ctx);
  [[nodiscard]] Status publishAllReportCorrections(const Context& ctx);
  // What this device holds and the folder lacks: projects whose newest package here is not what
  // the database holds (or is not in the folder), runs without a package, labels and corrected
  // cells without their file.
  [[nodiscard]] Status publishMissing(const Context& ctx);

private:
  // `root` is the folder worked in; `shownRoot` the path as the user named it, for the status.
  Manager(const Context& ctx, std::filesystem::path root, const std::string& shownRoot,
          std::string deviceId, store::Store& store, OnChange onChange, ManagerOptions options,
          std::unique_ptr<Watcher> watcher);

  // One counted publication: refused once close has begun; its context also ends with the
  // manager's.
  class Publication;
  // A project's turn: export, write and apply of its project packages one at a time.
  class ProjectTurn;
  struct TurnSlot {
    std::mutex mu;
    int users = 0;  // guarded by turnsMu_
  };
  ProjectTurn takeTurn(const std::string& projectId);

  // What tells one content of a file from another: a file replaced at the same size with its
  // time set back (as cloud-disk clients do) still differs in its inode or its change time,
  // which no one can set back.
  struct FileStamp {
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    std::uintmax_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stampOf(const std::filesystem::path& path);

  // A package waiting for its next attempt.
  struct Deferred {
    int attempts = 0;  // made so far
    std::chrono::steady_clock::time_point due;
    std::optional<FileStamp> stamp;  // the file at the last attempt
  };
  // One attempt's outcome for the status: whether it applied, and a failure to report.
  struct Attempt {
    bool applied = false;
    std::optional<Error> failure;
  };

  // apply.cpp
  void loop();
  // The first scan on the background task, and the status it leaves.
  void firstScan();
  // The full scan; its first final failure (the scan goes on past it).
  Status scan();
  // Attempt number `attempt` at a file: a failure that may pass waits for the next attempt until
  // the fifth; a failure for good is remembered unless it is this device's database's.
  Attempt attemptFile(const std::filesystem::path& path, int attempt);
  // The waiting packages that are due, each tried once more.
  void retryDue();
  // Whether the root and its "workspace.json" are there; the missing-folder error otherwise.
  Status requireRoot() const;
  // The root came back: watch its folders again and scan it.
  void recoverRoot();
  // The packages under `dir` (itself included) in the order they are applied: projects, runs,
  // labels, corrections, each kind by full path; every folder is added to the watcher. Links are
  // not followed. A folder whose watch cannot be added joins `unwatched_`, and the status holds
  // the watch fault while any is there (see noteWatches); one that gets its watch leaves it.
  Result<std::vector<std::filesystem::path>> collectPackages(const std::filesystem::path& dir);
  // The status's watch fault from `unwatched_`.
  void noteWatches();
  // The folders without a watch: their watches tried again, their new or changed packages
  // applied, folders that are gone forgotten.
  void pollUnwatched();
  void handleEvent(const WatchEvent& event);
  // One attempt at one package file.
  Result<bool> apply(const std::filesystem::path& path);
  Result<bool> applyProject(const std::filesystem::path& path, std::string_view payload);
  Result<bool> applyDecodedRun(const std::filesystem::path& path, const store::WorkspaceRun& run);
  Result<bool> applyAnnotation(const std::filesystem::path& path, std::string_view payload);
  Result<bool> applyReportCorrections(const std::filesystem::path& path, std::string_view payload);
  // One file outside a scan: skipped while it failed for good unchanged; a failure that may pass
  // waits for its next attempt; the outcome goes into the status. Returns the failure reported.
  std::optional<Error> applyWithRetry(const std::filesystem::path& path);
  // The parked packages waiting for `key` (a project id or a run id), each tried once more.
  void retryParked(std::map<std::string, std::set<std::filesystem::path>>& parked,
                   const std::string& key);
  void park(std::map<std::string, std::set<std::filesystem::path>>& parked, const std::string& key,
            const std::filesystem::path& path);
  void unpark(std::map<std::string, std::set<std::filesystem::path>>& parked,
              const std::string& key, const std::filesystem::path& path);
  // Whether `path` failed for good and has not changed since.
  bool failedUnchanged(const std::filesystem::path& path);
  void rememberFailure(const std::filesystem::path& path, const Error& err);
  void forgetFailure(const std::filesystem::path& path);
  // Forgets the failed files that are not among `present` (sorted): they were removed.
  void forgetFailuresNotIn(const std::vector<std::filesystem::path>& present);

  // publish.cpp
  // How a project package is stamped when it is not a new local edit: the time and, for the
  // package that could not be written, the event id of the edit it carries.
  struct Stamp {
    TimePoint at;
    std::string eventId;  // empty: a new one
  };
  // What the folder holds of the project's newest applied package.
  enum class HeadState {
    holds,    // its file holds `record` (up to what this database derives itself)
    missing,  // its file is not in the folder: never written, or removed
    differs,  // its file holds another state
    none,     // no package was ever applied to the project
  };
  struct HeadCheck {
    HeadState state = HeadState::none;
    TimePoint at{};
    std::string eventId;
  };
  Result<std::string> publishProjectInTurn(const Context& ctx, model::ImportedProject project,
                                           const std::optional<Stamp>& stamp = std::nullopt);
  // The publish-all steps inside a publication that is counted already.
  Status publishProjectsIn(const Context& ctx);
  // Returns once the first scan has ended (or the context's error).
  Status waitFirstScan(const Context& ctx);
  Status publishRunsIn(const Context& ctx);
  Status publishLabelsIn(const Context& ctx);
  Status publishCorrectionsIn(const Context& ctx);
  HeadCheck checkHead(const Context& ctx, const model::ImportedProject& record);
  // Writes the refused project packages that are still to go out (kept in the database), each
  // under this root, and drops each once written.
  Status writeUnwritten(const Context& ctx);
  // Whether `folder` (made if missing) may be written into now: not while the root is missing (the
  // status says so); a refusal asks for a later publication.
  Status folderReadyToWrite(const std::filesystem::path& folder);
  // A write into the folder: refused while the root is missing (the status says so); any failure
  // asks for what is missing to be published again later.
  Status writeChecked(const std::filesystem::path& folder, const std::filesystem::path& target,
                      std::string_view magic, std::string_view payload);
  // The same with the payload made in pieces as it is written (writePackageInPieces).
  Status
  writeChecked(const std::filesystem::path& folder, const std::filesystem::path& target,
               std::string_view magic,
               const std::function<Status(const std::function<void(std::string_view)>&)>& produce);
  // Notes that something could not be published; the background task tries again.
  void publishLater();
  // The status's waiting flag from what waits now.
  void noteWaiting();
  // A refusal that passes by itself: whether `err` is one, and whether it is the trash (which
  // waits quietly: a run may stay there for months).
  static std::optional<bool> passingRefusal(const Error& err);
  // The waiting packages whose cause may have ended, each tried once more.
  void retryWaiting();
  Result<std::string> publishRunLocked(const Context& ctx, const std::string& checkId)
      EXCLUSIVE_LOCKS_REQUIRED(runsMu_);
  Status rememberRunLocked(const Context& ctx, const std::filesystem::path& path,
                           const store::WorkspaceRun& run) EXCLUSIVE_LOCKS_REQUIRED(runsMu_);
  Result<std::string> publishAnnotation(const Context& ctx, const store::CheckAnnotation& label);
  Result<std::string> publishCorrectionsOf(const Context& ctx, const std::string& checkId);
  void addPublished(const std::string& eventId);
  bool isPublished(const std::string& eventId);
  // The package files this manager writes: never read back, since each is applied here as it is
  // published, and reading the echo of a large one would double the publication's memory.
  void addOwnFile(const std::filesystem::path& path);
  bool isOwnFile(const std::filesystem::path& path);

  // Constant after construction.
  const std::filesystem::path root_;
  const std::string deviceId_;
  store::Store& store_;
  const ManagerOptions options_;
  const std::unique_ptr<Watcher> watcher_;
  Context ctx_;  // cancelled by close
  CancelFunc cancel_;

  // Own synchronisation.
  SyncStatus status_;
  WaitGroup publications_;  // one count for each publication in flight
  std::jthread task_;       // the background task; started last by open

  std::mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;

  std::mutex publishedMu_;
  std::set<std::string> published_ GUARDED_BY(publishedMu_);
  std::set<std::filesystem::path> ownFiles_ GUARDED_BY(publishedMu_);

  std::mutex turnsMu_;
  std::map<std::string, std::unique_ptr<TurnSlot>> turns_ GUARDED_BY(turnsMu_);

  std::mutex annotationsMu_;  // serialises label publications
  std::mutex correctionsMu_;  // serialises corrections publications

  // Serialises run publication and run application; guards the run memory.
  std::mutex runsMu_;
  std::map<std::string, std::filesystem::path> runPaths_ GUARDED_BY(runsMu_);
  std::map<std::string, store::SourceVersion> runVersions_ GUARDED_BY(runsMu_);

  // Set by a failed publication (and by open with publishMissing); cleared by the background task
  // when it publishes what is missing.
  std::atomic<bool> republish_{false};

  // Set by a publication that found the root missing; the background task looks for it.
  std::atomic<bool> rootMissing_{false};

  // Set once the first scan has ended (or found no root): publishing all projects and runs waits
  // for it, so the packages the folder holds are applied and known and not written over.
  std::atomic<bool> firstScanDone_{false};

  // Touched only by the background task (and by open before the task starts).
  bool rootLost_ = false;
  // Folders whose watch could not be added, the newest such failure's text, and the stamps of
  // the package files under them as last looked at.
  std::set<std::filesystem::path> unwatched_;
  std::string watchFailure_;
  std::string watchFaultShown_;
  std::map<std::filesystem::path, FileStamp> polled_;
  std::map<std::filesystem::path, Deferred> deferred_;

  // Parked packages by what they wait for; and files that failed for good.
  std::mutex parkedMu_;
  std::map<std::string, std::set<std::filesystem::path>> parkedRuns_ GUARDED_BY(parkedMu_);
  std::map<std::string, std::set<std::filesystem::path>> parkedLabels_ GUARDED_BY(parkedMu_);
  std::map<std::string, std::set<std::filesystem::path>> parkedCorrections_ GUARDED_BY(parkedMu_);
  std::map<std::filesystem::path, FileStamp> failedFiles_ GUARDED_BY(parkedMu_);
  // Packages refused for a passing reason, with what they wait on.
  struct Waiting {
    bool trash = false;
    std::string projectId;
    std::string checkId;
  };
  std::map<std::filesystem::path, Waiting> waiting_ GUARDED_BY(parkedMu_);

  // The project and run of the package apply() reads (background task only).
  std::string applyingProject_;
  std::string applyingCheck_;
};

}  // namespace talvex::workspace

// The import job: admission, the job's task (backup, full import, publication, final state),
// its progress events, cancellation, and the folder-choosing and waiting operations.
//
// importMu_ guards the job record; every job handed out is a copy taken under it, and events are
// sent after it is released. The job enters through the admission like every writing operation:
// its ticket, held by the task, keeps checks, edits and trash and folder changes out while it runs
// (the import mark) and counts the task until it ends, so close waits for it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/errors.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "core/timefmt.h"
#include "importer/plan.h"
#include "store/annotations.h"
#include "store/backup.h"
#include "store/errors.h"
#include "store/export.h"
#include "store/source/transport.h"
#include "store/store.h"

namespace talvex::app {

namespace {

constexpr std::int64_t kMaxImportLimit = 100'000;
constexpr std::int64_t kSyncProgressEvery = 50;

const char* const kFolderDialogTitle = "Выберите папку данных для переноса или папку Projects";
const char* const kCancelledText =
    "Импорт отменён. Для продолжения можно повторно выбрать тот же источник.";

Json warningsJson(const std::vector<std::string>& warnings) {
  Json list = Json::array();
  for (const auto& w : warnings)
    list.push_back(w);
  return list;
}

}  // namespace

Json fullImportReportJson(const importer::FullImportReport& r) {
  Json j = Json::object();
  j["projectCount"] = r.projectCount;
  j["keywordCount"] = r.keywordCount;
  j["snapshotCount"] = r.snapshotCount;
  j["skippedSnapshots"] = r.skippedSnapshots;
  j["sourceSnapshots"] = r.sourceSnapshots;
  j["createdSnapshots"] = r.createdSnapshots;
  j["updatedSnapshots"] = r.updatedSnapshots;
  j["unchangedSnapshots"] = r.unchangedSnapshots;
  j["rawBytes"] = r.rawBytes;
  j["archiveBytes"] = r.archiveBytes;
  j["warnings"] = warningsJson(r.warnings);
  j["sourceCutoff"] = r.sourceCutoff;
  j["durationMs"] = r.durationMs;
  return j;
}

Json toJson(const VantrelImportJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["status"] = job.status;
  j["phase"] = job.phase;
  j["completed"] = job.completed;
  j["total"] = job.total;
  j["projects"] = job.projects;
  j["snapshots"] = job.snapshots;
  j["startedAt"] = job.startedAt;
  if (!job.backupPath.empty()) j["backupPath"] = job.backupPath;
  if (job.report) j["report"] = fullImportReportJson(*job.report);
  if (!job.error.empty()) j["error"] = job.error;
  return j;
}

Json toJson(const ImportReport& r) {
  Json j = Json::object();
  j["projects"] = r.projects;
  j["keywords"] = r.keywords;
  j["historyChecks"] = r.historyChecks;
  j["skipped"] = r.skipped;
  j["warnings"] = warningsJson(r.warnings);
  j["source"] = r.source;
  j["durationMillis"] = r.durationMillis;
  return j;
}

// The running or last job.
struct App::VantrelImportTask {
  VantrelImportJob job;  // guarded by importMu_
  Context ctx;           // the job's own, derived from the window context
  CancelFunc cancel;
  // Ends once, when the task ends: its waiters wake.
  Context done;
  CancelFunc raiseDone;
  // The job's admission: the import mark until the final state is set, the count until the task
  // ends. Used by the task's thread only.
  std::optional<Admission::Ticket> ticket;
  std::thread thread;  // joined by the next admission or by close
};

Result<std::shared_ptr<App::VantrelImportTask>>
App::registerVantrelImport(const std::string& folder, std::int64_t limit,
                           VantrelImportJob* admitted) {
  if (limit < 0 || limit > kMaxImportLimit) return fail(errors::kBadImportLimit);
  if (folder.empty()) return fail(errors::kImportFolderMissing);

  Admission::Entry entry;
  entry.importChecksRunning = [this] { return !checkJobs_.empty(); };
  auto ticket = admission_.enter("", errors::kImportAdmission, std::move(entry));
  if (!ticket) return fail(std::move(ticket.error()));
  // Close waits for this call too, which may still be joining the previous job's thread.
  const Admission::Ticket registering = ticket->alsoCount();

  auto task = std::make_shared<VantrelImportTask>();
  std::tie(task->ctx, task->cancel) = Context::withCancel(context());
  std::tie(task->done, task->raiseDone) = Context::withCancel(Context::background());
  task->ticket.emplace(std::move(*ticket));
  task->job.id = randomHex(12);
  task->job.status = "running";
  task->job.phase = "backup";
  task->job.startedAt = formatLocalNano(clock_.now());
  if (admitted != nullptr) *admitted = task->job;

  std::shared_ptr<VantrelImportTask> previous;
  {
    std::lock_guard lock(importMu_);
    previous = std::exchange(vantrelImport_, task);
    // Close may have begun after the admission and looked for a job to cancel before this one
    // was stored: it then waits for this task, which must not run its whole course.
    if (admission_.closing()) task->cancel();
    try {
      task->thread =
          std::thread([this, task, folder, limit] { runVantrelImport(task, folder, limit); });
    } catch (const std::system_error& e) {
      // The job never began: the previous one stays the last, and the admission ends with the
      // task. The program goes on.
      vantrelImport_ = previous;
      task->cancel();
      task->raiseDone();
      task->ticket.reset();
      return fail(wrap(errors::kImportThreadFailed, Error(systemErrorText(e.code().value()))));
    }
  }
  // The previous job has ended (the admission passed): at most its last steps are left.
  if (previous && previous->thread.joinable()) previous->thread.join();
  return task;
}

void App::stopVantrelImport() {
  CancelFunc cancel;
  {
    std::lock_guard lock(importMu_);
    if (vantrelImport_) cancel = vantrelImport_->cancel;
  }
  if (cancel) cancel();
}

void App::joinVantrelImport() {
  std::shared_ptr<VantrelImportTask> task;
  {
    std::lock_guard lock(importMu_);
    task = vantrelImport_;
  }
  if (task && task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id())
    task->thread.join();
}

void App::runVantrelImport(std::shared_ptr<VantrelImportTask> task, std::string folder,
                           std::int64_t limit) {
  // On every way out: the job's context ends, its waiters wake, its count ends (close may pass;
  // it joins the thread after its wait). The import mark ended with the final state already,
  // unless the task left early.
  ScopeExit finish([task] {
    task->cancel();
    task->raiseDone();
    task->ticket.reset();
  });
  const Context& ctx = task->ctx;

  // Sends a copy of the job as it is after `change`, made under importMu_.
  auto update = [this, task](auto change) {
    VantrelImportJob copy;
    {
      std::lock_guard lock(importMu_);
      change(task->job);
      copy = task->job;
    }
    emitEvent("import:progress", toJson(copy));
  };

  importer::FullImportReport report;
  std::optional<Error> failure;

  const std::filesystem::path backup = std::filesystem::path(store_->path()).parent_path() /
                                       "backups" /
                                       fmt::format("before-vantrel-{}.db", unixNanos(clock_.now()));
  if (auto st = store::backupDatabase(ctx, store_->path(), backup); !st) {
    failure = st.error();
  } else {
    {
      std::lock_guard lock(importMu_);
      task->job.backupPath = backup.string();
    }

    importer::FullImportOptions options;
    options.projectLimit = limit;
    options.progress = [&update](const importer::ImportProgress& p) {
      update([&p](VantrelImportJob& job) {
        if (job.phase != "cancelling") job.phase = p.phase;
        job.completed = p.completed;
        job.total = p.total;
        job.projects = p.projects;
        job.snapshots = p.snapshots;
      });
    };
    std::optional<ImportedSyncItems> items;
    if (workspaceManager()) {
      items.emplace();
      options.afterProject = [&items](const std::string& id) { items->addProject(id); };
      options.afterSnapshot = [&items](const std::string& id) { items->addCheck(id); };
    }

    const TimePoint importStarted = clock_.now();
    Status imported = [&]() -> Status {
      try {
        return options_.importRunner
                   ? options_.importRunner(ctx, folder, *store_, options, report)
                   : importer::VantrelFolder{}.importAll(ctx, folder, *store_, options, report);
      } catch (const std::bad_alloc&) {
        // The job ends as failed; the program goes on.
        return fail(errors::kImportOutOfMemory);
      } catch (const std::system_error& e) {
        return fail(wrap(errors::kImportSystemFailure, Error(systemErrorText(e.code().value()))));
      }
    }();
    if (!imported) {
      failure = imported.error();
      // The run gives no duration with its error; the user still reads the time it took.
      report.durationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - importStarted)
              .count();
    }

    auto syncProgress = [&update](std::int64_t completed, std::int64_t total) {
      update([&](VantrelImportJob& job) {
        if (job.phase != "cancelling") job.phase = "sync";
        job.completed = completed;
        job.total = total;
      });
    };
    const ImportedSyncItems none;
    if (auto st = publishImportedItems(ctx, syncProgress, items ? *items : none, report.warnings);
        !st) {
      report.warnings.push_back("Данные сохранены локально; синхронизация импорта не завершена: " +
                                userText(st.error().text()) +
                                ". Повторный импорт продолжит публикацию.");
      if (!failure && (is(st.error(), ErrCanceled) || is(st.error(), ErrDeadline)))
        failure = st.error();
    }
  }

  update([&](VantrelImportJob& job) {
    job.report = report;
    if (failure && (is(*failure, ErrCanceled) || is(*failure, ErrDeadline))) {
      job.status = job.phase = "cancelled";
      job.error = kCancelledText;
    } else if (failure) {
      job.status = job.phase = "failed";
      job.error = store::errors::sqliteFailuresInWords(failure->text());
    } else {
      job.status = job.phase = "completed";
      job.completed = job.total;
    }
    // Ended for everyone who reads the job: the next import and the other operations may enter.
    task->ticket->endImport();
  });
}

Status App::publishImportedItems(const Context& ctx,
                                 const std::function<void(std::int64_t, std::int64_t)>& progress,
                                 const ImportedSyncItems& items,
                                 std::vector<std::string>& warnings) {
  auto manager = workspaceManager();
  if (!manager || (items.projects.empty() && items.checks.empty())) return ok();

  auto annotations = store::listCheckAnnotations(*store_, ctx);
  if (!annotations) return fail(annotations.error());
  std::map<std::string, std::string> labelled;  // check id to the project of its label
  for (const auto& a : *annotations) {
    if (items.checkIDs.contains(a.checkId)) labelled[a.checkId] = a.projectId;
  }

  const auto total = static_cast<std::int64_t>(items.projects.size() + items.checks.size());
  progress(0, total);
  std::int64_t i = 0;
  auto report = [&](bool skipped) {
    if (skipped || i % kSyncProgressEvery == 0 || i == total) progress(i, total);
  };
  for (const std::string& projectId : items.projects) {
    ++i;
    if (auto err = ctx.err()) return fail(*err);
    bool exported = false;
    auto published = manager->publishExportedProject(
        ctx, projectId, [&](const Context& c) -> Result<model::ImportedProject> {
          auto record = store::exportProject(*store_, c, projectId);
          exported = record.has_value();
          return record;
        });
    if (!published && !exported && is(published.error(), ErrInTrash)) {
      report(true);
      continue;
    }
    if (!published && !exported) return fail(published.error());
    if (!published) return fail(wrap("проект", published.error()));
    report(false);
  }
  for (const std::string& checkId : items.checks) {
    ++i;
    if (auto err = ctx.err()) return fail(*err);
    if (auto published = manager->publishRun(ctx, checkId); !published) {
      if (is(published.error(), ErrInTrash)) {
        report(true);
        continue;
      }
      // No later try carries it either: the user is told of this run, and the others go on.
      if (is(published.error(), store::ErrSourceTooLargeToTravel)) {
        warnings.push_back("Данные сохранены локально; " + published.error().text() + ".");
        report(true);
        continue;
      }
      return fail(wrap("съём", published.error()));
    }
    if (auto it = labelled.find(checkId); it != labelled.end()) {
      if (auto published = manager->publishCheckAnnotation(ctx, it->second, checkId); !published)
        return fail(wrap("подпись", published.error()));
    }
    report(false);
  }
  return ok();
}

Result<VantrelImportJob> App::startVantrelImportPath(const std::string& folder,
                                                     std::int64_t limit) {
  VantrelImportJob admitted;
  auto task = registerVantrelImport(folder, limit, &admitted);
  if (!task) return fail(task.error());
  return admitted;
}

Result<ImportReport> App::importVantrelPath(const std::string& folder, std::int64_t limit) {
  auto registered = registerVantrelImport(folder, limit, nullptr);
  if (!registered) return fail(registered.error());
  const std::shared_ptr<VantrelImportTask> task = *registered;

  // Wakes on the job's end or on the window's, whichever comes first.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  };
  {
    OnDoneGuard onJob(task->done, wake);
    std::optional<OnDoneGuard> onWindow;
    if (ctx_) onWindow.emplace(*ctx_, wake);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }
  // The window closed first: the quit cancels the job right after, so the answer is the one a
  // cancelled job gives (with the counts so far), the same as without a window.
  const bool windowEnded = !task->done.done() && ctx_ && ctx_->err();

  VantrelImportJob job;
  {
    std::lock_guard lock(importMu_);
    job = task->job;
  }
  ImportReport answer;
  answer.source = folder;
  if (job.report) {
    answer.projects = job.report->projectCount;
    answer.keywords = job.report->keywordCount;
    answer.historyChecks = job.report->snapshotCount;
    answer.warnings = job.report->warnings;
    answer.durationMillis = job.report->durationMs;
  }
  if (windowEnded) {
    return fail(Error::withDetail(kCancelledText, std::make_shared<ImportReportDetail>(answer)));
  }
  if (!job.error.empty())
    return fail(Error::withDetail(job.error, std::make_shared<ImportReportDetail>(answer)));
  return answer;
}

Result<VantrelImportJob> App::startVantrelImport(std::int64_t limit) {
  auto folder = chooseImportFolder();
  if (!folder) return fail(folder.error());
  return startVantrelImportPath(*folder, limit);
}

Result<ImportReport> App::importVantrelFolder(std::int64_t limit) {
  auto folder = chooseImportFolder();
  if (!folder) return fail(folder.error());
  return importVantrelPath(*folder, limit);
}

Result<std::string> App::chooseImportFolder() {
  if (!ctx_ || !options_.services.folderDialog) return fail(errors::kFolderChoiceNeedsDesktop);
  auto chosen = options_.services.folderDialog(kFolderDialogTitle);
  if (!chosen) return fail(chosen.error());
  if (chosen->empty()) return fail(errors::kImportFolderNotChosen);
  return chosen;
}

std::optional<VantrelImportJob> App::getVantrelImport() {
  std::lock_guard lock(importMu_);
  if (!vantrelImport_) return std::nullopt;
  return vantrelImport_->job;
}

Status App::cancelVantrelImport(const std::string& importId) {
  CancelFunc cancel;
  VantrelImportJob copy;
  {
    std::lock_guard lock(importMu_);
    if (!vantrelImport_ || vantrelImport_->job.id != importId) return fail(errors::kImportNotFound);
    if (vantrelImport_->job.status != "running") return ok();
    vantrelImport_->job.phase = "cancelling";
    cancel = vantrelImport_->cancel;
    copy = vantrelImport_->job;
  }
  cancel();
  emitEvent("import:progress", toJson(copy));
  return ok();
}

}  // namespace talvex::app

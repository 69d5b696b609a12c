// The update operations of the App and the hand-over to the update helper.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "app/update_controller.h"
#include "app/update_helper.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/process.h"
#include "store/backup.h"
#include "updater/download.h"
#include "updater/installation.h"

namespace talvex::app {

namespace {

constexpr const char* kInstallNeedsDesktop = "установка обновления доступна в desktop-программе";
constexpr const char* kInstallBusy = "дождитесь завершения съёмов и импорта перед обновлением";
constexpr const char* kNotReleaseProgram =
    "обновление устанавливается только из релизной программы talvex";
constexpr const char* kBackupFailed = "резервная копия данных не создана";  // + ": " + cause
constexpr const char* kFolderReadOnly = "нет доступа на запись в папку программы {}: {}";

// The helper replaces the program in its folder: a folder it cannot write to would only fail
// after this program has quit. Tried with a file of its own rather than asked, so read-only
// mounts and access lists count too.
Status checkWritableFolder(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / (".talvex-write-check-" + randomHex(8));
  // O_EXCL lets the open succeed for a new file alone, so a file or link that already has this
  // name is neither opened nor emptied. The random part of the name keeps two probes in the same
  // folder apart.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format(kFolderReadOnly, folder.string(), systemErrorText(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return ok();
}

// Turns a controller outcome into the App's result. When an error is set it wins and the status
// beside it is dropped, so a caller gets one or the other.
Result<UpdateStatus> answer(UpdateOutcome outcome) {
  if (outcome.error) return fail(std::move(*outcome.error));
  return std::move(outcome.status);
}

// "20260101-000000" in UTC.
std::string backupStamp(TimePoint now) {
  // The time is floored twice: to the second, then to the day, and the difference of the two is
  // the time of day. For 5.7 s after midnight on 1 January 2026 the day is 2026-01-01 and the rest
  // 5 s, giving "20260101-000005". The zero-padded fields make the text sort by time; two calls
  // within one second give the same text.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(seconds - day);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

// Creates the controller on first use. The mutex covers the lookup and the creation, not the work
// done through the returned reference, so updates_ must not be replaced or reset while a caller
// still uses it.
UpdateController& App::updates() {
  std::lock_guard lock(updatesMu_);
  if (!updates_) {
    UpdateController::Hooks hooks;
    hooks.dataDirectory = dataDirectory();
    hooks.emit = [this](const UpdateStatus& status) { emitEvent("update:event", toJson(status)); };
    // Asks for ctx_ at the time of the call, so a controller made before the window exists still
    // notices it later.
    hooks.hasWindow = [this] { return ctx_.has_value(); };
    hooks.clock = &clock_;
    updates_ = std::make_unique<UpdateController>(options_.updates, std::move(hooks));
  }
  return *updates_;
}

UpdateStatus App::getUpdateStatus() {
  return updates().status();
}

Result<UpdateStatus> App::saveUpdateSettings(const UpdateSettings& settings) {
  return answer(updates().saveSettings(settings));
}

Result<UpdateStatus> App::checkForUpdates() {
  return answer(updates().check());
}

Result<UpdateStatus> App::downloadUpdate() {
  return answer(updates().download());
}

void App::startUpdateChecks() {
  updates().startPeriodic();
}

// Reads updates_ directly instead of calling updates(), which would create a controller just to
// cancel it. The pointer is copied under the lock and used after it, so cancel() runs without
// updatesMu_ held and other threads can still reach the controller meanwhile.
void App::cancelLongOperations() {
  UpdateController* controller = nullptr;
  {
    std::lock_guard lock(updatesMu_);
    controller = updates_.get();
  }
  if (controller != nullptr) controller->cancel();
  stopVantrelImport();
  cancelFeedbackSend();
}

void App::stopUpdateChecks() {
  UpdateController* controller = nullptr;
  {
    std::lock_guard lock(updatesMu_);
    controller = updates_.get();
  }
  if (controller != nullptr) controller->stop();
}

// Runs the hand-over inside the controller's install call and quits once it has succeeded. Until
// then an error returns with admission still open and the window untouched, so the program goes on
// working. After it the order matters: admission closes before the exit is prepared and the window
// is told to close.
Status App::installUpdate() {
  if (!ctx_) return fail(kInstallNeedsDesktop);
  // No check job or import starts, and close does not begin, until the hand-over has ended.
  auto hold = admission_.hold(kInstallBusy, [this] { return !checkJobs_.empty(); });
  if (!hold) return fail(std::move(hold.error()));
  auto st = updates().install(
      [&](const std::filesystem::path& folder, const updater::Manifest& manifest) {
        return handOverUpdate(folder, manifest.version);
      });
  if (!st) return st;
  // The helper waits for this process to end: nothing may start any more.
  admission_.close();
  prepareDesktopExit();
  // The shell's quit runs on a task of the controller's own; the coming close is a real quit.
  if (auto closed = closeDesktopWindow(); !closed) logLine(closed.error().text());
  // A window that did not close is logged, not returned as an error: the helper is already started
  // and admission already closed, so the hand-over itself stands.
  return ok();
}

// Prepares the version folder and starts the helper as the very last step, because the helper
// works from what the earlier steps leave there. The checks of arguments, program name and write
// access come before the backup, so a refusal by them leaves no new backup, plan or helper copy.
Status App::handOverUpdate(const std::filesystem::path& folder, const std::string& version) {
  const UpdateOptions& o = options_.updates;
  if (auto st = updater::validateUpdateArguments(o.arguments); !st) return st;
  if (auto st = ensureNoUpdateHelperAtWork(folder); !st) return st;

  std::filesystem::path executable = o.executable;
  if (executable.empty()) {
    auto own = platform::currentExecutable();
    if (!own) return fail(std::move(own.error()));
    executable = std::move(*own);
  }
  std::error_code ec;
  // The path goes into the plan for another process; a relative one would depend on that process's
  // working directory.
  executable = std::filesystem::absolute(executable, ec);
  if (ec) return fail(Error(systemErrorText(ec)));
  if (executable.filename() != updater::kExecutableName) return fail(kNotReleaseProgram);

  auto digest = updater::fileSHA256(executable);
  if (!digest) return fail(std::move(digest.error()));
  if (auto st = checkWritableFolder(executable.parent_path()); !st) return st;

  // The backup precedes the plan and the helper copy: when it fails, the hand-over ends with the
  // old program still running and no new plan written.
  const std::filesystem::path backup =
      folder / fmt::format("before-update-{}.db", backupStamp(clock_.now()));
  if (auto st = store::backupDatabase(context(), dataDirectory() / "talvex.db", backup); !st) {
    return fail(wrap(kBackupFailed, std::move(st.error())));
  }
  // Every attempt adds one: the newest few are enough to go back to.
  updater::pruneDatabaseBackups(folder, updater::kKeptDatabaseBackups);

  updater::UpdateInstallation plan;
  plan.target = executable.string();
  // The helper waits for this process id to end before it replaces the executable, so it must be
  // the id of the program that is about to quit.
  plan.parentPid = ::getpid();
  plan.oldSha256 = *digest;
  plan.version = version;
  plan.arguments = o.arguments;
  // Written in one atomic step and before the helper starts, so the helper cannot meet a
  // half-written plan.
  if (auto st = writeFileAtomic(folder / updater::kPlanName, dumpJson(updater::toJson(plan)),
                                kDataFileMode, ".install-");
      !st) {
    return st;
  }

  const std::filesystem::path helper = folder / updater::kHelperName;
  // An earlier attempt may have left its helper here. Removing the name first makes the copy a new
  // file instead of a rewrite of the old one; on a first attempt there is nothing to remove, hence
  // ENOENT passes.
  if (::unlink(helper.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("удалить файл {}: {}", helper.string(), systemErrorText(errno)));
  }
  if (auto st = updater::copyFile(executable, helper, kExecutableMode); !st) return st;

  const std::vector<std::string> arguments = {"--apply-update", folder.string()};
  if (o.startHelper) return o.startHelper(helper, arguments);
  // A session of its own detaches the helper from this program's terminal and session, since it
  // has to go on after this process ends. It is started and not waited for: waiting here would
  // block both, as the helper itself waits for this process.
  auto started = platform::startInNewSession(helper, arguments);
  if (!started) return fail(std::move(started.error()));
  return ok();
}

}  // namespace talvex::app

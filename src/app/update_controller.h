// The update controller: one per App, made on first use (App::updates). It keeps the update
// settings in "updates.json", checks the catalog on request and every 6 hours (the first pass 4 s
// after the start), downloads the release file for this platform into a folder per version with
// the verified catalog beside it, and reports every change as "update:event".
//
// Checks, downloads and settings changes exclude each other through the busy flag: the network
// and file work runs outside the mutex while busy is set. Once stopped the controller refuses
// every change for good; status() keeps working.
//
// Thread contract: thread-safe. mu_ is the controller's only lock; it is held briefly, never
// while an event is sent, and never while the App's update mutex is taken. install() holds it
// for the whole hand-over and is called with the App's admission held (see App::installUpdate).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/updates.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "platform/process.h"
#include "updater/catalog.h"

namespace talvex::app {

// A status with an operation's error beside it (an error is also kept as the status's text).
struct UpdateOutcome {
  UpdateStatus status;
  std::optional<Error> error;
};

class UpdateController {
public:
  struct Hooks {
    std::filesystem::path dataDirectory;  // the data directory in use
    // The App's one emit, with the status's JSON as "update:event".
    std::function<void(const UpdateStatus&)> emit;
    // Whether the App holds the window's context (installing is possible).
    std::function<bool()> hasWindow;
    Clock* clock = nullptr;  // the system clock when null
  };

  // Reads "updates.json" over the defaults (silently keeping them when it cannot be read).
  UpdateController(const UpdateOptions& options, Hooks hooks);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // Once the program's file has been replaced while it runs (another instance installed an
  // update), the status is "error" with "программа уже обновлена; перезапустите Talvex" for good,
  // and every operation below answers that text.
  UpdateStatus status();
  // Errors: "программа уже обновлена; перезапустите Talvex", the address rule's, "дождитесь
  // завершения проверки обновления", the file system's.
  UpdateOutcome saveSettings(const UpdateSettings& settings);
  // Errors: "программа уже обновлена; перезапустите Talvex" (the program's file was replaced
  // while it runs: another instance installed an update), "проверка обновления уже выполняется",
  // the catalog's, "каталог обновлений предлагает
  // версию %s ниже уже проверенной %s" (a replayed older catalog: the status stays as it was).
  // The same release offered again after its installation failed keeps that failure as its error.
  UpdateOutcome check();
  // Errors: "программа уже обновлена; перезапустите Talvex", "операция обновления уже
  // выполняется", "сначала проверьте доступную версию", the kept
  // catalog's, the download's.
  UpdateOutcome download();

  // Runs `handOver` with the version folder and the checked manifest, holding mu_ throughout,
  // once a verified download is there. Errors: "программа уже обновлена; перезапустите Talvex"
  // (as for check and download), "обновление ещё не скачано", "обновление не
  // готово к установке: %w" (the status is then "available" with the cause's text), then
  // handOver's.
  using HandOver =
      std::function<Status(const std::filesystem::path& folder, const updater::Manifest& manifest)>;
  [[nodiscard]] Status install(const HandOver& handOver);

  // Tells the helper that installed this version, if one did, that the program works (once).
  void markReady();

  // Starts the periodic task once; nothing after stop(). It first sweeps what an update helper
  // ended half-way left behind.
  void startPeriodic();
  // Refuses every change from now on and cancels a running check or download, without waiting:
  // the quit's first step, so that a caller waiting for the operation gets its answer at once.
  void cancel();
  // cancel(), then waits for the running operation and the periodic task.
  void stop();

  // The folder of a version's files.
  std::filesystem::path versionFolder(const std::string& version) const;

private:
  UpdateStatus copyLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The error of an operation refused because the program's file was replaced, shown as the
  // status from then on; nothing while it is the running program.
  std::optional<Error> replacedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void emitCurrent();
  void periodic(const Context& ctx);
  std::string nowText() const;

  // Constant after construction.
  const std::filesystem::path directory_;   // "updates" in the data directory
  const std::filesystem::path configPath_;  // "updates.json"
  const Hooks hooks_;
  Clock& clock_;
  const updater::Client client_;
  // The program's file as it was at the start; nothing when it could not be read.
  const std::optional<platform::ProgramImage> image_;
  Context ctx_;
  CancelFunc cancel_;

  WaitGroup work_;  // own synchronisation: a running check or download

  std::mutex mu_;
  UpdateStatus status_ GUARDED_BY(mu_);  // canInstall never stored
  updater::Manifest manifest_ GUARDED_BY(mu_);
  std::string envelope_ GUARDED_BY(mu_);
  std::optional<updater::Artifact> artifact_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool replaced_ GUARDED_BY(mu_) = false;  // the program's file is another one now
  bool marked_ GUARDED_BY(mu_) = false;    // markReady has run
  // The highest release version verified so far ("updates/verified-version"); empty: none.
  std::string verifiedVersion_ GUARDED_BY(mu_);
  std::jthread periodic_ GUARDED_BY(mu_);
};

}  // namespace talvex::app

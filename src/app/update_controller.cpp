/*
 * Runs the update cycle of one program: it fetches a signed catalog, compares it with the running
 * version, downloads the offered file, and hands the verified folder to an installer callback.
 * Each operation tests its preconditions under mu_, sets busy_, works unlocked on local copies,
 * then locks again to publish the result in status_. A successful check fills manifest_, envelope_
 * and artifact_; download and install depend on them, so check must come first. A background
 * thread drives the same check and download as outside callers do. Shutdown sets stopped_, cancels
 * the shared context, and waits for both the running operation and that thread.
 */
#include "app/update_controller.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "updater/download.h"
#include "updater/installation.h"

namespace talvex::app {

namespace {

constexpr const char* kSettingsBusy = "дождитесь завершения проверки обновления";
constexpr const char* kCheckBusy = "проверка обновления уже выполняется";
constexpr const char* kDownloadBusy = "операция обновления уже выполняется";
constexpr const char* kNotChecked = "сначала проверьте доступную версию";
constexpr const char* kNotDownloaded = "обновление ещё не скачано";
constexpr const char* kNotReady = "обновление не готово к установке";  // + ": " + cause
constexpr const char* kInstallFailed = "установка версии {} не удалась: {}";
constexpr const char* kProgramUpdated = "программа уже обновлена; перезапустите Talvex";
constexpr const char* kOlderCatalog =
    "каталог обновлений предлагает версию {} ниже уже проверенной {}";
// "verified-version" holds one version.
constexpr std::size_t kMaxVersionBytes = 64;

// "updates.json" holds two small values.
constexpr std::size_t kMaxUpdateSettingsBytes = 64 * 1024;
constexpr auto kFirstPass = std::chrono::seconds(4);
constexpr auto kPassInterval = std::chrono::hours(6);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// A missing, oversized, malformed or wrongly typed file yields the defaults as a whole. A valid
// file that lacks a key loses only that key to the default.
UpdateSettings loadSettings(const std::filesystem::path& path, UpdateSettings defaults) {
  auto text = readFileLimited(path, kMaxUpdateSettingsBytes);
  if (!text) return defaults;
  auto json = parseStrictJson(*text);
  if (!json) return defaults;
  auto read = readUpdateSettings(*json, defaults);
  return read ? *read : defaults;
}

const char* idleWord(const UpdateSettings& settings) {
  return settings.manifestUrl.empty() ? "not_configured" : "idle";
}

// The result is a view into the argument, so the caller's text must outlive it. For "  a b \n"
// first is 2 and the last non-blank is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The highest version verified so far; empty when none is recorded.
std::string loadVerifiedVersion(const std::filesystem::path& path) {
  auto text = readFileLimited(path, kMaxVersionBytes);
  if (!text) return {};
  const std::string version(trimBlanks(*text));
  // Comparing the version with itself serves as a syntax check: the order is of no interest, only
  // whether the text could be compared at all. Unusable text counts as no record.
  return updater::versionCompare(version, version) ? version : std::string();
}

updater::ClientOptions clientOptions(const UpdateOptions& o) {
  updater::ClientOptions c;
  c.caFile = o.caFile;
  c.lowSpeedBytes = o.lowSpeedBytes;
  c.lowSpeedTime = o.lowSpeedTime;
  return c;
}

// Without an image replacedLocked() has nothing to compare with and does not report a replacement.
std::optional<platform::ProgramImage> imageOf(const std::filesystem::path& executable) {
  auto image = platform::programImage(executable);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

// The initialisers run in the order the members are declared. directory_ and configPath_ must read
// hooks before it is moved into hooks_, and clock_ must come after hooks_ because it reads the
// moved copy.
UpdateController::UpdateController(const UpdateOptions& options, Hooks hooks)
    : directory_(hooks.dataDirectory / "updates"),
      configPath_(hooks.dataDirectory / "updates.json"), hooks_(std::move(hooks)),
      clock_(hooks_.clock != nullptr ? *hooks_.clock : Clock::system()),
      client_(updater::decodePublicKey(options.publicKey), clientOptions(options)),
      image_(imageOf(options.executable)) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
  UpdateSettings defaults;
  defaults.manifestUrl = options.defaultManifestUrl;
  const UpdateSettings settings = loadSettings(configPath_, defaults);
  const std::string verified = loadVerifiedVersion(directory_ / updater::kVerifiedVersionName);
  // A failed installation leaves this program running with the reason in the version's folder.
  std::string failure;
  if (auto version = updater::latestInstallFailure(directory_, kVersion)) {
    failure = fmt::format(kInstallFailed, *version,
                          updater::installFailure(directory_, *version).value_or(""));
  }
  std::lock_guard lock(mu_);
  status_.currentVersion = kVersion;
  status_.settings = settings;
  status_.status = idleWord(settings);
  status_.error = failure;
  verifiedVersion_ = verified;
}

UpdateController::~UpdateController() {
  stop();
}

std::filesystem::path UpdateController::versionFolder(const std::string& version) const {
  return directory_ / version;
}

// canInstall is worked out afresh for each copy, since the window can come and go without a status
// change. The hasWindow hook runs with mu_ held, so it must not call back into this controller:
// the mutex is not recursive.
UpdateStatus UpdateController::copyLocked() const {
  UpdateStatus copy = status_;
  copy.canInstall = copy.status == "downloaded" && hooks_.hasWindow && hooks_.hasWindow();
  return copy;
}

// Once seen, the replacement is final and the file is not probed again. The error is written into
// status_ on every call, because an operation that was already running may have published its own
// result since: a check ending in "available" is turned back into "error" by the next status().
std::optional<Error> UpdateController::replacedLocked() {
  if (!replaced_) {
    if (!image_ || !platform::programReplaced(*image_)) return std::nullopt;
    replaced_ = true;
  }
  status_.status = "error";
  status_.error = kProgramUpdated;
  return Error(kProgramUpdated);
}

// Reading the status also probes for a replaced program, so this call can change status_.
UpdateStatus UpdateController::status() {
  std::lock_guard lock(mu_);
  (void)replacedLocked();
  return copyLocked();
}

// Must be called without mu_: status() takes it and has released it by the time the hook runs,
// which lets the hook call status() itself.
void UpdateController::emitCurrent() {
  if (hooks_.emit) hooks_.emit(status());
}

std::string UpdateController::nowText() const {
  return formatUTCNano(std::chrono::floor<std::chrono::seconds>(clock_.now()));
}

UpdateOutcome UpdateController::saveSettings(const UpdateSettings& wanted) {
  UpdateSettings settings = wanted;
  settings.manifestUrl = std::string(trimBlanks(settings.manifestUrl));
  std::lock_guard lock(mu_);
  if (auto replaced = replacedLocked()) return {copyLocked(), replaced};
  // An empty address is accepted without the URL rule; it switches checking off and gives
  // "not_configured".
  if (!settings.manifestUrl.empty()) {
    if (auto st = updater::httpsURL(settings.manifestUrl); !st) return {copyLocked(), st.error()};
  }
  if (busy_ || stopped_) return {copyLocked(), Error(kSettingsBusy)};
  // Replaced whole, never rewritten in place: a failed or interrupted write keeps the old file.
  if (auto st =
          writeFileAtomic(configPath_, dumpJson(toJson(settings)), kDataFileMode, ".updates-");
      !st) {
    return {copyLocked(), st.error()};
  }
  // Memory changes only after the file is written, so a failed write leaves both at the old
  // settings. The kept catalog and artifact came from the previous address and are dropped:
  // download() then asks for a new check. verifiedVersion_ stays, so a new address cannot offer an
  // older release either.
  status_.settings = settings;
  status_.status = idleWord(settings);
  status_.error.clear();
  envelope_.clear();
  artifact_.reset();
  return {copyLocked(), std::nullopt};
}

UpdateOutcome UpdateController::check() {
  std::string address;
  std::string before;
  {
    std::lock_guard lock(mu_);
    if (auto replaced = replacedLocked()) return {copyLocked(), replaced};
    if (busy_ || stopped_) return {copyLocked(), Error(kCheckBusy)};
    // With no address there is nothing to do: the caller gets the unchanged status, with no error
    // and no event.
    if (status_.settings.manifestUrl.empty()) return {copyLocked(), std::nullopt};
    address = status_.settings.manifestUrl;
    // Kept so that a refused older catalog can put back the word that "checking" replaces below.
    before = status_.status;
    // busy_ and work_ are raised under the same lock that tested stopped_. stop() sets stopped_
    // under that lock before it waits, so an operation is either refused or waited for.
    busy_ = true;
    work_.add();
    status_.status = "checking";
    status_.error.clear();
  }
  emitCurrent();

  auto checked = client_.checkWithCatalog(ctx_, address, kVersion, updater::kPlatformOS,
                                          updater::kPlatformArch);
  // A signed catalog older than one already verified is a replay (a mirror holding users on an
  // old release): refused, and what was shown before stays.
  std::string verified;
  {
    // The copy stays current after the lock is released: once constructed, the controller changes
    // verifiedVersion_ only in check(), and busy_ admits one check at a time.
    std::lock_guard lock(mu_);
    verified = verifiedVersion_;
  }
  std::optional<Error> replayed;
  // From here an empty "verified" means that the offered version is to be recorded. With "1.4.0"
  // recorded, an offer of "1.3.9" sets replayed, "1.4.0" leaves the record alone, and "1.5.0"
  // clears the variable so that the next step stores it.
  if (checked && !verified.empty()) {
    if (auto order = updater::versionCompare(checked->manifest.version, verified);
        order && *order < 0) {
      replayed = Error(fmt::format(kOlderCatalog, checked->manifest.version, verified));
    } else if (order && *order > 0) {
      verified.clear();
    }
  }
  if (checked && !replayed && verified.empty()) {
    verified = checked->manifest.version;
    // The result of the write does not decide the check: the version is also raised in memory
    // below and holds there for the rest of this run.
    if (ensureDir(directory_, kPrivateDirMode)) {
      (void)writeFileAtomic(directory_ / updater::kVerifiedVersionName, verified, kDataFileMode,
                            ".verified-");
    }
  }

  // A copy already in its folder needs no download; hashed before the lock is taken again, while
  // busy keeps every other change of the folder away.
  bool cached = false;
  std::optional<std::string> failure;
  if (checked && !replayed) {
    // This always holds a value: the offered version, or an empty one when the catalog has no file
    // for this platform. The periodic task passes nullopt instead, since it prunes before any
    // offer is known.
    const std::optional<std::string> offered =
        checked->artifact ? checked->manifest.version : std::string();
    updater::pruneUpdateFolders(directory_, kVersion, offered);
    if (checked->artifact) {
      const std::string& version = checked->manifest.version;
      cached = updater::verifyCachedUpdate(versionFolder(version), client_.publicKey(),
                                           checked->manifest, *checked->artifact)
                   .has_value();
      if (auto text = updater::installFailure(directory_, version)) {
        failure = fmt::format(kInstallFailed, version, *text);
      }
    }
  }

  std::optional<Error> error;
  {
    // Result and busy_ change under one lock, so nobody can start an operation on a half-published
    // check.
    std::lock_guard lock(mu_);
    busy_ = false;
    status_.checkedAt = nowText();
    // manifest_, envelope_ and artifact_ are left alone here, so a release that was "downloaded"
    // before the refused check can still be installed.
    if (replayed) {
      error = replayed;
      status_.status = before;
      status_.error = error->text();
    } else if (!checked) {
      error = checked.error();
      // The manifest and the file of a failed check are none; the shown release stays.
      manifest_ = updater::Manifest{};
      envelope_.clear();
      artifact_.reset();
      status_.status = "error";
      status_.error = error->text();
    } else {
      if (!verified.empty()) verifiedVersion_ = verified;
      manifest_ = checked->manifest;
      envelope_ = checked->catalog;
      artifact_ = checked->artifact;
      status_.latestVersion = manifest_.version;
      status_.notes = manifest_.notes;
      status_.publishedAt = manifest_.publishedAt;
      status_.status = "current";
      status_.downloadedBytes = 0;
      status_.totalBytes = 0;
      if (artifact_) {
        status_.status = "available";
        status_.totalBytes = artifact_->size;
        // The file is already in its folder and verified, so install() is possible without a call
        // to download().
        if (cached) {
          status_.status = "downloaded";
          status_.downloadedBytes = artifact_->size;
        }
        // The same release offered again after its installation failed: the reason stays in view.
        if (failure) status_.error = *failure;
      }
    }
  }
  emitCurrent();
  UpdateOutcome out{status(), error};
  // Must stay the last use of the controller: once the count drops, stop() may return and the
  // destructor may go on to destroy the members. That is why the event and the returned status
  // come first.
  work_.done();
  return out;
}

UpdateOutcome UpdateController::download() {
  updater::Artifact artifact;
  updater::Manifest manifest;
  std::string envelope;
  {
    std::lock_guard lock(mu_);
    if (auto replaced = replacedLocked()) return {copyLocked(), replaced};
    if (busy_ || stopped_) return {copyLocked(), Error(kDownloadBusy)};
    if (!artifact_) return {copyLocked(), Error(kNotChecked)};
    // The download works on these copies, because it runs without mu_.
    artifact = *artifact_;
    manifest = manifest_;
    envelope = envelope_;
    // The kept catalog must still vouch for exactly this manifest and artifact. If it does not,
    // both envelope_ and artifact_ are dropped, and the next download() answers that a check is
    // needed.
    if (auto st = updater::validateUpdateCatalog(envelope, client_.publicKey(), manifest, artifact);
        !st) {
      status_.status = "error";
      status_.error = st.error().text();
      envelope_.clear();
      artifact_.reset();
      return {copyLocked(), st.error()};
    }
    busy_ = true;
    work_.add();
    status_.status = "downloading";
    status_.error.clear();
    status_.downloadedBytes = 0;
  }

  const std::filesystem::path folder = versionFolder(manifest.version);
  const std::filesystem::path target = folder / updater::kExecutableName;
  // A complete file left by an earlier download passes this test and skips the network; the
  // catalog is still written beside it below.
  Status done = updater::verifyFile(target, artifact);
  if (!done) {
    std::optional<std::chrono::steady_clock::time_point> lastEvent;
    // The callback releases mu_ before emitCurrent(), which takes it again. Every call stores the
    // byte count, but events are thinned: the first is sent at once, later ones only after more
    // than 250 ms. Calls at 0, 100, 250 and 260 ms send events at 0 and 260.
    done = client_.download(ctx_, artifact, target, [&](std::int64_t received) {
      {
        std::lock_guard lock(mu_);
        status_.downloadedBytes = received;
      }
      const auto now = clock_.steadyNow();
      if (!lastEvent || now - *lastEvent > kProgressInterval) {
        lastEvent = now;
        emitCurrent();
      }
    });
  }
  // The catalog is written only once the file is complete, so a failed download adds no catalog to
  // the folder. A failed catalog write makes the whole download fail.
  if (done) {
    done = updater::writeUpdateCatalog(client_, envelope, folder / updater::kCatalogName, manifest,
                                       artifact);
  }

  std::optional<Error> error;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    // artifact_ and envelope_ survive a failed download, so it can be tried again without a new
    // check.
    if (!done) {
      error = done.error();
      status_.status = "error";
      status_.error = error->text();
    } else {
      status_.status = "downloaded";
      status_.downloadedBytes = artifact.size;
    }
  }
  emitCurrent();
  UpdateOutcome out{status(), error};
  work_.done();
  return out;
}

// mu_ itself keeps other operations out here, so busy_ is not set. handOver runs under the lock
// and must not call any method that takes it, status() included.
Status UpdateController::install(const HandOver& handOver) {
  std::lock_guard lock(mu_);
  if (auto replaced = replacedLocked()) return fail(std::move(*replaced));
  if (busy_ || stopped_ || status_.status != "downloaded" || !artifact_) {
    return fail(kNotDownloaded);
  }
  const std::filesystem::path folder = versionFolder(manifest_.version);
  // The files are verified again because they may have changed on disk since the download. On
  // failure the status falls back to "available" while artifact_ stays, so download() can fetch
  // the file anew.
  if (auto st = updater::verifyCachedUpdate(folder, client_.publicKey(), manifest_, *artifact_);
      !st) {
    status_.status = "available";
    status_.error = st.error().text();
    return fail(wrap(kNotReady, st.error()));
  }
  return handOver(folder, manifest_);
}

// The flag is set before the file work, which runs unlocked. A second caller therefore returns at
// once, possibly before the first has finished.
void UpdateController::markReady() {
  {
    std::lock_guard lock(mu_);
    if (marked_) return;
    marked_ = true;
  }
  updater::markProgramReady(directory_, kVersion);
}

void UpdateController::startPeriodic() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  // What a helper ended half-way left is swept before the start goes on, so that a temporary
  // file of this run's own (a download's, the ready mark's) is never taken for a leftover.
  updater::sweepInstallLeftovers(directory_, image_ ? image_->path : std::filesystem::path());
  std::lock_guard lock(mu_);
  // Tested again because stop() may have run during the unlocked sweep. It has then already
  // collected periodic_, and a thread started now would miss its join.
  if (stopped_) return;
  periodic_ = std::jthread([this, ctx = ctx_] { periodic(ctx); });
}

// Ends when the sleep returns false; cancel() reaches it through ctx. The setting is read on each
// pass, so turning automatic updates on or off takes effect at the next pass without restarting
// the thread.
void UpdateController::periodic(const Context& ctx) {
  // Old version folders go at the start, in the background (they may be large); unfinished
  // downloads only once a check has said what is offered.
  updater::pruneUpdateFolders(directory_, kVersion, std::nullopt);
  auto wait = std::chrono::nanoseconds(kFirstPass);
  while (clock_.sleep(ctx, wait)) {
    if (status().settings.automatic) {
      UpdateOutcome checked = check();
      // An earlier failed installation appears only in status.error, not in checked.error, so it
      // does not hold back the download. "downloaded" and "current" need none.
      if (!checked.error && checked.status.status == "available") (void)download();
    }
    wait = kPassInterval;
  }
}

void UpdateController::cancel() {
  {
    std::lock_guard lock(mu_);
    // Set before the context is cancelled, so no new operation can slip in between the two steps.
    stopped_ = true;
  }
  cancel_();
}

// Must not be called from the emit hook during a check or download, nor from the periodic thread:
// it would wait for itself. A repeated call finds no thread to join and only waits for work_.
void UpdateController::stop() {
  cancel();
  std::jthread periodic;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out under mu_ but joined after its release, because the periodic task
    // needs mu_ to finish.
    periodic = std::move(periodic_);
  }
  work_.wait();
  if (periodic.joinable()) periodic.join();
}

Json toJson(const UpdateSettings& s) {
  Json j = Json::object();
  j["manifestUrl"] = s.manifestUrl;
  j["automatic"] = s.automatic;
  return j;
}

// Keys that are absent or null keep the value from base, and unknown keys are ignored:
// {"automatic": false} changes only that field. A wrong type rejects the whole object, and since
// base is a copy, the caller's settings stay untouched.
Result<UpdateSettings> readUpdateSettings(const Json& raw, UpdateSettings base) {
  if (raw.is_null()) return base;
  if (!raw.is_object()) return fail("ожидался объект");
  if (const Json* v = findKeyFold(raw, "manifestUrl"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return fail("поле \"manifestUrl\": ожидалась строка");
    base.manifestUrl = v->get<std::string>();
  }
  if (const Json* v = findKeyFold(raw, "automatic"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return fail("поле \"automatic\": ожидалось true или false");
    base.automatic = v->get<bool>();
  }
  return base;
}

Json toJson(const UpdateStatus& s) {
  Json j = Json::object();
  j["currentVersion"] = s.currentVersion;
  j["status"] = s.status;
  j["latestVersion"] = s.latestVersion;
  j["notes"] = s.notes;
  j["publishedAt"] = s.publishedAt;
  j["checkedAt"] = s.checkedAt;
  j["downloadedBytes"] = s.downloadedBytes;
  j["totalBytes"] = s.totalBytes;
  j["error"] = s.error;
  j["settings"] = toJson(s.settings);
  // Meaningful only for a status made by copyLocked(), which fills this field in.
  j["canInstall"] = s.canInstall;
  return j;
}

}  // namespace talvex::app

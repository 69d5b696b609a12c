/*
 * Keeps the desktop state behind one mutex and mediates between the window shell, the
 * notification-area icon and the page. The page load supplies the shell and starts the icon; from
 * then on closing the window may hide it instead, notices go out through the icon, and state
 * changes are emitted to the page. Quitting only marks the state and asks the shell from a
 * separate thread, because the shell comes back through the before-close hook. Stopping is final:
 * it detaches the icon under the lock, then closes it and joins the threads outside.
 */
#include "app/desktop_controller.h"

#include <fmt/format.h>

#include <utility>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "core/unicode.h"

namespace talvex::app {
namespace {

// The settings file holds two booleans; anything far larger is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

const char* const kReadSettingsFailed = "Не удалось прочитать настройки интерфейса";
// Also serves as a marker: trayRegistrationChanged compares lastError_ with this text to decide
// whether the error is its own to clear.
const char* const kTrayUnavailable =
    "Значок в области уведомлений недоступен; закрытие окна завершит приложение";
const char* const kClosingRefusal = "приложение завершает работу";
const char* const kNoSettingsFolder = "папка настроек недоступна";
const char* const kCreateSettingsFolder = "создать папку настроек интерфейса";
const char* const kSaveSettings = "сохранить настройки интерфейса";
const char* const kQuitNeedsDesktop = "выход доступен в desktop-приложении";
const char* const kCloseNeedsDesktop = "закрытие окна доступно в desktop-приложении";

// The file decoded over the defaults (a missing key keeps true); unknown keys are ignored.
std::optional<DesktopSettings> decodeSettingsFile(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line turns into nullopt.
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  DesktopSettings settings;
  for (auto [key, field] : {std::pair{"closeToTray", &settings.closeToTray},
                            std::pair{"notifyOnComplete", &settings.notifyOnComplete}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    // One value of the wrong type rejects the whole file. A field already read is dropped with the
    // local record, so the caller keeps the full defaults.
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  return settings;
}

}  // namespace

DesktopController::DesktopController(Hooks hooks) : hooks_(std::move(hooks)) {
  if (hooks_.settingsPath.empty()) return;
  auto text = readFileLimited(hooks_.settingsPath, kMaxSettingsBytes);
  std::lock_guard lock(mu_);
  if (!text) {
    // A missing file is the normal first start and leaves no error; any other read failure is
    // shown in the state while the defaults stay in force.
    if (!isFileNotFound(text.error())) lastError_ = kReadSettingsFailed;
    return;
  }
  if (auto settings = decodeSettingsFile(*text)) {
    settings_ = *settings;
  } else {
    lastError_ = kReadSettingsFailed;
  }
}

DesktopController::~DesktopController() {
  // Spawned tasks and the icon's actions point back to this object, so the icon is closed and the
  // tasks joined before the members go away.
  stop();
}

// Builds a fresh snapshot. The icon is asked for live values while mu_ is held, which the lock
// order allows. Without an icon the tray, notification and visibility flags stay false, even if
// the shell's window is on screen.
DesktopState DesktopController::stateLocked() {
  DesktopState s;
  s.settings = settings_;
  s.desktop = tray_ != nullptr || shell_ != nullptr;
  s.exiting = exiting_;
  s.lastNotificationAccepted = lastAccepted_;
  s.lastNotificationAt = lastAt_;
  s.lastNotificationStatus = lastStatus_;
  s.error = lastError_;
  if (tray_) {
    s.trayRegistered = tray_->registered();
    s.notificationsAvailable = tray_->canNotify();
    s.windowVisible = tray_->visible();
    s.iconRect = tray_->rect();
  }
  return s;
}

DesktopState DesktopController::state() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

Result<DesktopState> DesktopController::saveSettings(const DesktopSettings& settings) {
  // Held across the disk write, so two saves cannot leave the file with one caller's settings and
  // settings_ with the other's.
  std::lock_guard lock(mu_);
  if (closed_ || exiting_) return fail(kClosingRefusal);
  if (hooks_.settingsPath.empty()) return fail(kNoSettingsFolder);
  if (!ensureDir(hooks_.settingsPath.parent_path(), kPrivateDirMode)) {
    return fail(kCreateSettingsFolder);
  }
  // The causes stay out of the text: they would show the folder's path to the page.
  if (!writeFileAtomic(hooks_.settingsPath, dumpJsonIndented(toJson(settings), 2), kDataFileMode,
                       ".desktop-settings-")) {
    return fail(kSaveSettings);
  }
  // Memory changes only after the file has been replaced, so a failed save leaves both with the
  // old settings.
  settings_ = settings;
  return stateLocked();
}

void DesktopController::show() {
  std::shared_ptr<NativeDesktopTray> tray;
  {
    std::lock_guard lock(mu_);
    if (closed_ || exiting_) return;
    // The copy keeps the icon alive after the lock is released, even if stop() detaches it from
    // tray_ meanwhile.
    tray = tray_;
  }
  if (tray) tray->show();
}

DesktopState DesktopController::showWindow() {
  show();
  return state();
}

void DesktopController::exit() {
  std::lock_guard lock(mu_);
  // Asked again while exiting (a quit that has not ended the window yet, or an installation's
  // exit): the request still reaches the shell, so quitting always quits.
  if (closed_ || shell_ == nullptr) return;
  // Set before the shell is asked to quit, so that beforeClose sees it and lets the window go
  // instead of hiding it.
  exiting_ = true;
  DesktopShell* shell = shell_;
  // On a thread of its own: the shell's quit asks the before-close hook, which takes mu_.
  spawn([shell] { shell->quit(); });
}

Status DesktopController::quitDesktop() {
  {
    // The lock's scope ends before exit() is called: exit() takes mu_ itself, and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    if (shell_ == nullptr || closed_) return fail(kQuitNeedsDesktop);
  }
  exit();
  return {};
}

Status DesktopController::closeWindow() {
  std::lock_guard lock(mu_);
  if (shell_ == nullptr || closed_) return fail(kCloseNeedsDesktop);
  DesktopShell* shell = shell_;
  // exiting_ is left alone here, unlike in exit(), so beforeClose may still turn this request into
  // hiding the window.
  spawn([shell] { shell->quit(); });
  return {};
}

DesktopState DesktopController::testNotification() {
  DesktopNotification n;
  n.title = "Talvex — уведомления";
  n.body = "Проверка уведомлений. Нажмите, чтобы открыть Talvex.";
  // The target stays empty, so a click on this notice shows the window without opening a project.
  // The outcome is read from the state returned below.
  notify(n);
  return state();
}

void DesktopController::pageLoaded(DesktopShell& shell) {
  {
    std::lock_guard lock(mu_);
    // Two loads close together must not start two icons: the first marks the start.
    if (closed_ || tray_ || trayStarting_) return;
    trayStarting_ = true;
    shell_ = &shell;
  }
  TrayActions actions;
  actions.show = [this] { show(); };
  actions.exit = [this] { exit(); };
  actions.clicked = [this](const TrayOpenProject& t) { notificationClicked(t); };
  actions.hideWindow = [&shell] { shell.hide(); };
  actions.showWindow = [&shell] {
    shell.show();
    shell.unminimise();
  };
  actions.registrationChanged = [this] { trayRegistrationChanged(); };
  // The factory runs without mu_, since the icon may call the actions while it starts and most of
  // them take that lock. A registration change arriving before tray_ is set is ignored; the
  // snapshot below reads the registration anew.
  StartedTray started;
  if (hooks_.startTray) {
    started = hooks_.startTray(std::move(actions));
  } else {
    started.error = Error(kTrayUnavailable);
  }
  std::shared_ptr<NativeDesktopTray> tray(std::move(started.tray));
  DesktopState snapshot;
  {
    std::lock_guard lock(mu_);
    trayStarting_ = false;
    // stop() ran while the icon was starting and found tray_ empty, so the new icon has to be
    // closed here.
    if (closed_) {
      if (tray) tray->close();
      return;
    }
    tray_ = tray;
    if (started.error || !tray_) lastError_ = kTrayUnavailable;
    snapshot = stateLocked();
  }
  // Emitted after the lock is released, so a receiver that calls back into the controller does not
  // block on mu_.
  if (hooks_.emit) hooks_.emit("desktop:state", toJson(snapshot));
}

void DesktopController::trayRegistrationChanged() {
  DesktopState snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !tray_) return;
    // Without a tray host a closed window could not come back: the user is told that closing
    // ends the program. The text goes again once a host has the icon.
    if (!tray_->registered()) {
      lastError_ = kTrayUnavailable;
    } else if (lastError_ == kTrayUnavailable) {
      // Only the tray text is cleared; an error about reading the settings stays visible.
      lastError_.clear();
    }
    snapshot = stateLocked();
  }
  if (hooks_.emit) hooks_.emit("desktop:state", toJson(snapshot));
}

bool DesktopController::beforeClose() {
  {
    std::lock_guard lock(mu_);
    if (exiting_ || closed_) return false;
  }
  // The App's flag is read without mu_, as the lock order demands. The state may change in that
  // gap, which is why exiting_ and closed_ are tested again below.
  const bool appClosing = hooks_.appClosing && hooks_.appClosing();
  std::lock_guard lock(mu_);
  if (appClosing || exiting_ || closed_ || !settings_.closeToTray || !tray_ ||
      !tray_->registered()) {
    return false;
  }
  // If hiding fails the result is false and the window closes, rather than being kept open against
  // the user's request.
  return tray_->hide();
}

void DesktopController::prepareExit() {
  std::lock_guard lock(mu_);
  // Unlike stop(), this leaves closed_ false and the icon in place: later closes go through and
  // notices stop, but a quit can still reach the shell.
  exiting_ = true;
}

void DesktopController::notifyCheckCompletion(const std::string& projectName,
                                              const model::CheckEvent& event) {
  if (event.type != "done" || event.jobId.empty() || event.checkId.empty()) return;
  if (hooks_.appClosing && hooks_.appClosing()) return;
  {
    std::lock_guard lock(mu_);
    // A repeated "done" event for the same job ends here, so each job gives at most one notice.
    if (closed_ || exiting_ || notified_.contains(event.jobId)) return;
    // Marked before the setting is looked at: a job is never notified later.
    notified_.insert(event.jobId);
    if (!settings_.notifyOnComplete) return;
  }
  DesktopNotification n;
  std::tie(n.title, n.warning) = completionTitle(event.status, event.error);
  // With 18 of 20 completed for a project "Site" the body starts "Site · 18 из 20.".
  n.body = fmt::format("{} · {} из {}. Нажмите, чтобы открыть результат.",
                       notificationProjectName(projectName), event.completed, event.total);
  n.target = {event.projectId, event.checkId};
  notify(n);
}

void DesktopController::notify(const DesktopNotification& notification) {
  // Held for the whole course (the icon waits at most 2 s), so notices keep their order.
  std::lock_guard lock(mu_);
  if (closed_ || exiting_) return;
  lastAt_ = formatUTCNano(nowTime());
  // Stands when there is no icon or no notification service. Otherwise the icon's answer replaces
  // it with "accepted" or "error"; the time is recorded in either case.
  lastStatus_ = "unavailable";
  bool accepted = false;
  if (tray_ && tray_->canNotify()) {
    accepted = tray_->notify(notification);
    lastStatus_ = accepted ? "accepted" : "error";
  }
  lastAccepted_ = accepted;
}

void DesktopController::notificationClicked(const TrayOpenProject& target) {
  std::shared_ptr<NativeDesktopTray> tray;
  {
    std::lock_guard lock(mu_);
    if (closed_ || exiting_ || !tray_) return;
    tray = tray_;
  }
  // The window comes up first and the page is told second. Both calls run on the copied pointer
  // without mu_.
  tray->show();
  if (!target.projectId.empty() && !target.checkId.empty() && hooks_.emit) {
    hooks_.emit("tray:open-project", toJson(target));
  }
}

void DesktopController::stop() {
  std::shared_ptr<NativeDesktopTray> tray;
  {
    std::lock_guard lock(mu_);
    // Only the first call detaches the icon; a later one finds `tray` empty and goes straight to
    // the task threads.
    if (!closed_) {
      exiting_ = true;
      closed_ = true;
      tray = std::move(tray_);
    }
  }
  if (tray) tray->close();
  // Joined without mu_: a task may be inside the shell's quit, waiting for that mutex in
  // beforeClose, and joining under the lock would deadlock.
  tasks_.close();
}

void DesktopController::spawn(std::function<void()> task) {
  (void)tasks_.start(std::move(task));
}

// ---- records ----

Json toJson(const DesktopSettings& settings) {
  Json j = Json::object();
  j["closeToTray"] = settings.closeToTray;
  j["notifyOnComplete"] = settings.notifyOnComplete;
  return j;
}

// `base` is a copy, so a failure on the second key cannot leave the caller with half the changes.
Result<DesktopSettings> readDesktopSettings(const Json& raw, DesktopSettings base) {
  if (raw.is_null()) return base;
  if (!raw.is_object()) return fail("ожидался объект");
  for (auto [key, field] : {std::pair{"closeToTray", &base.closeToTray},
                            std::pair{"notifyOnComplete", &base.notifyOnComplete}}) {
    const Json* value = findKeyFold(raw, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_boolean()) return fail("ожидалось true или false");
    *field = value->get<bool>();
  }
  return base;
}

Json toJson(const TrayOpenProject& target) {
  Json j = Json::object();
  j["projectId"] = target.projectId;
  j["checkId"] = target.checkId;
  return j;
}

Json toJson(const DesktopState& s) {
  Json j = Json::object();
  j["settings"] = toJson(s.settings);
  j["supported"] = s.supported;
  j["desktop"] = s.desktop;
  j["trayRegistered"] = s.trayRegistered;
  j["notificationsAvailable"] = s.notificationsAvailable;
  j["windowVisible"] = s.windowVisible;
  j["exiting"] = s.exiting;
  // Null until the first notice has been attempted, so the page can tell "not tried" from
  // "refused".
  j["lastNotificationAccepted"] =
      s.lastNotificationAccepted ? Json(*s.lastNotificationAccepted) : Json(nullptr);
  if (!s.lastNotificationAt.empty()) j["lastNotificationAt"] = s.lastNotificationAt;
  j["lastNotificationStatus"] = s.lastNotificationStatus;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.iconRect) {
    j["iconRect"] = Json{{"x", s.iconRect->x},
                         {"y", s.iconRect->y},
                         {"width", s.iconRect->width},
                         {"height", s.iconRect->height}};
  }
  return j;
}

std::pair<std::string, bool> completionTitle(const std::string& status, const std::string& error) {
  // Cancellation is tested first and wins over an error text. Any other status with a non-empty
  // error counts as finished with errors.
  if (status == "cancelled") return {"Проверка отменена", true};
  if (status == "failed" || status == "error" || !error.empty()) {
    return {"Проверка завершена с ошибками", true};
  }
  return {"Проверка завершена", false};
}

std::string notificationProjectName(const std::string& name) {
  // In UTF-16 the control characters U+0080–U+009F are single units; in UTF-8 they take two bytes
  // and could not be compared one by one.
  std::u16string units = toUTF16(name);
  bool blankOnly = true;
  for (char16_t& c : units) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = u' ';
    // Runs after the replacement above, so a name made of control characters alone counts as
    // blank. Unicode spaces count as blank too but are not rewritten: "A\tB" becomes "A B", while
    // a name with a no-break space keeps it.
    if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r' && c != u'\v' && c != u'\f' &&
        c != 0x00A0 && c != 0x3000 && !(c >= 0x2000 && c <= 0x200A) && c != 0x2028 && c != 0x2029 &&
        c != 0x202F && c != 0x205F && c != 0x1680 && c != 0x0085) {
      blankOnly = false;
    }
  }
  if (blankOnly) return "Проект";
  return fromUTF16(units);
}

}  // namespace talvex::app

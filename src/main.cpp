// The program's entry: reads the command line, builds the application object over the data
// directory and runs the chosen mode.
//
// Modes: the update helper (apply-update), the browser preview without a window (preview), the
// desktop window alone, and the desktop window with the loopback interface beside it (api). The
// preview never initialises GTK.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "app/dispatch.h"
#include "app/log.h"
#include "app/start.h"
#include "app/update_helper.h"
#include "app/workspace_sync.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "datalocation/session.h"
#include "desktop/dialogs.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "instance/lock.h"
#include "loopback/loopback.h"
#include "platform/credentials.h"
#include "platform/single_instance.h"
#include "release_key.h"

namespace {

using talvex::Error;
using talvex::Json;
using talvex::Result;
using talvex::app::logLine;

// The folders whose instance a start stands for: the default data directory, which every run
// locks, and the one asked for on the command line.
std::vector<std::filesystem::path> instanceFolders(const std::filesystem::path& asked) {
  std::vector<std::filesystem::path> folders;
  if (auto defaultDir = talvex::datalocation::defaultDirectory()) folders.push_back(*defaultDir);
  if (!asked.empty()) folders.push_back(asked);
  return folders;
}

// Writes the log line, then tells the user: in the desktop mode a message box (or, for a second
// start, the window of the instance holding `folders` brought to the front), in the preview mode
// nothing more.
void showStartupError(const Error& err, bool desktopMode,
                      const std::vector<std::filesystem::path>& folders = {}) {
  logLine(err.text());
  std::string message;
  const bool running = talvex::is(err, talvex::instance::ErrAlreadyRunning);
  if (running && desktopMode) {
    // The running desktop instance presents its window; the desktop's activation token (when
    // the launcher gave one) lets it take the focus.
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (token == nullptr) token = std::getenv("DESKTOP_STARTUP_ID");
    if (talvex::platform::activateRunningInstance(folders, token != nullptr ? token : "")) return;
  }
  if (running) {
    message = "Talvex уже запущен в фоновом режиме с локальным интерфейсом.\n\nЗавершите текущие "
              "проверки и закройте фоновую версию перед запуском отдельного окна. База остаётся "
              "защищена от одновременного изменения.";
  } else {
    message = "Не удалось открыть программу.\n\n" + err.text();
  }
  if (!desktopMode || !talvex::desktop::showMessageBox(message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

// SIGTERM, SIGINT and SIGHUP caught and dropped from here on: the program is already on its way
// out. A handler, not SIG_IGN, so that a program started later (the update helper) gets the
// defaults.
void holdTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = +[](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

// The bridge's calls, answered as JSON text: the dispatch table (the reports of a whole project
// written from their records), and the save dialog that only the window has.
Result<std::string> invokeFromWindow(talvex::app::App& app, std::string_view name,
                                     const Json& args) {
  using talvex::dumpJson;
  if (name == "SaveReportFile") {
    auto fileName = talvex::app::decodeArg<std::string>(args, 0);
    if (!fileName) return talvex::fail(fileName.error());
    auto content = talvex::app::decodeArg<std::string>(args, 1);
    if (!content) return talvex::fail(content.error());
    auto saved = app.saveReportFile(*fileName, *content);
    if (!saved) return talvex::fail(saved.error());
    return dumpJson(Json(*saved));
  }
  // The window's import operations choose their folder in a dialog, not on the command line.
  if (name == "StartVantrelImport" || name == "ImportVantrelFolder") {
    auto limit = talvex::app::decodeArg<std::int64_t>(args, 0);
    if (!limit) return talvex::fail(limit.error());
    if (name == "StartVantrelImport") {
      auto job = app.startVantrelImport(*limit);
      if (!job) return talvex::fail(job.error());
      return dumpJson(talvex::app::toJson(*job));
    }
    auto report = app.importVantrelFolder(*limit);
    if (!report) return talvex::fail(report.error());
    return dumpJson(talvex::app::toJson(*report));
  }
  return talvex::app::answerAppCallText(app, {}, name, args);
}

int runDesktop(talvex::app::App& app, talvex::desktop::WindowShell& shell,
               const talvex::app::CommandLine& cl, std::filesystem::path& trayIconFile) {
  using namespace talvex;
  std::optional<app::PreparedInterface> api;
  if (cl.api) {
    auto prepared = app::prepareLocalInterface(app, cl.previewPort, cl.vantrelSource);
    if (!prepared) {
      showStartupError(prepared.error(), true);
      (void)app.close();
      return 0;
    }
    api = std::move(*prepared);
  }
  // Independent of the window: ends only when main cancels it after the window.
  auto [serveCtx, serveCancel] = Context::withCancel(Context::background());
  auto [windowCtx, windowCancel] = Context::withCancel(Context::background());
  std::jthread serving;

  desktop::WindowOptions options;
  options.files = app::embeddedInterfaceFiles();
  options.websiteDataDir = app.dataDirectory() / "webview";
  for (std::string_view name : app::operationNames())
    options.operations.emplace_back(name);
  options.operations.emplace_back("SaveReportFile");
  options.invoke = [&app](std::string_view name, const Json& args) {
    return invokeFromWindow(app, name, args);
  };
  options.started = [&, ctx = serveCtx, windowCtx = windowCtx] {
    app.startup(windowCtx, [&shell](std::string_view name, const Json& payload) {
      shell.emit(name, payload);
    });
    if (api) {
      serving = std::jthread([&api, ctx] {
        if (auto st = app::serveLocalInterface(*api->iface, api->listener, ctx); !st) {
          logLine("Локальный API: " + st.error().text());
        }
      });
    }
  };
  options.pageLoaded = [&app, &shell] { app.desktopStartup(shell); };
  // The icon's image: the interface's own brand icon, kept beside the browser storage.
  if (auto it = options.files.find("assets/brand-icon.svg"); it != options.files.end()) {
    const std::filesystem::path iconFile = options.websiteDataDir / "talvex-tray.svg";
    if (ensureDir(options.websiteDataDir, kPrivateDirMode) &&
        writeFileAtomic(iconFile, it->second, kDataFileMode)) {
      trayIconFile = iconFile;
    }
  }
  options.beforeClose = [&app] { return app.beforeDesktopClose(); };
  options.terminate = [&app, &shell] {
    if (!app.quitDesktop()) shell.closeNow();
  };
  // The window has ended, so the program quits: a download or an import that a bridge or
  // loopback call still waits for would otherwise hold the exit (and the data folder's lock) for
  // as long as it runs. The loopback interface's grace time starts now too.
  options.ended = [&app, serveCancel = serveCancel, windowCancel = windowCancel] {
    windowCancel();
    app.cancelLongOperations();
    serveCancel();
  };
  // The loopback serving ends within its grace time; the App closes only after it has, so no
  // handler reaches a closed App. A signal from here on changes nothing.
  auto closeAfterWindow = [&app, &api, &serving, serveCancel = serveCancel,
                           windowCancel = windowCancel] {
    holdTerminationSignals();
    serveCancel();
    if (serving.joinable()) serving.join();
    if (api) api->listener.close();
    windowCancel();
    if (auto closed = app.close(); !closed) logLine(closed.error().text());
    return 0;
  };
  options.closeWithoutWindow = closeAfterWindow;

  {
    // Taken after the data directory's lock: a second start finds this instance here.
    platform::ApplicationExport exported(
        instanceFolders(app.dataDirectory()),
        [&shell](const std::string& token) { shell.present(token); });
    if (auto st = shell.run(std::move(options)); !st) showStartupError(st.error(), true);
  }
  return closeAfterWindow();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = talvex::app::parseCommandLine(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().text().c_str(),
                 talvex::app::commandLineUsage().c_str());
    return 2;
  }
  const talvex::app::CommandLine& cl = *parsed;
  if (cl.help) {
    std::fprintf(stderr, "%s", talvex::app::commandLineUsage().c_str());
    return 0;
  }
  const bool desktopMode = !cl.preview;
  // The desktop user has read the message box; a preview is started by scripts, which can tell a
  // failed start only by the exit code.
  const int startupFailed = desktopMode ? 0 : 1;
  if (cl.dataDirGiven && cl.dataDir.empty()) {
    showStartupError(
        Error("параметр --data-dir требует абсолютный путь к подготовленной папке данных"),
        desktopMode);
    return startupFailed;
  }
  if (!cl.applyUpdate.empty()) {
    // The update helper never opens the data directory or takes its lock.
    if (auto st = talvex::app::runUpdateHelper(cl.applyUpdate, talvex::release::kReleasePublicKey);
        !st) {
      logLine(st.error().text());
    }
    return 0;
  }

  // Outlives the App: the controller keeps it until the App's close.
  talvex::desktop::WindowShell shell;
  std::filesystem::path trayIconFile;
  talvex::platform::SecretServiceKeySource keys;
  talvex::app::AppOptions options;
  options.updates.publicKey = talvex::release::kReleasePublicKey;
  options.updates.defaultManifestUrl = talvex::release::kUpdateCatalogURL;
  options.updates.caFile = talvex::release::kUpdateCAFile;
  options.updates.arguments = args;
  options.feedbackEndpoint = talvex::release::feedbackEndpoint();
  options.services.openWorkspace = talvex::app::openSyncFolder;
  if (desktopMode) {
    options.services.saveFileDialog = [&shell](const talvex::app::SaveDialogOptions& o) {
      return talvex::desktop::saveFileDialog(shell, o);
    };
    options.services.folderDialog = [&shell](std::string_view title) {
      return talvex::desktop::folderDialog(shell, std::string(title));
    };
    // The icon's image is written by runDesktop before the window opens.
    options.services.startTray = [&shell, &trayIconFile](talvex::app::TrayActions actions) {
      std::error_code ec;
      const bool present = std::filesystem::exists(trayIconFile, ec);
      return talvex::desktop::startTray(shell, std::move(actions),
                                        present ? trayIconFile : std::filesystem::path());
    };
  }
  auto app = talvex::app::newAppWithDataDir(cl.dataDir, keys, std::move(options));
  if (!app) {
    if (desktopMode) {
      showStartupError(app.error(), true, instanceFolders(cl.dataDir));
    } else {
      logLine(app.error().text());
    }
    return startupFailed;
  }
  if (desktopMode) return runDesktop(**app, shell, cl, trayIconFile);

  auto served = talvex::app::runPreview(**app, cl.previewPort, cl.vantrelSource);
  // The preview's interrupt watch has put the defaults back: a second SIGTERM while the App
  // closes would kill the process past its close.
  holdTerminationSignals();
  // The App is closed on every way out: serving has ended, so no handler can reach it any more.
  auto closed = (*app)->close();
  if (!served) {
    logLine(served.error().text());
    return 1;
  }
  if (!closed) logLine(closed.error().text());
  return 0;
}

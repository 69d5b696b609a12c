// The program's entry: reads the command line, builds the application object over the data
// directory and runs the chosen mode.
//
// Modes: the update helper (apply-update), the browser preview without a window (preview), the
// desktop window alone, and the desktop window with the loopback interface beside it (api).
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "app/log.h"
#include "app/loopback.h"
#include "app/start.h"
#include "instance/lock.h"
#include "platform/credentials.h"

namespace {

using talvex::Error;
using talvex::app::logLine;

// The desktop shell is not part of this build; its message box is written to the standard error
// stream after the log line.
void showStartupError(const Error& err) {
  logLine(err.text());
  std::string message;
  if (talvex::is(err, talvex::instance::ErrAlreadyRunning)) {
    message = "Talvex уже запущен в фоновом режиме с локальным интерфейсом.\n\nЗавершите текущие "
              "проверки и закройте фоновую версию перед запуском отдельного окна. База остаётся "
              "защищена от одновременного изменения.";
  } else {
    message = "Не удалось открыть программу.\n\n" + err.text();
  }
  std::fprintf(stderr, "%s\n", message.c_str());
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
  if (cl.dataDirGiven && cl.dataDir.empty()) {
    showStartupError(
        Error("параметр --data-dir требует абсолютный путь к подготовленной папке данных"));
    return 0;
  }
  if (!cl.applyUpdate.empty()) {
    // The update helper never opens the data directory or takes its lock.
    logLine("установка обновлений недоступна в этой сборке");
    return 0;
  }
  if (!cl.preview) {
    // Refused before the data directory is opened, so a running preview is not disturbed.
    logLine("desktop-окно недоступно в этой сборке; запустите программу с параметром --preview");
    return 1;
  }

  talvex::platform::SecretServiceKeySource keys;
  auto app = talvex::app::newAppWithDataDir(cl.dataDir, keys, talvex::app::AppOptions{});
  if (!app) {
    logLine(app.error().text());
    return 0;
  }
  auto served = talvex::app::runPreview(**app, static_cast<int>(cl.previewPort), cl.vantrelSource);
  // The App is closed on every way out: serving has ended, so no handler can reach it any more.
  auto closed = (*app)->close();
  if (!served) {
    logLine(served.error().text());
    return 1;
  }
  if (!closed) logLine(closed.error().text());
  return 0;
}

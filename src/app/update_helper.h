// The update helper: the copy of the program that the installing program starts with
// --apply-update and the version folder's path. It checks the plan "install.json", waits for the
// old process to end, verifies the kept catalog again, replaces the executable (keeping the old
// one as "previous-talvex") and starts the new program with the old program's arguments; when
// anything fails after the old process ended it puts the old program back where needed and
// starts it again. A final error is also written to "install-error.txt" in the folder.
//
// Thread contract: the helper runs alone in its process; the functions hold no shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "updater/catalog.h"
#include "updater/installation.h"

namespace talvex::app {

// The three operations the helper is given, so that tests can replace them.
struct UpdateHelperOps {
  // The helper's own executable; platform::currentExecutable when unset.
  std::function<Result<std::filesystem::path>()> ownExecutable;
  // waitForUpdateParent when unset.
  std::function<Status(const updater::UpdateInstallation&)> waitForParent;
  // Starts the old program again: restartUpdateProgram when unset.
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)> start;
  // Starts the new program and waits for it to work: `start` when only that is set, else
  // startUpdatedProgram with the version folder's ready mark.
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)> startNew;
};

// The helper's whole run over `folder` with the release key in its built-in form. The folder
// must be a version folder directly inside "updates" of the default data directory or of the
// directory its locator records, compared after resolving links, and no link itself. The folder
// is locked for the whole run: a second helper on it ends with "установка этой версии уже
// выполняется" and leaves the folder's record alone. Errors: "папка обновления не принадлежит
// Talvex", "неверная версия %q", the plan's reading ("неверный план установки", the JSON
// reader's), applyUpdateInstallation's.
[[nodiscard]] Status runUpdateHelper(const std::filesystem::path& folder,
                                     std::string_view publicKeyText, UpdateHelperOps ops = {});

// Checks and applies one plan. Errors before the wait: "неверная цель установки", "неверные
// параметры перезапуска", "помощник установки не совпадает с прежней программой"; from the wait
// on, each with the roll-back's outcome appended ("; прежняя программа восстановлена и
// запущена" or "; прежняя программа не запущена автоматически: %v"): the wait's, the kept
// catalog's,
// "версия установки не совпадает с каталогом", "обновление не новее установленной программы",
// "релиз несовместим с установленной версией", "нет файла обновления Linux/%s", replaceBinary's,
// "новая программа не запустилась: %w" (the new program ended or stayed silent before it
// worked). A next file of this release left beside the target by a
// broken-off helper is removed first.
[[nodiscard]] Status applyUpdateInstallation(const std::filesystem::path& folder,
                                             std::string_view publicKey,
                                             std::string_view currentVersion, std::string_view arch,
                                             const updater::UpdateInstallation& plan,
                                             const UpdateHelperOps& ops);

// Waits up to `limit` for the plan's parent to end; a process that is gone passes at once, and one
// whose executable can no longer be read (its main thread has ended) is only waited for. Errors:
// "не удалось дождаться завершения программы: %w", the executable's reading, "родительский процесс
// не совпадает с программой", "программа не завершилась; установка отменена".
[[nodiscard]] Status
waitForUpdateParent(const updater::UpdateInstallation& plan,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The roll-back: starts the old program again, moving "previous-talvex" back over the target
// first when the new one is in place. `failure` (the installation's error text), when given, is
// recorded in the folder as restored before the old program starts, so that it shows the reason
// from its start. Errors: the target's reading, replaceBinary's, the start's, "файл программы
// изменился; автоматический откат отменён".
[[nodiscard]] Status restartPreviousUpdate(const std::filesystem::path& folder,
                                           const std::optional<updater::Artifact>& chosen,
                                           const UpdateHelperOps& ops,
                                           const updater::UpdateInstallation& plan,
                                           const std::string& failure = {});

// For the installing program before it quits: "установка этой версии уже выполняется" while a
// helper holds `folder` (the previous attempt's, still watching the program it started again),
// since a second helper would end at once and leave no program running.
[[nodiscard]] Status ensureNoUpdateHelperAtWork(const std::filesystem::path& folder);

// Starts the new program in a session of its own and waits up to `limit` for its sign of life:
// its process id in `readyMark`, which the program writes once it has started. An end before that,
// whatever its code, fails ("программа завершилась, не начав работу, с кодом %d" / "..., по
// сигналу %d"); a program silent for `limit` is stopped with its process group and fails
// ("программа не начала работу за %d с и остановлена"), as does one that cannot be started.
[[nodiscard]] Status
startUpdatedProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                    const std::filesystem::path& readyMark,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts the old program again, in a session of its own, and watches its first `window`: a start
// that ends at once with a non-zero code or a signal fails ("программа завершилась сразу после
// запуска с кодом %d" / "... по сигналу %d"), as does a program that cannot be started.
[[nodiscard]] Status
restartUpdateProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds window = std::chrono::seconds(5));

}  // namespace talvex::app

// Building the application object for one run of the program: the data-directory session, then
// the App over the directory it chose, then the record of a newly chosen directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "core/error.h"

namespace talvex::app {

// `requested` is the option data-dir's value, empty when it was not given. `defaultDir` is the
// default data directory; empty means datalocation::defaultDirectory(). The session becomes the
// App's instance lock, closed last by App::close. Errors: "найти папку данных: %w"; the session's
// unchanged (instance::ErrAlreadyRunning among them); the store's unchanged; "прочитать локальные
// настройки: %w"; "сохранить выбранную папку данных: %w". Nothing stays open after an error.
[[nodiscard]] Result<std::unique_ptr<App>>
newAppWithDataDir(std::string_view requested, platform::KeySource& keys, AppOptions options,
                  const std::filesystem::path& defaultDir = {});

}  // namespace talvex::app

// The data directory of one run of the program: which folder is in use, the single-instance
// locks that guard it, and the locator "data-location.json" in the default directory that
// records a folder chosen with the option data-dir for later starts.
//
// The default directory's "app.lock" is held for the whole run, and the chosen directory's
// "app.lock" too when that is another folder, so a second instance with the same default
// directory, or one that chose the same folder, fails at open() with
// instance::ErrAlreadyRunning.
//
// Thread contract: open() and persist() run on the start-up path before other tasks exist;
// close() is thread-safe and may be reached from several paths.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "instance/lock.h"

namespace talvex::datalocation {

// "Talvex" in the user's configuration folder: $XDG_CONFIG_HOME when it is set and absolute,
// else ~/.config ($HOME, else the password database). Error: "найти папку данных: %w".
[[nodiscard]] Result<std::filesystem::path> defaultDirectory();

// The folder the locator "data-location.json" in `defaultDir` records; nothing when there is no
// locator or it records none. Errors: the locator's reading ("прочитать указатель папки данных:
// %w", "указатель папки данных повреждён или имеет неподдерживаемую версию").
[[nodiscard]] Result<std::optional<std::filesystem::path>>
recordedDirectory(const std::filesystem::path& defaultDir);

class Session {
public:
  // Takes the default directory's lock, reads the locator, picks the directory in use (the
  // requested one; with none requested, or the default requested, the locator's when it records
  // one; else the default), proves a chosen directory is a Talvex data directory (its
  // "config.json" device id and "talvex.db") and takes its lock when it is not the default.
  // Never creates or changes the chosen directory, its database or its "config.json". On failure
  // every lock taken is released again and the error's text is the user's message
  // (instance::ErrAlreadyRunning unwrapped when another instance runs).
  [[nodiscard]] static Result<std::unique_ptr<Session>>
  open(const std::filesystem::path& defaultDir, std::string_view requested);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The data directory in use, cleaned.
  const std::filesystem::path& directory() const { return directory_; }

  // Records a newly requested directory in the locator (written atomically, mode 0600); the first
  // success clears the need, so a second call writes nothing. On error the locator is unchanged.
  [[nodiscard]] Status persist();

  // Closes the lock files once, the last taken first; every call returns the same result (the
  // errors of the first call, joined).
  [[nodiscard]] Status close();

private:
  Session(std::filesystem::path defaultDir, std::unique_ptr<instance::Lock> lock);
  Status choose(std::string_view requested);

  // Constant after open().
  std::filesystem::path directory_;
  std::filesystem::path defaultDirectory_;
  std::string recordDirectory_;  // the locator to write: cleaned directory
  std::string recordDeviceId_;   // ... and its device id

  // Start-up path only.
  bool persist_ = false;

  std::mutex closeMutex_;
  // Guarded by closeMutex_.
  std::vector<std::unique_ptr<instance::Lock>> locks_;
  bool closed_ = false;
  Status closeResult_;
};

}  // namespace talvex::datalocation

// The update records of the application: the settings kept in "updates.json", the status shown to
// the user and sent with every "update:event", and the options through which the program (and
// the tests) give the update controller its key, its catalog address and its surroundings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex::app {

struct UpdateSettings {
  std::string manifestUrl;  // empty: updates are not configured
  bool automatic = true;    // the periodic passes check and download by themselves

  bool operator==(const UpdateSettings&) const = default;
};
// {"manifestUrl", "automatic"}.
Json toJson(const UpdateSettings& settings);
// The ordinary reading: keys without regard to ASCII case (an exact match first), unknown keys
// ignored, null or a missing key keeps the value of `base`. Error: a value of the wrong JSON type.
[[nodiscard]] Result<UpdateSettings> readUpdateSettings(const Json& raw, UpdateSettings base = {});

struct UpdateStatus {
  std::string currentVersion;
  // "idle", "not_configured", "checking", "error", "current", "available", "downloading",
  // "downloaded".
  std::string status = "idle";
  std::string latestVersion;
  std::string notes;
  std::string publishedAt;
  std::string checkedAt;  // UTC to the second, "Z"
  std::int64_t downloadedBytes = 0;
  std::int64_t totalBytes = 0;
  std::string error;
  UpdateSettings settings;
  bool canInstall = false;  // computed for every copy handed out

  bool operator==(const UpdateStatus&) const = default;
};
// Every key always written, in the order of the fields.
Json toJson(const UpdateStatus& status);

// What the update controller is given.
struct UpdateOptions {
  // The release public key in its built-in form (Base64 text of 32 bytes, a line end after it);
  // empty or undecodable: every catalog is refused.
  std::string publicKey;
  // The catalog address of the default settings; empty: updates not configured.
  std::string defaultManifestUrl;
  // Trusted certificates (PEM) in place of the system's, for a test server; empty: the system's.
  std::string caFile;
  // The speed floor of downloads (bytes per second over a time); tests shorten the time.
  std::int64_t lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{60};
  // The running executable; the process's own (/proc/self/exe) when empty.
  std::filesystem::path executable;
  // The running program's arguments without its path, for the restart after the update.
  std::vector<std::string> arguments;
  // Starts the update helper; platform::startInNewSession when unset (tests record the call).
  std::function<Status(const std::filesystem::path& helper,
                       const std::vector<std::string>& arguments)>
      startHelper;
};

}  // namespace talvex::app

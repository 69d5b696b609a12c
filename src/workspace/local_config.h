// The per-device file "config.json" of the data directory in use: the chosen sync folder and this
// data directory's device id.
//
// Thread contract: thread-safe functions; the caller serialises writers of one file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/records.h"

namespace talvex::workspace {

// A fresh device id: "device-" and 12 lower-case hexadecimal digits of secure random bytes.
std::string deviceID();

// Reads the configuration at `path`. A missing or empty (or blank) file gives an empty one; keys
// the record does not declare are ignored. When the result has no device id, a new one is made
// and the file saved at once with the sync path read. Errors: the file's read error, the JSON
// error, the save's error.
[[nodiscard]] Result<model::LocalConfig> loadLocalConfig(const std::filesystem::path& path);

// Writes {"syncPath", "deviceId"} indented by two blanks, no line end after the brace, mode
// 0600, creating the folder (0755) when missing. The file is replaced atomically (temporary file,
// fsync, rename), so a crash never leaves a torn file that would lose the device id. Errors: the
// file system's; the old file stays on error.
[[nodiscard]] Status saveLocalConfig(const std::filesystem::path& path, std::string_view syncPath,
                                     std::string_view deviceId);

}  // namespace talvex::workspace

// Files written so that a crash leaves either the old or the new content, never a mix: a
// temporary file in the target's folder, written, flushed and fsynced, closed, renamed over the
// target, and the folder fsynced.
//
// Thread contract: thread-safe (distinct temporary names).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/system_error.h"

namespace talvex {

// Modes of the program's files and folders.
inline constexpr mode_t kPrivateDirMode = 0700;  // desktop settings, updates, feedback
inline constexpr mode_t kDataDirMode = 0755;     // data directory, backups, sync tree
inline constexpr mode_t kDataFileMode = 0600;    // data files
inline constexpr mode_t kSharedFileMode = 0644;  // the sync folder's workspace.json
inline constexpr mode_t kExecutableMode = 0700;  // executables of an update

// Replaces `target` with `data`, mode `mode` (not changed by the umask). The temporary file lies
// in the target's folder and is named "." + the target's name + "-" + random digits + `tempSuffix`,
// or `tempPrefix` + random digits + `tempSuffix` when `tempPrefix` is given; it is removed on every
// failure. Changes nothing on error, except when only the final fsync of the folder fails (the
// new content is then in place but may not survive a power cut).
// Error texts: "создать временный файл для %s: %s", "записать файл %s: %s",
// "сбросить на диск файл %s: %s", "закрыть файл %s: %s", "заменить файл %s: %s", ...
Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                       mode_t mode = kDataFileMode, std::string_view tempPrefix = {},
                       std::string_view tempSuffix = ".tmp");

// Creates `dir` and missing parents with `mode`, not changed by the umask (existing folders keep
// theirs). Fails with "создать папку %s: %s", also when something other than a folder is there.
Status ensureDir(const std::filesystem::path& dir, mode_t mode);

// Reads a whole file of at most `maxBytes` bytes; larger files fail with
// "файл %s больше %d байт", others with "прочитать файл %s: %s" (isFileNotFound tells a missing
// file).
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes);

// The operating system's error number behind a failed file operation, carried in the cause.
struct FileErrorDetail : ErrorDetail {
  explicit FileErrorDetail(int errnoValue) : code(errnoValue) {}
  int code;
};

// True when `err` comes from a file or folder that does not exist (ENOENT).
bool isFileNotFound(const Error& err);

}  // namespace talvex

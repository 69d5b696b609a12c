// The data directory's path rules, service-file readers and the database probe. Internal to the
// session; declared here so tests reach them.
//
// Thread contract: thread-safe (no shared state).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex::datalocation {

// The locator "data-location.json" in the default directory; keys "version", "directory",
// "deviceId" in this order. Version 0 means "no locator".
struct Locator {
  std::int64_t version = 0;
  std::string directory;
  std::string deviceId;
};

// The locator as written: the keys in their order.
Json locatorJson(const Locator& locator);
// Strict: a key other than the three, or a value of the wrong type, fails (null leaves a field as
// it is).
Status decodeLocator(const Json& value, Locator& out);

// The part of "config.json" read here.
struct ConfigView {
  std::string deviceId;
  std::string syncPath;
};
Status decodeConfigView(const Json& value, ConfigView& out);

// `path` lexically cleaned: repeated separators and "." dropped, ".." resolved against the
// element before it (and dropped at the root), no trailing separator.
std::string cleanPath(std::string_view path);

// The path as a data directory: absolute, trimmed, no leading "//", none of "%?#", local
// (localPath), and neither the folder itself nor any existing parent a file, and the folder itself
// no symbolic link (links among the parents are allowed: dotfile tools link ~/.config). A missing
// folder or parent is allowed. Returns the cleaned path.
Result<std::filesystem::path> plainPath(std::string_view path);

// Refuses a path that is not valid UTF-8 text, that lies on a network file system or a RAM disk
// (judged by the nearest existing folder), or that has a "." or ".." element.
Status localPath(std::string_view path);

// Passes a regular file that is no link, or a missing one when `allowMissing`.
Status plainFile(const std::filesystem::path& path, bool allowMissing);

// True for a symbolic link (status taken without following links).
bool isLink(const struct stat& info);

// The same folder: equal after cleaning (byte for byte: Linux names are case-sensitive), or both
// exist and are one file (device and inode), as with two spellings through a linked parent.
bool samePath(std::string_view a, std::string_view b);

// Reads a small JSON service file into a record through `decode`: the file must pass plainFile;
// a missing file with `allowMissing` leaves the record untouched. Sizes 0 and above `limit`,
// malformed text or a `decode` failure, and data after the value are each refused with their own
// text; an open or read error is returned as it is.
Status readJSON(const std::filesystem::path& path, const std::function<Status(const Json&)>& decode,
                std::size_t limit, bool allowMissing);

// The device id from `directory`'s "config.json"; empty when the file is missing and
// `allowMissing`.
Result<std::string> readDeviceID(const std::filesystem::path& directory, bool allowMissing);

// Proves that `path` is a Talvex database without changing it: SQLite header, then a read-only
// open and a probe of the tables and columns the program relies on, under a 5-second limit.
Status validateDatabase(const std::filesystem::path& path);

}  // namespace talvex::datalocation

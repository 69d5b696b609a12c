// Lexical path helpers over "/"-separated paths, with the rules the import relies on: cleaning
// collapses separators, "." and ".." without touching the disk; a relative path is formed
// element by element and can begin with "..".
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvex::sourceprofile {

// The shortest equivalent path: repeated separators joined, "." removed, ".." resolved against
// the element before it (a rooted path never goes above "/"); "." for the empty path.
std::string cleanPath(std::string_view path);
// `target` relative to `base`, both cleaned; nothing when one is rooted and the other is not, or
// when `base` would need a ".." resolved that it cannot know.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);
// Whether `path` lies at or below `root`: the relative path can be formed and is neither ".."
// nor begins with "../".
bool inside(std::string_view path, std::string_view root);
// The last element ("/" for the root, "." for the empty path).
std::string baseName(std::string_view path);
// All but the last element, cleaned.
std::string dirName(std::string_view path);
// `base` and `name` joined by one separator, cleaned; an empty `base` leaves `name` as it is
// (cleaned), so a relative name stays relative.
std::string joinPath(std::string_view base, std::string_view name);
// The cleaned paths are equal, letter case ignored.
bool samePath(std::string_view a, std::string_view b);

}  // namespace talvex::sourceprofile

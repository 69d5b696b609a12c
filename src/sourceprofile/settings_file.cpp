// The nearest "_settings.ini" of a project folder of the other program.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/unicode.h"
#include "sourceprofile/paths.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/reader.h"

namespace talvex::sourceprofile {
namespace {

// Bounds both walks up the folders, the link check and the file search.
constexpr int kMaxLevels = 64;
constexpr std::size_t kMaxFileBytes = 65'536;
constexpr std::size_t kMaxValueBytes = 12;
constexpr std::string_view kFileName = "_settings.ini";
constexpr std::string_view kInvalid = "invalid";

// The topmost folder is its own parent, which is what ends the upward loops.
bool isTop(const std::string& dir) {
  return dirName(dir) == dir;
}

// The first folder named "Projects" or "Drafts" from `folder` upward, or `folder` itself.
std::string findRoot(const std::string& folder) {
  for (std::string dir = folder;; dir = dirName(dir)) {
    const std::string name = baseName(dir);
    if (equalFold(name, "Projects") || equalFold(name, "Drafts")) return dir;
    if (isTop(dir)) return folder;
  }
}

// Tests the folder and its parents up to the top, for at most 64 levels. A folder that lstat
// cannot read counts as no link.
bool belowLink(const std::string& folder) {
  std::string dir = folder;
  for (int level = 0; level < kMaxLevels; ++level) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return true;
    if (isTop(dir)) break;
    dir = dirName(dir);
  }
  return false;
}

// The whole file, never through a link and never blocking on a special file; nothing when it
// cannot be used.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  // The checks use the open descriptor, so they hold for the very file being read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) <= kMaxFileBytes) {
    // The one byte beyond the limit makes an oversized file visible: a read that fills the buffer
    // gives 65,537 bytes and fails the test below.
    std::string bytes(kMaxFileBytes + 1, '\0');
    std::size_t got = 0;
    bool readFailed = false;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readFailed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!readFailed && got <= kMaxFileBytes) {  // a file that grew meanwhile is refused too
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// Takes "key=value" lines and ignores those without "=". Keys must match `wanted` exactly, letter
// case included, and the last of several equal keys wins.
Settings parseSettings(std::string_view text, std::initializer_list<std::string_view> wanted) {
  Settings out;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const std::string trimmed = trimSpace(line);
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimSpace(std::string_view(trimmed).substr(0, eq));
    bool isWanted = false;
    for (std::string_view w : wanted)
      isWanted = isWanted || w == key;
    if (!isWanted) continue;
    std::string value = trimSpace(std::string_view(trimmed).substr(eq + 1));
    // A value of 13 bytes or more becomes "invalid" even if it is all digits. A positive number is
    // rewritten in plain decimal; zero and other text stay as trimmed.
    if (value.size() > kMaxValueBytes) {
      value = std::string(kInvalid);
    } else if (auto number = detail::parseDecimal(value); number && *number > 0) {
      value = std::to_string(*number);
    }
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

// Marks every wanted key as unusable. An empty result would instead read as "no file" and let
// callers fall back to the snapshot's values.
Settings allInvalid(std::initializer_list<std::string_view> wanted) {
  Settings out;
  for (std::string_view key : wanted)
    out.insert_or_assign(std::string(key), std::string(kInvalid));
  return out;
}

}  // namespace

// Looks for the file in the project folder, then in each parent up to the top folder. An empty
// result means nothing was found or the path was refused; "invalid" values mean a file that could
// not be used.
Settings readSourceSettings(std::string_view projectFolder, std::string_view root,
                            std::initializer_list<std::string_view> wanted) {
  if (projectFolder.empty() || projectFolder[0] != '/' || projectFolder.starts_with("//") ||
      projectFolder.starts_with("\\\\")) {
    return {};
  }
  const std::string folder = cleanPath(projectFolder);
  const std::string top = root.empty() ? findRoot(folder) : cleanPath(root);
  if (!inside(folder, top)) return {};
  if (belowLink(folder)) return {};

  std::string dir = folder;
  for (int level = 0; level < kMaxLevels; ++level) {
    const std::string path = joinPath(dir, kFileName);
    struct stat info {};
    // lstat does not follow links, so a link with this name is not a regular file and gives
    // "invalid".
    if (::lstat(path.c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) return allInvalid(wanted);
      auto text = readSmallFile(path);
      if (!text) return allInvalid(wanted);
      // The nearest file ends the search even if it lacks the wanted keys; files further up are
      // not merged in.
      return parseSettings(*text, wanted);
    }
    // Only a missing file lets the search go on. After another error, such as denied access, a
    // nearer file might exist, and taking one from higher up could give the wrong region.
    if (errno != ENOENT) return allInvalid(wanted);
    // Tested after the lookup, so the top folder itself is searched too.
    if (dir == top || isTop(dir)) break;
    dir = dirName(dir);
  }
  return {};
}

}  // namespace talvex::sourceprofile

#include <sys/stat.h>
#include <sys/statfs.h>

#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/unicode.h"
#include "datalocation/errors.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

// File systems whose locks and renames cannot be trusted for a live database (network shares),
// or whose content is lost at the next start (RAM disks). Some magics are missing from older
// kernel headers.
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kCephMagic = 0x00C36400;
constexpr unsigned long kAfsFsMagic = 0x6B414653;
constexpr unsigned long kCodaMagic = 0x73757245;
constexpr unsigned long kNcpMagic = 0x0000564C;

bool remoteOrVolatile(unsigned long type) {
  switch (type) {
  case NFS_SUPER_MAGIC:
  case SMB_SUPER_MAGIC:
  case kCifsMagic:
  case kSmb2Magic:
  case V9FS_MAGIC:
  case AFS_SUPER_MAGIC:
  case kAfsFsMagic:
  case kCephMagic:
  case kCodaMagic:
  case kNcpMagic:
  case TMPFS_MAGIC:
  case RAMFS_MAGIC:
    return true;
  default:
    return false;
  }
}

bool missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

std::string parentOf(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// The non-empty names between the slashes of `path`.
std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) parts.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : pathComponents(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

Status localPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || !isValidUTF8(path)) {
    // The locator stores the path as JSON text: a name that is not UTF-8 could not be recorded
    // faithfully.
    return fail(text::kBadPath);
  }

  // The nearest existing folder tells the file system the data directory is (or will be) on.
  std::string probe = cleanPath(path);
  for (;;) {
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) == 0) {
      if (remoteOrVolatile(static_cast<unsigned long>(info.f_type))) return fail(text::kNotLocal);
      break;
    }
    if (errno == ENAMETOOLONG) {
      // Said as it is: a name the file system cannot hold is no question of the disk.
      for (std::string_view part : pathComponents(probe)) {
        if (part.size() > NAME_MAX) return fail(text::kNameTooLong);
      }
      return fail(text::kPathTooLong);
    }
    if (!missing(errno) || probe == "/") return fail(text::kNotLocal);
    probe = parentOf(probe);
  }

  for (std::string_view part : pathComponents(path)) {
    if (part == "." || part == "..") return fail(text::kDotComponent);
  }
  return ok();
}

Result<fs::path> plainPath(std::string_view path) {
  if (path.empty() || trimSpace(path) != path || path.front() != '/' || path.starts_with("//") ||
      path.find_first_of("%?#") != std::string_view::npos) {
    return fail(text::kNotPlainPath);
  }
  if (auto st = localPath(path); !st) return fail(st.error());

  std::string cleaned = cleanPath(path);
  std::string current = cleaned;
  for (;;) {
    struct stat info {};
    // The data directory itself must not be a link; its parents are followed.
    bool self = current == cleaned;
    int rc = self ? ::lstat(current.c_str(), &info) : ::stat(current.c_str(), &info);
    if (rc != 0) {
      if (!missing(errno)) return fail(text::kUnreachable);
    } else if ((self && isLink(info)) || !S_ISDIR(info.st_mode)) {
      return fail(text::kLinkOrFile);
    }
    std::string parent = parentOf(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  return fs::path(cleaned);
}

Status plainFile(const fs::path& path, bool allowMissing) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && allowMissing) return ok();
    return fail(text::kNotPlainFile);
  }
  if (isLink(info) || !S_ISREG(info.st_mode)) return fail(text::kNotPlainFile);
  return ok();
}

bool isLink(const struct stat& info) {
  return S_ISLNK(info.st_mode);
}

bool samePath(std::string_view a, std::string_view b) {
  std::string ca = cleanPath(a);
  std::string cb = cleanPath(b);
  if (ca == cb) return true;
  // Only absolute spellings are compared on disk: a relative one would depend on the current
  // folder.
  if (ca.front() != '/' || cb.front() != '/') return false;
  struct stat ia {};
  struct stat ib {};
  return ::stat(ca.c_str(), &ia) == 0 && ::stat(cb.c_str(), &ib) == 0 && ia.st_dev == ib.st_dev &&
         ia.st_ino == ib.st_ino;
}

}  // namespace talvex::datalocation

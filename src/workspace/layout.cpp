/*
 * Prepares a sync root on disk and computes the paths of package files below it. Opening runs in a
 * fixed order: the path is cleaned, the root is made, then its folders, and the metadata file
 * comes last. The place functions touch no disk; they pass each id through namePart before joining
 * it to a path, so one id yields one path component. No state is kept in memory, and two devices
 * creating the metadata file together are told apart by the file system's exclusive create.
 */
#include "workspace/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "workspace/errors.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;

// Accepts ASCII alone, which is what lets safeName narrow an accepted code point to one char
// without loss.
bool safeChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Takes the error number as an argument so that callers read errno right at the failed call; it
// travels on both as text and as a FileErrorDetail that code can inspect.
Error fileError(std::string_view what, const fs::path& path, int code) {
  return wrap(fmt::format("{} {}", what, path.string()),
              Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code)));
}

// The safe form of one name part, refused when nothing is left of it.
Result<std::string> namePart(std::string_view text) {
  std::string name = safeName(text);
  // The message quotes the id as given, since the cleaned name is empty here: "***" becomes "---"
  // and then nothing.
  if (name.empty()) return fail(fmt::format(fmt::runtime(errors::kBadSafeName), quote(text)));
  return name;
}

// Writes `data` to a file that must not exist yet. EEXIST is success: the file is someone's.
Status createExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the test for an existing file and its creation one step, so no other writer can
  // slip in between.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // This return comes before the cleanup below is armed, so a file made by someone else is never
    // unlinked.
    if (errno == EEXIST) return ok();
    return fail(fileError("создать файл", path, errno));
  }
  // Stays false until the fsync has succeeded, so each earlier error return removes the file.
  bool written = false;
  ScopeExit cleanup([&] {
    ::close(fd);
    // A half-written metadata file is worse than none: the next open writes it again.
    if (!written) ::unlink(path.c_str());
  });
  // The mode given to open is reduced by the process umask; this sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail(fileError("установить права файла", path, errno));
  while (!data.empty()) {
    // A write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("записать файл", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(fileError("сбросить на диск файл", path, errno));
  written = true;
  return ok();
}

}  // namespace

// Works on the text alone, without looking at the disk or resolving links. Example: "/a//b/../c/"
// collects a and b, drops b at "..", adds c and gives "/a/c". The parts are views into `trimmed`,
// which has to outlive them.
std::string cleanRoot(std::string_view path) {
  const std::string trimmed = trimSpace(path);
  if (trimmed.empty()) return {};
  const bool rooted = trimmed.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one, so "../../a" stays whole. In a rooted
      // path a ".." with nothing before it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", means the current folder; an empty result is
  // reserved for a blank path.
  if (out.empty()) out = ".";
  return out;
}

Result<fs::path> prepareWorkspaceFolder(std::string_view path) {
  const std::string root = cleanRoot(path);
  if (root.empty()) return fail(errors::kNoSyncFolder);
  if (auto st = ensureDir(root, kDataDirMode); !st) {
    return fail(wrap(errors::kCreateWorkspace, st.error()));
  }
  for (const char* folder : {"projects", "runs", "devices", "annotations", "corrections"}) {
    if (auto st = ensureDir(fs::path(root) / folder, kDataDirMode); !st) return fail(st.error());
  }
  if (auto st = ensureWorkspaceMetadata(root); !st) return fail(st.error());
  return fs::path(root);
}

bool workspaceUsable(const fs::path& root) {
  std::error_code ec;
  // The root itself may be a link, as status follows it, while symlink_status below does not. With
  // the error code overloads, a failed lookup gives false instead of an exception.
  if (!fs::is_directory(fs::status(root, ec))) return false;
  return fs::is_regular_file(fs::symlink_status(root / "workspace.json", ec));
}

Status ensureWorkspaceMetadata(const fs::path& root, TimePoint now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  Json meta = Json::object();
  meta["createdAt"] = formatUTCNano(TimePoint(seconds));
  meta["format"] = "talvex-workspace";
  meta["version"] = 1;
  return createExclusive(root / "workspace.json", dumpJsonIndented(meta, 2), kSharedFileMode);
}

std::string safeName(std::string_view text) {
  const std::string trimmed = trimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    // Decoding by code point gives a multi-byte character one "-", not one per byte; `width`
    // carries the loop past all its bytes.
    std::size_t width = 0;
    char32_t c = decodeRune(trimmed, i, width);
    out += safeChar(c) ? static_cast<char>(c) : '-';
    i += width;
  }
  std::size_t first = out.find_first_not_of('-');
  // Covers both an empty text and one made up of dashes alone.
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string newID() {
  return randomHex(12);
}

std::string packageStamp(TimePoint t) {
  // Flooring, unlike truncation, keeps the time of day non-negative for moments before 1970 too.
  // Fixed field widths make the byte order of stamps their time order: 48,213,000 ns past the
  // second prints as ".048213000".
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> time(t - days);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

namespace {

// A package named by the moment it was made, its device and its event, in `root`/`kind`/project
// (with `sub` below that when not empty).
Result<PackagePlace> stampedPlace(const fs::path& root, std::string_view kind,
                                  std::string_view projectId, std::string_view sub,
                                  std::string_view deviceId, std::string_view eventId,
                                  TimePoint now, std::string_view extension) {
  auto project = namePart(projectId);
  if (!project) return fail(project.error());
  auto device = namePart(deviceId);
  if (!device) return fail(device.error());
  auto event = namePart(eventId);
  if (!event) return fail(event.error());
  // A cleaned id holds no "/" or ".", so it cannot leave its folder: "../x" becomes "---x" and
  // then "x".
  fs::path folder = root / kind / *project;
  if (!sub.empty()) folder /= sub;
  fs::path file = folder / fmt::format("{}-{}-{}{}", packageStamp(now), *device, *event, extension);
  return PackagePlace{std::move(folder), std::move(file)};
}

}  // namespace

Result<PackagePlace> projectPackagePlace(const fs::path& root, std::string_view projectId,
                                         std::string_view deviceId, std::string_view eventId,
                                         TimePoint now) {
  return stampedPlace(root, "projects", projectId, "snapshots", deviceId, eventId, now, ".tvp");
}

Result<PackagePlace> runPackagePlace(const fs::path& root, std::string_view projectId,
                                     std::string_view deviceId, std::string_view eventId,
                                     TimePoint now) {
  // With an empty `sub` the file lies directly in the project's folder, with no level like
  // "snapshots" between.
  return stampedPlace(root, "runs", projectId, "", deviceId, eventId, now, ".tvr");
}

Result<PackagePlace> annotationPackagePlace(const fs::path& root, std::string_view projectId,
                                            std::int64_t revisionNs,
                                            std::string_view labelEventId) {
  auto project = namePart(projectId);
  if (!project) return fail(project.error());
  auto event = namePart(labelEventId);
  if (!event) return fail(event.error());
  fs::path folder = root / "annotations" / *project;
  // The largest 64-bit revision has 19 digits, so padding to 20 makes names of non-negative
  // revisions sort by number. No clock or device enters the name: the same label event and
  // revision lead to the same path.
  fs::path file = folder / fmt::format("{:020}-{}.tva", revisionNs, *event);
  return PackagePlace{std::move(folder), std::move(file)};
}

Result<PackagePlace> correctionsPackagePlace(const fs::path& root, std::string_view projectId,
                                             std::string_view checkId, std::string_view contentId) {
  auto project = namePart(projectId);
  if (!project) return fail(project.error());
  auto check = namePart(checkId);
  if (!check) return fail(check.error());
  auto content = namePart(contentId);
  if (!content) return fail(content.error());
  fs::path folder = root / "corrections" / *project;
  // Named by check and content id without a stamp, so equal content for one check maps to one file
  // however often it is published.
  fs::path file = folder / fmt::format("{}-{}.tvc", *check, *content);
  return PackagePlace{std::move(folder), std::move(file)};
}

}  // namespace talvex::workspace

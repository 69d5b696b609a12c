/*
 * Reads small JSON service files and turns them into records, and builds the locator's JSON for
 * writing. readJSON checks the path, reads a bounded amount, cuts out the first object, parses it
 * and hands it to a decoder supplied by the caller. The decoders fill a copy and assign it at the
 * end, so a refused value leaves the record unchanged. readDeviceID runs this path for config.json
 * and then checks the id itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "datalocation/errors.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConfigLimit = 65536;
constexpr std::size_t kMaxDeviceIdBytes = 128;

// The number is kept in the detail beside its text. Callers pass errno directly, before the
// descriptor is closed and could change it.
Error fileError(std::string_view what, const fs::path& path, int code) {
  return wrap(fmt::format("{} {}", what, path.string()),
              Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code)));
}

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the object that starts at `begin` (just past its closing brace), or npos when the
// text ends first. Strings are skipped with their escapes, so braces inside them do not count.
std::size_t objectEnd(std::string_view text, std::size_t begin) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string. A backslash at the very end
      // steps past the text and the result is npos.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Bracket kinds are not matched here: "{]" also ends at depth 0, and the parser has to
      // refuse it. For {"a":"}"} the brace inside the string is skipped and the result is 9.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Reads a text field; null leaves it as it is.
Status readString(const Json& value, std::string& out) {
  if (value.is_null()) return ok();
  if (!value.is_string()) return fail("not a string");
  out = value.get<std::string>();
  return ok();
}

}  // namespace

Json locatorJson(const Locator& locator) {
  Json out = Json::object();
  out["version"] = locator.version;
  out["directory"] = locator.directory;
  out["deviceId"] = locator.deviceId;
  return out;
}

Status decodeLocator(const Json& value, Locator& out) {
  if (!value.is_object()) return fail("not an object");
  if (auto st = checkKnownKeys(value, {"version", "directory", "deviceId"}); !st) return st;
  Locator next = out;
  if (auto it = value.find("version"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("version is not an integer");
    // A value such as 9223372036854775808 would turn negative in the signed field, so it is
    // refused before the conversion.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      return fail("version out of range");
    }
    next.version = it->get<std::int64_t>();
  }
  if (auto it = value.find("directory"); it != value.end()) {
    if (auto st = readString(*it, next.directory); !st) return st;
  }
  if (auto it = value.find("deviceId"); it != value.end()) {
    if (auto st = readString(*it, next.deviceId); !st) return st;
  }
  out = std::move(next);
  return ok();
}

Status decodeConfigView(const Json& value, ConfigView& out) {
  if (!value.is_object()) return fail("not an object");
  if (auto st = checkKnownKeys(value, {"deviceId", "syncPath"}); !st) return st;
  ConfigView next = out;
  if (auto it = value.find("deviceId"); it != value.end()) {
    if (auto st = readString(*it, next.deviceId); !st) return st;
  }
  if (auto it = value.find("syncPath"); it != value.end()) {
    if (auto st = readString(*it, next.syncPath); !st) return st;
  }
  out = std::move(next);
  return ok();
}

Status readJSON(const fs::path& path, const std::function<Status(const Json&)>& decode,
                std::size_t limit, bool allowMissing) {
  if (auto st = plainFile(path, allowMissing); !st) return st;

  int fd = -1;
  do {
    // O_NOFOLLOW repeats the link check at the moment of opening, in case the file was replaced
    // after plainFile looked at it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Handles a file that was missing from the start as well as one removed since the check;
    // decode is not called.
    if (errno == ENOENT && allowMissing) return ok();
    return fail(fileError("открыть файл", path, errno));
  }
  ScopeExit closer([&] { ::close(fd); });

  struct stat info {};
  // Taken from the descriptor, so the size belongs to the file being read even if the path now
  // names another.
  if (::fstat(fd, &info) != 0) return fail(fileError("прочитать файл", path, errno));
  if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(text::kJsonSize);
  }

  // At most limit + 1 bytes, even when the file grows meanwhile: the decoder then meets a cut
  // value and refuses it.
  std::string data(limit + 1, '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("прочитать файл", path, errno));
    }
    // A file that shrank ends early; the resize below drops the unused zero bytes.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);

  std::string_view content(data);
  std::size_t begin = 0;
  while (begin < content.size() && jsonSpace(content[begin]))
    ++begin;
  // The records read here are objects; anything else cannot decode into them.
  if (begin == content.size() || content[begin] != '{') return fail(text::kJsonBroken);
  std::size_t end = objectEnd(content, begin);
  if (end == std::string_view::npos) return fail(text::kJsonBroken);
  // Only the object is parsed, so that text after it can be reported separately below.
  auto value = parseStrictJson(content.substr(begin, end - begin));
  if (!value) return fail(text::kJsonBroken);
  if (auto st = decode(*value); !st) return fail(text::kJsonBroken);

  for (std::size_t i = end; i < content.size(); ++i) {
    // decode has already run by now, so a caller must not use its record when this fails.
    if (!jsonSpace(content[i])) return fail(text::kJsonTrailing);
  }
  return ok();
}

Result<std::string> readDeviceID(const fs::path& directory, bool allowMissing) {
  fs::path config = directory / "config.json";
  struct stat info {};
  // lstat sees a dangling link as present, so it goes on to readJSON and is refused there. Errors
  // other than ENOENT also fall through and are reported.
  if (allowMissing && ::lstat(config.c_str(), &info) != 0 && errno == ENOENT) return std::string();

  ConfigView view;
  auto st = readJSON(
      config, [&](const Json& value) { return decodeConfigView(value, view); }, kConfigLimit,
      false);
  if (!st) return fail(wrap(text::kReadConfig, st.error()));
  // An id with white space at its edges is refused, not trimmed. The limit counts bytes, not
  // characters.
  if (view.deviceId.empty() || trimSpace(view.deviceId) != view.deviceId ||
      view.deviceId.size() > kMaxDeviceIdBytes) {
    return fail(text::kNoDeviceId);
  }
  return view.deviceId;
}

}  // namespace talvex::datalocation

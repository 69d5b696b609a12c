/*
 * Normalises and compares "/"-separated paths purely as text. cleanPath gives the canonical form
 * the rest builds on: relativePath cleans both sides before walking them element by element, and
 * inside judges containment from that result. baseName alone works on the text as given. Letter
 * case counts everywhere except in samePath.
 */
#include "sourceprofile/paths.h"

#include <algorithm>

#include "core/unicode.h"

namespace talvex::sourceprofile {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer be resolved by backtracking
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backtracking stops at dotdot, so a ".." already kept is not eaten: "a/../../b" empties
      // out, keeps the second "..", and ends as "../b". On a rooted path dotdot is 1, which
      // preserves the leading "/".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/')
        out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targetRooted = !target.empty() && target[0] == '/';
  if (baseRooted != targetRooted) return std::nullopt;
  const std::size_t bl = base.size();
  const std::size_t tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // The cleaned strings differ here, so the walk must meet an unequal element; b0 and t0 then mark
  // where each remainder starts.
  while (true) {
    while (bi < bl && base[bi] != '/')
      ++bi;
    while (ti < tl && target[ti] != '/')
      ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // An unmatched ".." in base leaves a folder whose name the text cannot tell, so no way back into
  // it can be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // One ".." for the first unmatched base element and one per separator after it: "a/b" to
    // "a/c/d" gives "../c/d".
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i)
      out.append("/..");
    if (t0 != tl) out.append("/").append(target.substr(t0));
    return out;
  }
  return target.substr(t0);
}

bool inside(std::string_view path, std::string_view root) {
  auto rel = relativePath(root, path);
  // The separator in "../" keeps a child named "..x" inside.
  return rel && *rel != ".." && !rel->starts_with("../");
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string dirName(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return ".";
  // Keeping the separator makes the parent of "/a" come out as "/", not ".".
  return cleanPath(path.substr(0, cut + 1));
}

std::string joinPath(std::string_view base, std::string_view name) {
  // No base is the current folder, not the root.
  if (base.empty()) return cleanPath(name);
  std::string joined(base);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

bool samePath(std::string_view a, std::string_view b) {
  return equalFold(cleanPath(a), cleanPath(b));
}

}  // namespace talvex::sourceprofile

// Planning an import of the other program's data folder.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "catalog/regions.h"
#include "core/atomic_file.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "importer/errors.h"
#include "importer/plan.h"
#include "sourceprofile/numbers.h"
#include "sourceprofile/paths.h"
#include "sourceprofile/profile.h"
#include "store/check_settings.h"
#include "store/tree.h"

namespace talvex::importer {
namespace {

namespace fs = std::filesystem;
using sourceprofile::baseName;
using sourceprofile::cleanPath;
using sourceprofile::dirName;
using sourceprofile::joinPath;

// Compared with folder names regardless of case. The holder node's id is also made from this text,
// so changing it would give that node a new id.
constexpr std::string_view kDraftsPath = "Drafts";
constexpr std::string_view kDraftsName = "Черновики";
constexpr std::int64_t kDraftsSortOrder = 1'000'000;
// The largest sort order of a folder: the largest integer the interface's numbers hold exactly.
// A larger index in "_order.ini" is ignored, and unlisted folders after it stop counting there.
constexpr std::int64_t kMaxSortOrder = (std::int64_t{1} << 53) - 1;
// The latest second whose moment still fits a signed 64-bit count of nanoseconds.
constexpr std::int64_t kMaxSnapshotSeconds =
    std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// Matches the errors of the file reader: context text first, then the system's text with the code
// as a detail.
Error systemError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return wrap(fmt::format("{} {}", what, path),
              Error::withDetail(systemErrorText(ec.value()),
                                std::make_shared<FileErrorDetail>(ec.value())));
}

// A folder's name as the program's own editors take it: control characters as spaces, trimmed,
// at most 120 characters. Ids and paths still come from the folder's name on disk, so a later
// import finds the same nodes.
constexpr std::size_t kMaxNameRunes = 120;

// Replaces each refused character with one space, so "a\b" becomes "a b". The caller compares the
// result with the original to decide on a warning.
std::string editableName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t width = 1;
    const char32_t c = decodeRune(raw, pos, width);
    // Guarantees progress: a width of zero would repeat the loop at the same position forever.
    if (width == 0) width = 1;
    // A path separator would make the folder editor refuse the name it was given.
    if (isControlRune(c) || c == U'\\' || c == U'/') {
      out.push_back(' ');
    } else {
      out.append(raw.substr(pos, width));
    }
    pos += width;
  }
  out = trimSpace(out);
  if (runeCount(out) > kMaxNameRunes) {
    // The cut is counted in characters, not bytes, so a multi-byte Cyrillic letter is never split.
    // Trimming again removes a space that the cut may leave at the end.
    std::size_t pos = 0;
    for (std::size_t runes = 0; runes < kMaxNameRunes && pos < out.size(); ++runes) {
      std::size_t width = 1;
      decodeRune(out, pos, width);
      pos += width == 0 ? 1 : width;
    }
    out = trimSpace(std::string_view(out).substr(0, pos));
  }
  // A name made only of blanks and refused characters would end up empty; it becomes "_".
  return out.empty() ? std::string("_") : out;
}

// One folder below the root as the walk found it.
struct Folder {
  std::vector<std::string> children;  // sub-folders, full paths
  std::vector<std::string> files;     // snapshot files, full paths
  // Empty when the folder holds no snapshot files. planRoot fills it after the walk and before the
  // nodes are planned.
  std::string projectId;
};

using Folders = std::unordered_map<std::string, Folder>;

bool isSnapshotFile(std::string_view name) {
  return name.size() >= 4 && equalFold(name.substr(name.size() - 4), ".dat");
}

// Two entries of one folder whose names differ only in letter case are two entries here but one
// id everywhere else (ids are made from lower-cased paths): refuse, naming both.
Status distinctIgnoringCase(const std::string& root, std::vector<std::string>& paths) {
  // The pointers refer to elements of paths, which must therefore stay unchanged while this list
  // is in use.
  std::vector<std::pair<std::string, const std::string*>> lowered;
  lowered.reserve(paths.size());
  for (const auto& p : paths)
    lowered.emplace_back(toLower(baseName(p)), &p);
  std::sort(lowered.begin(), lowered.end());
  // After sorting, equal names stand next to each other, so comparing neighbours finds every
  // collision.
  for (std::size_t i = 1; i < lowered.size(); ++i) {
    if (lowered[i].first == lowered[i - 1].first) {
      std::string a = relativeName(root, *lowered[i - 1].second);
      std::string b = relativeName(root, *lowered[i].second);
      // Equal lower-cased names are sorted by address, which is arbitrary; the swap makes the
      // message the same on each run.
      if (b < a) std::swap(a, b);
      // Bytes outside UTF-8 all read as one replacement character: such names are not told
      // apart by letter case but by those bytes.
      if (!isValidUTF8(a) || !isValidUTF8(b)) return fail(errors::invalidNameCollision(a, b));
      return fail(errors::caseCollision(a, b));
    }
  }
  return ok();
}

// The whole tree below `root`: folders (links not followed) and regular ".dat" files.
Result<Folders> walk(const Context& ctx, const std::string& root) {
  Folders folders;
  folders[root];
  // An explicit list takes the place of recursion, so deep folders do not use up the call stack.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    if (auto st = ctx.check(); !st) return fail(st.error());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // One folder that cannot be opened fails the whole walk instead of being skipped.
    if (ec) return fail(systemError("открыть папку", dir, ec));
    std::vector<std::string> children;
    std::vector<std::string> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (auto st = ctx.check(); !st) return fail(st.error());
      const std::string name = it->path().filename().string();
      const std::string path = joinPath(dir, name);
      // symlink_status describes the link itself, so a link counts neither as a folder nor as a
      // file. This also keeps link cycles out of the walk.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return fail(systemError("проверить файл", path, ec));
      if (status.type() == fs::file_type::directory) {
        children.push_back(path);
      } else if (status.type() == fs::file_type::regular && isSnapshotFile(name)) {
        files.push_back(path);
      }
    }
    // A failed increment turns the iterator into the end iterator, so an error while listing
    // leaves the loop and is noticed only here.
    if (ec) return fail(systemError("прочитать папку", dir, ec));
    if (auto st = distinctIgnoringCase(root, children); !st) return fail(st.error());
    if (dir != root) {  // files lying in the root belong to no project
      if (auto st = distinctIgnoringCase(root, files); !st) return fail(st.error());
    } else {
      files.clear();
    }
    for (const auto& child : children) {
      folders[child];
      pending.push_back(child);
    }
    Folder& folder = folders[dir];
    // Moved only after the loop above has queued the same paths; moving earlier would leave it
    // nothing to visit.
    folder.children = std::move(children);
    folder.files = std::move(files);
  }
  return folders;
}

struct OrderedChild {
  std::string path;
  std::int64_t sortOrder;
};

// F's sub-folders in the order of its "_order.ini", the unlisted ones after them.
std::vector<OrderedChild> orderChildren(const std::string& folder,
                                        const std::vector<std::string>& children) {
  std::map<std::string, std::int64_t> order;  // lower-cased name -> index
  std::int64_t largest = -1;
  // The map is sorted by key as text, where "10" comes before "2", so the entries are collected
  // here and sorted again by number.
  std::vector<std::pair<std::int64_t, std::string>> entries;
  for (const auto& [key, value] : readINI(joinPath(folder, "_order.ini"))) {
    auto index = sourceprofile::parseDecimal(key);
    if (!index || *index < 0 || *index > kMaxSortOrder) continue;
    entries.emplace_back(*index, toLower(value));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [index, name] : entries) {
    order.emplace(name, index);  // a name listed twice keeps its smaller index
    // Names that match no existing folder count as well, so unlisted folders still come after
    // every index accepted from the file.
    largest = std::max(largest, index);
  }
  struct Key {
    bool listed;
    std::int64_t index;
    std::string lowered;
    // Points into children, which outlives the keys.
    const std::string* path;
  };
  std::vector<Key> keys;
  keys.reserve(children.size());
  for (const auto& child : children) {
    auto it = order.find(toLower(baseName(child)));
    keys.push_back({it != order.end(), it != order.end() ? it->second : 0, toLower(child), &child});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Listed folders come first, by index and then by lower-cased path; unlisted ones follow by
    // lower-cased path alone.
    if (a.listed != b.listed) return a.listed;
    if (a.listed && a.index != b.index) return a.index < b.index;
    return a.lowered < b.lowered;
  });
  std::vector<OrderedChild> out;
  out.reserve(keys.size());
  for (const Key& k : keys) {
    // With 0 and 5 listed, the unlisted folders get 6, 7 and so on; with none listed, counting
    // starts at 0. At the cap several folders share one number.
    if (!k.listed) largest = std::min(largest + 1, kMaxSortOrder);
    out.push_back({*k.path, k.listed ? k.index : largest});
  }
  return out;
}

// Starting regions for a project, kept where its newest snapshot names no others.
model::ImportedProject defaultProject() {
  model::ImportedProject p;
  p.yandexRegionId = 225;
  p.yandexRegion = "Россия";
  p.googleRegionId = 2643;
  p.googleRegion = "Russia";
  p.googleCountryId = 2643;
  p.regionNeedsReview = true;
  return p;
}

// One visit of a folder C below the root: its node, its project and snapshot files.
struct Planner {
  // The planner only refers to the context, the folders and the plan, so planRoot must keep them
  // alive while it works.
  const Context& ctx;
  std::string root;
  bool allowDraft;
  Folders& folders;
  FullImportPlan& plan;

  // Takes the project's settings and keywords from its newest snapshot, then lists every snapshot
  // file without opening the older ones. The folder must have at least one file, which visit
  // checks before calling.
  Status planProject(const std::string& path, const model::TreeNode& node, const Folder& folder) {
    const std::string rel = relativeName(root, path);
    std::vector<std::pair<std::int64_t, std::string>> files;
    files.reserve(folder.files.size());
    for (const auto& f : folder.files)
      files.emplace_back(snapshotTime(f), f);
    // Sorted by time and then by path, so the last entry is the newest, and for equal times the
    // greater path wins.
    std::sort(files.begin(), files.end());

    // Only the keywords and the columns' profiles are taken: the cells stay in the file.
    auto newest =
        readGuardedSnapshot(files.back().second, {}, allowDraft, SnapshotCells::leftInFile);
    // A project whose newest file cannot be read is left out by itself: the others are planned.
    std::optional<Error> unreadable;
    // Reading fails in two ways: with no result at all, or with a result that carries a parse
    // error. Both lead to the same warning.
    if (!newest) unreadable = newest.error();
    if (newest && newest->parseError) unreadable = *newest->parseError;
    if (unreadable) {
      plan.warnings.push_back(errors::projectLeftOut(
          node.name, files.size(), errors::newestSnapshot(rel, std::move(*unreadable))));
      // Returning success lets the run go on. The folder's node is already in the plan and stays
      // there without a project.
      return ok();
    }

    model::ImportedProject project = defaultProject();
    project.id = folder.projectId;
    project.name = node.name;
    project.domain = inferDomain(path, root);
    const std::string group = dirName(rel);
    // The parent of a project directly below the root is ".", which becomes an empty group;
    // "Shops/North" gives "Shops".
    project.groupPath = group == "." ? std::string() : group;
    project.sourcePath = path;
    project.parentId = node.parentId;
    project.sortOrder = node.sortOrder;
    applySnapshotProfile(project, newest->snapshot);
    sourceprofile::applyRegions(project, root, newest->snapshot);
    sourceprofile::applyCheckSettings(project, root, newest->snapshot,
                                      store::normalizeProjectCheckSettings);
    // Moved out last, because the three calls above still take the snapshot as a whole.
    project.keywords = std::move(newest->snapshot.keywords);
    plan.projects.push_back(std::move(project));

    for (const auto& [seconds, file] : files) {
      const std::string fileRel = relativeName(root, file);
      // One file without a usable time fails the whole plan, unlike an unreadable newest file. A
      // name without leading digits gives 0, and the upper bound keeps the conversion to
      // nanoseconds from overflowing.
      if (seconds < 1 || seconds > kMaxSnapshotSeconds)
        return fail(errors::noSnapshotDate(fileRel));
      SnapshotFile s;
      s.path = fileRel;
      s.projectId = folder.projectId;
      // Made from the project id and the lower-cased relative path, so planning the same folder
      // again yields the same id. Changing any part would make known snapshots look new.
      s.checkId = "qx-" + stableID("vantrel-snapshot:" + folder.projectId + ":" + toLower(fileRel));
      s.startedAt = TimePoint(std::chrono::seconds(seconds));
      s.label = snapshotLabel(file);
      plan.snapshots.push_back(std::move(s));
    }
    return ok();
  }

  // Depth first from the root, each folder's node before those of its sub-folders.
  Status visit() {
    struct Frame {
      std::string path;
      std::string parentId;
      std::int64_t sortOrder;
    };
    std::vector<Frame> stack;
    auto pushChildren = [&](const std::string& folder, const std::string& parentId) {
      auto ordered = orderChildren(folder, folders.at(folder).children);
      // Pushed in reverse, because the last one pushed is taken first: for A and B, B is pushed
      // before A, and A is visited first.
      for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
        stack.push_back({it->path, parentId, it->sortOrder});
    };
    pushChildren(root, "");
    while (!stack.empty()) {
      Frame frame = std::move(stack.back());
      stack.pop_back();
      if (auto st = ctx.check(); !st) return st;
      // The walk has an entry for every child it found, so at() does not throw here.
      Folder& folder = folders.at(frame.path);
      model::TreeNode node;
      const std::string rel = relativeName(root, frame.path);
      // The id comes from the path on disk and not from the edited name, so changing the name
      // rules leaves ids as they are.
      node.id = store::vantrelTreeNodeID(rel);
      node.parentId = frame.parentId;
      node.sortOrder = frame.sortOrder;
      const std::string raw = baseName(frame.path);
      node.name = editableName(raw);
      if (node.name != raw) {
        plan.warnings.push_back(
            fmt::format("Название {} изменено на {}: такое не принимает редактор", quote(raw),
                        quote(node.name)));
      }
      node.path = rel;
      node.projectId = folder.projectId;
      // Added before the sub-folders are pushed, so a parent always stands ahead of its children
      // in the plan.
      plan.treeNodes.push_back(node);
      // A folder without snapshot files is only a node that groups others.
      if (!folder.files.empty()) {
        if (auto st = planProject(frame.path, node, folder); !st) return st;
      }
      pushChildren(frame.path, node.id);
    }
    return ok();
  }
};

// Each project's chain of nodes: its own first, then up to the top.
void fillProjectNodes(FullImportPlan& plan) {
  // Holds pointers into plan.treeNodes, so no node may be added or removed while the map is in
  // use.
  std::unordered_map<std::string, const model::TreeNode*> byId;
  for (const auto& node : plan.treeNodes)
    byId.emplace(node.id, &node);
  for (auto& project : plan.projects) {
    project.treeNodes.clear();
    // Rebuilds the id that visit gave this folder, from the same relative path.
    auto it = byId.find(store::vantrelTreeNodeID(relativeName(plan.root, project.sourcePath)));
    while (it != byId.end()) {
      project.treeNodes.push_back(*it->second);
      // An empty parent id marks a node directly below the root, where the chain ends.
      if (it->second->parentId.empty()) break;
      it = byId.find(it->second->parentId);
    }
  }
}

// The order matters: the walk finds the files, project ids depend on them, the visit copies those
// ids into nodes and projects, and the chains need the finished nodes.
Result<FullImportPlan> planRoot(const Context& ctx, const std::string& root) {
  auto folders = walk(ctx, root);
  if (!folders) return fail(folders.error());
  for (auto& [path, folder] : *folders) {
    // The id depends on the full path in lower case, so moving the data folder elsewhere changes
    // it.
    if (!folder.files.empty()) folder.projectId = stableID("vantrel:" + toLower(path));
  }
  FullImportPlan plan;
  plan.root = root;
  // Draft parsing is allowed only when the root itself is named "Drafts", in any letter case.
  Planner planner{ctx, root, equalFold(baseName(root), kDraftsPath), *folders, plan};
  if (auto st = planner.visit(); !st) return fail(st.error());
  fillProjectNodes(plan);
  return plan;
}

// Expects the path as it was inside "Drafts", before the prefix is added to the node.
std::string draftId(std::string_view path) {
  return store::vantrelTreeNodeID("Drafts/" + std::string(path));
}

// The plan of a "Drafts" folder moved under one node "Черновики"; ids of projects and snapshots
// stay those made from the paths inside "Drafts".
void prefixDraftPlan(FullImportPlan& plan, const std::string& holder) {
  model::TreeNode drafts;
  drafts.id = store::vantrelTreeNodeID(kDraftsPath);
  drafts.sortOrder = kDraftsSortOrder;
  drafts.name = std::string(kDraftsName);
  drafts.path = std::string(kDraftsPath);

  // Maps old ids to new ones. It must be complete before moveNode runs, because the paths it is
  // built from are changed there.
  std::unordered_map<std::string, std::string> renamed;
  for (const auto& node : plan.treeNodes)
    renamed.emplace(node.id, draftId(node.path));
  auto parentOf = [&](const std::string& old) {
    // Nodes that were at the top move under the drafts node, and so does one whose parent is not
    // in the map.
    if (old.empty()) return drafts.id;
    auto it = renamed.find(old);
    return it != renamed.end() ? it->second : drafts.id;
  };
  auto moveNode = [&](model::TreeNode& node) {
    // The id is taken from the path before the prefix is added below; the other way round it would
    // contain "Drafts/" twice.
    node.id = draftId(node.path);
    node.parentId = parentOf(node.parentId);
    node.path = "Drafts/" + node.path;
  };
  for (auto& node : plan.treeNodes)
    moveNode(node);
  // Inserted only after the loop, so the holder itself is not moved, and at the front, so that it
  // stays ahead of its children.
  plan.treeNodes.insert(plan.treeNodes.begin(), drafts);
  for (auto& project : plan.projects) {
    project.parentId = parentOf(project.parentId);
    // An empty group becomes "Черновики", and "A/B" becomes "Черновики/A/B".
    project.groupPath = project.groupPath.empty()
                            ? std::string(kDraftsName)
                            : std::string(kDraftsName) + "/" + project.groupPath;
    // These are copies of the plan's nodes, so they need the same move; otherwise their ids would
    // no longer match.
    for (auto& node : project.treeNodes)
      moveNode(node);
    // The chain runs from the project's own node upwards, so the new top goes at the end.
    project.treeNodes.push_back(drafts);
  }
  for (auto& snapshot : plan.snapshots) {
    snapshot.path = "Drafts/" + snapshot.path;
    // The path now starts with "Drafts/", so it has to be resolved from the folder that contains
    // "Drafts".
    snapshot.sourceRoot = holder;
    snapshot.manifestPath = snapshot.path;
  }
}

bool isFolder(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a folder counts as one. Any failure, including a missing
  // path, reads as false.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::string> resolveProjectsRoot(std::string_view chosen) {
  const std::string trimmed = trimSpace(chosen);
  if (trimmed.empty()) return fail(errors::kNoFolder);
  const std::string folder = cleanPath(trimmed);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // Saved at once, because the formatting and allocation below may overwrite errno.
    const int code = errno;
    return fail(wrap(errors::kOpenFolder,
                     Error::withDetail(fmt::format("{}: {}", folder, systemErrorText(code)),
                                       std::make_shared<FileErrorDetail>(code))));
  }
  if (!S_ISDIR(info.st_mode)) return fail(errors::kNotAFolder);
  const std::string projects = joinPath(folder, "Projects");
  // A "Projects" folder inside the chosen one takes precedence; without it, the chosen folder is
  // itself the root.
  if (isFolder(projects)) return projects;
  return folder;
}

// Plans the resolved root and, when the chosen folder holds both "Projects" and "Drafts", adds the
// drafts to the same plan. Choosing "Drafts" itself gives a plan of drafts alone.
Result<FullImportPlan> VantrelFolder::planFull(const Context& ctx, std::string_view chosen) const {
  auto root = resolveProjectsRoot(chosen);
  if (!root) return fail(root.error());
  auto plan = planRoot(ctx, *root);
  if (!plan) return fail(plan.error());
  const std::string name = baseName(*root);
  if (equalFold(name, kDraftsPath)) {
    prefixDraftPlan(*plan, dirName(*root));
    return plan;
  }
  const std::string holder = dirName(*root);
  const std::string drafts = joinPath(holder, kDraftsPath);
  // Drafts are added only when the folder holding both was chosen; choosing "Projects" directly
  // imports just the projects.
  if (equalFold(name, "Projects") && sourceprofile::samePath(trimSpace(chosen), holder) &&
      isFolder(drafts)) {
    auto draftPlan = planRoot(ctx, drafts);
    // A failure among the drafts fails the whole plan, including projects already planned.
    if (!draftPlan) return fail(wrap(errors::kDrafts, draftPlan.error()));
    prefixDraftPlan(*draftPlan, holder);
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    append(plan->projects, draftPlan->projects);
    // The drafts plan already has its holder node first, so appending it whole keeps parents ahead
    // of their children.
    append(plan->treeNodes, draftPlan->treeNodes);
    append(plan->snapshots, draftPlan->snapshots);
    append(plan->warnings, draftPlan->warnings);
  }
  return plan;
}

void applySnapshotProfile(model::ImportedProject& project, const model::SourceSnapshot& snapshot) {
  // The previous country stays when the region is unknown, not selectable or has no country.
  auto googleCountry = [&] {
    auto region = catalog::findRegion("google", project.googleRegionId);
    if (region && region->selectable && region->countryId)
      project.googleCountryId = *region->countryId;
  };
  auto setting = [](const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  for (const auto& column : snapshot.columns) {
    // Kind 2 sets the Yandex region and kind 3 the Google one. Later columns overwrite earlier
    // ones, so the last column with a positive id decides.
    if (column.kind != 2 && column.kind != 3) continue;
    // A missing or unreadable id becomes 0 and is skipped below, leaving the project's region
    // untouched.
    const std::int64_t id = intValue(setting(column.settings, "region_id"), 0);
    if (id <= 0) continue;
    if (column.kind == 2) {
      project.yandexRegionId = id;
      project.yandexRegion = setting(column.settings, "region_text");
    } else {
      project.googleRegionId = id;
      project.googleRegion = setting(column.settings, "region_text");
      googleCountry();
    }
  }
  // For this format the settings of the whole snapshot override those of its columns. Each absent
  // or blank value falls back to what the project already has.
  if (snapshot.format == "Vantrel/legacy-text") {
    const auto& s = snapshot.settings;
    project.yandexRegionId = intValue(setting(s, "YandexRegion"), project.yandexRegionId);
    project.yandexRegion = stringValue(setting(s, "YandexRegionName"), project.yandexRegion);
    project.googleRegionId = intValue(setting(s, "GoogleRegion"), project.googleRegionId);
    project.googleRegion = stringValue(setting(s, "GoogleRegionName"), project.googleRegion);
    // Run again, because the Google region may just have changed.
    googleCountry();
  }
  catalog::applyImportedRegions(project, snapshot);
}

}  // namespace talvex::importer

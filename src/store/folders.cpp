/*
 * Creates folders, renames them and moves project nodes in the tree kept in the tree_nodes table.
 * Each change validates its text input before asking for the write, then does the rest inside one
 * trashLockedWrite callback: look up the visible node, check that its branch is idle, check the
 * name against the siblings, and write last. Paths are stored in the rows, so a rename or move
 * also rewrites the whole branch through updateFolderBranchPaths. The Lease functions share the
 * caller's transaction, and an error returned from the callback is how a change is refused.
 */
#include "store/folders.h"

#include <deque>
#include <map>
#include <unordered_set>
#include <vector>

#include "core/ids.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/trash_write.h"
#include "store/tree_walk.h"

namespace talvex::store {
namespace {

constexpr std::size_t kMaxFolderNameRunes = 120;

// Joins a non-empty parent path and a name with exactly one slash: "A/B/" and "C" give "A/B/C". An
// empty parent path would give "/C", so callers use the bare name for a node at the root instead
// of calling this.
std::string childPath(std::string_view parentPath, std::string_view name) {
  while (!parentPath.empty() && parentPath.back() == '/')
    parentPath.remove_suffix(1);
  return std::string(parentPath) + "/" + std::string(name);
}

model::TreeNode treeNode(const WalkNode& n) {
  return model::TreeNode{n.id, n.parentId, n.sortOrder, n.name, n.path, n.projectId};
}

// One more than the largest sort order under `parentId`, trashed siblings included; 0 for none.
Result<std::int64_t> nextSortOrder(Lease& lease, std::string_view parentId) {
  // An aggregate query yields one row even when nothing matches, so the step needs no check. Sort
  // orders 0, 1 and 4 give 5; with no rows MAX is NULL, and COALESCE turns that into 0.
  return attempt(lease.ctx(), [&] {
    SQLite::Statement q(
        lease.db(), "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tree_nodes WHERE parent_id = ?");
    bindText(q, 1, parentId);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

}  // namespace

Result<std::string> validateFolderName(std::string_view raw) {
  // Every check runs on the trimmed copy, which is also what is returned, so callers must store
  // the result and not their raw input.
  std::string name = trimSpace(raw);
  // The UTF-8 test stands before runeCount, so only well-formed text is counted. A name of 120
  // code points passes and one of 121 fails. Slashes are refused because a name becomes one
  // segment of a stored path.
  if (name.empty() || !isValidUTF8(name) || runeCount(name) > kMaxFolderNameRunes || name == "." ||
      name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return fail(errors::kFolderNameInvalid);
  }
  if (hasControlRune(name)) return fail(errors::kFolderNameControl);
  return name;
}

namespace {

// Reads the node first and its ancestors second, since a node can be hidden by a trashed folder
// above it while its own batchId is empty. The onCycle argument is handed to the ancestor walk,
// which lets a move to the root accept a tree that the other callers refuse.
Result<model::TreeNode> visibleNode(Lease& lease, std::string_view id, OnCycle onCycle) {
  auto node = readTreeNode(lease, id);
  if (!node) return fail(node.error());
  if (!*node) return fail(wrap(errors::kTreeNodeNotFound, Error(ErrNoRows)));
  // Two separate marks hide the node itself: a batch id on its own row, or an archived project
  // behind it. For the ancestors below only the batch id is tested.
  if (!(*node)->batchId.empty() || (*node)->projectArchived) return fail(ErrInTrash);
  auto ancestors = readAncestors(lease, **node, onCycle);
  if (!ancestors) return fail(ancestors.error());
  for (const WalkNode& a : *ancestors) {
    if (!a.batchId.empty()) return fail(ErrInTrash);
  }
  return treeNode(**node);
}

// Separates a failed lookup from a positive answer: the outer result carries the error, the inner
// value says whether a check runs in the branch.
Status managementIdle(Lease& lease, std::string_view id, OnCycle onCycle) {
  auto running = branchHasRunningCheck(lease, id, onCycle);
  if (!running) return fail(running.error());
  if (*running) return fail(errors::kFolderChecksRunning);
  return ok();
}

}  // namespace

Result<model::TreeNode> visibleFolderNode(Lease& lease, std::string_view id) {
  return visibleNode(lease, id, OnCycle::refuse);
}

Status folderNameAvailable(Lease& lease, std::string_view parentId, std::string_view name,
                           std::string_view leaveOut) {
  return attempt(lease.ctx(), [&]() -> Status {
    // The rows are compared here with equalFold and not in SQL, so the rule does not depend on the
    // database's collation. An empty `leaveOut` excludes no node that has an id, which suits a new
    // folder; a rename passes its own id, so "Docs" can become "docs".
    SQLite::Statement q(lease.db(), "SELECT name FROM tree_nodes WHERE parent_id = ? AND id <> ?");
    bindText(q, 1, parentId);
    bindText(q, 2, leaveOut);
    while (q.executeStep()) {
      if (equalFold(q.getColumn(0).getString(), name)) return fail(errors::kFolderNameTaken);
    }
    return ok();
  });
}

Status folderManagementIdle(Lease& lease, std::string_view id) {
  return managementIdle(lease, id, OnCycle::refuse);
}

// Walks the branch breadth first from `node`, carrying each parent's new path down to its
// children. Only the starting name, path and id come from the argument; the descendants are read
// from the database, so a parent change must be stored before this is called.
Status updateFolderBranchPaths(Lease& lease, const model::TreeNode& node) {
  auto branch = readBranch(lease, node.id);
  if (!branch) return fail(branch.error());
  // Holds pointers into `branch`, which must stay alive and unchanged until the walk ends.
  std::map<std::string, std::vector<const WalkNode*>> children;
  for (const WalkNode& n : *branch)
    children[n.parentId].push_back(&n);

  struct Visit {
    std::string id;
    std::string name;
    std::string path;
  };
  std::deque<Visit> queue{{node.id, node.name, node.path}};
  std::unordered_set<std::string> visited;
  return attempt(lease.ctx(), [&]() -> Status {
    SQLite::Statement q(lease.db(), "UPDATE tree_nodes SET name = ?, path = ? WHERE id = ?");
    while (!queue.empty()) {
      Visit v = std::move(queue.front());
      queue.pop_front();
      // A node reached twice means the parent links loop. Without this test the queue would never
      // empty; the updates already made are left for the caller's rollback.
      if (!visited.insert(v.id).second) return fail(errors::kTreeCycle);
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so the
      // reset comes before the binds of each round.
      q.reset();
      bindText(q, 1, v.name);
      bindText(q, 2, v.path);
      bindText(q, 3, v.id);
      q.exec();
      auto kids = children.find(v.id);
      if (kids == children.end()) continue;
      for (const WalkNode* child : kids->second)
        queue.push_back({child->id, child->name, v.path + "/" + child->name});
    }
    return ok();
  });
}

Result<model::TreeNode> createFolder(Store& store, const Context& ctx, std::string_view parentIdIn,
                                     std::string_view nameIn) {
  auto name = validateFolderName(nameIn);
  if (!name) return fail(name.error());
  const std::string parentId = trimSpace(parentIdIn);
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Result<model::TreeNode> {
    model::TreeNode node;
    node.parentId = parentId;
    node.name = *name;
    // This is the final path for a folder at the root; with a parent it is replaced below.
    node.path = *name;
    if (!parentId.empty()) {
      auto parent = visibleFolderNode(lease, parentId);
      if (!parent) return fail(parent.error());
      if (auto st = folderManagementIdle(lease, parentId); !st) return fail(st.error());
      node.path = childPath(parent->path, *name);
    }
    if (auto st = folderNameAvailable(lease, parentId, *name, ""); !st) return fail(st.error());
    node.id = "folder-" + randomHex(16);
    auto sort = nextSortOrder(lease, parentId);
    if (!sort) return fail(sort.error());
    node.sortOrder = *sort;
    auto st = attempt(lease.ctx(), [&] {
      // The empty project_id marks the node as a plain folder. renameFolder relies on it to tell
      // folders from project nodes.
      SQLite::Statement q(lease.db(), "INSERT INTO tree_nodes(id, parent_id, sort_order, name, "
                                      "path, project_id) VALUES (?, ?, ?, ?, ?, '')");
      bindText(q, 1, node.id);
      bindText(q, 2, node.parentId);
      q.bind(3, static_cast<std::int64_t>(node.sortOrder));
      bindText(q, 4, node.name);
      bindText(q, 5, node.path);
      q.exec();
    });
    if (!st) return fail(st.error());
    return node;
  });
}

Status renameFolder(Store& store, const Context& ctx, std::string_view idIn,
                    std::string_view nameIn) {
  auto name = validateFolderName(nameIn);
  if (!name) return fail(name.error());
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Status {
    const std::string id = trimSpace(idIn);
    auto node = visibleFolderNode(lease, id);
    if (!node) return fail(node.error());
    if (!node->projectId.empty()) return fail(errors::kRenameProjectNode);
    if (auto st = folderManagementIdle(lease, id); !st) return st;
    if (auto st = folderNameAvailable(lease, node->parentId, *name, id); !st) return st;
    node->name = *name;
    // The path is rebuilt from the parent's stored path instead of editing the old string, so it
    // starts from the root form and gains a prefix only when there is a parent.
    node->path = *name;
    if (!node->parentId.empty()) {
      auto parent = visibleFolderNode(lease, node->parentId);
      if (!parent) return fail(parent.error());
      node->path = childPath(parent->path, *name);
    }
    return updateFolderBranchPaths(lease, *node);
  });
}

Status moveProjectToFolder(Store& store, const Context& ctx, std::string_view projectIdIn,
                           std::string_view targetIdIn) {
  const std::string projectId = trimSpace(projectIdIn);
  const std::string targetId = trimSpace(targetIdIn);
  if (projectId.empty()) return fail(errors::kProjectIdMissing);
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Status {
    auto nodeId = attempt(lease.ctx(), [&]() -> Result<std::string> {
      // Folders have an empty project_id, and the second condition keeps them out of the match
      // whatever value is bound.
      SQLite::Statement q(lease.db(),
                          "SELECT id FROM tree_nodes WHERE project_id = ? AND project_id <> ''");
      bindText(q, 1, projectId);
      if (!q.executeStep()) return fail(wrap(errors::kProjectNodeNotFound, Error(ErrNoRows)));
      return q.getColumn(0).getString();
    });
    if (!nodeId) return fail(nodeId.error());
    // A move to the root takes the node out of a stored cycle, so it walks through one.
    const OnCycle walk = targetId.empty() ? OnCycle::stop : OnCycle::refuse;
    auto node = visibleNode(lease, *nodeId, walk);
    if (!node) return fail(node.error());
    auto branch = readBranch(lease, node->id, walk);
    if (!branch) return fail(branch.error());
    if (!targetId.empty()) {
      // Hanging the node below one of its own descendants would close a loop cut off from the
      // root, so the target is looked for in the branch before anything is written.
      for (const WalkNode& n : *branch) {
        if (n.id == targetId) return fail(errors::kMoveIntoOwnBranch);
      }
    }
    if (auto st = managementIdle(lease, node->id, walk); !st) return st;
    std::string path = node->name;
    if (!targetId.empty()) {
      auto target = visibleFolderNode(lease, targetId);
      if (!target) return fail(target.error());
      if (auto st = folderManagementIdle(lease, targetId); !st) return st;
      path = childPath(target->path, node->name);
    }
    if (auto st = folderNameAvailable(lease, targetId, node->name, node->id); !st) return st;
    // Returning here keeps the current place among the siblings. Going on would count the node
    // itself in nextSortOrder: an only child with order 0 would be moved to 1.
    if (targetId == node->parentId) return ok();

    auto sort = nextSortOrder(lease, targetId);
    if (!sort) return fail(sort.error());
    // The new parent is stored before the paths are rewritten, because updateFolderBranchPaths
    // reads the branch again. For a node leaving a cycle, the old parent link would otherwise
    // still be part of what it reads.
    auto moved = attempt(lease.ctx(), [&] {
      SQLite::Statement q(lease.db(),
                          "UPDATE tree_nodes SET parent_id = ?, sort_order = ? WHERE id = ?");
      bindText(q, 1, targetId);
      q.bind(2, *sort);
      bindText(q, 3, node->id);
      q.exec();
    });
    if (!moved) return moved;
    node->parentId = targetId;
    node->sortOrder = *sort;
    node->path = path;
    if (auto st = updateFolderBranchPaths(lease, *node); !st) return st;
    // The project row repeats the parent and sort order, so it is written in the same transaction
    // as the node; a failure here must undo the node's move as well.
    return attempt(lease.ctx(), [&] {
      SQLite::Statement q(lease.db(), "UPDATE projects SET parent_id = ?, sort_order = ?, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
      bindText(q, 1, targetId);
      q.bind(2, *sort);
      bindText(q, 3, projectId);
      q.exec();
    });
  });
}

}  // namespace talvex::store

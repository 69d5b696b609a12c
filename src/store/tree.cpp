#include "store/tree.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/folders.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string_view trimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

// The last element of a path whose separators are "\" or "/", trailing separators ignored.
std::string lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
    path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

model::TreeNode readNode(SQLite::Statement& q) {
  model::TreeNode n;
  n.id = q.getColumn(0).getString();
  n.parentId = q.getColumn(1).getString();
  n.sortOrder = q.getColumn(2).getInt64();
  n.name = q.getColumn(3).getString();
  n.path = q.getColumn(4).getString();
  n.projectId = q.getColumn(5).getString();
  return n;
}

// True when writing `node` would close a parent cycle: its new parent's chain of stored ancestors
// reaches it. The walk visits each id once (UNION), so a cycle already stored cannot trap it.
Result<bool> closesCycle(Tx& tx, const model::TreeNode& node) {
  if (node.parentId.empty()) return false;
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
WITH RECURSIVE up(id) AS (
  SELECT ?1
  UNION
  SELECT t.parent_id FROM tree_nodes t JOIN up ON t.id = up.id WHERE t.parent_id <> ''
)
SELECT EXISTS (SELECT 1 FROM up WHERE id = ?2)
)sql");
    bindText(q, 1, node.parentId);
    bindText(q, 2, node.id);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

Result<bool> nodeExists(Tx& tx, std::string_view id) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT EXISTS (SELECT 1 FROM tree_nodes WHERE id = ?)");
    bindText(q, 1, id);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

Result<std::optional<model::TreeNode>> storedNode(Tx& tx, std::string_view id) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT id, parent_id, sort_order, name, path, project_id "
                                 "FROM tree_nodes WHERE id = ?");
    bindText(q, 1, id);
    std::optional<model::TreeNode> out;
    if (q.executeStep()) out = readNode(q);
    return out;
  });
}

}  // namespace

Result<std::string> pathUnderParent(Tx& tx, const model::TreeNode& node) {
  if (node.parentId.empty()) return node.name;
  auto parent = storedNode(tx, node.parentId);
  if (!parent) return fail(parent.error());
  if (!*parent) return node.path;  // the write refuses it; nothing to follow
  std::string_view base = (*parent)->path;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return std::string(base) + "/" + node.name;
}

namespace {

// The id a project's node takes when the id its path gives is another node's: two data folders
// holding the same project path, or a folder of that path. Made from the path and the project, so
// every later import of the same folder finds this node again.
std::string ownProjectNodeID(std::string_view path, std::string_view projectId) {
  return vantrelTreeNodeID(std::string(path) + "\n" + std::string(projectId));
}

// Points `node` (the node of project `node.projectId`) away from a stored node of the same id
// that belongs to another project, and, when `folderToo`, away from a stored folder of that id
// (a write in keep mode would leave the project without a node). Children planned under the old
// id stay there: they are the folders both data folders share.
Status claimOwnNode(Tx& tx, model::TreeNode& node, bool folderToo) {
  auto stored = storedNode(tx, node.id);
  if (!stored) return fail(stored.error());
  if (!*stored || (*stored)->projectId == node.projectId) return ok();
  if ((*stored)->projectId.empty() && !folderToo) return ok();
  node.id = ownProjectNodeID(node.path, node.projectId);
  return ok();
}

constexpr std::size_t kMaxNodeNameRunes = 120;

// `base` numbered n: " (n)" after it, the base cut so that the whole stays within the limit.
std::string numberedName(std::string_view base, std::int64_t n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  return trimSpace(truncateRunes(base, kMaxNodeNameRunes - suffix.size())) + suffix;
}

// The n of `name` when it is `base` numbered n (n of 2 or more), else 0.
std::int64_t numberOf(std::string_view name, std::string_view base) {
  if (!name.ends_with(')')) return 0;
  const std::size_t open = name.rfind(" (");
  if (open == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(open + 2, name.size() - open - 3);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  const std::int64_t n = std::stoll(std::string(digits));
  return n >= 2 && numberedName(base, n) == name ? n : 0;
}

}  // namespace

std::string SiblingNames::keyOf(std::string_view id, std::string_view projectId) {
  // A project has one node, whose id a merge may change: its name counts by the project.
  return projectId.empty() ? std::string(id) : "project\n" + std::string(projectId);
}

void SiblingNames::put(Parent& p, const std::string& key, const std::string& name) {
  p.names[key] = name;
  p.byFold[caseFold(name)].insert(key);
}

void SiblingNames::remove(const std::string& key) {
  auto at = placed_.find(key);
  if (at == placed_.end()) return;
  Parent& p = parents_.at(at->second);
  if (auto it = p.names.find(key); it != p.names.end()) {
    auto fold = p.byFold.find(caseFold(it->second));
    if (fold != p.byFold.end()) {
      fold->second.erase(key);
      if (fold->second.empty()) p.byFold.erase(fold);
    }
    p.names.erase(it);
  }
  placed_.erase(at);
}

Result<SiblingNames::Parent*> SiblingNames::parent(Tx& tx, const std::string& id) {
  if (auto it = parents_.find(id); it != parents_.end()) return &it->second;
  auto read = attempt(tx.ctx(), [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    SQLite::Statement q(tx.db(), "SELECT id, project_id, name FROM tree_nodes WHERE parent_id = ?");
    bindText(q, 1, id);
    while (q.executeStep()) {
      rows.emplace_back(keyOf(q.getColumn(0).getString(), q.getColumn(1).getString()),
                        q.getColumn(2).getString());
    }
    return rows;
  });
  if (!read) return fail(read.error());
  Parent& p = parents_[id];
  for (auto& [key, name] : *read) {
    remove(key);  // a stored parent cycle can list a node under two parents read
    put(p, key, name);
    placed_[key] = id;
  }
  return &p;
}

void SiblingNames::wrote(const model::TreeNode& node) {
  const std::string key = keyOf(node.id, node.projectId);
  remove(key);
  auto it = parents_.find(node.parentId);
  if (it == parents_.end()) return;  // read from the store when it is first asked for
  put(it->second, key, node.name);
  placed_[key] = node.parentId;
}

Result<std::string> SiblingNames::distinct(Tx& tx, std::string_view parentId,
                                           std::string_view ownId, std::string_view ownProject,
                                           std::string_view planned) {
  auto p = parent(tx, std::string(parentId));
  if (!p) return fail(p.error());
  // Its own node's name is no clash: the folder of that id (a project folder's node before it
  // held snapshots), and the project's node whatever its id.
  std::vector<std::string> own;
  if (!ownId.empty()) own.emplace_back(ownId);
  if (!ownProject.empty()) own.push_back(keyOf("", ownProject));
  auto isOwn = [&](const std::string& key) {
    return std::find(own.begin(), own.end(), key) != own.end();
  };
  auto isFree = [&](std::string_view name) {
    auto it = (*p)->byFold.find(caseFold(name));
    return it == (*p)->byFold.end() || std::all_of(it->second.begin(), it->second.end(), isOwn);
  };
  std::string present;
  for (auto key = own.rbegin(); key != own.rend() && present.empty(); ++key) {
    if (auto it = (*p)->names.find(*key); it != (*p)->names.end()) present = it->second;
  }
  std::string given;
  if (isFree(planned)) {
    given = std::string(planned);
  } else if (numberOf(present, planned) != 0 && isFree(present)) {
    given = present;
  } else {
    // Of the siblings' count + 1 numbers one is free.
    for (std::int64_t n = 2; given.empty(); ++n) {
      std::string name = numberedName(planned, n);
      if (isFree(name)) given = std::move(name);
    }
  }
  if (given != planned) renames.push_back({keyOf(ownId, ownProject), std::string(planned), given});
  return given;
}

std::string vantrelTreeNodeID(std::string_view folderPath) {
  std::string normal = toLower(trimSlashes(slashes(folderPath)));
  std::string input = "vantrel-tree:" + normal;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return "qx-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

std::vector<model::TreeNode> fallbackProjectNodes(const model::ImportedProject& record) {
  std::vector<model::TreeNode> nodes;
  std::string group = slashes(record.groupPath);
  std::string_view rest = trimSlashes(group);
  std::string running;
  std::string parent;
  while (!rest.empty()) {
    auto cut = rest.find('/');
    std::string_view segment = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (segment.empty()) continue;
    running = running.empty() ? std::string(segment) : running + "/" + std::string(segment);
    model::TreeNode folder;
    folder.id = vantrelTreeNodeID(running);
    folder.parentId = parent;
    folder.name = std::string(segment);
    folder.path = running;
    parent = folder.id;
    nodes.push_back(std::move(folder));
  }
  std::string leaf = record.sourcePath.empty() ? record.name : lastElement(record.sourcePath);
  if (leaf.empty()) leaf = record.name;
  model::TreeNode project;
  project.path = running.empty() ? leaf : running + "/" + leaf;
  project.id = record.sourcePath.empty() ? "project-" + record.id : vantrelTreeNodeID(project.path);
  project.parentId = parent;
  project.sortOrder = record.sortOrder;
  project.name = record.name;
  project.projectId = record.id;
  nodes.push_back(std::move(project));
  return nodes;
}

Status upsertTreeNodes(Tx& tx, const std::vector<model::TreeNode>& nodes, bool overwrite) {
  for (const auto& node : nodes) {
    if (node.id.empty() || node.name.empty() || node.path.empty() || node.parentId == node.id ||
        node.sortOrder < 0) {
      return fail(errors::kBadTreeNode);
    }
    if (!overwrite) {
      auto exists = nodeExists(tx, node.id);
      if (!exists) return fail(exists.error());
      if (*exists) continue;  // keep mode: the stored node stays as it is
    }
    auto cycle = closesCycle(tx, node);
    if (!cycle) return fail(cycle.error());
    if (*cycle) return fail(errors::kBadTreeNode);
    auto st = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(), overwrite ? R"sql(
INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
  parent_id = excluded.parent_id, sort_order = excluded.sort_order, name = excluded.name,
  path = excluded.path,
  project_id = CASE WHEN excluded.project_id <> '' THEN excluded.project_id
                    ELSE tree_nodes.project_id END
)sql"
                                             : R"sql(
INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO NOTHING
)sql");
      bindText(q, 1, node.id);
      bindText(q, 2, node.parentId);
      q.bind(3, static_cast<std::int64_t>(node.sortOrder));
      bindText(q, 4, node.name);
      bindText(q, 5, node.path);
      bindText(q, 6, node.projectId);
      q.exec();
    });
    if (!st) return st;
  }
  return ok();
}

Status upsertProjectTree(Tx& tx, const model::ImportedProject& record, bool storedOrder) {
  std::vector<model::TreeNode> working;
  const bool carried = !record.treeNodes.empty();
  if (carried) {
    working = record.treeNodes;
    for (auto& node : working) {
      if (node.projectId == record.id) {
        if (auto st = claimOwnNode(tx, node, false); !st) return st;
        auto st = attempt(tx.ctx(), [&]() -> Status {
          SQLite::Statement q(
              tx.db(), "SELECT id FROM tree_nodes WHERE project_id = ? AND project_id <> ''");
          bindText(q, 1, record.id);
          if (!q.executeStep()) return ok();
          std::string stored = q.getColumn(0).getString();
          q.reset();
          if (stored == node.id) return ok();
          SQLite::Statement trashed(
              tx.db(), "SELECT EXISTS (SELECT 1 FROM archive_folder_nodes WHERE node_id = ?)");
          bindText(trashed, 1, stored);
          trashed.executeStep();
          if (trashed.getColumn(0).getInt() != 0) return fail(errors::kRestoreFolderFirst);
          SQLite::Statement move(tx.db(),
                                 "UPDATE tree_nodes SET parent_id = ? WHERE parent_id = ?");
          bindText(move, 1, node.id);
          bindText(move, 2, stored);
          move.exec();
          SQLite::Statement drop(
              tx.db(),
              "DELETE FROM tree_nodes WHERE id = ? AND project_id = ? AND project_id <> ''");
          bindText(drop, 1, stored);
          bindText(drop, 2, record.id);
          drop.exec();
          return ok();
        });
        if (!st) return st;
      } else if (!node.projectId.empty()) {
        // Another project's node is written back exactly as this store holds it.
        auto st = attempt(tx.ctx(), [&] {
          SQLite::Statement q(tx.db(), "SELECT id, parent_id, sort_order, name, path, project_id "
                                       "FROM tree_nodes WHERE id = ? AND project_id <> ''");
          bindText(q, 1, node.id);
          if (q.executeStep()) node = readNode(q);
        });
        if (!st) return st;
      }
    }
  } else {
    auto has = attempt(tx.ctx(), [&] {
      SQLite::Statement q(
          tx.db(),
          "SELECT EXISTS (SELECT 1 FROM tree_nodes WHERE project_id = ? AND project_id <> '')");
      bindText(q, 1, record.id);
      q.executeStep();
      return q.getColumn(0).getInt() != 0;
    });
    if (!has) return fail(has.error());
    if (*has) return ok();
    working = fallbackProjectNodes(record);
    for (auto& node : working) {
      if (node.projectId == record.id) {
        if (auto st = claimOwnNode(tx, node, true); !st) return st;
      }
      // A node made here without an order of its own comes after every sibling it finds
      // (trashed ones included), so new projects line up in the order they were made, whatever
      // their ids.
      if (storedOrder || node.sortOrder != 0) continue;
      auto exists = nodeExists(tx, node.id);
      if (!exists) return fail(exists.error());
      if (*exists) continue;
      auto next = attempt(tx.ctx(), [&] {
        SQLite::Statement q(tx.db(), "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tree_nodes "
                                     "WHERE parent_id = ?");
        bindText(q, 1, node.parentId);
        q.executeStep();
        return q.getColumn(0).getInt64();
      });
      if (!next) return fail(next.error());
      node.sortOrder = *next;
    }
  }

  if (auto st = upsertTreeNodes(tx, working, carried); !st) return st;

  return attempt(tx.ctx(), [&]() -> Status {
    SQLite::Statement q(
        tx.db(),
        "SELECT parent_id, sort_order FROM tree_nodes WHERE project_id = ? AND project_id <> ''");
    bindText(q, 1, record.id);
    if (!q.executeStep()) return fail(wrap(errors::kProjectNodeMissing, Error(ErrNoRows)));
    std::string parent = q.getColumn(0).getString();
    std::int64_t sort = q.getColumn(1).getInt64();
    q.reset();
    SQLite::Statement up(
        tx.db(), "UPDATE projects SET parent_id = ?, sort_order = ?, color = ? WHERE id = ?");
    bindText(up, 1, parent);
    up.bind(2, sort);
    bindText(up, 3, record.color);
    bindText(up, 4, record.id);
    up.exec();
    return ok();
  });
}

Status placeProjectNodeAtRoot(Tx& tx, const model::ImportedProject& record) {
  model::TreeNode node;
  node.name = record.name.empty() ? record.id : record.name;
  node.path = node.name;
  node.projectId = record.id;
  node.id =
      record.sourcePath.empty() ? "project-" + record.id : ownProjectNodeID(node.path, record.id);
  if (auto st = claimOwnNode(tx, node, true); !st) return st;
  auto placed = attempt(tx.ctx(), [&] {
    node.sortOrder = tx.db()
                         .execAndGet("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tree_nodes "
                                     "WHERE parent_id = ''")
                         .getInt64();
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, project_id) VALUES (?, '', ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET parent_id = '', sort_order = excluded.sort_order,
  name = excluded.name, path = excluded.path, project_id = excluded.project_id
)sql");
    bindText(q, 1, node.id);
    q.bind(2, static_cast<std::int64_t>(node.sortOrder));
    bindText(q, 3, node.name);
    bindText(q, 4, node.path);
    bindText(q, 5, node.projectId);
    q.exec();
    SQLite::Statement up(
        tx.db(), "UPDATE projects SET parent_id = '', sort_order = ?, color = ? WHERE id = ?");
    up.bind(1, static_cast<std::int64_t>(node.sortOrder));
    bindText(up, 2, record.color);
    bindText(up, 3, record.id);
    up.exec();
  });
  return placed;
}

namespace {

// A node of the import's tree merge made ready to write: a folder keeps its name apart from its
// siblings, a project's node shows the project's stored name, and either's path is its parent's
// stored path and its name (a rename or a move since the last import changed those).
Status prepareMergedNode(Tx& tx, model::TreeNode& node, SiblingNames& names) {
  if (node.projectId.empty()) {
    auto name = names.distinct(tx, node.parentId, node.id, "", node.name);
    if (!name) return fail(name.error());
    node.name = std::move(*name);
    auto path = pathUnderParent(tx, node);
    if (!path) return fail(path.error());
    node.path = std::move(*path);
    return ok();
  }
  auto st = attempt(tx.ctx(), [&]() -> Status {
    SQLite::Statement q(tx.db(), "SELECT name FROM projects WHERE id = ?");
    bindText(q, 1, node.projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    node.name = q.getColumn(0).getString();
    return ok();
  });
  if (!st) return st;
  // The project's merge wrote its node already, under another id when this one is taken.
  if (auto claimed = claimOwnNode(tx, node, false); !claimed) return claimed;
  auto path = pathUnderParent(tx, node);
  if (!path) return fail(path.error());
  node.path = std::move(*path);
  return ok();
}

}  // namespace

Status mergeSourceTreeNodes(Store& store, const Context& ctx, std::vector<model::TreeNode> nodes,
                            SiblingNames* names) {
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  SiblingNames own;
  SiblingNames& seen = names != nullptr ? *names : own;
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    // Node by node, so that each name is kept apart from the siblings written before it.
    std::unordered_set<std::string> merged;
    for (auto& node : nodes) {
      if (auto st = prepareMergedNode(tx, node, seen); !st) return st;
      if (auto st = upsertTreeNodes(tx, {node}, true); !st) return st;
      seen.wrote(node);
      merged.insert(node.id);
    }
    // Every node below the merged ones, the user's own among them, and those the project merge
    // wrote before this one, follows the names as they now stand: once from each topmost node.
    for (const auto& node : nodes) {
      if (merged.contains(node.parentId)) continue;
      if (auto st = updateFolderBranchPaths(tx.lease(), node); !st) return st;
    }
    return ok();
  });
}

Result<std::vector<model::TreeNode>> listTreeNodes(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) { return listTreeNodes(store, tx); });
}

Result<std::vector<model::TreeNode>> listTreeNodes(const Store& store, Tx& tx) {
  struct Row {
    model::TreeNode node;
    bool archived = false;
  };
  // A store over a file without trash tables (a read-only staging copy) shows every node.
  const char* sql = store.legacyTrashless() ? R"sql(
SELECT t.id, t.parent_id, t.sort_order, t.name, t.path, t.project_id, 0
FROM tree_nodes t
ORDER BY t.parent_id, t.sort_order, t.id
)sql"
                                            : R"sql(
SELECT t.id, t.parent_id, t.sort_order, t.name, t.path, t.project_id,
       t.project_id <> '' AND EXISTS (SELECT 1 FROM archive_projects a
                                      WHERE a.project_id = t.project_id)
FROM tree_nodes t
WHERE NOT EXISTS (SELECT 1 FROM archive_folder_nodes f WHERE f.node_id = t.id)
ORDER BY t.parent_id, t.sort_order, t.id
)sql";
  auto rows = attempt(tx.ctx(), [&] {
    std::vector<Row> out;
    SQLite::Statement q(tx.db(), sql);
    while (q.executeStep()) {
      Row r{readNode(q), q.getColumn(6).getInt() != 0};
      if (r.archived) r.node.projectId.clear();
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!rows) return fail(rows.error());

  std::unordered_map<std::string, std::size_t> index;
  std::unordered_map<std::string, int> children;
  for (std::size_t i = 0; i < rows->size(); ++i)
    index.emplace((*rows)[i].node.id, i);
  for (const auto& r : *rows) {
    if (!r.node.parentId.empty()) ++children[r.node.parentId];
  }
  // Prune archived project nodes without visible children, then archived parents left childless.
  std::vector<bool> removed(rows->size(), false);
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].archived && children[(*rows)[i].node.id] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    std::size_t i = queue.back();
    queue.pop_back();
    if (removed[i]) continue;
    removed[i] = true;
    const std::string& parent = (*rows)[i].node.parentId;
    if (parent.empty()) continue;
    auto p = index.find(parent);
    if (p == index.end()) continue;
    if (--children[parent] == 0 && (*rows)[p->second].archived && !removed[p->second]) {
      queue.push_back(p->second);
    }
  }
  std::vector<model::TreeNode> out;
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (!removed[i]) out.push_back(std::move((*rows)[i].node));
  }
  return out;
}

Result<std::vector<model::TreeNode>> projectTreeNodes(Store& store, const Context& ctx,
                                                      std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return projectTreeNodes(store, tx, projectId); });
}

Result<std::vector<model::TreeNode>> projectTreeNodes(const Store& store, Tx& tx,
                                                      std::string_view projectId) {
  // A store over a file without trash tables returns project ids as stored.
  const std::string projectColumn =
      store.legacyTrashless()
          ? std::string("c.project_id")
          : std::string("CASE WHEN EXISTS (SELECT 1 FROM archive_projects a "
                        "WHERE a.project_id = c.project_id) THEN '' ELSE c.project_id END");
  auto chain = attempt(tx.ctx(), [&] {
    std::vector<model::TreeNode> nearestFirst;
    SQLite::Statement q(tx.db(), R"sql(
WITH RECURSIVE chain(id, parent_id, sort_order, name, path, project_id, depth) AS (
  SELECT id, parent_id, sort_order, name, path, project_id, 0 FROM tree_nodes
  WHERE project_id = ? AND project_id <> ''
  UNION ALL
  SELECT t.id, t.parent_id, t.sort_order, t.name, t.path, t.project_id, c.depth + 1
  FROM tree_nodes t JOIN chain c ON t.id = c.parent_id
  WHERE c.parent_id <> '' AND c.depth < 100
)
SELECT c.id, c.parent_id, c.sort_order, c.name, c.path, )sql" +
                                     projectColumn +
                                     R"sql(
FROM chain c ORDER BY c.depth
)sql");
    bindText(q, 1, projectId);
    // The depth cap ends the walk; a node met again (a cycle in stored data) is left out.
    std::unordered_set<std::string> seen;
    while (q.executeStep()) {
      auto node = readNode(q);
      if (seen.insert(node.id).second) nearestFirst.push_back(std::move(node));
    }
    return std::vector<model::TreeNode>(nearestFirst.rbegin(), nearestFirst.rend());
  });
  if (!chain) return fail(chain.error());
  return std::move(*chain);
}

}  // namespace talvex::store

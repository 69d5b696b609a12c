/*
 * Reads single nodes, whole branches and ancestor chains of `tree_nodes`, and tells whether a
 * branch has a running check. The queries for nodes share one column list and one row reader, so
 * the walks return the same fields. Going down takes one recursive query, going up one lookup per
 * level. Both end even when parent links form a loop; OnCycle decides whether that loop is an
 * error.
 */
#include "store/tree_walk.h"

#include <algorithm>
#include <unordered_set>

#include "store/db.h"
#include "store/errors.h"

namespace talvex::store {
namespace {

// The columns of WalkNode for a `tree_nodes` row aliased t.
constexpr const char* kColumns = R"sql(
t.id, t.parent_id, t.sort_order, t.name, t.path, t.project_id,
COALESCE((SELECT f.batch_id FROM archive_folder_nodes f WHERE f.node_id = t.id), ''),
t.project_id <> '' AND EXISTS (SELECT 1 FROM archive_projects a WHERE a.project_id = t.project_id),
t.project_id <> '' AND EXISTS (SELECT 1 FROM projects p WHERE p.id = t.project_id)
)sql";

// Columns are read by position: indexes 0 to 8 must follow the order of kColumns.
WalkNode readWalkNode(SQLite::Statement& q) {
  WalkNode n;
  n.id = q.getColumn(0).getString();
  n.parentId = q.getColumn(1).getString();
  n.sortOrder = q.getColumn(2).getInt64();
  n.name = q.getColumn(3).getString();
  n.path = q.getColumn(4).getString();
  n.projectId = q.getColumn(5).getString();
  n.batchId = q.getColumn(6).getString();
  n.projectArchived = q.getColumn(7).getInt() != 0;
  n.projectStored = q.getColumn(8).getInt() != 0;
  return n;
}

std::string selectById() {
  return std::string("SELECT ") + kColumns + " FROM tree_nodes t WHERE t.id = ?";
}

}  // namespace

Result<std::optional<WalkNode>> readTreeNode(Lease& lease, std::string_view id) {
  return attempt(lease.ctx(), [&] {
    SQLite::Statement q(lease.db(), selectById());
    bindText(q, 1, id);
    std::optional<WalkNode> node;
    if (q.executeStep()) node = readWalkNode(q);
    return node;
  });
}

// The start comes first, then its descendants by id; an id that is not stored gives an empty list,
// not an error.
Result<std::vector<WalkNode>> readBranch(Lease& lease, std::string_view id, OnCycle onCycle) {
  auto rows = attempt(lease.ctx(), [&] {
    // UNION keeps each node once, so the walk ends even on a cycle.
    SQLite::Statement q(lease.db(), std::string(R"sql(
WITH RECURSIVE branch(id) AS (
  SELECT id FROM tree_nodes WHERE id = ?1
  UNION
  SELECT t.id FROM tree_nodes t JOIN branch b ON t.parent_id = b.id
)
SELECT )sql") + kColumns + R"sql( FROM branch b JOIN tree_nodes t ON t.id = b.id ORDER BY t.id
)sql");
    bindText(q, 1, id);
    std::vector<WalkNode> out;
    while (q.executeStep())
      out.push_back(readWalkNode(q));
    return out;
  });
  if (!rows) return rows;
  auto start = std::ranges::find(*rows, id, &WalkNode::id);
  if (start == rows->end()) return std::vector<WalkNode>();
  // Rows arrive sorted by id, so the start may be anywhere: for start c, the rows a, b, c become
  // c, a, b.
  std::rotate(rows->begin(), start, start + 1);
  // Every node reached lies below the start, so the start's own parent among them closes a loop.
  const std::string& parent = rows->front().parentId;
  // Testing the start is enough: a node has one parent, so a loop without the start can't be
  // reached from it.
  if (onCycle == OnCycle::refuse && !parent.empty() &&
      std::ranges::find(*rows, parent, &WalkNode::id) != rows->end())
    return fail(errors::kTreeCycle);
  return rows;
}

// The nearest parent comes first and `node` itself is left out.
Result<std::vector<WalkNode>> readAncestors(Lease& lease, const WalkNode& node, OnCycle onCycle) {
  return attempt(lease.ctx(), [&]() -> Result<std::vector<WalkNode>> {
    SQLite::Statement q(lease.db(), selectById());
    std::vector<WalkNode> chain;
    // Seeded with the node itself, so a chain leading back to it ends before it is listed as its
    // own ancestor.
    std::unordered_set<std::string> seen{node.id};
    std::string next = node.parentId;
    while (!next.empty()) {
      if (!seen.insert(next).second) {
        if (onCycle == OnCycle::stop) break;
        return fail(errors::kTreeCycle);
      }
      // SQLite refuses to bind to a stepped statement until it is reset.
      q.reset();
      bindText(q, 1, next);
      // A parent id without a stored row ends the chain as a root does, in either mode.
      if (!q.executeStep()) break;
      chain.push_back(readWalkNode(q));
      next = chain.back().parentId;
    }
    return chain;
  });
}

Result<bool> branchHasRunningCheck(Lease& lease, std::string_view id, OnCycle onCycle) {
  auto branch = readBranch(lease, id, onCycle);
  if (!branch) return fail(branch.error());
  return attempt(lease.ctx(), [&] {
    SQLite::Statement q(lease.db(), "SELECT EXISTS (SELECT 1 FROM checks WHERE project_id = ? "
                                    "AND status = 'running')");
    for (const WalkNode& n : *branch) {
      // Folder nodes carry no project, so there is no check to look up.
      if (n.projectId.empty()) continue;
      q.reset();
      bindText(q, 1, n.projectId);
      q.executeStep();
      if (q.getColumn(0).getInt() != 0) return true;
    }
    return false;
  });
}

}  // namespace talvex::store

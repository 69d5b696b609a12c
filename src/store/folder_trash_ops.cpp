// The operations of folder_trash.h; the schema and triggers are in folder_trash.cpp.
#include <algorithm>

#include "core/ids.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/folder_trash.h"
#include "store/folders.h"
#include "store/trash_write.h"
#include "store/tree_walk.h"

namespace talvex::store {
namespace {

// Refused with "дождитесь завершения проверок проектов в папке" when a member has a running run.
Status requireMembersIdle(Lease& lease, const std::vector<std::string>& projectIds) {
  return attempt(lease.ctx(), [&]() -> Status {
    SQLite::Statement q(lease.db(), "SELECT EXISTS (SELECT 1 FROM checks WHERE project_id = ? "
                                    "AND status = 'running')");
    // An empty list passes without a query, so a folder with no member projects counts as idle.
    for (const std::string& id : projectIds) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before each bind.
      q.reset();
      bindText(q, 1, id);
      // SELECT EXISTS yields exactly one row, 0 or 1, so the result of the step needs no test.
      q.executeStep();
      if (q.getColumn(0).getInt() != 0) return fail(errors::kFolderChecksRunning);
    }
    return ok();
  });
}

}  // namespace

// Runs twice for one archive: first for the caller's plan, then inside the write transaction,
// where archiveFolderPlanned compares the two. The same stored branch must therefore give the same
// lists.
Result<FolderTrashPlan> folderArchivePlan(Lease& query, std::string_view nodeIdIn) {
  const std::string nodeId = trimSpace(nodeIdIn);
  if (nodeId.empty()) return fail(errors::kFolderIdMissing);
  auto node = readTreeNode(query, nodeId);
  if (!node) return fail(node.error());
  // A missing node arrives as an empty value inside a successful result, apart from the read
  // errors handled just above.
  if (!*node) return fail(wrap(errors::kFolderNotFound, Error(ErrNoRows)));
  if (!(*node)->batchId.empty()) return fail(ErrInTrash);
  // A stored cycle goes to the trash whole: that is how the user clears it.
  auto branch = readBranch(query, nodeId, OnCycle::stop);
  if (!branch) return fail(branch.error());

  // Example: a branch of four nodes, one already in a nested batch, one plain folder and two
  // naming stored projects outside the trash, gives three nodeIds, two projectIds and a
  // projectCount of 2.
  FolderTrashPlan plan;
  plan.folder.nodeId = (*node)->id;
  plan.folder.name = (*node)->name;
  plan.folder.path = (*node)->path;
  for (const WalkNode& n : *branch) {
    // A nested batch stays whole; its nodes are walked but not taken.
    if (!n.batchId.empty()) continue;
    plan.nodeIds.push_back(n.id);
    // A node naming no stored project has nothing to hide (the trash row would have no project).
    if (!n.projectId.empty() && n.projectStored && !n.projectArchived)
      plan.projectIds.push_back(n.projectId);
  }
  // The vectors are later compared element by element, so without sorting a mere difference in
  // walk order would look like a changed branch.
  std::ranges::sort(plan.nodeIds);
  std::ranges::sort(plan.projectIds);
  plan.folder.projectCount = static_cast<std::int64_t>(plan.projectIds.size());
  return plan;
}

Result<FolderTrashPlan> folderRestorePlan(Lease& query, std::string_view batchIdIn) {
  const std::string batchId = trimSpace(batchIdIn);
  return attempt(query.ctx(), [&]() -> Result<FolderTrashPlan> {
    SQLite::Statement q(query.db(), "SELECT batch_id, node_id, name, path, archived_at "
                                    "FROM archive_folders WHERE batch_id = ?");
    bindText(q, 1, batchId);
    if (!q.executeStep()) return fail(wrap(errors::kTrashFolderNotFound, Error(ErrNoRows)));
    // nodeIds stays empty in a restore plan; restoreFolderPlanned compares the members only.
    FolderTrashPlan plan;
    plan.folder.batchId = q.getColumn(0).getString();
    plan.folder.nodeId = q.getColumn(1).getString();
    plan.folder.name = q.getColumn(2).getString();
    plan.folder.path = q.getColumn(3).getString();
    plan.folder.archivedAt = q.getColumn(4).getString();
    SQLite::Statement members(query.db(), "SELECT project_id FROM archive_folder_projects "
                                          "WHERE batch_id = ? ORDER BY project_id");
    bindText(members, 1, batchId);
    while (members.executeStep())
      plan.projectIds.push_back(members.getColumn(0).getString());
    // ORDER BY compares text with the BINARY collation, byte by byte, as the archive plan sorts.
    plan.folder.projectCount = static_cast<std::int64_t>(plan.projectIds.size());
    return plan;
  });
}

// The plan is a plain copy that outlives the lease, so the branch may change before the plan is
// used; the planned operation reads it again for that reason.
Result<FolderTrashPlan> planFolderArchive(Store& store, const Context& ctx,
                                          std::string_view nodeId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return folderArchivePlan(*lease, nodeId);
}

Result<FolderTrashPlan> planFolderRestore(Store& store, const Context& ctx,
                                          std::string_view batchId) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return folderRestorePlan(*lease, batchId);
}

Result<model::TrashFolder> archiveFolderPlanned(Store& store, const Context& ctx,
                                                const FolderTrashPlan& plan) {
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Result<model::TrashFolder> {
    // Of the caller's plan only the node id and the two lists are used. Name and path come from
    // this fresh read, so a rename in between does not refuse the archive.
    auto fresh = folderArchivePlan(lease, plan.folder.nodeId);
    if (!fresh) return fail(fresh.error());
    if (fresh->projectIds != plan.projectIds || fresh->nodeIds != plan.nodeIds)
      return fail(errors::kFolderChanged);
    // Tested in the same transaction as the inserts, so no run can start between the test and the
    // moment the members are hidden.
    if (auto st = requireMembersIdle(lease, fresh->projectIds); !st) return fail(st.error());

    model::TrashFolder folder = fresh->folder;
    folder.batchId = randomHex(16);
    // Taken once and written both to the batch row and to each member's archive_projects row. The
    // restore finds its rows by this exact text, so a second clock reading for the members would
    // leave them in the trash.
    folder.archivedAt = formatUTCNano(nowTime());
    auto st = attempt(lease.ctx(), [&] {
      // The batch row goes in first because the node and member rows refer to it by foreign key.
      SQLite::Statement batch(lease.db(), "INSERT INTO archive_folders(batch_id, node_id, name, "
                                          "path, archived_at) VALUES (?, ?, ?, ?, ?)");
      bindText(batch, 1, folder.batchId);
      bindText(batch, 2, folder.nodeId);
      bindText(batch, 3, folder.name);
      bindText(batch, 4, folder.path);
      bindText(batch, 5, folder.archivedAt);
      batch.exec();
      SQLite::Statement node(lease.db(),
                             "INSERT INTO archive_folder_nodes(node_id, batch_id) VALUES (?, ?)");
      // The inherit triggers act on writes to tree_nodes, which this operation does not touch, so
      // each node has to be listed here.
      for (const std::string& id : fresh->nodeIds) {
        node.reset();
        bindText(node, 1, id);
        bindText(node, 2, folder.batchId);
        node.exec();
      }
      // Plain inserts: a member found in the trash meanwhile fails the whole archive.
      SQLite::Statement hidden(
          lease.db(), "INSERT INTO archive_projects(project_id, archived_at) VALUES (?, ?)");
      SQLite::Statement member(
          lease.db(), "INSERT INTO archive_folder_projects(project_id, batch_id) VALUES (?, ?)");
      // Each member gets two rows: archive_projects puts the project in the trash,
      // archive_folder_projects ties it to this batch.
      for (const std::string& id : fresh->projectIds) {
        hidden.reset();
        bindText(hidden, 1, id);
        bindText(hidden, 2, folder.archivedAt);
        hidden.exec();
        member.reset();
        bindText(member, 1, id);
        bindText(member, 2, folder.batchId);
        member.exec();
      }
    });
    if (!st) return fail(st.error());
    return folder;
  });
}

// All refusals are decided before the first delete. The order after that matters too: members
// leave the trash, the batch is dropped, and only then is a folder from a cycle moved to the root.
Status restoreFolderPlanned(Store& store, const Context& ctx, const FolderTrashPlan& plan) {
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Status {
    auto fresh = folderRestorePlan(lease, plan.folder.batchId);
    if (!fresh) return fail(fresh.error());
    if (fresh->projectIds != plan.projectIds) return fail(errors::kFolderChanged);
    // The folder's own node may be gone; then there is no chain above it to test.
    auto node = readTreeNode(lease, fresh->folder.nodeId);
    if (!node) return fail(node.error());
    // A chain leading back to the folder is a cycle inside this batch (trashing takes a cycle
    // whole); the restore brings the folder back at the root, which breaks it.
    bool cycle = false;
    if (*node) {
      auto ancestors = readAncestors(lease, **node, OnCycle::stop);
      if (!ancestors) return fail(ancestors.error());
      for (const WalkNode& a : *ancestors) {
        // Example: B lies under A and was trashed first as batch b1, then A as b2. Restoring b1
        // meets A in b2 and is refused until b2 is restored. An ancestor in the folder's own batch
        // passes, as in a cycle.
        if (!a.batchId.empty() && a.batchId != fresh->folder.batchId)
          return fail(errors::kRestoreParentFirst);
      }
      if (!ancestors->empty()) {
        // The parent of the last ancestor tells how the walk ended. For F under A under B under F
        // it is F itself, so cycle becomes true. For F under A under B under A it is A, already in
        // the chain, and the restore is refused. An empty parent is an ordinary root.
        const std::string& top = ancestors->back().parentId;
        cycle = top == (*node)->id;
        if (!cycle && !top.empty() &&
            std::ranges::find(*ancestors, top, &WalkNode::id) != ancestors->end())
          return fail(errors::kTreeCycle);  // a cycle above the folder is not this batch's
      }
    }
    if (auto st = requireMembersIdle(lease, fresh->projectIds); !st) return st;
    auto restored = attempt(lease.ctx(), [&] {
      // Matching the time spares members trashed by themselves: with a batch time of T1, a member
      // whose row says T0 stays in the trash. This must run before the batch is dropped, since the
      // cascade empties the member list that the subquery reads.
      SQLite::Statement unhide(lease.db(), R"sql(
DELETE FROM archive_projects WHERE archived_at = ?1 AND project_id IN
  (SELECT project_id FROM archive_folder_projects WHERE batch_id = ?2)
)sql");
      bindText(unhide, 1, fresh->folder.archivedAt);
      bindText(unhide, 2, fresh->folder.batchId);
      unhide.exec();
      // Its node and member rows go with it (ON DELETE CASCADE).
      SQLite::Statement drop(lease.db(), "DELETE FROM archive_folders WHERE batch_id = ?");
      bindText(drop, 1, fresh->folder.batchId);
      drop.exec();
    });
    if (!restored) return restored;
    // Trashing left the tree rows alone, so without a cycle the folder is already in its old place
    // and nothing has to move.
    if (!cycle) return ok();
    {
      model::TreeNode top{(*node)->id, "", 0, (*node)->name, (*node)->name, (*node)->projectId};
      auto moved = attempt(lease.ctx(), [&] {
        // Places the folder after the last root node: orders 0, 1 and 4 give 5. With no root nodes
        // MAX is NULL and COALESCE gives 0.
        top.sortOrder = lease.db()
                            .execAndGet("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tree_nodes "
                                        "WHERE parent_id = ''")
                            .getInt64();
        // Changing parent_id can fire the triggers of folder_trash.cpp. With the batch rows
        // already deleted their condition no longer holds for this node; run earlier, the update
        // would still count as a write into a trashed branch.
        SQLite::Statement q(lease.db(),
                            "UPDATE tree_nodes SET parent_id = '', sort_order = ? WHERE id = ?");
        q.bind(1, top.sortOrder);
        bindText(q, 2, top.id);
        q.exec();
        // A project keeps its parent and order in its own row as well, so both tables get the same
        // values.
        if (!top.projectId.empty()) {
          SQLite::Statement row(lease.db(),
                                "UPDATE projects SET parent_id = '', sort_order = ? WHERE id = ?");
          row.bind(1, top.sortOrder);
          bindText(row, 2, top.projectId);
          row.exec();
        }
      });
      if (!moved) return moved;
      if (auto st = updateFolderBranchPaths(lease, top); !st) return st;
    }
    return ok();
  });
}

Result<std::vector<model::TrashFolder>> listTrashFolders(Store& store, const Context& ctx) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  // As text, a time ending in 05.5Z sorts before one ending in 05Z although it is later, hence the
  // conversion to nanoseconds. The batch id settles equal moments.
  return attempt(lease->ctx(), [&] {
    // By the moment, not the text: archive times have fractions of varying length.
    SQLite::Statement q(lease->db(), R"sql(
SELECT f.batch_id, f.node_id, f.name, f.path,
       (SELECT COUNT(*) FROM archive_folder_projects fp WHERE fp.batch_id = f.batch_id),
       f.archived_at
FROM archive_folders f
ORDER BY talvex_time_ns(f.archived_at) DESC, f.batch_id
)sql");
    std::vector<model::TrashFolder> out;
    while (q.executeStep()) {
      model::TrashFolder f;
      f.batchId = q.getColumn(0).getString();
      f.nodeId = q.getColumn(1).getString();
      f.name = q.getColumn(2).getString();
      f.path = q.getColumn(3).getString();
      // Counted by a subquery and not a join, so a batch without members stays in the list with 0.
      f.projectCount = q.getColumn(4).getInt64();
      f.archivedAt = q.getColumn(5).getString();
      out.push_back(std::move(f));
    }
    return out;
  });
}

// No lock is held between the two steps, so even this form can return the changed-folder error; it
// does not retry.
Result<model::TrashFolder> archiveFolder(Store& store, const Context& ctx,
                                         std::string_view nodeId) {
  auto plan = planFolderArchive(store, ctx, nodeId);
  if (!plan) return fail(plan.error());
  return archiveFolderPlanned(store, ctx, *plan);
}

Status restoreFolder(Store& store, const Context& ctx, std::string_view batchId) {
  auto plan = planFolderRestore(store, ctx, batchId);
  if (!plan) return fail(plan.error());
  return restoreFolderPlanned(store, ctx, *plan);
}

}  // namespace talvex::store

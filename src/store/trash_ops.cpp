/*
 * Moves projects and runs in and out of the trash and lists what is there. The four public changes
 * meet in changeTrash, which reads the project's state, tests it and then inserts or deletes one
 * row, all inside the transaction of trashLockedWrite, so the state tested still holds when the
 * row is written. getTrash fills one record from separate reads with no transaction around them,
 * so a change committed between two of them can show in the later list only.
 */
#include "store/trash_ops.h"

#include <string>
#include <vector>

#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/folder_trash.h"
#include "store/trash_write.h"

namespace talvex::store {
namespace {

struct ProjectFacts {
  bool exists = false;
  bool running = false;
  bool inFolderBatch = false;
};

// Gathers all three facts in one row, which comes back even for an unknown project, with `exists`
// false. A project counts as part of a folder batch in either of two ways: it is listed in
// archive_folder_projects, or its tree node is listed in archive_folder_nodes.
Result<ProjectFacts> readProjectFacts(Lease& lease, const std::string& projectId) {
  return attempt(lease.ctx(), [&] {
    SQLite::Statement q(lease.db(), R"sql(
SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1),
       EXISTS (SELECT 1 FROM checks WHERE project_id = ?1 AND status = 'running'),
       EXISTS (SELECT 1 FROM archive_folder_projects WHERE project_id = ?1)
       OR EXISTS (SELECT 1 FROM tree_nodes t JOIN archive_folder_nodes f ON f.node_id = t.id
                  WHERE t.project_id = ?1 AND t.project_id <> '')
)sql");
    bindText(q, 1, projectId);
    q.executeStep();
    // The values fill ProjectFacts by position, so the SELECT's columns and the struct's fields
    // must keep the same order.
    return ProjectFacts{q.getColumn(0).getInt() != 0, q.getColumn(1).getInt() != 0,
                        q.getColumn(2).getInt() != 0};
  });
}

// Success when the run of the project can enter or leave the trash.
Status requireFinishedRun(Lease& lease, const std::string& projectId, const std::string& checkId) {
  struct Run {
    std::string status;
    bool completedAt = false;
  };
  auto run = attempt(lease.ctx(), [&]() -> Result<Run> {
    // Matching the project as well makes a run of another project read as missing.
    SQLite::Statement q(lease.db(), "SELECT status, completed_at IS NOT NULL FROM checks "
                                    "WHERE id = ? AND project_id = ?");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return Run{q.getColumn(0).getString(), q.getColumn(1).getInt() != 0};
  });
  // Any failure of the read gets this wrapping, not just a missing row.
  if (!run) return fail(wrap(errors::kRunNotInProject, run.error()));
  if (run->status == "running") return fail(errors::kTrashRunRunning);
  // A failed or cancelled run counts as finished only once completed_at is set, while "completed"
  // is enough by itself. So "cancelled" with a NULL completed_at is refused below, as is any
  // status not named here.
  const bool finished =
      run->status == "completed" ||
      ((run->status == "failed" || run->status == "cancelled") && run->completedAt);
  if (!finished) return fail(errors::kTrashRunUnfinished);
  return ok();
}

// The one change behind the four operations: `checkId` empty changes the project's own trash
// row, otherwise the run's.
Status changeTrash(Store& store, const Context& ctx, std::string_view projectIdIn,
                   std::string_view checkIdIn, bool archive) {
  // Trimmed before use, so " p1 " finds the project "p1" and a blank id counts as missing. The
  // test for a missing project comes before the lock, so such a call never waits.
  const std::string projectId = trimSpace(projectIdIn);
  const std::string checkId = trimSpace(checkIdIn);
  if (projectId.empty()) return fail(errors::kProjectIdMissing);
  return trashLockedWrite(store, ctx, [&](Lease& lease) -> Status {
    // These tests apply to restoring as well as archiving. They run after the immediate
    // transaction has begun, so no other connection can commit a new running run between the test
    // and the write.
    auto facts = readProjectFacts(lease, projectId);
    if (!facts) return fail(facts.error());
    if (!facts->exists) return fail(wrap(errors::kProjectNotFound, Error(ErrNoRows)));
    if (facts->inFolderBatch) return fail(errors::kRestoreWholeFolder);
    // A change of the whole project is refused while any of its runs is running; a change of one
    // run looks at that run's own state instead.
    if (checkId.empty()) {
      if (facts->running) return fail(errors::kTrashProjectCheckRunning);
    } else if (auto st = requireFinishedRun(lease, projectId, checkId); !st) {
      return st;
    }
    // Table and key are constants of this function, never input.
    const char* table = checkId.empty() ? "archive_projects" : "archive_checks";
    const char* key = checkId.empty() ? "project_id" : "check_id";
    const std::string& id = checkId.empty() ? projectId : checkId;
    return attempt(lease.ctx(), [&] {
      // For archiving a run this gives "INSERT INTO archive_checks(check_id, archived_at) VALUES
      // (?, ?) ON CONFLICT(check_id) DO NOTHING", so a second archiving leaves the first time in
      // place. A DELETE that matches no row succeeds too, which makes a repeated restore harmless.
      const std::string sql =
          archive ? std::string("INSERT INTO ") + table + "(" + key +
                        ", archived_at) VALUES (?, ?) " + "ON CONFLICT(" + key + ") DO NOTHING"
                  : std::string("DELETE FROM ") + table + " WHERE " + key + " = ?";
      SQLite::Statement write(lease.db(), sql);
      bindText(write, 1, id);
      // The DELETE has a single placeholder, so the time is bound for the INSERT only.
      if (archive) bindText(write, 2, formatUTCNano(nowTime()));
      write.exec();
    });
  });
}

// Archive times have fractions of varying length, so the lists are ordered by their moment and
// never as text ("…00.5Z" would sort above "…00.55Z").
Status readTrashedProjects(Store& store, const Context& ctx,
                           std::vector<model::TrashProject>& out) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    // The keyword count takes active keywords only, but the run count takes every run of the
    // project, trashed ones included. Columns are read by index below, so a change to the SELECT
    // list must be matched there.
    SQLite::Statement q(lease->db(), R"sql(
SELECT p.id, p.name, p.domain, a.archived_at,
       (SELECT COUNT(*) FROM keywords k WHERE k.project_id = p.id AND k.active = 1),
       (SELECT COUNT(*) FROM checks c WHERE c.project_id = p.id)
FROM archive_projects a JOIN projects p ON p.id = a.project_id
WHERE NOT EXISTS (SELECT 1 FROM archive_folder_projects fp WHERE fp.project_id = a.project_id)
ORDER BY talvex_time_ns(a.archived_at) DESC, p.id
)sql");
    while (q.executeStep()) {
      model::TrashProject p;
      p.projectId = q.getColumn(0).getString();
      p.name = q.getColumn(1).getString();
      p.domain = q.getColumn(2).getString();
      p.archivedAt = q.getColumn(3).getString();
      p.keywordCount = q.getColumn(4).getInt64();
      p.checkCount = q.getColumn(5).getInt64();
      out.push_back(std::move(p));
    }
  });
}

Status readTrashedChecks(Store& store, const Context& ctx, std::vector<model::TrashCheck>& out) {
  auto lease = store.acquire(ctx);
  if (!lease) return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    // The LEFT JOIN keeps runs that have no annotation row, with COALESCE turning their label and
    // note into empty strings; an inner join would drop them from the list. Runs of a trashed
    // project are listed as well, and the last column marks them.
    SQLite::Statement q(lease->db(), R"sql(
SELECT c.project_id, c.id, p.name, p.domain, COALESCE(n.label, ''), COALESCE(n.note, ''),
       c.started_at, a.archived_at, c.status, c.total_items, c.completed_items,
       EXISTS (SELECT 1 FROM archive_projects ap WHERE ap.project_id = c.project_id)
FROM archive_checks a
JOIN checks c ON c.id = a.check_id
JOIN projects p ON p.id = c.project_id
LEFT JOIN check_annotations n ON n.check_id = c.id
ORDER BY talvex_time_ns(a.archived_at) DESC, c.id
)sql");
    while (q.executeStep()) {
      model::TrashCheck c;
      c.projectId = q.getColumn(0).getString();
      c.checkId = q.getColumn(1).getString();
      c.projectName = q.getColumn(2).getString();
      c.domain = q.getColumn(3).getString();
      c.label = q.getColumn(4).getString();
      c.note = q.getColumn(5).getString();
      c.startedAt = q.getColumn(6).getString();
      c.archivedAt = q.getColumn(7).getString();
      c.status = q.getColumn(8).getString();
      c.total = q.getColumn(9).getInt64();
      c.completed = q.getColumn(10).getInt64();
      c.projectArchived = q.getColumn(11).getInt() != 0;
      out.push_back(std::move(c));
    }
  });
}

Status changeRunTrash(Store& store, const Context& ctx, std::string_view projectId,
                      std::string_view checkId, bool archive) {
  // changeTrash takes an empty run id to mean the project itself, so without this test a blank id
  // such as "  " would trash or restore the whole project.
  if (trimSpace(checkId).empty()) return fail(errors::kRunIdMissing);
  return changeTrash(store, ctx, projectId, checkId, archive);
}

}  // namespace

// The empty run id selects the project's own row in changeTrash.
Status archiveProject(Store& store, const Context& ctx, std::string_view projectId) {
  return changeTrash(store, ctx, projectId, "", true);
}

Status restoreProject(Store& store, const Context& ctx, std::string_view projectId) {
  return changeTrash(store, ctx, projectId, "", false);
}

Status archiveCheck(Store& store, const Context& ctx, std::string_view projectId,
                    std::string_view checkId) {
  return changeRunTrash(store, ctx, projectId, checkId, true);
}

Status restoreCheck(Store& store, const Context& ctx, std::string_view projectId,
                    std::string_view checkId) {
  return changeRunTrash(store, ctx, projectId, checkId, false);
}

Result<model::Trash> getTrash(Store& store, const Context& ctx) {
  model::Trash trash;
  trash.scope = "device";
  // Each read appends to the local record, so a failure part way drops the partial lists with it
  // and the caller gets only the error.
  if (auto st = readTrashedProjects(store, ctx, trash.projects); !st) return fail(st.error());
  if (auto st = readTrashedChecks(store, ctx, trash.checks); !st) return fail(st.error());
  auto folders = listTrashFolders(store, ctx);
  if (!folders) return fail(folders.error());
  trash.folders = std::move(*folders);
  return trash;
}

}  // namespace talvex::store

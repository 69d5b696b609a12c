// Run labels: the table `check_annotations` (one label and note per run).

#include "store/annotations.h"

#include "core/ids.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/reports.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {

// Both statements use IF NOT EXISTS, so running this again leaves an existing table and its rows
// alone. The primary key on check_id is what the upserts in annotateCheck and applyCheckAnnotation
// rely on for their ON CONFLICT clause.
Status migrateCheckAnnotations(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(wrap(errors::kPrepareAnnotations, lease.error()));
  auto st = execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS check_annotations (
  check_id TEXT PRIMARY KEY REFERENCES checks(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  revision_ns INTEGER NOT NULL,
  event_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_check_annotations_project ON check_annotations(project_id, check_id);
)sql");
  if (!st) return fail(wrap(errors::kPrepareAnnotations, st.error()));
  return ok();
}

// The limits count characters, not bytes: a label of 120 Cyrillic letters passes with 240 bytes,
// and one more letter fails. UTF-8 is checked first, so the counts are taken from valid text.
Status validateAnnotation(std::string_view label, std::string_view note) {
  if (!isValidUTF8(label) || !isValidUTF8(note)) return fail(errors::kAnnotationNotUTF8);
  if (runeCount(label) > 120) return fail(errors::kLabelTooLong);
  if (runeCount(note) > 4000) return fail(errors::kNoteTooLong);
  return ok();
}

// Stores an edit made here under a new event id and a new revision. The checks, the comparison
// with the stored row and the write share one transaction, so the revision is worked out from the
// row it replaces.
Status annotateCheck(Store& store, const Context& ctx, std::string_view projectId,
                     std::string_view checkId, std::string_view label, std::string_view note) {
  // Taken before the transaction and held until the function returns, so the visibility check and
  // the write both happen under it.
  auto hold = lockTrashState(store, ctx, false);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleCheck(tx, checkId); !st) return st;
    if (auto st = validateAnnotation(label, note); !st) return st;
    // A row with another project's id would be written but never shown, since both read queries
    // also join on the project id.
    SQLite::Statement run(tx.db(), "SELECT 1 FROM checks WHERE id = ? AND project_id = ?");
    bindText(run, 1, checkId);
    bindText(run, 2, projectId);
    if (!run.executeStep()) return fail(wrap(errors::kRunNotInProject, Error(ErrNoRows)));
    SQLite::Statement stored(tx.db(), "SELECT label, note, revision_ns FROM check_annotations "
                                      "WHERE check_id = ?");
    bindText(stored, 1, checkId);
    std::int64_t storedRevision = 0;
    if (stored.executeStep()) {
      // Saving the same label and note again keeps the old revision and event id, so an edit
      // without a change does not count as a newer one.
      if (stored.getColumn(0).getString() == label && stored.getColumn(1).getString() == note)
        return ok();
      storedRevision = stored.getColumn(2).getInt64();
    }
    const std::string eventId = randomHex(16);
    const std::int64_t now = unixNanos(nowTime());
    // The revision always grows, even if the clock stands still or goes back: with 500 stored, a
    // clock of 600 gives 600 and a clock of 400 gives 501. Otherwise applyCheckAnnotation could
    // treat the newer edit as the older one.
    const std::int64_t revision = storedRevision < now ? now : storedRevision + 1;
    SQLite::Statement up(tx.db(), R"sql(
INSERT INTO check_annotations(check_id, project_id, label, note, revision_ns, event_id)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET label = excluded.label, note = excluded.note,
  revision_ns = excluded.revision_ns, event_id = excluded.event_id
)sql");
    bindText(up, 1, checkId);
    bindText(up, 2, projectId);
    bindText(up, 3, label);
    bindText(up, 4, note);
    up.bind(5, static_cast<std::int64_t>(revision));
    up.bind(6, eventId);
    up.exec();
    return ok();
  });
}

namespace {

// Columns are read by position, so both SELECT lists that feed this must keep the order project,
// check, label, note, revision, event.
CheckAnnotation annotationFrom(SQLite::Statement& q) {
  return CheckAnnotation{q.getColumn(0).getString(), q.getColumn(1).getString(),
                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                         q.getColumn(4).getInt64(),  q.getColumn(5).getString()};
}

}  // namespace

// Gives ErrNoRows alike for a run without an annotation, a run of another project and a run that
// is not visible. Unlike listCheckAnnotations it does not ask for a finalized run.
Result<CheckAnnotation> checkAnnotation(Store& store, const Context& ctx,
                                        std::string_view projectId, std::string_view checkId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<CheckAnnotation> {
    SQLite::Statement q(tx.db(),
                        "SELECT a.project_id, a.check_id, a.label, a.note, a.revision_ns, "
                        "a.event_id FROM check_annotations a JOIN checks c ON c.id = a.check_id "
                        "AND c.project_id = a.project_id WHERE a.project_id = ? AND "
                        "a.check_id = ? AND " +
                            visibleCheckSQL("c"));
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return annotationFrom(q);
  });
}

// Sorted by revision and then event id, the same order in which applyCheckAnnotation decides which
// of two annotations is newer.
Result<std::vector<CheckAnnotation>> listCheckAnnotations(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(),
                        "SELECT a.project_id, a.check_id, a.label, a.note, a.revision_ns, "
                        "a.event_id FROM check_annotations a JOIN checks c ON c.id = a.check_id "
                        "AND c.project_id = a.project_id WHERE " +
                            finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                            " ORDER BY a.revision_ns, a.event_id");
    std::vector<CheckAnnotation> out;
    while (q.executeStep())
      out.push_back(annotationFrom(q));
    return out;
  });
}

// Merges an annotation that already carries its revision and event id. True means the stored row
// changed; false means the stored one is the same or newer, which is not an error.
Result<bool> applyCheckAnnotation(Store& store, const Context& ctx, std::string_view sourcePath,
                                  const CheckAnnotation& a) {
  if (auto st = validateAnnotation(a.label, a.note); !st) return fail(st.error());
  // A revision of 0 is what annotateCheck uses for "nothing stored", and the event id is needed
  // both to settle equal revisions and for the sync_items row.
  if (a.revisionNs <= 0 || a.eventId.empty()) return fail(errors::kAnnotationWithoutRevision);
  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    SQLite::Statement run(tx.db(), "SELECT project_id FROM checks WHERE id = ?");
    bindText(run, 1, a.checkId);
    // The run is not in this store; the error wraps ErrNotSynced with the run's id, so it can be
    // told apart from an annotation that is itself wrong.
    if (!run.executeStep()) return fail(wrap(a.checkId, Error(ErrNotSynced)));
    if (run.getColumn(0).getString() != a.projectId) return fail(errors::kAnnotationOtherProject);
    // The higher revision wins, and at equal revisions the greater event id: (500, "b") replaces
    // (500, "a") but not the other way round. The order in which annotations arrive therefore does
    // not change which one remains, and applying the same one twice changes nothing.
    SQLite::Statement up(tx.db(), R"sql(
INSERT INTO check_annotations(check_id, project_id, label, note, revision_ns, event_id)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET label = excluded.label, note = excluded.note,
  revision_ns = excluded.revision_ns, event_id = excluded.event_id
WHERE excluded.revision_ns > check_annotations.revision_ns
   OR (excluded.revision_ns = check_annotations.revision_ns
       AND excluded.event_id > check_annotations.event_id)
)sql");
    up.bind(1, a.checkId);
    up.bind(2, a.projectId);
    up.bind(3, a.label);
    up.bind(4, a.note);
    up.bind(5, static_cast<std::int64_t>(a.revisionNs));
    up.bind(6, a.eventId);
    // exec() returns the number of changed rows, which is 0 when the WHERE clause keeps the stored
    // row.
    bool changed = up.exec() > 0;
    // The event is recorded even when it lost to the stored row, and in the same transaction, so
    // an event is not noted without its merge. OR IGNORE lets an event that is already recorded
    // pass.
    SQLite::Statement item(tx.db(),
                           "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    item.bind(1, a.eventId);
    bindText(item, 2, sourcePath);
    item.exec();
    return changed;
  });
}

}  // namespace talvex::store

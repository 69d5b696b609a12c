#include "store/sync.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "catalog/error_text.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "model/records.h"
#include "store/carry.h"
#include "store/checks.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/folders.h"
#include "store/keywords.h"
#include "store/project_edits.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/source/transport.h"
#include "store/store.h"
#include "store/trash.h"
#include "store/tree.h"

namespace talvex::store {
namespace {

constexpr const char* kBadPackageTime = "в пакете проекта указана некорректная дата редакции";
constexpr const char* kBadHeadTime = "в базе проекта указана некорректная дата редакции";
constexpr const char* kProjectIdMissing = "в пакете проекта не указан проект";
constexpr const char* kSourceWithoutArchive =
    "пакет исходной истории не содержит типизированного архива";
constexpr const char* kUnsupportedRunVersion = "неподдерживаемая версия нативного отчёта";
constexpr const char* kRunUnfinished = "синхронизировать можно только законченный съём";
constexpr const char* kBadCounts = "в пакете съёма неверные счётчики";
constexpr const char* kRunIdMissing = "в пакете съёма не указан съём";
constexpr const char* kRunOfOtherProject =
    "съём с этим идентификатором принадлежит другому проекту";
constexpr const char* kLocalRunRunning =
    "съём ещё выполняется на этом компьютере; дождитесь его завершения";
constexpr const char* kCarryNeedsVersion3 = "происхождение ячейки требует версии отчёта 3";
constexpr const char* kUnknownEngine = "неизвестный столбец результата в пакете съёма";
constexpr std::int64_t kNewKeywordSortOrder = 999999;

Status recordApplied(Tx& tx, std::string_view eventId, std::string_view sourcePath) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(),
                        "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    bindText(q, 1, eventId);
    bindText(q, 2, sourcePath);
    q.exec();
  });
}

// The newest applied package of a project: its moment and event id.
struct StoredHead {
  std::string createdAt;
  std::string eventId;
};

Result<std::optional<StoredHead>> readProjectHead(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&]() -> std::optional<StoredHead> {
    SQLite::Statement q(tx.db(),
                        "SELECT created_at, event_id FROM sync_project_heads WHERE project_id = ?");
    bindText(q, 1, projectId);
    if (!q.executeStep()) return std::nullopt;
    return StoredHead{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
}

// The project's keywords that `record` does not name go after its list, by phrase: every device
// then lists the sender's order, and the same leftovers the same way. Throws the driver's
// exceptions.
void placeUnnamedKeywords(Tx& tx, const model::ImportedProject& record) {
  std::unordered_set<std::string_view> named;
  named.reserve(record.keywords.size());
  for (const model::ImportedKeyword& k : record.keywords)
    named.insert(k.phrase);
  SQLite::Statement q(tx.db(), "SELECT id, phrase FROM keywords WHERE project_id = ? ORDER BY "
                               "phrase");
  bindText(q, 1, record.id);
  std::vector<std::int64_t> rest;
  while (q.executeStep()) {
    if (!named.contains(q.getColumn(1).getString())) rest.push_back(q.getColumn(0).getInt64());
  }
  SQLite::Statement up(tx.db(), "UPDATE keywords SET sort_order = ? WHERE id = ?");
  std::int64_t order = static_cast<std::int64_t>(record.keywords.size());
  for (std::int64_t id : rest) {
    up.reset();
    up.bind(1, order++);
    up.bind(2, id);
    up.exec();
  }
}

std::optional<std::int64_t> findKeyword(Tx& tx, std::string_view projectId,
                                        std::string_view phrase);

// An older package's keywords this database has never had (nor renamed away from): kept inactive
// after the list, as a newer package leaves those it does not name, so both sides list the same
// keywords. Success: whether any was added.
Result<bool> addUnknownKeywords(Tx& tx, const model::ImportedProject& record) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement top(
        tx.db(), "SELECT COALESCE(MAX(sort_order), -1) FROM keywords WHERE project_id = ?");
    bindText(top, 1, record.id);
    top.executeStep();
    std::int64_t order = top.getColumn(0).getInt64() + 1;
    top.reset();
    SQLite::Statement ins(tx.db(), "INSERT INTO keywords(project_id, phrase, active, color, "
                                   "sort_order) VALUES (?, ?, 0, ?, ?)");
    std::vector<const model::ImportedKeyword*> unknown;
    for (const model::ImportedKeyword& k : record.keywords) {
      if (findKeyword(tx, record.id, k.phrase)) continue;
      unknown.push_back(&k);
    }
    std::sort(unknown.begin(), unknown.end(),
              [](const auto* a, const auto* b) { return a->phrase < b->phrase; });
    for (const model::ImportedKeyword* k : unknown) {
      ins.reset();
      bindText(ins, 1, record.id);
      bindText(ins, 2, k->phrase);
      bindText(ins, 3, k->color);
      ins.bind(4, order++);
      ins.exec();
    }
    return !unknown.empty();
  });
}

// A folder node as this database holds it (outside the trash or in it), if at all.
std::optional<model::TreeNode> storedFolder(Tx& tx, std::string_view nodeId) {
  SQLite::Statement q(tx.db(), "SELECT id, parent_id, sort_order, name, path FROM tree_nodes "
                               "WHERE id = ? AND project_id = ''");
  bindText(q, 1, nodeId);
  if (!q.executeStep()) return std::nullopt;
  model::TreeNode node;
  node.id = q.getColumn(0).getString();
  node.parentId = q.getColumn(1).getString();
  node.sortOrder = q.getColumn(2).getInt64();
  node.name = q.getColumn(3).getString();
  node.path = q.getColumn(4).getString();
  return node;
}

// What a package's folder records come to here. Each folder is its own last-writer-wins record:
// a package's record of a folder wins when the package is later than the last record of that
// folder applied here, whichever project it came with and whether or not it is the project's
// newer package. So every device ends with the same folders, in whatever order the packages came.
struct FolderRecords {
  std::vector<model::TreeNode> winners;  // the package's folders whose record wins
  std::vector<model::TreeNode> changed;  // of those, the ones stored here with another name,
                                         // parent or path: their branches' paths follow
};

Result<FolderRecords> settleFolderRecords(Tx& tx, const WorkspaceProject& package,
                                          std::vector<model::TreeNode>& nodes) {
  auto created = parseRFC3339(package.createdAt);
  if (!created) return fail(kBadPackageTime);
  return attempt(tx.ctx(), [&]() -> Result<FolderRecords> {
    FolderRecords out;
    SQLite::Statement head(tx.db(),
                           "SELECT created_at, event_id FROM sync_folder_heads WHERE node_id = ?");
    SQLite::Statement record(tx.db(), R"sql(
INSERT INTO sync_folder_heads(node_id, created_at, event_id) VALUES (?, ?, ?)
ON CONFLICT(node_id) DO UPDATE SET created_at = excluded.created_at, event_id = excluded.event_id
)sql");
    for (model::TreeNode& node : nodes) {
      if (!node.projectId.empty()) continue;
      head.reset();
      bindText(head, 1, node.id);
      bool wins = true;
      if (head.executeStep()) {
        auto at = parseRFC3339(head.getColumn(0).getString());
        const std::string eventId = head.getColumn(1).getString();
        wins = !at || *at < *created || (*at == *created && eventId < package.eventId);
      }
      const std::optional<model::TreeNode> stored = storedFolder(tx, node.id);
      if (!wins) {
        // A later record of this folder came first: the folder stays as it is here.
        if (stored) node = *stored;
        continue;
      }
      record.reset();
      bindText(record, 1, node.id);
      bindText(record, 2, package.createdAt);
      bindText(record, 3, package.eventId);
      record.exec();
      out.winners.push_back(node);
      if (stored && (stored->name != node.name || stored->parentId != node.parentId ||
                     stored->path != node.path)) {
        out.changed.push_back(node);
      }
    }
    return out;
  });
}

// The paths below each folder whose record changed it, from its new path.
Status followFolderPaths(Tx& tx, const FolderRecords& records) {
  for (const model::TreeNode& node : records.changed) {
    if (auto st = updateFolderBranchPaths(tx.lease(), node); !st) return st;
  }
  return ok();
}

// An older package's folder records that win: written as they are, unless the folder is in this
// device's trash or the record would close a loop here (it then stays as it is).
Status applyStaleFolderRecords(Tx& tx, const WorkspaceProject& package) {
  std::vector<model::TreeNode> nodes = package.project.treeNodes;
  auto records = settleFolderRecords(tx, package, nodes);
  if (!records) return fail(records.error());
  FolderRecords written;
  for (const model::TreeNode& node : records->winners) {
    auto trashed = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(),
                          "SELECT EXISTS (SELECT 1 FROM archive_folder_nodes WHERE node_id = ?)");
      bindText(q, 1, node.id);
      q.executeStep();
      return q.getColumn(0).getInt() != 0;
    });
    if (!trashed) return fail(trashed.error());
    if (*trashed) continue;
    if (auto st = upsertTreeNodes(tx, {node}, true); !st) {
      if (st.error().text() == errors::kBadTreeNode) continue;
      return st;
    }
    if (std::find(records->changed.begin(), records->changed.end(), node) !=
        records->changed.end()) {
      written.changed.push_back(node);
    }
  }
  return followFolderPaths(tx, written);
}

// The newer package takes the project: profile, settings and tree, then the complete list of
// active keywords in the package's order, then the head. Of its folders, those with a later
// record here stay as they are.
Status applyNewerProject(Tx& tx, const WorkspaceProject& package) {
  // The keywords are read from the package itself: a large project is not held twice.
  model::ImportedProject record = withoutKeywords(package.project);
  const std::vector<model::ImportedKeyword>& keywords = package.project.keywords;
  if (record.googleCountryId < 1) record.regionNeedsReview = true;
  auto folders = settleFolderRecords(tx, package, record.treeNodes);
  if (!folders) return fail(folders.error());
  if (auto st = upsertProjectProfile(tx, false, record); !st) return st;
  if (auto st = followFolderPaths(tx, *folders); !st) return st;
  return attempt(tx.ctx(), [&] {
    SQLite::Statement off(tx.db(), "UPDATE keywords SET active = 0 WHERE project_id = ?");
    bindText(off, 1, record.id);
    off.exec();
    SQLite::Statement up(tx.db(), R"sql(
INSERT INTO keywords(project_id, phrase, active, color, sort_order) VALUES (?, ?, ?, ?, ?)
ON CONFLICT(project_id, phrase) DO UPDATE SET
  active = excluded.active, color = excluded.color, sort_order = excluded.sort_order
)sql");
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      const model::ImportedKeyword& k = keywords[i];
      up.reset();
      bindText(up, 1, record.id);
      bindText(up, 2, k.phrase);
      up.bind(3, k.active ? 1 : 0);
      bindText(up, 4, k.color);
      up.bind(5, static_cast<std::int64_t>(i));
      up.exec();
    }
    placeUnnamedKeywords(tx, package.project);
    SQLite::Statement head(tx.db(), R"sql(
INSERT INTO sync_project_heads(project_id, created_at, event_id) VALUES (?, ?, ?)
ON CONFLICT(project_id) DO UPDATE SET created_at = excluded.created_at,
  event_id = excluded.event_id
)sql");
    bindText(head, 1, record.id);
    bindText(head, 2, package.createdAt);
    bindText(head, 3, package.eventId);
    head.exec();
  });
}

// The state of a run id in this database before a run package is applied.
struct LocalRun {
  std::string projectId;
  std::string status;
};

Result<std::optional<LocalRun>> readLocalRun(Tx& tx, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> std::optional<LocalRun> {
    SQLite::Statement q(tx.db(), "SELECT project_id, status FROM checks WHERE id = ?");
    bindText(q, 1, checkId);
    if (!q.executeStep()) return std::nullopt;
    return LocalRun{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
}

Result<bool> projectExists(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?)");
    bindText(q, 1, projectId);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

// The run row: a new one as the package has it; an existing one keeps its project and start.
Status upsertRunRow(Tx& tx, const WorkspaceRun& run, std::int64_t total, std::int64_t completed) {
  const std::string completedAt(trimSpace(run.completedAt));
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO checks(id, project_id, status, total_items, completed_items, started_at, completed_at,
                   error)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(id) DO UPDATE SET
  status = excluded.status, total_items = excluded.total_items,
  completed_items = excluded.completed_items, completed_at = excluded.completed_at,
  error = excluded.error
)sql");
    bindText(q, 1, run.checkId);
    bindText(q, 2, run.projectId);
    bindText(q, 3, run.status);
    q.bind(4, static_cast<std::int64_t>(total));
    q.bind(5, static_cast<std::int64_t>(completed));
    bindText(q, 6, run.startedAt);
    if (completedAt.empty())
      q.bind(7);
    else
      bindText(q, 7, run.completedAt);
    bindText(q, 8, run.error);
    q.exec();
  });
}

// The project's keyword that has or had this phrase: exactly this phrase, else the keyword most
// recently renamed away from it. Throws the driver's exceptions.
std::optional<std::int64_t> findKeyword(Tx& tx, std::string_view projectId,
                                        std::string_view phrase) {
  SQLite::Statement q(tx.db(), "SELECT id FROM keywords WHERE project_id = ? AND phrase = ?");
  bindText(q, 1, projectId);
  bindText(q, 2, phrase);
  if (q.executeStep()) return q.getColumn(0).getInt64();
  SQLite::Statement renamed(tx.db(), R"sql(
SELECT k.id FROM keyword_phrase_revisions r JOIN keywords k ON k.id = r.keyword_id
WHERE k.project_id = ? AND r.old_phrase = ? ORDER BY r.id DESC LIMIT 1
)sql");
  bindText(renamed, 1, projectId);
  bindText(renamed, 2, phrase);
  if (renamed.executeStep()) return renamed.getColumn(0).getInt64();
  return std::nullopt;
}

Result<bool> hasProjectHead(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(),
                        "SELECT EXISTS(SELECT 1 FROM sync_project_heads WHERE project_id = ?)");
    bindText(q, 1, projectId);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

// The project's keyword for a run's phrase; a phrase the project never had becomes a keyword at
// the end of the list, active as `active` says.
Result<std::int64_t> keywordForPhrase(Tx& tx, std::string_view projectId, std::string_view phrase,
                                      bool active) {
  return attempt(tx.ctx(), [&] {
    if (auto id = findKeyword(tx, projectId, phrase)) return *id;
    SQLite::Statement ins(tx.db(), "INSERT INTO keywords(project_id, phrase, active, sort_order) "
                                   "VALUES (?, ?, ?, ?)");
    bindText(ins, 1, projectId);
    bindText(ins, 2, phrase);
    ins.bind(3, active ? 1 : 0);
    ins.bind(4, kNewKeywordSortOrder);
    ins.exec();
    return tx.db().getLastInsertRowid();
  });
}

// The sender's renames, each only where this database still has the old phrase and not yet the
// new one, recorded as this device's own renames are, so runs before it keep the old phrase.
Status applyKeywordRenames(Tx& tx, const WorkspaceProject& package, std::int64_t changedNs) {
  if (package.keywordRenames.empty()) return ok();
  const std::string& projectId = package.project.id;
  return attempt(tx.ctx(), [&] {
    // Renames accumulate over a project's life: the phrases and statements are made once.
    std::unordered_set<std::string_view> phrases;
    phrases.reserve(package.project.keywords.size());
    for (const model::ImportedKeyword& k : package.project.keywords)
      phrases.insert(k.phrase);
    SQLite::Statement q(tx.db(), "SELECT (SELECT id FROM keywords WHERE project_id = ?1 AND "
                                 "phrase = ?2), EXISTS(SELECT 1 FROM keywords WHERE "
                                 "project_id = ?1 AND phrase = ?3)");
    SQLite::Statement up(tx.db(), "UPDATE keywords SET phrase = ? WHERE id = ?");
    for (const KeywordRename& rename : package.keywordRenames) {
      if (rename.from == rename.to || !phrases.contains(rename.to)) continue;
      q.reset();
      bindText(q, 1, projectId);
      bindText(q, 2, rename.from);
      bindText(q, 3, rename.to);
      q.executeStep();
      if (q.getColumn(0).isNull() || q.getColumn(1).getInt() != 0) continue;
      const std::int64_t keywordId = q.getColumn(0).getInt64();
      up.reset();
      bindText(up, 1, rename.to);
      up.bind(2, keywordId);
      up.exec();
      recordPhraseRevision(tx, projectId, keywordId, rename.from, changedNs);
    }
  });
}

// The cell writes are the check engine's own statements, so a synced cell is stored exactly as
// a checked one.
Status applyResult(Tx& tx, CellStatements& cells, const WorkspaceRun& run, const WorkspaceResult& r,
                   bool newKeywordsActive) {
  const bool search = r.engine == model::kEngineYandex || r.engine == model::kEngineGoogle;
  if (!search && r.engine != model::kEngineFrequency) return fail(kUnknownEngine);
  auto keywordId = keywordForPhrase(tx, run.projectId, r.phrase, newKeywordsActive);
  if (!keywordId) return fail(keywordId.error());
  if (!r.carriedFromCheckId.empty()) {
    if (run.version != 3) return fail(kCarryNeedsVersion3);
    // The carried position keeps the one depth rule of search cells (0 stands for 100).
    WorkspaceResult carried = r;
    if (search && carried.checkDepth == 0) carried.checkDepth = 100;
    return applyRunCarry(tx, run.checkId, *keywordId, carried);
  }
  if (!search) {
    return attempt(tx.ctx(), [&] {
      cells.frequency(run.checkId, *keywordId, r.frequency, r.provider, r.durationMs, r.error);
    });
  }
  auto depth = normalizePositionDepth(r.checkDepth);
  if (!depth) return fail(depth.error());
  return attempt(tx.ctx(), [&] {
    cells.position(run.checkId, *keywordId, r.engine, r.position, r.url, r.provider, r.durationMs,
                   r.error, *depth);
  });
}

// The phrase a keyword had at run `c`: the old phrase of its earliest revision linked to the run
// or made after the run's start; the current phrase when there is none.
constexpr const char* kPhraseAtRunSQL = R"sql(
COALESCE((SELECT r.old_phrase FROM keyword_phrase_revisions r
          WHERE r.keyword_id = k.id
            AND (EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                         WHERE rc.revision_id = r.id AND rc.check_id = c.id)
                 OR r.changed_ns > talvex_time_ns(c.started_at))
          ORDER BY r.id LIMIT 1), k.phrase)
)sql";

Status readRunCells(Tx& tx, WorkspaceRun& run) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), std::string("SELECT ") + kPhraseAtRunSQL + R"sql(,
  p.engine, p.position, p.url, p.provider, p.duration_ms, p.error, p.check_depth
FROM positions p JOIN keywords k ON k.id = p.keyword_id JOIN checks c ON c.id = p.check_id
WHERE p.check_id = ?
ORDER BY k.sort_order, k.id, p.engine
)sql");
    bindText(q, 1, run.checkId);
    while (q.executeStep()) {
      WorkspaceResult r;
      r.phrase = q.getColumn(0).getString();
      r.engine = q.getColumn(1).getString();
      if (!q.getColumn(2).isNull()) r.position = q.getColumn(2).getInt64();
      r.url = q.getColumn(3).getString();
      r.provider = q.getColumn(4).getString();
      r.durationMs = q.getColumn(5).getInt64();
      r.error = catalog::sanitizeErrorMessage(q.getColumn(6).getString());
      r.checkDepth = q.getColumn(7).getInt64();
      run.results.push_back(std::move(r));
    }
    SQLite::Statement f(tx.db(), std::string("SELECT ") + kPhraseAtRunSQL + R"sql(,
  f.frequency, f.provider, f.duration_ms, f.error
FROM frequency_results f JOIN keywords k ON k.id = f.keyword_id JOIN checks c ON c.id = f.check_id
WHERE f.check_id = ?
ORDER BY k.sort_order, k.id
)sql");
    bindText(f, 1, run.checkId);
    while (f.executeStep()) {
      WorkspaceResult r;
      r.phrase = f.getColumn(0).getString();
      r.engine = model::kEngineFrequency;
      if (!f.getColumn(1).isNull()) r.frequency = f.getColumn(1).getInt64();
      r.provider = f.getColumn(2).getString();
      r.durationMs = f.getColumn(3).getInt64();
      r.error = catalog::sanitizeErrorMessage(f.getColumn(4).getString());
      run.results.push_back(std::move(r));
    }
  });
}

}  // namespace

Result<std::vector<std::string>> checkIDsWithStatus(Store& store, const Context& ctx,
                                                    RunCondition condition) {
  // Built only from constants of the store; nothing outside reaches the SQL text.
  const std::string where =
      condition == RunCondition::Finalized ? finalizedCheckSQL("c") : "c.status = 'completed'";
  const std::string sql = "SELECT c.id FROM checks c WHERE " + where + " AND " +
                          visibleCheckSQL("c") + " ORDER BY talvex_time_ns(c.started_at), c.id";
  return withRead(store, ctx, [&](Tx& tx) {
    std::vector<std::string> ids;
    SQLite::Statement q(tx.db(), sql);
    while (q.executeStep())
      ids.push_back(q.getColumn(0).getString());
    return ids;
  });
}

Result<std::vector<std::string>> finalizedCheckIDs(Store& store, const Context& ctx) {
  return checkIDsWithStatus(store, ctx, RunCondition::Finalized);
}

Result<std::vector<std::string>> completedCheckIDs(Store& store, const Context& ctx) {
  return checkIDsWithStatus(store, ctx, RunCondition::Completed);
}

Result<std::optional<ProjectHead>> projectHead(Store& store, const Context& ctx,
                                               std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> std::optional<ProjectHead> {
    SQLite::Statement q(tx.db(), R"sql(
SELECT h.created_at, h.event_id, COALESCE(i.source_path, '')
FROM sync_project_heads h LEFT JOIN sync_items i ON i.event_id = h.event_id
WHERE h.project_id = ?
)sql");
    bindText(q, 1, projectId);
    if (!q.executeStep()) return std::nullopt;
    return ProjectHead{q.getColumn(0).getString(), q.getColumn(1).getString(),
                       q.getColumn(2).getString()};
  });
}

Result<std::vector<KeywordRename>> keywordRenames(Store& store, const Context& ctx,
                                                  std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) {
    std::vector<KeywordRename> out;
    SQLite::Statement q(tx.db(), R"sql(
SELECT r.old_phrase, k.phrase FROM keyword_phrase_revisions r JOIN keywords k ON k.id = r.keyword_id
WHERE k.project_id = ? AND r.old_phrase <> k.phrase ORDER BY r.id
)sql");
    bindText(q, 1, projectId);
    while (q.executeStep())
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  });
}

Result<bool> syncApplied(Store& store, const Context& ctx, std::string_view eventId) {
  return withRead(store, ctx, [&](Tx& tx) {
    SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM sync_items WHERE event_id = ?)");
    bindText(q, 1, eventId);
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

Result<StreamedWorkspaceRun> exportRunStreamed(Store& store, const Context& ctx,
                                               std::string_view checkId, std::string_view eventId,
                                               std::string_view deviceId) {
  StreamedWorkspaceRun out;
  WorkspaceRun& run = out.run;
  run.version = 1;
  run.eventId = eventId;
  run.deviceId = deviceId;
  run.checkId = checkId;
  auto head = withRead(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleCheck(tx, checkId); !st) return st;
    SQLite::Statement q(tx.db(), "SELECT project_id, status, started_at, completed_at, error, "
                                 "total_items, completed_items FROM checks WHERE id = ?");
    bindText(q, 1, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    run.projectId = q.getColumn(0).getString();
    run.status = q.getColumn(1).getString();
    run.startedAt = q.getColumn(2).getString();
    run.completedAt = q.getColumn(3).isNull() ? std::string() : q.getColumn(3).getString();
    // The program's own closing sentence travels whole, as every device shows it; any other
    // text may hold a service's address or key.
    std::string error = q.getColumn(4).getString();
    run.error = isFetchErrorsText(error) ? std::move(error) : catalog::sanitizeErrorMessage(error);
    run.total = q.getColumn(5).getInt64();
    run.completed = q.getColumn(6).getInt64();
    run.totalsKnown = true;
    return ok();
  });
  if (!head) return fail(head.error());

  auto source = exportSourceRunStreamed(store, ctx, run, out.results);
  if (!source) return fail(source.error());
  if (*source) return out;

  if (auto st = withRead(store, ctx, [&](Tx& tx) { return readRunCells(tx, run); }); !st)
    return fail(st.error());
  if (store.reportReadViews()) {
    if (auto st = appendRunCarry(store, ctx, run); !st) return fail(st.error());
  }
  return out;
}

Result<WorkspaceRun> exportRun(Store& store, const Context& ctx, std::string_view checkId,
                               std::string_view eventId, std::string_view deviceId) {
  auto made = exportRunStreamed(store, ctx, checkId, eventId, deviceId);
  if (!made) return fail(made.error());
  WorkspaceRun run = std::move(made->run);
  if (!made->results.each) return run;
  run.results.reserve(made->results.count);
  if (auto st = made->results.each([&](const WorkspaceResult& r) {
        run.results.push_back(r);
        return ok();
      });
      !st)
    return fail(st.error());
  return run;
}

model::ImportedProject projectAsApplied(model::ImportedProject stated,
                                        const model::ImportedProject& current) {
  // As applyNewerProject and upsertProjectProfile write it.
  if (stated.googleCountryId < 1) stated.regionNeedsReview = true;
  if (stated.regionNeedsReview && !current.regionNeedsReview) {
    stated.yandexRegionId = current.yandexRegionId;
    stated.yandexRegion = current.yandexRegion;
    stated.googleRegionId = current.googleRegionId;
    stated.googleRegion = current.googleRegion;
    stated.googleCountryId = current.googleCountryId;
    stated.includeSubdomains = current.includeSubdomains;
    stated.regionNeedsReview = false;
  }
  if (stated.googleCountryId < 1) stated.googleCountryId = kDefaultGoogleCountry;
  if (!stated.checkSettings) stated.checkSettings = current.checkSettings;
  if (!stated.includeSubdomains) stated.includeSubdomains = current.includeSubdomains;
  if (stated.treeNodes.empty()) {
    stated.treeNodes = current.treeNodes;
    stated.parentId = current.parentId;
    stated.sortOrder = current.sortOrder;
  }
  // A phrase named twice is one keyword, at its last place with its last state.
  std::unordered_set<std::string_view> later;
  std::vector<model::ImportedKeyword> kept;
  kept.reserve(stated.keywords.size());
  for (auto it = stated.keywords.rbegin(); it != stated.keywords.rend(); ++it) {
    if (later.insert(it->phrase).second) kept.push_back(*it);
  }
  if (kept.size() != stated.keywords.size()) {
    std::reverse(kept.begin(), kept.end());
    stated.keywords = std::move(kept);
  }
  return stated;
}

Result<bool> applyWorkspaceProject(Store& store, const Context& ctx, std::string_view sourcePath,
                                   const WorkspaceProject& package) {
  if (package.project.id.empty()) return fail(kProjectIdMissing);
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  auto created = parseRFC3339(package.createdAt);
  if (!created) return fail(kBadPackageTime);
  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    auto head = readProjectHead(tx, package.project.id);
    if (!head) return fail(head.error());
    bool stale = false;
    if (*head) {
      auto headTime = parseRFC3339((*head)->createdAt);
      if (!headTime) return fail(kBadHeadTime);
      stale =
          *headTime > *created || (*headTime == *created && (*head)->eventId >= package.eventId);
    }
    bool changed = true;
    if (stale) {
      auto restored = restoreConfirmedProfile(tx, package.project);
      if (!restored) return fail(restored.error());
      if (auto st = applyStaleFolderRecords(tx, package); !st) return fail(st.error());
      // The keywords it adds are bookkeeping beside the head, not a change of the project.
      if (auto added = addUnknownKeywords(tx, package.project); !added) {
        return fail(added.error());
      }
      changed = *restored;
    } else {
      if (auto st = applyKeywordRenames(tx, package, unixNanos(*created)); !st) {
        return fail(st.error());
      }
      if (auto st = applyNewerProject(tx, package); !st) return fail(st.error());
    }
    if (auto st = recordApplied(tx, package.eventId, sourcePath); !st) return fail(st.error());
    return changed;
  });
}

Result<bool> applyWorkspaceRun(Store& store, const Context& ctx, std::string_view sourcePath,
                               const WorkspaceRun& run) {
  if (run.version == 2 && !run.source) return fail(kSourceWithoutArchive);
  if (run.source) return applySourceRun(store, ctx, sourcePath, run);
  if (run.version != 0 && run.version != 1 && run.version != 3) return fail(kUnsupportedRunVersion);
  const bool finished =
      run.status == "completed" || ((run.status == "failed" || run.status == "cancelled") &&
                                    !trimSpace(run.completedAt).empty());
  if (!finished) return fail(kRunUnfinished);
  if (run.checkId.empty()) return fail(kRunIdMissing);
  std::int64_t total = static_cast<std::int64_t>(run.results.size());
  std::int64_t completed = total;
  if (run.totalsKnown) {
    if (run.total < 0 || run.completed < 0 || run.completed > run.total) return fail(kBadCounts);
    total = run.total;
    completed = run.completed;
  }
  // A start time the ordering function cannot read would break every ordered query of the
  // project.
  if (auto st = validateCheckTime(run.startedAt); !st) return fail(st.error());

  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    auto exists = projectExists(tx, run.projectId);
    if (!exists) return fail(exists.error());
    if (!*exists)
      return fail(
          Error::withCause("project " + run.projectId + " is not synced yet", Error(ErrNotSynced)));
    auto local = readLocalRun(tx, run.checkId);
    if (!local) return fail(local.error());
    if (*local) {
      // Another project's run must not take this package's cells and keywords.
      if ((*local)->projectId != run.projectId) return fail(kRunOfOtherProject);
      // The local engine is still writing this run; try again once it has finished.
      if ((*local)->status == "running")
        return fail(Error::withCause(kLocalRunRunning, Error(ErrNotSynced)));
    }
    if (auto st = upsertRunRow(tx, run, total, completed); !st) return fail(st.error());
    // Once a project package has been applied, the newest one decides the active keywords.
    auto headed = hasProjectHead(tx, run.projectId);
    if (!headed) return fail(headed.error());
    CellStatements cells(tx);
    for (const WorkspaceResult& r : run.results) {
      if (auto st = applyResult(tx, cells, run, r, !*headed); !st) return fail(st.error());
    }
    if (auto st = recordApplied(tx, run.eventId, sourcePath); !st) return fail(st.error());
    // Inside the transaction: a summary that cannot be refreshed undoes the apply, so the
    // package is tried again instead of leaving a stale summary behind.
    // A run in this device's trash (or of a trashed project) has no report to read; its own
    // cells give its summary, so the package does not fail on every scan.
    auto visible = requireVisibleCheck(tx, run.checkId);
    if (!visible && !is(visible.error(), ErrInTrash)) return fail(visible.error());
    auto summary = visible ? refreshReportSummary(store, tx, run.checkId)
                           : upsertStoredRunSummary(tx, run.checkId);
    if (!summary) return fail(summary.error());
    return true;
  });
}

}  // namespace talvex::store

/*
 * Writes whole project records to the database and reads the project index back. Both locking
 * entries, project creation and the import's merge, end in one overload that opens the transaction
 * and runs writeImportedProject. That function first bends a copy of the record towards what the
 * store already holds, then writes the row, the check settings and the tree, and last the
 * keywords. The order matters, because each preserving step reads the stored row that the later
 * upsert overwrites. The index takes its figures from a single SELECT and then corrects the
 * running mark for runs whose end is still waiting to be written.
 */
#include "store/projects.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/unicode.h"
#include "store/check_settings.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/run_ends.h"
#include "store/source/repairs.h"
#include "store/store.h"
#include "store/trash.h"
#include "store/tree.h"

namespace talvex::store {
namespace {

// Decides between the two write policies used below: with a source path, stored edits of domain,
// regions and keywords can win over incoming values; without one, the incoming keywords replace
// the active set.
bool isSourced(const model::ImportedProject& record) {
  return !record.sourcePath.empty();
}

// Step 1 of the keep-local write: a stored project keeps its name and colour, and the record's
// node of that project shows the kept name. Gives whether the project is stored.
Result<bool> keepLocalNameAndColor(Tx& tx, model::ImportedProject& record) {
  // The answer has two layers: the outer result carries a database error, the inner optional is
  // empty when no row has this id. Both must be checked, in that order.
  auto stored = attempt(tx.ctx(), [&]() -> std::optional<std::pair<std::string, std::string>> {
    SQLite::Statement q(tx.db(), "SELECT name, color FROM projects WHERE id = ?");
    bindText(q, 1, record.id);
    if (!q.executeStep()) return std::nullopt;
    return std::make_pair(q.getColumn(0).getString(), q.getColumn(1).getString());
  });
  if (!stored) return fail(stored.error());
  // A project not yet stored leaves the record untouched. The false reaches keepSiblingNamesApart
  // as "new project", which lets it rename the project's own node.
  if (!*stored) return false;
  record.name = (*stored)->first;
  record.color = (*stored)->second;
  // The name stands in the project's row and in its tree node, and both are written from this
  // record, so the kept name has to reach the node as well. Folder nodes are passed over.
  for (auto& node : record.treeNodes) {
    if (node.projectId != record.id) continue;
    node.name = record.name;
    // The path too: the parent's path (the record's own folder node when it brings one, else the
    // stored one) and the kept name; the incoming one still ends in the folder's name.
    auto parent = std::find_if(record.treeNodes.begin(), record.treeNodes.end(),
                               [&](const model::TreeNode& n) { return n.id == node.parentId; });
    if (!node.parentId.empty() && parent != record.treeNodes.end()) {
      // With a parent path "Clients/North" and the kept name "Shop" the node gets
      // "Clients/North/Shop", whatever name the incoming path ended in.
      node.path = parent->path + "/" + node.name;
      continue;
    }
    // Reached when the node has no parent id or when its parent is not among the record's nodes,
    // so the path has to be worked out through the transaction.
    auto path = pathUnderParent(tx, node);
    if (!path) return fail(path.error());
    node.path = std::move(*path);
  }
  return true;
}

// The imported record's folders, and a new project's own node, take names no sibling holds in
// another case, as the folder editor keeps them; a stored project keeps the name it has.
Status keepSiblingNamesApart(Tx& tx, model::ImportedProject& record, bool newProject,
                             SiblingNames& names) {
  // Nodes are handled in record order, and `names` hears of a node's final name before the next
  // node asks for one. Two new siblings in the same record that differ only in case can therefore
  // be told apart.
  for (auto& node : record.treeNodes) {
    const bool own = node.projectId == record.id;
    if (!own && !node.projectId.empty()) continue;  // written back as the store holds it
    if (!own || newProject) {
      // The project's own node passes the project id along with its node id; a folder passes an
      // empty one.
      auto name = names.distinct(tx, node.parentId, node.id, own ? record.id : "", node.name);
      if (!name) return fail(name.error());
      node.name = std::move(*name);
      // Keeps the project's row under the same name as its node when the node had to take another
      // one.
      if (own) record.name = node.name;
    }
    // Also reached by a stored project's own node, which skipped the renaming: its name is taken
    // too, and later siblings have to see it.
    names.wrote(node);
  }
  return ok();
}

// The upsert of one imported keyword, prepared once for all keywords of a record: preparing it
// again for each of a project's thousands of keywords was most of a small import's merge.
constexpr const char* kUpsertImportedKeyword = R"sql(
INSERT INTO keywords(project_id, phrase, active, color, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(project_id, phrase) DO UPDATE SET
  sort_order = excluded.sort_order,
  active = CASE WHEN ?6 AND EXISTS(SELECT 1 FROM keyword_customizations kc
                                   WHERE kc.keyword_id = keywords.id AND kc.active_changed = 1)
           THEN keywords.active ELSE excluded.active END,
  color = CASE WHEN ?6 AND EXISTS(SELECT 1 FROM keyword_customizations kc
                                  WHERE kc.keyword_id = keywords.id AND kc.color_changed = 1)
          THEN keywords.color ELSE excluded.color END
)sql";

Status writeImportedKeyword(Tx& tx, SQLite::Statement& q, const model::ImportedProject& record,
                            const model::ImportedKeyword& keyword, std::int64_t position) {
  // On a sourced project the user's activity and colour edits survive the incoming values.
  return attempt(tx.ctx(), [&] {
    // One prepared statement serves the whole keyword loop. SQLite refuses new bindings on a
    // statement that has been stepped and not reset, and a reset alone keeps the old values, so
    // both calls come before the binds.
    q.reset();
    q.clearBindings();
    bindText(q, 1, record.id);
    bindText(q, 2, keyword.phrase);
    q.bind(3, keyword.active ? 1 : 0);
    bindText(q, 4, keyword.color);
    q.bind(5, position);
    // Switches on the customisation checks in the upsert. With 1, a keyword the user turned off
    // (active_changed = 1) stays off although the record says active; with 0 the incoming activity
    // and colour are written even over such a keyword.
    q.bind(6, isSourced(record) ? 1 : 0);
    q.exec();
  });
}

// Columns are read by position and must follow the SELECT in listProjectIndex one for one. A
// column inserted in the middle there shifts every later index here without a build error.
model::ProjectSummary readSummary(SQLite::Statement& q) {
  model::ProjectSummary s;
  s.id = q.getColumn(0).getString();
  s.name = q.getColumn(1).getString();
  s.domain = q.getColumn(2).getString();
  s.groupPath = q.getColumn(3).getString();
  s.parentId = q.getColumn(4).getString();
  s.sortOrder = q.getColumn(5).getInt64();
  s.color = q.getColumn(6).getString();
  s.yandexRegionId = q.getColumn(7).getInt64();
  s.yandexRegion = q.getColumn(8).getString();
  s.googleRegionId = q.getColumn(9).getInt64();
  s.googleRegion = q.getColumn(10).getString();
  s.googleCountryId = q.getColumn(11).getInt64();
  s.regionNeedsReview = q.getColumn(12).getInt64() == 1;
  s.includeSubdomains = q.getColumn(13).getInt64() == 1;
  s.keywordCount = q.getColumn(14).getInt64();
  // NULL means the project has no visible check that ended; the field then keeps its default.
  if (!q.getColumn(15).isNull()) s.lastCheckedAt = q.getColumn(15).getString();
  s.running = q.getColumn(16).getInt64() == 1;
  return s;
}

}  // namespace

// SQLite never reorders the tables of a CROSS JOIN, so the written order of the two is what fixes
// the walk; a plain JOIN would leave that choice to the planner.
Result<bool> projectHasRevisions(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    // Renames are few against keywords: the revisions are walked, each keyword found by its id.
    SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM keyword_phrase_revisions r CROSS "
                                 "JOIN keywords k ON k.id = r.keyword_id WHERE k.project_id = ?)");
    bindText(q, 1, projectId);
    // SELECT EXISTS yields exactly one row, 0 or 1, so the step's result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
}

Status upsertImportedProject(Store& store, const Context& ctx,
                             const model::ImportedProject& record) {
  // `hold` has to stay alive until the return, so that the lock covers the whole transaction; the
  // overload called below does not take it itself.
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  return upsertImportedProject(store, ctx, false, record);
}

Status mergeSourceProject(Store& store, const Context& ctx, const model::ImportedProject& record,
                          SiblingNames* names) {
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  // The caller's `names` may be shared by several merges of one run; null is passed on and
  // replaced further down.
  return upsertImportedProject(store, ctx, true, record, names);
}

// Every field of `p` but its keywords. The binding names every field, so one added to the record
// stops the build here until it is copied too.
model::ImportedProject withoutKeywords(const model::ImportedProject& p) {
  const auto& [checkSettings, id, name, domain, groupPath, parentId, sortOrder, color, treeNodes,
               sourcePath, yandexRegionId, yandexRegion, googleRegionId, googleRegion,
               googleCountryId, regionNeedsReview, includeSubdomains, keywords] = p;
  (void)keywords;
  // The values are positional and must stand in the order of the binding above. Two neighbours of
  // the same type, such as name and domain, would still compile when swapped.
  return model::ImportedProject{checkSettings,
                                id,
                                name,
                                domain,
                                groupPath,
                                parentId,
                                sortOrder,
                                color,
                                treeNodes,
                                sourcePath,
                                yandexRegionId,
                                yandexRegion,
                                googleRegionId,
                                googleRegion,
                                googleCountryId,
                                regionNeedsReview,
                                includeSubdomains,
                                {}};
}

namespace {

// The whole write of upsertImportedProject inside `tx`.
Status writeImportedProject(Tx& tx, bool keepLocal, const model::ImportedProject& incoming,
                            SiblingNames* names) {
  // The project's own fields are adjusted on a copy; its keywords, nearly all of a large
  // project's memory, are read from `incoming` as they are.
  model::ImportedProject record = withoutKeywords(incoming);
  // Runs before the other steps because it settles the final name, which the row, the tree and the
  // error text below all use.
  if (keepLocal) {
    auto stored = keepLocalNameAndColor(tx, record);
    if (!stored) return fail(stored.error());
    // Stands in when the caller gave no `names`; it lives for this write only and remembers
    // nothing for the next project.
    SiblingNames once;
    if (auto st = keepSiblingNamesApart(tx, record, !*stored, names != nullptr ? *names : once);
        !st)
      return st;
  }
  // This step and the next must come before upsertProjectProfile: they read the stored domain and
  // regions, which that upsert may replace.
  if (auto st = preserveCurrentSourceDomains(tx, record); !st) return st;
  if (auto st = preserveConfirmedImportedRegions(tx, record); !st) return st;
  if (auto st = upsertProjectProfile(tx, true, record); !st)
    return fail(wrap("upsert project " + record.name, st.error()));
  const bool sourced = isSourced(record);
  // A new import may bring what a failed start-up repair lacked (a settings file, a profile).
  if (auto st = forgetRepairsTried(tx, record.id); !st) return st;
  // Clears the active set first, so that the loop below turns back on just what the record brings.
  // With a, b and c stored and a record holding a and c as active, b stays in the table with
  // active = 0. For a sourced record, phrases missing from it keep their state.
  if (!sourced) {
    auto st = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(), "UPDATE keywords SET active = 0 WHERE project_id = ?");
      bindText(q, 1, record.id);
      q.exec();
    });
    if (!st) return fail(wrap(errors::kDeactivateKeywords, st.error()));
  }
  // Asked once per project, so that a project without renamed keywords is spared a lookup for each
  // phrase in the loop.
  bool revisions = false;
  if (sourced) {
    auto has = projectHasRevisions(tx, record.id);
    if (!has) return fail(has.error());
    revisions = *has;
  }
  // Held by pointer so that the statement can leave the lambda and outlive it for the whole loop.
  auto upsert = attempt(tx.ctx(), [&] {
    return std::make_unique<SQLite::Statement>(tx.db(), kUpsertImportedKeyword);
  });
  if (!upsert) return fail(wrap(errors::kUpsertKeyword, upsert.error()));
  for (std::size_t i = 0; i < incoming.keywords.size(); ++i) {
    const auto& keyword = incoming.keywords[i];
    // The position counts every incoming keyword, also those a renamed one takes over. For a, b, c
    // with b renamed here, the renamed keyword gets 1 and c still gets 2.
    const auto position = static_cast<std::int64_t>(i);
    if (revisions) {
      auto taken =
          preserveEditedImportedKeyword(tx, record.id, record.sourcePath, keyword.phrase, position);
      if (!taken) return fail(taken.error());
      // The upsert must be skipped: it looks for the incoming phrase, and when that is the old
      // wording it would insert a second keyword beside the renamed one.
      if (*taken) continue;
    }
    if (auto st = writeImportedKeyword(tx, **upsert, record, keyword, position); !st)
      return fail(wrap(errors::kUpsertKeyword, st.error()));
  }
  return ok();
}

}  // namespace

Status upsertImportedProject(Store& store, const Context& ctx, bool keepLocal,
                             const model::ImportedProject& incoming, SiblingNames* names) {
  // A single transaction spans row, settings, tree and keywords, so a failure at a late keyword
  // also undoes the deactivation done before the loop.
  return withWrite(store, ctx,
                   [&](Tx& tx) { return writeImportedProject(tx, keepLocal, incoming, names); });
}

Status upsertProjectProfile(Tx& tx, bool imported, const model::ImportedProject& record) {
  // A missing country calls for review only on a sourced record. Country 0 with a source path is
  // stored as 2643 with mark 1; the same record without a source path gets 2643 and keeps its own
  // mark.
  const bool needsReview =
      record.regionNeedsReview || (record.googleCountryId <= 0 && isSourced(record));
  const std::int64_t country =
      record.googleCountryId > 0 ? record.googleCountryId : kDefaultGoogleCountry;
  // The fallback of true matters only for a new row. When the project exists and the record gives
  // no value, ?13 is 0 and the stored switch stays.
  const bool subdomains = record.includeSubdomains.value_or(true);
  const bool subdomainsGiven = record.includeSubdomains.has_value();
  // The CASE tests all see the mark as it was before the update, whatever order the assignments
  // stand in. Stored 0 and incoming 1 keeps the regions and the 0; stored 1 and incoming 0 takes
  // the new regions and becomes 0; stored 1 and incoming 1 takes them and stays 1. Colour, parent
  // and sort order are not set by this statement.
  auto st = attempt(tx.ctx(), [&] {
    // A confirmed row (stored review mark 0 while the record needs review) keeps its regions,
    // country and subdomain switch.
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO projects(id, name, domain, group_path, source_path, yandex_region_id, yandex_region,
                     google_region_id, google_region, google_country_id, region_needs_review,
                     include_subdomains, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, CURRENT_TIMESTAMP)
ON CONFLICT(id) DO UPDATE SET
  name = excluded.name,
  domain = excluded.domain,
  group_path = excluded.group_path,
  source_path = excluded.source_path,
  yandex_region_id = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                     THEN projects.yandex_region_id ELSE excluded.yandex_region_id END,
  yandex_region = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                  THEN projects.yandex_region ELSE excluded.yandex_region END,
  google_region_id = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                     THEN projects.google_region_id ELSE excluded.google_region_id END,
  google_region = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                  THEN projects.google_region ELSE excluded.google_region END,
  google_country_id = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                      THEN projects.google_country_id ELSE excluded.google_country_id END,
  include_subdomains = CASE WHEN ?13 = 0 OR (projects.region_needs_review = 0 AND ?11 = 1)
                       THEN projects.include_subdomains ELSE excluded.include_subdomains END,
  region_needs_review = CASE WHEN projects.region_needs_review = 0 AND ?11 = 1
                        THEN 0 ELSE excluded.region_needs_review END,
  updated_at = CURRENT_TIMESTAMP
)sql");
    bindText(q, 1, record.id);
    bindText(q, 2, record.name);
    bindText(q, 3, record.domain);
    bindText(q, 4, record.groupPath);
    bindText(q, 5, record.sourcePath);
    q.bind(6, record.yandexRegionId);
    bindText(q, 7, record.yandexRegion);
    q.bind(8, record.googleRegionId);
    bindText(q, 9, record.googleRegion);
    q.bind(10, country);
    q.bind(11, needsReview ? 1 : 0);
    q.bind(12, subdomains ? 1 : 0);
    q.bind(13, subdomainsGiven ? 1 : 0);
    q.exec();
  });
  if (!st) return st;
  if (imported) {
    if (auto w = writeImportedProjectCheckSettings(tx, record); !w) return w;
  } else {
    if (auto w = writeProjectCheckSettings(tx, record.id, record.checkSettings); !w) return w;
  }
  return upsertProjectTree(tx, record);
}

Status preserveCurrentSourceDomains(Tx& tx, model::ImportedProject& record) {
  if (!isSourced(record)) return ok();
  struct Stored {
    std::string domain;
    bool subdomains;
    std::string sourcePath;
  };
  auto stored = attempt(tx.ctx(), [&]() -> std::optional<Stored> {
    SQLite::Statement q(
        tx.db(), "SELECT domain, include_subdomains, source_path FROM projects WHERE id = ?");
    bindText(q, 1, record.id);
    if (!q.executeStep()) return std::nullopt;
    return Stored{q.getColumn(0).getString(), q.getColumn(1).getInt64() == 1,
                  q.getColumn(2).getString()};
  });
  if (!stored) return fail(stored.error());
  // Trimming serves the test only: a stored domain of blanks gives way to the incoming one, any
  // other is copied exactly as stored.
  if (*stored && !(*stored)->sourcePath.empty() && !trimSpace((*stored)->domain).empty()) {
    record.domain = (*stored)->domain;
    // Setting the optional makes the later upsert treat the switch as given, so it writes the
    // stored value over itself instead of the record's.
    record.includeSubdomains = (*stored)->subdomains;
  }
  return ok();
}

Status preserveConfirmedImportedRegions(Tx& tx, model::ImportedProject& record) {
  if (!isSourced(record)) return ok();
  auto st = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
SELECT yandex_region_id, yandex_region, google_region_id, google_region, google_country_id,
       include_subdomains
FROM projects WHERE id = ? AND region_needs_review = 0
)sql");
    bindText(q, 1, record.id);
    // No row means a new project or one whose regions still await review; in both cases the
    // record's own values stand.
    if (!q.executeStep()) return;
    record.yandexRegionId = q.getColumn(0).getInt64();
    record.yandexRegion = q.getColumn(1).getString();
    record.googleRegionId = q.getColumn(2).getInt64();
    record.googleRegion = q.getColumn(3).getString();
    record.googleCountryId = q.getColumn(4).getInt64();
    record.includeSubdomains = q.getColumn(5).getInt64() == 1;
    // With the mark cleared and a stored country above 0, upsertProjectProfile computes
    // needsReview as false. Its CASE branches then take the record's values, which by now equal
    // the stored ones.
    record.regionNeedsReview = false;
  });
  return st;
}

Result<bool> preserveEditedImportedKeyword(Tx& tx, std::string_view projectId,
                                           std::string_view sourcePath, std::string_view phrase,
                                           std::int64_t position) {
  if (trimSpace(sourcePath).empty()) return false;
  // Only keywords with a revision are considered; an unrenamed one with this phrase is left to the
  // ordinary upsert. If "buy shoes" was renamed to "buy boots", either wording finds the same
  // keyword, by old_phrase or by its present phrase. LIMIT 2 is enough to tell one match from
  // several.
  auto ids = attempt(tx.ctx(), [&] {
    std::vector<std::int64_t> out;
    SQLite::Statement q(tx.db(), R"sql(
SELECT k.id FROM keywords k
WHERE k.project_id = ?1
  AND EXISTS(SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
  AND (k.phrase = ?2 OR EXISTS(SELECT 1 FROM keyword_phrase_revisions r
                               WHERE r.keyword_id = k.id AND r.old_phrase = ?2))
ORDER BY k.id LIMIT 2
)sql");
    bindText(q, 1, projectId);
    bindText(q, 2, phrase);
    while (q.executeStep())
      out.push_back(q.getColumn(0).getInt64());
    return out;
  });
  if (!ids) return fail(ids.error());
  if (ids->empty()) return false;
  // Two keywords that both once read "shoes" give no way to tell which one the incoming phrase
  // means, so the error ends the project's whole write instead of picking one.
  if (ids->size() > 1) return fail(errors::kAmbiguousEditedKeyword);
  // Only the place in the list follows the import; phrase, activity and colour of the renamed
  // keyword stay as they are.
  auto st = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "UPDATE keywords SET sort_order = ? WHERE id = ?");
    q.bind(1, position);
    q.bind(2, ids->front());
    q.exec();
  });
  if (!st) return fail(st.error());
  return true;
}

// The three overloads form a chain: this one asks for all projects with an empty id, the next
// opens the read transaction, the last runs the query. Callers already inside a transaction use
// the last one directly.
Result<std::vector<model::ProjectSummary>> listProjectIndex(Store& store, const Context& ctx) {
  return listProjectIndex(store, ctx, "");
}

Result<std::vector<model::ProjectSummary>> listProjectIndex(Store& store, const Context& ctx,
                                                            std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return listProjectIndex(store, tx, projectId); });
}

Result<std::vector<model::ProjectSummary>> listProjectIndex(const Store& store, Tx& tx,
                                                            std::string_view projectId) {
  // The SQL text is built only from constants of this file; every value is bound. A staging
  // copy without trash tables has nothing in the trash.
  const std::string checkVisible = store.legacyTrashless() ? "1" : visibleCheckSQL("c");
  // The text "1" stands in as a condition that always holds, so the surrounding SQL keeps its
  // shape. The aliases passed here, c and p, must match those in the query.
  const std::string projectVisible = store.legacyTrashless() ? "1" : visibleProjectSQL("p");
  // The last check is one that completed, or one that failed or was cancelled and has an end time.
  // The latest start wins, and equal starts go to the higher id. The keyword count covers active
  // keywords only.
  const std::string sql = R"sql(
SELECT p.id, p.name, p.domain, p.group_path, p.parent_id, p.sort_order, p.color,
       p.yandex_region_id, p.yandex_region, p.google_region_id, p.google_region,
       p.google_country_id, p.region_needs_review, p.include_subdomains,
       (SELECT COUNT(*) FROM keywords k WHERE k.project_id = p.id AND k.active = 1),
       (SELECT c.started_at FROM checks c
        WHERE c.project_id = p.id
          AND (c.status = 'completed'
               OR (c.status IN ('failed', 'cancelled') AND c.completed_at IS NOT NULL))
          AND )sql" + checkVisible +
                          R"sql(
        ORDER BY talvex_time_ns(c.started_at) DESC, c.id DESC LIMIT 1),
       EXISTS(SELECT 1 FROM checks r WHERE r.project_id = p.id AND r.status = 'running')
FROM projects p
WHERE )sql" + projectVisible +
                          R"sql(
  AND (?1 = '' OR p.id = ?1)
ORDER BY p.group_path COLLATE NOCASE, p.name COLLATE NOCASE
)sql";
  return attempt(tx.ctx(), [&] {
    std::vector<model::ProjectSummary> out;
    SQLite::Statement q(tx.db(), sql);
    // One binding feeds both uses of ?1. The empty id has to arrive as empty text: a NULL would
    // make both comparisons NULL and the list empty.
    bindText(q, 1, projectId);
    while (q.executeStep()) {
      out.push_back(readSummary(q));
      // A run whose job ended but whose end the disk refused still reads "running" until the
      // store can write it: the project is not being checked (run_ends.h).
      model::ProjectSummary& s = out.back();
      // Changes the returned summary only; the row in checks still says "running". The lookup is
      // made just for projects the query reported as running.
      if (s.running && runEndWaiting(store, s.id)) s.running = false;
    }
    return out;
  });
}

}  // namespace talvex::store

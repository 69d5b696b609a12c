/*
 * Checks and normalises user input, then changes a project in one write transaction that first
 * makes sure the project is visible. A project's name lives both in its row and in its tree node,
 * whose path is built from it, so the edits that set a name update both together. The
 * region_needs_review mark ties the region code together: a user's edit clears it, a confirmed
 * record fills regions only while it is set, and a clone inherits it. Where the trash lock is
 * needed, it is taken before the transaction starts.
 */
#include "store/project_edits.h"

#include <optional>
#include <string>

#include "catalog/domains.h"
#include "core/unicode.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/folders.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

// Both limits count code points and not bytes: a name of 120 Cyrillic letters takes 240 bytes in
// UTF-8 and still fits.
constexpr std::size_t kMaxNameRunes = 120;
constexpr std::size_t kMaxRegionNameRunes = 200;

// The encoding is checked before the code points are counted. Length and emptiness are judged on
// the trimmed text, so a name of spaces alone fails, and callers should store the trimmed form
// that was measured.
bool validRegionName(std::string_view name) {
  if (!isValidUTF8(name)) return false;
  std::string trimmed = trimSpace(name);
  return !trimmed.empty() && runeCount(trimmed) <= kMaxRegionNameRunes;
}

// The project's node takes the new name, and its path (with those of any nodes below it) the
// new name under the parent's path, as a folder's rename rewrites its branch.
Status renameProjectNode(Tx& tx, std::string_view projectId, std::string_view name) {
  // The LEFT JOIN keeps a node that sits at the root or whose parent has no node; its parent path
  // then reads as ''. The test for a non-empty project_id keeps an empty id from matching nodes
  // that belong to no project.
  auto node = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
SELECT n.id, n.parent_id, n.sort_order, rtrim(COALESCE(p.path, ''), '/')
FROM tree_nodes n LEFT JOIN tree_nodes p ON p.id = n.parent_id AND n.parent_id <> ''
WHERE n.project_id = ? AND n.project_id <> ''
)sql");
    bindText(q, 1, projectId);
    std::optional<model::TreeNode> out;
    if (!q.executeStep()) return out;
    // The query strips trailing slashes, so a parent path "Clients/" and the name "Shop" give
    // "Clients/Shop"; with an empty parent path the new path is just "Shop".
    const std::string parentPath = q.getColumn(3).getString();
    // Id, parent and order are passed on as stored, so a rename does not move the node.
    out = model::TreeNode{q.getColumn(0).getString(),
                          q.getColumn(1).getString(),
                          q.getColumn(2).getInt64(),
                          std::string(name),
                          parentPath.empty() ? std::string(name)
                                             : parentPath + "/" + std::string(name),
                          std::string(projectId)};
    return out;
  });
  if (!node) return fail(node.error());
  if (!*node) return ok();  // a project without a node has no path to rewrite
  return updateFolderBranchPaths(tx.lease(), **node);
}

Status writeProjectProfile(Tx& tx, const std::string& projectId, const std::string& name,
                           const std::string& color, const std::string& domains,
                           const model::ProjectProfileInput& input);

// Where a clone goes: beside its source, after the last of its siblings.
struct ClonePlace {
  std::string parent;
  // Stays empty for a clone at the root, and also when the parent id has no node.
  std::string parentPath;
  std::int64_t sortOrder = 0;
};
Result<ClonePlace> clonePlace(Tx& tx, const std::string& sourceId);
Status copyProject(Tx& tx, const std::string& sourceId, const std::string& newId,
                   const std::string& name, const ClonePlace& place);

}  // namespace

// Callers must store the returned text, not their input: "  Shop  " counts as 4 code points and
// comes back as "Shop". Control characters are looked for after trimming, so those that trimming
// removes do not count against the name, while one inside it does.
Result<std::string> validateProjectName(std::string_view name) {
  if (!isValidUTF8(name)) return fail(errors::kProjectNameLength);
  std::string trimmed = trimSpace(name);
  std::size_t runes = runeCount(trimmed);
  if (runes < 1 || runes > kMaxNameRunes) return fail(errors::kProjectNameLength);
  if (hasControlRune(trimmed)) return fail(errors::kProjectNameControl);
  return trimmed;
}

// Lower case gives each colour a single stored spelling, so "#A1B2C3" becomes "#a1b2c3". An empty
// text skips the pattern test and comes back empty.
Result<std::string> normalizeProjectColor(std::string_view color) {
  std::string trimmed = trimSpace(color);
  if (!trimmed.empty() && !matchesColorPattern(trimmed)) return fail(errors::kProjectColor);
  return toLower(trimmed);
}

// The project is looked up before the name and colour are checked, so a missing or trashed project
// is reported even when the texts are wrong too. The row is updated first and the node after it,
// in the same transaction.
Status updateProjectMetadata(Store& store, const Context& ctx, std::string_view projectIdGiven,
                             std::string_view nameGiven, std::string_view colorGiven) {
  const std::string projectId = trimSpace(projectIdGiven);
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return st;
    auto name = validateProjectName(nameGiven);
    if (!name) return fail(name.error());
    auto color = normalizeProjectColor(colorGiven);
    if (!color) return fail(color.error());
    auto changed = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(), "UPDATE projects SET name = ?, color = ?, "
                                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
      bindText(q, 1, *name);
      bindText(q, 2, *color);
      bindText(q, 3, projectId);
      return q.exec();
    });
    if (!changed) return fail(changed.error());
    // The statement's result is the number of rows it changed; zero means that no row has this id.
    if (*changed == 0) return fail(wrap(errors::kProjectNotFound, Error(ErrNoRows)));
    return renameProjectNode(tx, projectId, *name);
  });
}

// The input is checked before the lock is requested, so a bad name, colour or domain list is
// answered without waiting. The order of errors thus differs from the metadata edit, where a
// missing project comes first.
Status updateProjectProfile(Store& store, const Context& ctx,
                            const model::ProjectProfileInput& input) {
  const std::string projectId = trimSpace(input.projectId);
  if (projectId.empty()) return fail(errors::kProjectIdMissing);
  auto name = validateProjectName(input.name);
  if (!name) return fail(name.error());
  auto color = normalizeProjectColor(input.color);
  if (!color) return fail(color.error());
  auto domains = catalog::normalizeProjectDomains(input.domain);
  if (!domains) return fail(domains.error());

  // The hold has to live to the end of the function: it keeps the trash state from changing
  // between the visibility check and the end of the transaction. Narrowing its scope would open
  // that gap.
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return st;
    if (auto st = writeProjectProfile(tx, projectId, *name, *color, *domains, input); !st)
      return st;
    return renameProjectNode(tx, projectId, *name);
  });
}

namespace {

// Refuses to change the profile while one of the project's checks is running. The first query
// exists to give that case its own message; the UPDATE repeats the condition, so the write itself
// depends on it as well.
Status writeProjectProfile(Tx& tx, const std::string& projectId, const std::string& name,
                           const std::string& color, const std::string& domains,
                           const model::ProjectProfileInput& input) {
  return attempt(tx.ctx(), [&]() -> Status {
    // SELECT EXISTS yields exactly one row, 0 or 1, so the column can be read without looking at
    // the step's result.
    SQLite::Statement running(tx.db(), "SELECT EXISTS(SELECT 1 FROM checks WHERE project_id = ? "
                                       "AND status = 'running')");
    bindText(running, 1, projectId);
    running.executeStep();
    if (running.getColumn(0).getInt() != 0) return fail(errors::kProfileCheckRunning);
    // Numbered parameters let ?5 serve both the row and the running test with a single bind.
    SQLite::Statement q(tx.db(), R"sql(
UPDATE projects SET name = ?1, color = ?2, domain = ?3, include_subdomains = ?4,
  updated_at = CURRENT_TIMESTAMP
WHERE id = ?5
  AND NOT EXISTS(SELECT 1 FROM checks c WHERE c.project_id = ?5 AND c.status = 'running')
)sql");
    bindText(q, 1, name);
    bindText(q, 2, color);
    bindText(q, 3, domains);
    q.bind(4, input.includeSubdomains ? 1 : 0);
    bindText(q, 5, projectId);
    // Any count other than 1 means that the id has no row or that the running test blocked the
    // update.
    if (q.exec() != 1) return fail(errors::kProfileNotUpdated);
    return ok();
  });
}

}  // namespace

// Ids of zero or below and unusable names are turned away before a transaction is opened.
Status updateProjectRegions(Store& store, const Context& ctx,
                            const model::ProjectRegionsInput& input) {
  const std::string projectId = trimSpace(input.projectId);
  if (projectId.empty() || input.yandexRegionId <= 0 || input.googleRegionId <= 0 ||
      input.googleCountryId <= 0)
    return fail(errors::kRegionIdsInvalid);
  if (!validRegionName(input.yandexRegion) || !validRegionName(input.googleRegion))
    return fail(errors::kRegionNamesInvalid);
  auto changed = withWrite(store, ctx, [&](Tx& tx) -> Result<int> {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
    // Saving regions counts as the user's confirmation, so the review mark is cleared in the same
    // statement. From then on restoreConfirmedProfile, which touches only marked rows, leaves
    // these values alone.
    SQLite::Statement q(tx.db(), R"sql(
UPDATE projects SET yandex_region_id = ?, yandex_region = ?, google_region_id = ?,
  google_region = ?, google_country_id = ?, include_subdomains = ?, region_needs_review = 0,
  updated_at = CURRENT_TIMESTAMP
WHERE id = ?
)sql");
    q.bind(1, input.yandexRegionId);
    bindText(q, 2, trimSpace(input.yandexRegion));
    q.bind(3, input.googleRegionId);
    bindText(q, 4, trimSpace(input.googleRegion));
    q.bind(5, input.googleCountryId);
    q.bind(6, input.includeSubdomains ? 1 : 0);
    bindText(q, 7, projectId);
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(wrap(errors::kProjectNotFound, Error(ErrNoRows)));
  return ok();
}

// The place is worked out before anything is inserted, so the clone does not count among its own
// siblings. The same place then goes into both the project row and the tree node, which keeps the
// two in agreement.
Status cloneProject(Store& store, const Context& ctx, std::string_view sourceIdGiven,
                    std::string_view newIdGiven, std::string_view nameGiven) {
  const std::string sourceId = trimSpace(sourceIdGiven);
  const std::string newId = trimSpace(newIdGiven);
  // Held until return, so the source cannot go to the trash while its parts are being copied.
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Status {
    if (auto st = requireVisibleProject(store, tx, sourceId); !st) return st;
    auto name = validateProjectName(nameGiven);
    if (!name) return fail(name.error());
    if (newId.empty() || newId == sourceId) return fail(errors::kCloneIds);
    auto place = clonePlace(tx, sourceId);
    if (!place) return fail(wrap(errors::kCloneSourceMissing, place.error()));
    return copyProject(tx, sourceId, newId, *name, *place);
  });
}

namespace {

// The source's tree node decides the folder; the parent_id in the project row is used only when
// there is no node. If neither exists, the result is ErrNoRows, which cloneProject wraps as a
// missing source.
Result<ClonePlace> clonePlace(Tx& tx, const std::string& sourceId) {
  return attempt(tx.ctx(), [&]() -> Result<ClonePlace> {
    ClonePlace p;
    SQLite::Statement node(
        tx.db(), "SELECT parent_id FROM tree_nodes WHERE project_id = ? AND project_id <> ''");
    bindText(node, 1, sourceId);
    if (node.executeStep()) {
      p.parent = node.getColumn(0).getString();
    } else {
      SQLite::Statement row(tx.db(), "SELECT parent_id FROM projects WHERE id = ?");
      bindText(row, 1, sourceId);
      if (!row.executeStep()) return fail(ErrNoRows);
      p.parent = row.getColumn(0).getString();
    }
    if (!p.parent.empty()) {
      SQLite::Statement path(tx.db(), "SELECT path FROM tree_nodes WHERE id = ?");
      bindText(path, 1, p.parent);
      if (path.executeStep()) p.parentPath = path.getColumn(0).getString();
    }
    SQLite::Statement order(tx.db(), "SELECT MAX(sort_order) FROM tree_nodes WHERE parent_id = ?");
    bindText(order, 1, p.parent);
    order.executeStep();
    // MAX over no rows still returns one row, holding NULL, so an empty folder gives 0. Siblings
    // at 0, 1 and 4 give 5: gaps are not filled.
    p.sortOrder = order.getColumn(0).isNull() ? 0 : order.getColumn(0).getInt64() + 1;
    return p;
  });
}

// The clone's row, check settings, keywords and tree node; each failure wrapped in its own words.
Status copyProject(Tx& tx, const std::string& sourceId, const std::string& newId,
                   const std::string& name, const ClonePlace& place) {
  // The clone's source_path is left empty, so steps that pick imported projects by a non-empty
  // path pass it by. The regions come along with their review mark, so cloning does not confirm
  // them. A source id without a row would insert nothing and raise no error, which is why the
  // caller checks the source first.
  auto row = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO projects(id, name, domain, group_path, source_path, yandex_region_id, yandex_region,
                     google_region_id, google_region, google_country_id, region_needs_review,
                     include_subdomains, check_depth, color, parent_id, sort_order)
SELECT ?1, ?2, domain, group_path, '', yandex_region_id, yandex_region, google_region_id,
       google_region, google_country_id, region_needs_review, include_subdomains, check_depth,
       color, ?3, ?4
FROM projects WHERE id = ?5
)sql");
    bindText(q, 1, newId);
    bindText(q, 2, name);
    bindText(q, 3, place.parent);
    q.bind(4, place.sortOrder);
    bindText(q, 5, sourceId);
    q.exec();
  });
  if (!row) return fail(wrap(errors::kCloneCreate, row.error()));

  // A source without a settings row copies nothing, and the clone then has no settings row either.
  auto settings = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "INSERT INTO project_check_settings(project_id, settings_json) "
                                 "SELECT ?, settings_json FROM project_check_settings "
                                 "WHERE project_id = ?");
    bindText(q, 1, newId);
    bindText(q, 2, sourceId);
    q.exec();
  });
  if (!settings) return fail(wrap(errors::kCloneSettings, settings.error()));

  // Keywords that only older snapshots of the other program held stay behind.
  auto keywords = attempt(tx.ctx(), [&] {
    // A keyword is copied if it has no source link, is in the current corpus, has a phrase
    // revision, or had its activity changed. A linked keyword outside the corpus with only
    // color_changed set stays behind. EXISTS tests, unlike joins, cannot repeat a keyword that has
    // several links or revisions. The id is left out of the insert, so copies get ids of their own
    // and the source's revisions do not apply to them.
    SQLite::Statement q(tx.db(), R"sql(
INSERT INTO keywords(project_id, phrase, active, color, sort_order)
SELECT ?1, k.phrase, k.active, k.color, k.sort_order FROM keywords k
WHERE k.project_id = ?2
  AND (NOT EXISTS(SELECT 1 FROM source_keyword_links l
                  WHERE l.project_id = k.project_id AND l.keyword_id = k.id)
       OR EXISTS(SELECT 1 FROM source_current_corpus cc
                 WHERE cc.project_id = k.project_id AND cc.keyword_id = k.id)
       OR EXISTS(SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
       OR EXISTS(SELECT 1 FROM keyword_customizations kc
                 WHERE kc.keyword_id = k.id AND kc.active_changed = 1))
ORDER BY k.sort_order, k.id
)sql");
    bindText(q, 1, newId);
    bindText(q, 2, sourceId);
    q.exec();
  });
  if (!keywords) return fail(wrap(errors::kCloneKeywords, keywords.error()));

  auto node = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "INSERT INTO tree_nodes(id, parent_id, sort_order, name, path, "
                                 "project_id) VALUES (?, ?, ?, ?, ?, ?)");
    // The node id is derived from the project id: a clone "42" gets the node "project-42".
    bindText(q, 1, "project-" + newId);
    bindText(q, 2, place.parent);
    q.bind(3, place.sortOrder);
    bindText(q, 4, name);
    bindText(q, 5, place.parentPath.empty() ? name : place.parentPath + "/" + name);
    bindText(q, 6, newId);
    q.exec();
  });
  if (!node) return fail(wrap(errors::kCloneTree, node.error()));
  return ok();
}

}  // namespace

// An incomplete or unconfirmed record returns false before any statement is run. Otherwise the
// WHERE clause lets the update through only while the local mark is set, so regions confirmed here
// win over the record, and a second call with the same record changes nothing.
Result<bool> restoreConfirmedProfile(Tx& tx, const model::ImportedProject& record) {
  if (record.regionNeedsReview || record.googleCountryId <= 0 || record.yandexRegionId <= 0 ||
      record.googleRegionId <= 0 || trimSpace(record.yandexRegion).empty() ||
      trimSpace(record.googleRegion).empty())
    return false;
  auto changed = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), R"sql(
UPDATE projects SET yandex_region_id = ?1, yandex_region = ?2, google_region_id = ?3,
  google_region = ?4, google_country_id = ?5, region_needs_review = 0,
  include_subdomains = CASE WHEN ?6 THEN ?7 ELSE include_subdomains END,
  updated_at = CURRENT_TIMESTAMP
WHERE id = ?8 AND region_needs_review = 1
)sql");
    q.bind(1, record.yandexRegionId);
    bindText(q, 2, record.yandexRegion);
    q.bind(3, record.googleRegionId);
    bindText(q, 4, record.googleRegion);
    q.bind(5, record.googleCountryId);
    // The switch in the record is optional, so two parameters carry it: ?6 says whether it is
    // present and ?7 its value. Absent gives 0 and 0, and the CASE keeps the stored setting;
    // present and false gives 1 and 0, which turns it off.
    q.bind(6, record.includeSubdomains.has_value() ? 1 : 0);
    q.bind(7, record.includeSubdomains.value_or(false) ? 1 : 0);
    bindText(q, 8, record.id);
    return q.exec();
  });
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

}  // namespace talvex::store

/*
 * Builds whole project records out of several reads that share one transaction. The exportProject
 * form that takes a Tx does the work: it refuses a project that is not visible, has
 * readProjectRecord fill the row, keywords and check settings, and adds the tree nodes last. The
 * forms that take a Context open a read transaction with withRead and run that same path inside
 * it, for one project or for each entry of the project index. An error at any step is returned in
 * place of the record, so no half-filled one gets out.
 */
#include "store/export.h"

#include "store/check_settings.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/trash.h"
#include "store/tree.h"

namespace talvex::store {
namespace {

// The row and the keywords, inside the caller's read transaction.
Status readProjectRecord(Tx& tx, std::string_view projectId, model::ImportedProject& out) {
  return attempt(tx.ctx(), [&]() -> Status {
    SQLite::Statement q(tx.db(),
                        "SELECT id, name, domain, group_path, source_path, yandex_region_id, "
                        "yandex_region, google_region_id, google_region, google_country_id, "
                        "region_needs_review, include_subdomains, parent_id, sort_order, color "
                        "FROM projects WHERE id = ?");
    bindText(q, 1, projectId);
    // Leaving here keeps an unknown id from coming back as an empty record with no keywords.
    if (!q.executeStep()) return fail(ErrNoRows);
    out.id = q.getColumn(0).getString();
    out.name = q.getColumn(1).getString();
    out.domain = q.getColumn(2).getString();
    out.groupPath = q.getColumn(3).getString();
    out.sourcePath = q.getColumn(4).getString();
    out.yandexRegionId = q.getColumn(5).getInt64();
    out.yandexRegion = q.getColumn(6).getString();
    out.googleRegionId = q.getColumn(7).getInt64();
    out.googleRegion = q.getColumn(8).getString();
    out.googleCountryId = q.getColumn(9).getInt64();
    // Only a stored 1 reads as true; 0, NULL or another number gives false.
    out.regionNeedsReview = q.getColumn(10).getInt64() == 1;
    out.includeSubdomains = q.getColumn(11).getInt64() == 1;
    out.parentId = q.getColumn(12).getString();
    out.sortOrder = q.getColumn(13).getInt64();
    out.color = q.getColumn(14).getString();

    // The id settles equal sort_order values, so repeated exports list the keywords in the same
    // order.
    SQLite::Statement k(tx.db(), "SELECT phrase, active, color FROM keywords "
                                 "WHERE project_id = ? ORDER BY sort_order, id");
    bindText(k, 1, projectId);
    out.keywords.clear();
    while (k.executeStep()) {
      out.keywords.push_back(model::ImportedKeyword{
          k.getColumn(0).getString(), k.getColumn(1).getInt64() == 1, k.getColumn(2).getString()});
    }
    auto settings = readProjectCheckSettings(tx, projectId);
    if (!settings) return fail(settings.error());
    out.checkSettings = std::move(*settings);
    return ok();
  });
}

}  // namespace

// One project's record, its row, keywords and tree read in the caller's transaction, so the
// record never mixes two edits.
Result<model::ImportedProject> exportProject(const Store& store, Tx& tx,
                                             std::string_view projectId) {
  // Has to come first: the queries in readProjectRecord do not look at the trash and would read a
  // trashed project like any other.
  if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
  model::ImportedProject record;
  if (auto st = readProjectRecord(tx, projectId, record); !st) return fail(st.error());
  auto nodes = projectTreeNodes(store, tx, projectId);
  if (!nodes) return fail(nodes.error());
  record.treeNodes = std::move(*nodes);
  return record;
}

Result<model::ImportedProject> exportProject(Store& store, const Context& ctx,
                                             std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return exportProject(store, tx, projectId); });
}

Result<std::vector<model::ImportedProject>> exportProjects(Store& store, const Context& ctx) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<model::ImportedProject>> {
    auto index = listProjectIndex(store, tx, "");
    if (!index) return fail(index.error());
    std::vector<model::ImportedProject> out;
    out.reserve(index->size());
    for (const model::ProjectSummary& summary : *index) {
      // Read in the transaction that produced the index, so a project listed there cannot vanish
      // or change before its record is read.
      auto record = exportProject(store, tx, summary.id);
      if (!record) return fail(record.error());
      out.push_back(std::move(*record));
    }
    return out;
  });
}

}  // namespace talvex::store

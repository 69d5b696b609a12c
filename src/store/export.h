// Projects as whole records for project packages of the sync folder: the row, the keywords, the
// check settings and the folder chain, as another device applies them.
//
// Thread contract: thread-safe; plain reads without the trash lock (the publication takes it).
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// One visible project. Keywords (active or not) in keyword order, present even when empty; check
// settings always present; the subdomain switch always present. Errors: ErrInTrash; ErrNoRows for
// an unknown project; the first read error.
[[nodiscard]] Result<model::ImportedProject> exportProject(Store& store, const Context& ctx,
                                                           std::string_view projectId);
// The same inside the caller's transaction, so that several records read one snapshot.
[[nodiscard]] Result<model::ImportedProject> exportProject(const Store& store, Tx& tx,
                                                           std::string_view projectId);

// Every visible project in the project list's order (group path, then name), each as
// exportProject fills it. The first failure ends it.
[[nodiscard]] Result<std::vector<model::ImportedProject>> exportProjects(Store& store,
                                                                         const Context& ctx);

}  // namespace talvex::store

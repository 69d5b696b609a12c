// Projects: writing a whole project record (created by the user, merged by the import, arriving
// in a sync package) with the rules that protect the user's own edits of an imported project, and
// reading the project index.
//
// A project is sourced when its record's source path is not empty (it came from the other
// program). A re-import of a sourced project keeps the name, colour, domain, subdomain switch,
// confirmed regions, stored check settings and keyword customisations the user gave it here.
//
// Invariants after every write: `google_country_id` > 0 (2643 when the record has none);
// `region_needs_review` once 0 is never set back to 1 by an incoming record; phrases are unique
// within a project.
//
// Thread contract: thread-safe. upsertImportedProject takes the trash lock exclusively; the
// functions taking a Tx run inside the caller's transaction and take no lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"
#include "store/tree.h"

namespace talvex::store {

// The Google country a profile without one is stored under (Russia), marked for review.
inline constexpr std::int64_t kDefaultGoogleCountry = 2643;

class Store;
class Tx;

// Project creation: the trash lock exclusively for the whole write, then the keep-local variant
// below with the flag off. Errors: the context's error while waiting for the lock; those below.
[[nodiscard]] Status upsertImportedProject(Store& store, const Context& ctx,
                                           const model::ImportedProject& record);

// Writes the whole record in one transaction of its own (rolled back on every error). With
// `keepLocal` (the import's merge) a stored project keeps its name and colour, and the record's
// folders and a new project's node take names no sibling holds in another case (SiblingNames:
// the run's own when given, else one for this write). The caller holds
// the trash lock exclusively. Errors: "upsert project %s: %w", "deactivate stale keywords: %w",
// "upsert keyword: %w", "исходная фраза относится к нескольким ручным редакциям; импорт этого
// проекта требует уточнения", database errors as they come.
[[nodiscard]] Status upsertImportedProject(Store& store, const Context& ctx, bool keepLocal,
                                           const model::ImportedProject& record,
                                           SiblingNames* names = nullptr);

// The import's merge of one project: the trash lock exclusively, then the keep-local write.
[[nodiscard]] Status mergeSourceProject(Store& store, const Context& ctx,
                                        const model::ImportedProject& record,
                                        SiblingNames* names = nullptr);

// Every field of `p` but its keywords.
[[nodiscard]] model::ImportedProject withoutKeywords(const model::ImportedProject& p);

// The project row, its check settings and its tree nodes, inside `tx`. `imported` selects how
// check settings are written (see check_settings.h). Errors as they come; the caller rolls back.
[[nodiscard]] Status upsertProjectProfile(Tx& tx, bool imported,
                                          const model::ImportedProject& record);

// For a sourced record whose stored project has a source path and a non-blank domain: the record
// takes the stored domain and subdomain switch. A missing row changes nothing.
[[nodiscard]] Status preserveCurrentSourceDomains(Tx& tx, model::ImportedProject& record);

// For a sourced record whose stored project's regions are confirmed (review mark 0): the record
// takes the stored regions, country and subdomain switch, and its review mark is cleared.
[[nodiscard]] Status preserveConfirmedImportedRegions(Tx& tx, model::ImportedProject& record);

// For a re-import of a project whose keyword the user renamed: when exactly one renamed keyword
// has `phrase` as its present or an old phrase, it takes sort order `position` and true is
// returned. Errors: "исходная фраза относится к нескольким ручным редакциям; импорт этого проекта
// требует уточнения" when two match.
[[nodiscard]] Result<bool> preserveEditedImportedKeyword(Tx& tx, std::string_view projectId,
                                                         std::string_view sourcePath,
                                                         std::string_view phrase,
                                                         std::int64_t position);

// Whether any keyword of the project was ever renamed (has a phrase revision), inside `tx`.
[[nodiscard]] Result<bool> projectHasRevisions(Tx& tx, std::string_view projectId);

// Every visible project without statistics, ordered by group path then name (ASCII case
// ignored). Errors: the read's error.
[[nodiscard]] Result<std::vector<model::ProjectSummary>> listProjectIndex(Store& store,
                                                                          const Context& ctx);
// The same for one project (exact id; an empty list when it is missing or trashed), or all with
// an empty id.
[[nodiscard]] Result<std::vector<model::ProjectSummary>>
listProjectIndex(Store& store, const Context& ctx, std::string_view projectId);
// The same inside the caller's transaction.
[[nodiscard]] Result<std::vector<model::ProjectSummary>>
listProjectIndex(const Store& store, Tx& tx, std::string_view projectId);

}  // namespace talvex::store

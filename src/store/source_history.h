// Source history as the reports meet it: the overlay of imported snapshots on report rows, the
// filter of keywords outside the imported source's current corpus, the report of an imported
// run, and the cleaning of addresses that leave the store.
//
// Until snapshots are stored by the import, the overlay and the imported-run report pass the
// native rows through unchanged: a project without snapshots is never affected.
//
// Thread contract: thread-safe; each call reads inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// Lays imported history over `rows` (run `checkId`, or the current view when empty). Rows of a
// project without imported snapshots come back unchanged. Errors: the reads' errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>> overlaySourceHistory(
    const Store& store, Tx& tx, std::string_view projectId, std::string_view checkId,
    std::vector<model::KeywordRow> rows);

// Drops the rows of keywords linked to the project's source that are not in its current corpus
// and have neither a phrase revision nor an activity customisation; keeps the order of the
// others. Errors: the read's error.
[[nodiscard]] Result<std::vector<model::KeywordRow>> filterSourceCurrentCorpus(
    Tx& tx, std::string_view projectId, std::vector<model::KeywordRow> rows);

// The report of an imported run: the flag is false (and the detail empty) when `checkId` is not
// an imported snapshot's run, and the caller builds the native report.
[[nodiscard]] Result<std::pair<model::ProjectDetail, bool>> sourceProjectDetailAt(
    const Store& store, Tx& tx, std::string_view checkId, const model::ProjectSummary& summary);

// A URL fit to store or send, or "": 1 to 16,384 bytes without control characters, scheme
// "http" or "https" with a non-empty host; user information and fragment removed, a trailing
// bare "?" dropped. Never fails.
std::string sanitizedSourceURL(std::string_view url);

}  // namespace talvex::store

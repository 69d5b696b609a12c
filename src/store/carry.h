// Carried cells and run summaries.
//
// A new run carries, for every active keyword and every engine it does not check, the keyword's
// last found or not-found value into `report_cell_carry`, marked with the run that really fetched
// it and the time of that fetch; the report views show a carried cell only where the run has
// neither a cell of its own nor a corrected cell. `check_summaries` holds one summary per run.
//
// Thread contract: thread-safe. createCheckWithCarry takes the trash lock shared; applyRunCarry
// and upsertStoredRunSummary run inside the transaction they are given; the others run
// transactions of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "store/source/archive.h"
#include "store/workspace_records.h"

namespace talvex::store {

class Store;
class Tx;

// Upserts the summary of run `checkId` computed from its own `positions` and
// `frequency_results` rows (every column replaced on conflict). Writes nothing for an unknown id
// or a run that came from an imported snapshot. Errors: the statement's error.
//   yandex_average, google_average: mean position of the engine's rows with a position above 0
//     and an empty error, NULL when none;
//   average: mean over keywords of each keyword's smallest such position of either engine;
//   top10, top30: distinct keywords with such a row at positions 1..10 (1..30);
//   has_yandex, has_google: any row of the engine; has_frequency: any frequency row.
[[nodiscard]] Status upsertStoredRunSummary(Tx& tx, std::string_view checkId);

// Creates run `checkId` ("running", `total` cells, started at `startedAt` written as local RFC
// 3339 with nanoseconds) and its carried cells from `baseline` (the project's current rows) for
// the engines `options` does not switch on, in one transaction under the shared trash lock.
// A cell whose source run is gone and that has no time of its own is carried without a time.
// Errors: the context's error while waiting for the lock; ErrInTrash or ErrNoRows for a trashed or
// unknown project; database errors. Nothing is written on error.
[[nodiscard]] Status createCheckWithCarry(Store& store, const Context& ctx,
                                          std::string_view checkId, std::string_view projectId,
                                          std::int64_t total, TimePoint startedAt,
                                          const model::CheckOptions& options,
                                          const std::vector<model::KeywordRow>& baseline);

// The report rows of the visible finalized run just before `checkId` in the project (start time,
// then id); an empty list when there is none. Errors: database errors, the report's errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>> reportPreviousRows(Store& store,
                                                                        const Context& ctx,
                                                                        std::string_view projectId,
                                                                        std::string_view checkId);
// The same inside the caller's transaction.
[[nodiscard]] Result<std::vector<model::KeywordRow>> reportPreviousRows(const Store& store, Tx& tx,
                                                                        std::string_view projectId,
                                                                        std::string_view checkId);

// Puts the corrected cells of run `checkId` onto rows built from its imported snapshot. Errors:
// "ячейка исправления отсутствует в архивном отчёте" when a corrected keyword has no row;
// database errors. Nothing on error.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
overlaySourceReportCells(Store& store, const Context& ctx, std::string_view checkId,
                         std::vector<model::KeywordRow> rows);
// The same inside the caller's transaction.
[[nodiscard]] Result<std::vector<model::KeywordRow>>
overlaySourceReportCells(const Store& store, Tx& tx, std::string_view checkId,
                         std::vector<model::KeywordRow> rows);

// Recomputes the run's summary: from its corrected report (refreshCorrectedReport) when it has
// corrected or carried cells, otherwise from its own stored cells (upsertStoredRunSummary).
[[nodiscard]] Status refreshReportSummary(Store& store, const Context& ctx,
                                          std::string_view checkId);
// The same inside the caller's transaction (a failure rolls back the caller's writes with it).
[[nodiscard]] Status refreshReportSummary(const Store& store, Tx& tx, std::string_view checkId);

// Appends the carried cells of `run.checkId` (keyword id, then engine order) to its results, URLs
// made safe; the version becomes 3 when any was appended. Errors: database errors.
[[nodiscard]] Status appendRunCarry(Store& store, const Context& ctx, WorkspaceRun& run);

// Stores one carried cell of an incoming run package inside the caller's transaction; an
// existing carried cell of the run, keyword and engine is kept. Errors: "неверный источник
// перенесённой ячейки", "неверная исходная дата перенесённой ячейки", "перенос содержит
// неизвестный результат", the cell validation's errors, database errors.
[[nodiscard]] Status applyRunCarry(Tx& tx, std::string_view checkId, std::int64_t keywordId,
                                   const WorkspaceResult& result);

}  // namespace talvex::store

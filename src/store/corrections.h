// Report-cell corrections: cells of a finished report checked again, kept as rows of their own
// (`report_cell_overlays`) beside the run's stored results, which stay untouched. The report
// views put them over the stored results. Of two corrections of one cell the larger revision
// wins, an equal revision the larger event id, so every computer ends with the same cell.
//
// Thread contract: thread-safe. saveReportCorrection and applyReportCorrections hold the trash
// lock shared from their visibility test until they return; writeReportCell runs in the caller's
// transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// The corrections package record: version 1, event and device ids, project, run and 1 to
// 100,000 cells.
struct WorkspaceReportCorrections {
  std::int64_t version = 1;
  std::string eventId;
  std::string deviceId;
  std::string projectId;
  std::string checkId;
  std::vector<model::ReportCellCorrection> cells;

  bool operator==(const WorkspaceReportCorrections&) const = default;
};

// The rows of finished run `checkId` chosen for correction (its own cells, phrases as at the
// run). Errors: "сначала создайте отчёт кнопкой «Проверить»" for a blank id; ErrInTrash or
// ErrNoRows; "выбранный отчёт принадлежит другому проекту"; "дождитесь завершения выбранного
// отчёта"; the report's errors.
[[nodiscard]] Result<std::vector<model::KeywordRow>> reportTargetRows(Store& store,
                                                                      const Context& ctx,
                                                                      std::string_view projectId,
                                                                      std::string_view checkId);

// The failed cells of a finished run that can be checked again now: keywords active now whose
// phrase is still the one in the report, columns Yandex, Google, frequency in that order.
// Errors: ErrInTrash or ErrNoRows; "выбранный съём не относится к проекту"; "дождитесь
// завершения выбранного съёма"; the reports' errors.
[[nodiscard]] Result<std::vector<model::CheckTarget>> errorCheckTargets(Store& store,
                                                                        const Context& ctx,
                                                                        std::string_view projectId,
                                                                        std::string_view checkId);

// The rules of a corrected (or carried) cell; the first broken rule's text.
[[nodiscard]] Status validateReportCell(const model::ReportCellCorrection& cell);

// Stores one corrected cell made on this computer (new revision and event id). Errors: the
// validation's texts; ErrInTrash or ErrNoRows; "исправляемый запрос изменён"; "дождитесь
// завершения выбранного отчёта"; "исправляемый запрос изменён или отключён"; database errors.
[[nodiscard]] Status saveReportCorrection(Store& store, const Context& ctx,
                                          std::string_view projectId, std::string_view checkId,
                                          model::ReportCellCorrection cell);

// The steps of saveReportCorrection inside the caller's transaction, once the cell passed
// validateReportCell; the caller holds the trash lock shared (the cell writer's batches).
[[nodiscard]] Status writeLocalCorrection(Tx& tx, std::string_view projectId,
                                          std::string_view checkId,
                                          model::ReportCellCorrection cell);

// The upsert of one cell inside `tx`; local mode when `local` is given and true (see the .cpp).
// Success: whether a row was inserted or replaced.
[[nodiscard]] Result<bool> writeReportCell(Tx& tx, std::string_view checkId,
                                           const model::ReportCellCorrection& cell,
                                           std::optional<bool> local = std::nullopt);

// The run's corrections as a package record (cells ordered by phrase, then engine). Errors:
// ErrInTrash or ErrNoRows; database errors.
[[nodiscard]] Result<WorkspaceReportCorrections>
exportReportCorrections(Store& store, const Context& ctx, std::string_view checkId,
                        std::string_view eventId, std::string_view deviceId);

// The visible runs that have corrected cells, ordered by id.
[[nodiscard]] Result<std::vector<std::string>> listCorrectionCheckIds(Store& store,
                                                                      const Context& ctx);

// Merges another computer's package cell by cell. Success: whether any cell was written. Errors:
// "неверный пакет исправлений отчёта"; "<run id>: съём ещё не синхронизирован" and "запрос
// исправления отсутствует в исходном отчёте: съём ещё не синхронизирован" (both wrap
// ErrNotSynced); "исправление не содержит достоверной редакции"; the target rows' and
// validation's texts; database errors. A refused package writes nothing. The cells, the run's
// summary, the run restated from its cells (restateCorrectedRun with fetchErrorsText) and the
// record in `sync_items` commit in one transaction.
[[nodiscard]] Result<bool> applyReportCorrections(Store& store, const Context& ctx,
                                                  std::string_view packagePath,
                                                  const WorkspaceReportCorrections& package);

// Recomputes the run's summary row from its report (corrections and carried cells included).
[[nodiscard]] Status refreshCorrectedReport(Store& store, const Context& ctx,
                                            std::string_view projectId, std::string_view checkId);
// The same inside the caller's transaction.
[[nodiscard]] Status refreshCorrectedReport(const Store& store, Tx& tx, std::string_view projectId,
                                            std::string_view checkId);

// The final text of a run with `failed` of its `total` cells in error: "Ошибки получения данных:
// %d из %d результатов. Результаты и ошибки сохранены; повторите проверку после устранения
// ошибок."
std::string fetchErrorsText(std::int64_t failed, std::int64_t total);
// Whether `text` is exactly such a sentence: the program's own, shown whole (texts from outside
// are cleaned and cut before they are shown).
bool isFetchErrorsText(std::string_view text);

// What a finished run says once a correction of it ended.
struct RestatedRun {
  std::string status;
  std::string error;
};

// Ends a correction of run `checkId` inside `tx`: the summary as refreshCorrectedReport, and a
// run that had finished ("completed" or "failed") restated from its report's cells: "completed"
// with no text when no cell is in error, else "failed" with failedText(cells in error, the run's
// total). A cancelled or running run keeps its status. Success: the run's status and text
// afterwards. Errors: those of refreshCorrectedReport; changes nothing on error.
[[nodiscard]] Result<RestatedRun>
restateCorrectedRun(const Store& store, Tx& tx, std::string_view projectId,
                    std::string_view checkId,
                    const std::function<std::string(std::int64_t, std::int64_t)>& failedText);
// The same in a transaction of its own.
[[nodiscard]] Result<RestatedRun>
closeCorrectedReport(Store& store, const Context& ctx, std::string_view projectId,
                     std::string_view checkId,
                     const std::function<std::string(std::int64_t, std::int64_t)>& failedText);

// Restates, as closeCorrectedReport with fetchErrorsText, every run whose correction made here
// wrote cells and never closed (the program ended during it). Run only by Store::open, before
// any check starts. A run in the trash is left for a later start. Errors: database errors.
[[nodiscard]] Status restateInterruptedCorrections(Store& store);

}  // namespace talvex::store

// Check runs: the rows of `checks` (run status, counters, times, final text) and the cells a new
// run saves as its results arrive (`positions`, `frequency_results`).
//
// A run is created with its carried cells by createCheckWithCarry (carry.h). Saving a cell again
// replaces the values of the same row (one row per run, keyword and engine).
//
// Thread contract: thread-safe; each call runs its own statement or short transaction and takes
// no store lock, so the workers of one run save their cells concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::store {

class Store;
class Tx;

// Closes every run still marked "running" by an earlier process: first those whose end that
// process could not write (noted beside the database, run_ends.h) with the status, text and time
// their job ended with; the others with status "cancelled", error
// "Проверка была прервана закрытием программы", completed_at the database's current stamp, its
// summary refreshed as a finished run's (refreshReportSummary), or from its own cells while it
// lies in the trash (restated from its report at a start after its restoration); then restates
// the runs whose correction the program's end cut short (restateInterruptedCorrections). No run's
// state refuses the start. Run only by
// Store::open. Errors: the database error as it comes.
[[nodiscard]] Status recoverInterruptedChecks(Store& store);

// Where run `checkId` stands in project `projectId`, whatever the trash: unknown (no such run of
// the project), unfinished (still running, or ended without a completion time) or finalized.
// For callers that word a no-rows refusal. Errors: database errors.
enum class RunState { kUnknown, kUnfinished, kFinalized };
[[nodiscard]] Result<RunState> runState(Store& store, const Context& ctx,
                                        std::string_view projectId, std::string_view checkId);

// Every writer of a run's started_at tests it first: a text talvex_time_ns cannot read would
// make every ordered query of the project fail. Errors: "неверная дата проверки", "дата проверки
// вне поддерживаемого диапазона".
[[nodiscard]] Status validateCheckTime(std::string_view startedAt);

// Saves one search cell (engine "yandex" or "google", not tested). No depth stores 100; one depth
// goes through normalizePositionDepth. Errors: "укажите одну глубину проверки" for more than one
// depth, the depth error, database errors; nothing is written on error.
[[nodiscard]] Status savePosition(Store& store, const Context& ctx, std::string_view checkId,
                                  std::int64_t keywordId, std::string_view engine,
                                  std::optional<std::int64_t> position, std::string_view url,
                                  std::string_view providerId, std::int64_t durationMs,
                                  std::string_view error,
                                  const std::vector<std::int64_t>& depths = {});

// Saves one frequency cell and, when a value is given, the keyword's last known frequency, in one
// transaction. Errors: database errors; nothing is written on error.
[[nodiscard]] Status saveFrequency(Store& store, const Context& ctx, std::string_view checkId,
                                   std::int64_t keywordId, std::optional<std::int64_t> frequency,
                                   std::string_view providerId, std::int64_t durationMs,
                                   std::string_view error);

// The depth rule of savePosition: none gives 100, one goes through normalizePositionDepth, more
// fail with "укажите одну глубину проверки".
[[nodiscard]] Result<std::int64_t> positionDepth(const std::vector<std::int64_t>& depths);

// The statements of savePosition, saveFrequency and setCheckProgress inside the caller's
// transaction, each prepared once for all the cells written through this object (the cell
// writer's batches, cell_writer.h). Each call throws the driver's exceptions.
class CellStatements {
public:
  explicit CellStatements(Tx& tx);
  ~CellStatements();
  CellStatements(const CellStatements&) = delete;
  CellStatements& operator=(const CellStatements&) = delete;

  void position(std::string_view checkId, std::int64_t keywordId, std::string_view engine,
                std::optional<std::int64_t> position, std::string_view url,
                std::string_view providerId, std::int64_t durationMs, std::string_view error,
                std::int64_t depth);
  void frequency(std::string_view checkId, std::int64_t keywordId,
                 std::optional<std::int64_t> frequency, std::string_view providerId,
                 std::int64_t durationMs, std::string_view error);
  void progress(std::string_view checkId, std::int64_t completed);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the run's completed_items to `completed`; never lowers it. An unknown run changes
// nothing. Errors: database errors.
[[nodiscard]] Status setCheckProgress(Store& store, const Context& ctx, std::string_view checkId,
                                      std::int64_t completed);

// Closes the run: status, error text and completed_at (now, local RFC 3339 with nanoseconds),
// then refreshes its summary (refreshReportSummary); once that is committed, empties the
// write-ahead log when nothing stands in the way (emptyLog). An unknown run changes nothing and
// is no error. Errors: database errors, the summary's error.
[[nodiscard]] Status completeCheck(Store& store, const Context& ctx, std::string_view checkId,
                                   std::string_view status, std::string_view error);

// Closes the run as completeCheck does, with the end time given, but only while it is still
// "running": a run the disk refused to close earlier (run_ends.h). Errors: as completeCheck.
[[nodiscard]] Status writeRunEnd(Store& store, const Context& ctx, std::string_view checkId,
                                 std::string_view status, std::string_view error,
                                 std::string_view completedAt);

}  // namespace talvex::store

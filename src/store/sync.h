// The store side of the sync folder: finished runs and projects turned into package records,
// the record of applied packages (`sync_items`) and project heads (`sync_project_heads`), and the
// applying of other devices' project and run packages under fixed conflict rules.
//
// Thread contract: thread-safe. The exports and reads run outside the trash lock;
// applyWorkspaceProject takes the trash lock exclusively (never call it while holding the lock
// shared); applyWorkspaceRun takes no trash lock: callers serialise run packages themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/workspace_records.h"

namespace talvex::store {

class Store;

// Which runs checkIDsWithStatus lists.
enum class RunCondition {
  // Status "completed", or "failed"/"cancelled" with a completion time.
  Finalized,
  // Status "completed".
  Completed,
};

// Ids of the visible runs (neither the run nor its project in the trash) that meet `condition`,
// ordered by start time (talvex_time_ns), then id. Errors: database errors.
[[nodiscard]] Result<std::vector<std::string>> checkIDsWithStatus(Store& store, const Context& ctx,
                                                                  RunCondition condition);
[[nodiscard]] Result<std::vector<std::string>> finalizedCheckIDs(Store& store, const Context& ctx);
[[nodiscard]] Result<std::vector<std::string>> completedCheckIDs(Store& store, const Context& ctx);

// Whether `sync_items` holds `eventId`. Errors: database errors.
[[nodiscard]] Result<bool> syncApplied(Store& store, const Context& ctx, std::string_view eventId);

// The newest project package applied to a project: its moment, its event id and the file it was
// applied from.
struct ProjectHead {
  std::string createdAt;
  std::string eventId;
  std::string sourcePath;
};

// The head of `projectId`; nothing for a project without one. Errors: database errors.
[[nodiscard]] Result<std::optional<ProjectHead>> projectHead(Store& store, const Context& ctx,
                                                             std::string_view projectId);

// Every rename of the project's keywords, oldest first: the earlier phrase and the keyword's
// phrase now. Errors: database errors.
[[nodiscard]] Result<std::vector<KeywordRename>> keywordRenames(Store& store, const Context& ctx,
                                                                std::string_view projectId);

// The visible run `checkId` as a run package record with the given event and device ids:
// version 1 with its positions (in keyword order, then engine), frequencies and, where report
// cells exist, carried cells (version 3 when any); a run of imported source history comes as
// version 2 with its source part. Phrases are those the keywords had at the run; error texts are
// sanitised, except the run's own closing sentence (fetchErrorsText), which goes whole. Errors:
// ErrInTrash, ErrNoRows for an unknown run, the source export's and database errors.
[[nodiscard]] Result<WorkspaceRun> exportRun(Store& store, const Context& ctx,
                                             std::string_view checkId, std::string_view eventId,
                                             std::string_view deviceId);
// The same with the results of a source run made one at a time as the package is written
// (exportSourceRunStreamed); any other run's results are in the record.
[[nodiscard]] Result<StreamedWorkspaceRun> exportRunStreamed(Store& store, const Context& ctx,
                                                             std::string_view checkId,
                                                             std::string_view eventId,
                                                             std::string_view deviceId);

// What this database holds after applying `stated` as the newer package over `current` (this
// database's record of the project), up to the keywords the package does not name: what the
// receiver derives itself (a country of 0 marks the regions for review under the default country,
// a confirmed row keeps its regions, a repeated phrase keeps its last place, settings, subdomain
// switch and folder chain the package leaves out stay as they are). For comparing a published
// record with the database.
[[nodiscard]] model::ImportedProject projectAsApplied(model::ImportedProject stated,
                                                      const model::ImportedProject& current);

// Applies another device's project package under the exclusive trash lock in one transaction.
// A package older than the project's head (created_at, then event id) only fills confirmed
// regions of a project that awaits review and adds the keywords this database never had,
// inactive, after the list; a newer one replaces profile, settings, folder chain and the list of
// active keywords in its order (keywords it does not name stay, inactive, after it by phrase) and
// becomes the head; its keyword renames are carried out first, so a renamed keyword keeps its
// results under the new phrase. Either way the event is recorded in `sync_items`. Returns
// whether the project changed (a stale package's inactive keywords do not count).
// Errors: "в пакете проекта указана некорректная дата редакции", "в базе проекта указана
// некорректная дата редакции", "в пакете проекта не указан проект", the context's error while
// waiting for the lock, the profile upsert's and database errors; nothing is written on error.
[[nodiscard]] Result<bool> applyWorkspaceProject(Store& store, const Context& ctx,
                                                 std::string_view sourcePath,
                                                 const WorkspaceProject& package);

// Applies another device's finished run package in one transaction (a version-2 run with its
// source part goes to the source-run apply): the run row, its cells by phrase (a phrase renamed
// since goes to the renamed keyword; a missing phrase becomes a keyword at sort order 999999,
// active only while no project package has been applied: otherwise the newest project package
// decides which keywords are active, and it does not hold this one), the event in `sync_items`
// and the run's summary.
// Returns whether it applied. Errors (nothing is written on any of them): "пакет исходной истории
// не содержит типизированного архива", "неподдерживаемая версия нативного отчёта",
// "синхронизировать можно только законченный съём", "в пакете съёма неверные счётчики", "в пакете
// съёма не указан съём", the start time's errors, "неизвестный столбец результата в пакете съёма",
// "происхождение ячейки требует версии отчёта 3", "съём с этим идентификатором принадлежит
// другому проекту" (final), the depth rule's, carried cells', summary refresh's and database
// errors. Two refusals carry ErrNotSynced, so they are retried later: "project %s is not synced
// yet" and "съём ещё выполняется на этом компьютере; дождитесь его завершения".
[[nodiscard]] Result<bool> applyWorkspaceRun(Store& store, const Context& ctx,
                                             std::string_view sourcePath, const WorkspaceRun& run);

}  // namespace talvex::store

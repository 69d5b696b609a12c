// Folder trash: whole folder branches moved into and out of the trash as folder batches, in two
// phases.
//
// The application first reads a plan (the folder, its member projects and nodes) without any
// lock, reserves the members against its other operations, and hands the plan back; the planned
// operation then takes the trash lock, reads the plan again inside its transaction and refuses
// with "состав папки изменился; повторите действие" when the branch changed in between. Batches
// nest: a sub-folder trashed first keeps its own batch and comes back after its parent's.
// The tables and the triggers that keep a batch whole are made by the migration
// (folder_trash.cpp).
//
// Thread contract: thread-safe. The planned operations hold the trash lock exclusively around one
// immediate transaction; a refusal or a database error rolls it back, so nothing of a failed
// archive or restore remains. The plans and the listing take no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Lease;

struct FolderTrashPlan {
  // Archive plan: node id, name, path and project count. Restore plan: the whole batch row and
  // its member count.
  model::TrashFolder folder;
  // Member projects, ascending by bytes.
  std::vector<std::string> projectIds;
  // The nodes that go to the trash, ascending (archive plan only).
  std::vector<std::string> nodeIds;

  bool operator==(const FolderTrashPlan&) const = default;
};

// The archive plan of the node `nodeId` (of any kind), read on `query` (a lease, with the
// caller's transaction open on it or not): the node and every node below it that is not yet in a
// batch, and the stored projects of those nodes that are not in the trash. Errors: "укажите
// папку"; "папка не найдена: %w" (ErrNoRows); ErrInTrash when the node is in a batch; "в дереве
// папок обнаружен цикл"; database errors.
[[nodiscard]] Result<FolderTrashPlan> folderArchivePlan(Lease& query, std::string_view nodeId);

// The restore plan of the batch `batchId`, read on `query`. Errors: "папка в корзине не найдена:
// %w" (ErrNoRows); database errors.
[[nodiscard]] Result<FolderTrashPlan> folderRestorePlan(Lease& query, std::string_view batchId);

// The two plans read straight from the database.
[[nodiscard]] Result<FolderTrashPlan> planFolderArchive(Store& store, const Context& ctx,
                                                        std::string_view nodeId);
[[nodiscard]] Result<FolderTrashPlan> planFolderRestore(Store& store, const Context& ctx,
                                                        std::string_view batchId);

// Trashes the planned branch as a new batch (its folder's current name and path, the current UTC
// time); each member gets an `archive_projects` row with the batch's time. Success: the batch.
// Errors: the context's error while waiting for the lock; the plan's refusals; "состав папки
// изменился; повторите действие"; "дождитесь завершения проверок проектов в папке"; database
// errors (a member already in the trash among them).
[[nodiscard]] Result<model::TrashFolder> archiveFolderPlanned(Store& store, const Context& ctx,
                                                              const FolderTrashPlan& plan);

// Dissolves the planned batch: the `archive_projects` rows of its members that carry the batch's
// time go with it; members trashed by themselves, runs trashed by themselves and nested batches
// stay. Errors: the context's error; the plan's refusal; "состав папки изменился; повторите
// действие"; "сначала восстановите родительскую папку" while an ancestor lies in another batch;
// "дождитесь завершения проверок проектов в папке"; "в дереве папок обнаружен цикл"; database
// errors.
[[nodiscard]] Status restoreFolderPlanned(Store& store, const Context& ctx,
                                          const FolderTrashPlan& plan);

// Every batch with its member count, newest first by the moment of its archive time, then by
// batch id. Errors: the read's.
[[nodiscard]] Result<std::vector<model::TrashFolder>> listTrashFolders(Store& store,
                                                                       const Context& ctx);

// One-step forms: the plan read from the database, then the planned operation.
[[nodiscard]] Result<model::TrashFolder> archiveFolder(Store& store, const Context& ctx,
                                                       std::string_view nodeId);
[[nodiscard]] Status restoreFolder(Store& store, const Context& ctx, std::string_view batchId);

}  // namespace talvex::store

// Trash changes of projects and runs, and the listing of this device's trash.
//
// A project or a finished run goes to the trash by a row in `archive_projects` or
// `archive_checks` and comes back when the row is deleted; nothing else changes, and the trash is
// never synchronised. A project inside a trashed folder batch, and every run of it, can only come
// back with the whole batch (folder_trash.h).
//
// Thread contract: thread-safe. Each change holds the store's trash lock exclusively and runs one
// immediate transaction on a connection of its own; a refusal or a database error rolls it back,
// so a failed change writes nothing. getTrash takes no lock and runs its three reads one after
// another.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;

// Moves the project into the trash; a project already there keeps its first time. Errors, in the
// order tested: "укажите проект"; the context's error while waiting for the trash lock; "проект
// не найден: %w" (ErrNoRows); "восстановите папку целиком в разделе корзины" while the project
// lies in a trashed folder batch; "дождитесь завершения проверки проекта перед изменением
// корзины" while a run of it runs; database errors.
[[nodiscard]] Status archiveProject(Store& store, const Context& ctx, std::string_view projectId);

// Takes the project out of the trash (its trashed runs stay trashed); success also when it was
// not there. Errors: as archiveProject.
[[nodiscard]] Status restoreProject(Store& store, const Context& ctx, std::string_view projectId);

// Moves one finished run of the project into the trash, also while another run of the project
// runs. Errors, in the order tested: "укажите съём"; those of archiveProject up to the folder
// batch; "съём не найден в выбранном проекте: %w" for a run missing in this project (or a failed
// read of it); "дождитесь завершения выбранной проверки перед изменением корзины" for a running
// run; "в корзину можно переместить только законченный съём"; database errors.
[[nodiscard]] Status archiveCheck(Store& store, const Context& ctx, std::string_view projectId,
                                  std::string_view checkId);

// Takes the run out of the trash; success also when it was not there. Errors: as archiveCheck
// (an unfinished run is refused here too).
[[nodiscard]] Status restoreCheck(Store& store, const Context& ctx, std::string_view projectId,
                                  std::string_view checkId);

// The trash with scope "device": the folder batches, the projects trashed by themselves (members
// of a batch are left out) and the trashed runs, each list newest first by the moment of its
// archive time, then by id; empty lists when nothing is there. Errors: the first failing read.
[[nodiscard]] Result<model::Trash> getTrash(Store& store, const Context& ctx);

}  // namespace talvex::store

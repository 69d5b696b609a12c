// Project edits: name and colour, the profile (name, colour, domains, subdomain switch), the
// regions, cloning into an independent project of this program, and the two repairs of regions
// that still await review (a stale sync package with confirmed regions, and the start-up repair
// from the stored snapshot of an imported project).
//
// Thread contract: thread-safe. updateProjectProfile and cloneProject hold the trash lock
// exclusively for their whole work; the metadata and region edits take no lock (the application
// serialises them per project); restoreConfirmedProfile runs inside its caller's transaction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// The trimmed name. Errors: "укажите название проекта от 1 до 120 символов" (empty, invalid
// UTF-8, longer than 120 code points), "название проекта не должно содержать управляющие
// символы".
[[nodiscard]] Result<std::string> validateProjectName(std::string_view name);

// The trimmed colour in lower case (empty clears it). Errors: "цвет проекта должен быть в формате
// #RRGGBB или пустым".
[[nodiscard]] Result<std::string> normalizeProjectColor(std::string_view color);

// Sets name and colour (and the tree node's name; its path stays). Errors: ErrNoRows (unwrapped)
// or ErrInTrash for a missing or trashed project; the validation texts; "проект не найден: %w"
// when the row vanished. Changes nothing on error.
[[nodiscard]] Status updateProjectMetadata(Store& store, const Context& ctx,
                                           std::string_view projectId, std::string_view name,
                                           std::string_view color);

// Sets name, colour, domains (normalised) and the subdomain switch under the exclusive trash
// lock. Errors: "укажите проект"; the validation texts and those of the domain list; ErrNoRows or
// ErrInTrash; "дождитесь завершения проверки проекта перед изменением доменов"; "проект
// недоступен для изменения". Changes nothing on error.
[[nodiscard]] Status updateProjectProfile(Store& store, const Context& ctx,
                                          const model::ProjectProfileInput& input);

// Sets both regions, the Google country and the subdomain switch and confirms the regions.
// Errors: "укажите проект и положительные ID регионов и страны Google", "укажите корректные
// названия регионов Яндекса и Google до 200 символов", ErrNoRows or ErrInTrash, "проект не
// найден: %w".
[[nodiscard]] Status updateProjectRegions(Store& store, const Context& ctx,
                                          const model::ProjectRegionsInput& input);

// Copies a visible project into a new project of this program with id `newId` and `name`: its
// profile, settings row and current keywords (phrase, activity, colour, order), placed after its
// siblings in the source's folder. Nothing else is copied. Errors: the context's error while
// waiting for the lock; ErrNoRows or ErrInTrash for the source; the name texts; "укажите исходный
// проект и новый независимый ID"; "исходный проект не найден: %w", "создать копию проекта: %w",
// "скопировать настройки проверки: %w", "скопировать запросы: %w", "добавить копию в дерево:
// %w". A failed clone leaves nothing behind.
[[nodiscard]] Status cloneProject(Store& store, const Context& ctx, std::string_view sourceId,
                                  std::string_view newId, std::string_view name);

// Inside the caller's transaction: a record with confirmed regions (not under review, positive
// ids, names not blank) confirms the local project's regions when the local one still awaits
// review. Success: whether a row changed.
[[nodiscard]] Result<bool> restoreConfirmedProfile(Tx& tx, const model::ImportedProject& record);

// Fills a record's regions (ids, names, Google country) from an imported project's compressed
// typed snapshot; false when that fails for any reason.
using SnapshotRegions =
    std::function<bool(model::ImportedProject& record, std::string_view snapshotZstd)>;

// The start-up repair with the given reader: every project awaiting review with a source path and
// a current snapshot takes the regions the reader gives and is confirmed, only while its mark is
// still set; projects the reader fails on are skipped. Errors: database errors as they come.
[[nodiscard]] Status restoreImportedRegions(Store& store, const SnapshotRegions& regions);

}  // namespace talvex::store

// Project check settings: `project_check_settings`, one compact JSON text per project holding
// the normalised `ProjectCheckSettings` in a fixed key order, so equal records always give
// identical text. A project without a row has the default settings.
//
// While a run of the project is running, a write from an import or a sync package passes only
// when its text equals the stored text byte for byte; the user's save is refused.
//
// Thread contract: thread-safe. saveProjectCheckSettings takes the trash lock exclusively; the
// functions taking a Tx run inside the caller's transaction and take no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// Checks the record's values and returns it normalised (region list copied, devices and service
// lists without repeats, first occurrence kept). Errors, the first failing check in this order:
// "выберите глубину 10, 30, 50 или 100", "выберите режим источников позиций", "выберите режим
// частотности Wordstat", "для Wordstat выберите один регион: объединение регионов API пока не
// подтверждено", "укажите корректный регион Wordstat", "выберите поддерживаемые устройства
// Wordstat", "источник %q не поддерживает выбранный столбец".
[[nodiscard]] Result<model::ProjectCheckSettings>
normalizeProjectCheckSettings(const model::ProjectCheckSettings& settings);

// normalizeProjectCheckSettings, then every Wordstat region id other than 0 must be a selectable
// region of the Yandex catalogue: "регион Wordstat не подтверждён справочником".
[[nodiscard]] Result<model::ProjectCheckSettings>
validateProjectCheckSettings(const model::ProjectCheckSettings& settings);

// The stored text of a normalised record: compact JSON, keys in record order, lists as arrays.
std::string checkSettingsJson(const model::ProjectCheckSettings& settings);

// The project's stored settings, or the defaults without a row. Keys missing from the stored
// text keep their defaults, unknown keys are ignored. A stored Wordstat region that the catalogue
// no longer confirms reads as no region, so the project stays usable (saving still validates).
// Errors: "прочитать настройки проверки проекта" for text that does not decode; the errors of
// normalizeProjectCheckSettings; database errors as they come.
[[nodiscard]] Result<model::ProjectCheckSettings>
readProjectCheckSettings(Tx& tx, std::string_view projectId);

// readProjectCheckSettings for a visible project. Errors: ErrNoRows (unwrapped) for a missing
// project, ErrInTrash for a trashed one; those of the read.
[[nodiscard]] Result<model::ProjectCheckSettings>
projectCheckSettings(Store& store, const Context& ctx, std::string_view projectId);

// Inside the caller's transaction: no settings writes nothing; otherwise validates them and
// inserts or replaces the row. While a run of the project is running the write passes only when
// its text equals the stored text (defaults without a row), else "дождитесь завершения проверки
// проекта перед изменением настроек". Errors leave the row as it was; the caller rolls back.
[[nodiscard]] Status
writeProjectCheckSettings(Tx& tx, std::string_view projectId,
                          const std::optional<model::ProjectCheckSettings>& settings);

// The write of project creation and imports: a sourced record whose project already has a row
// writes nothing (settings kept or edited here survive re-imports); otherwise
// writeProjectCheckSettings with the record's settings.
[[nodiscard]] Status writeImportedProjectCheckSettings(Tx& tx,
                                                       const model::ImportedProject& record);

// The user's save: validates, takes the trash lock exclusively, and in one transaction refuses a
// missing or trashed project ("проект недоступен") and a project with a running run
// ("дождитесь завершения проверки проекта перед изменением настроек") even for unchanged
// settings, then writes. Success: the normalised record. Changes nothing on error.
[[nodiscard]] Result<model::ProjectCheckSettings>
saveProjectCheckSettings(Store& store, const Context& ctx, std::string_view projectId,
                         const model::ProjectCheckSettings& settings);

// Settings derived from an imported project's current snapshot: (compressed raw file bytes,
// compressed typed snapshot, a record with the project id and source path) → settings, or
// nothing on any failure. Never an error; the caller validates what it gets.
using CheckSettingsRecovery = std::function<std::optional<model::ProjectCheckSettings>(
    std::string_view rawZstd, std::string_view snapshotZstd, const model::ImportedProject& record)>;

// The recovery the start-up repair uses: the snapshot's columns and the Wordstat profile read
// again from the raw file, with the nearest "_settings.ini" of the source folder, normalised by
// normalizeProjectCheckSettings.
std::optional<model::ProjectCheckSettings>
recoverCheckSettings(std::string_view rawZstd, std::string_view snapshotZstd,
                     const model::ImportedProject& record);

// The start-up repair with the given recovery: every sourced project with a current snapshot, no
// settings row and no running run gets the recovered settings when they validate; others are
// skipped. Errors: a failed read of a snapshot or another database error (the chain wraps it).
[[nodiscard]] Status restoreImportedCheckSettings(Store& store,
                                                  const CheckSettingsRecovery& recover);

}  // namespace talvex::store

// Texts of the import plan's errors, in one place. Tests compare them literally.
#pragma once

#include <string_view>

#include "core/error.h"

namespace talvex::importer::errors {

// "папка не выбрана"
extern const char* const kNoFolder;
// "открыть папку"
extern const char* const kOpenFolder;
// "нужно выбрать папку исходных данных"
extern const char* const kNotAFolder;
// "исходные черновики"
extern const char* const kDrafts;
// "снимок меняется во время чтения"
extern const char* const kChangingWhileRead;
// "снимок изменён после контрольного инвентаря"
extern const char* const kChecksumMismatch;

// "лимит не может быть отрицательным"
extern const char* const kNegativeLimit;
// "манифест контрольного среза повреждён"
extern const char* const kBadManifest;

// "импорт прерван"
extern const char* const kImportSystemFailure;
// "недостаточно памяти для импорта"
extern const char* const kNoMemoryForImport;
// "недостаточно памяти, чтобы прочитать снимок"
extern const char* const kNoMemoryForSnapshot;

// "последний снимок %s: %w"
Error newestSnapshot(std::string_view relativePath, Error cause);
// "нет достоверной даты в имени снимка %s"
Error noSnapshotDate(std::string_view relativePath);
// "пути %s и %s различаются только регистром букв: переименуйте один из них"
Error caseCollision(std::string_view first, std::string_view second);
// "пути %q и %q различаются только байтами вне UTF-8: переименуйте один из них"
Error invalidNameCollision(std::string_view first, std::string_view second);
// "снимок %s не является обычным файлом"
Error notRegularFile(std::string_view path);
// "снимок %s больше 256 МиБ"
Error snapshotTooLarge(std::string_view path);
// "профиль %s: %w" (project name)
Error projectProfile(std::string_view name, Error cause);
// "архив %s: %w" (relative path)
Error snapshotArchive(std::string_view path, Error cause);
// "сохранение архива %s: %w" (relative path)
Error snapshotSave(std::string_view path, Error cause);

// Warnings of an import run, each followed by its path or name.
// "Изменившийся файл стабильно перечитан: "
extern const char* const kWarnChangedFile;
// "Новый файл вне контрольного среза: "
extern const char* const kWarnOutsideManifest;
// "Нет снимков в контрольном срезе: "
extern const char* const kWarnNoSnapshots;
// "Черновик «%s» сохранён целиком; нестандартные столбцы пока не разобраны."
std::string draftKeptWhole(std::string_view path);
// "Проект «%s» не перенесён (снимков: %d): %s." (the cause's text)
std::string projectLeftOut(std::string_view name, std::size_t snapshots, const Error& cause);
// "Снимок «%s» не перенесён: %s." (relative path, the cause's text)
std::string snapshotLeftOut(std::string_view path, const Error& cause);
// "Название %q изменено на %q: рядом уже есть папка или проект с таким названием"
std::string siblingNameTaken(std::string_view planned, std::string_view given);

}  // namespace talvex::importer::errors

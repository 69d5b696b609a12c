/*
 * Builds the Russian texts that an import reports, so that their wording stays in one place. Fixed
 * texts are constants, while texts that name a file, folder or project are formatted on call and
 * returned as an Error. Where there is an underlying cause, the new text is wrapped around it,
 * which puts the context first and the cause after it. The functions that return plain strings
 * describe something left out, kept or renamed, and the caller stores them as warnings.
 */
#include "importer/errors.h"

#include <fmt/format.h>

#include <utility>

#include "core/quote.h"

namespace talvex::importer::errors {

// The included header declares these names extern. Without that declaration in sight, const
// pointers at namespace scope would get internal linkage and other files could not link to them.
const char* const kNoFolder = "папка не выбрана";
const char* const kOpenFolder = "открыть папку";
const char* const kNotAFolder = "нужно выбрать папку исходных данных";
const char* const kDrafts = "исходные черновики";
const char* const kChangingWhileRead = "снимок меняется во время чтения";
const char* const kChecksumMismatch = "снимок изменён после контрольного инвентаря";
const char* const kNegativeLimit = "лимит не может быть отрицательным";
const char* const kBadManifest = "манифест контрольного среза повреждён";
const char* const kImportSystemFailure = "импорт прерван";
const char* const kNoMemoryForImport = "недостаточно памяти для импорта";
const char* const kNoMemoryForSnapshot = "недостаточно памяти, чтобы прочитать снимок";
// The trailing space is part of the text, because the path or name is appended directly.
const char* const kWarnChangedFile = "Изменившийся файл стабильно перечитан: ";
const char* const kWarnOutsideManifest = "Новый файл вне контрольного среза: ";
const char* const kWarnNoSnapshots = "Нет снимков в контрольном срезе: ";

Error newestSnapshot(std::string_view relativePath, Error cause) {
  return wrap(fmt::format("последний снимок {}", relativePath), std::move(cause));
}
Error noSnapshotDate(std::string_view relativePath) {
  return Error(fmt::format("нет достоверной даты в имени снимка {}", relativePath));
}
Error caseCollision(std::string_view first, std::string_view second) {
  return Error(fmt::format(
      "пути {} и {} различаются только регистром букв: переименуйте один из них", first, second));
}
// Unlike caseCollision, this passes both names through quote, since at least one of them holds
// bytes outside UTF-8.
Error invalidNameCollision(std::string_view first, std::string_view second) {
  return Error(
      fmt::format("пути {} и {} различаются только байтами вне UTF-8: переименуйте один из них",
                  quote(first), quote(second)));
}
Error notRegularFile(std::string_view path) {
  return Error(fmt::format("снимок {} не является обычным файлом", path));
}
Error snapshotTooLarge(std::string_view path) {
  return Error(fmt::format("снимок {} больше 256 МиБ", path));
}

Error projectProfile(std::string_view name, Error cause) {
  return wrap(fmt::format("профиль {}", name), std::move(cause));
}
Error snapshotArchive(std::string_view path, Error cause) {
  return wrap(fmt::format("архив {}", path), std::move(cause));
}
Error snapshotSave(std::string_view path, Error cause) {
  return wrap(fmt::format("сохранение архива {}", path), std::move(cause));
}
std::string draftKeptWhole(std::string_view path) {
  return fmt::format("Черновик «{}» сохранён целиком; нестандартные столбцы пока не разобраны.",
                     path);
}

// Only the cause's text is used, so a detail attached to it, such as an errno value, does not
// reach the warning.
std::string projectLeftOut(std::string_view name, std::size_t snapshots, const Error& cause) {
  return fmt::format("Проект «{}» не перенесён (снимков: {}): {}.", name, snapshots, cause.text());
}
std::string snapshotLeftOut(std::string_view path, const Error& cause) {
  return fmt::format("Снимок «{}» не перенесён: {}.", path, cause.text());
}

std::string siblingNameTaken(std::string_view planned, std::string_view given) {
  return fmt::format(
      "Название {} изменено на {}: рядом уже есть папка или проект с таким названием",
      quote(planned), quote(given));
}

}  // namespace talvex::importer::errors

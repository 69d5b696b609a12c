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

// "последний снимок %s: %w"
Error newestSnapshot(std::string_view relativePath, Error cause);
// "нет достоверной даты в имени снимка %s"
Error noSnapshotDate(std::string_view relativePath);
// "пути %s и %s различаются только регистром букв: переименуйте один из них"
Error caseCollision(std::string_view first, std::string_view second);
// "снимок %s не является обычным файлом"
Error notRegularFile(std::string_view path);
// "снимок %s больше 256 МиБ"
Error snapshotTooLarge(std::string_view path);

}  // namespace talvex::importer::errors

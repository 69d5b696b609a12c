#include "importer/errors.h"

#include <fmt/format.h>

#include <utility>

namespace talvex::importer::errors {

const char* const kNoFolder = "папка не выбрана";
const char* const kOpenFolder = "открыть папку";
const char* const kNotAFolder = "нужно выбрать папку исходных данных";
const char* const kDrafts = "исходные черновики";
const char* const kChangingWhileRead = "снимок меняется во время чтения";
const char* const kChecksumMismatch = "снимок изменён после контрольного инвентаря";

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
Error notRegularFile(std::string_view path) {
  return Error(fmt::format("снимок {} не является обычным файлом", path));
}
Error snapshotTooLarge(std::string_view path) {
  return Error(fmt::format("снимок {} больше 256 МиБ", path));
}

}  // namespace talvex::importer::errors

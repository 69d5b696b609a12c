/*
 * Gives the package error identity and the message texts their single definition behind the extern
 * declarations of the header. Texts holding {} are templates: callers pass them through
 * fmt::runtime, because a pointer defined here is no compile-time constant where it is used.
 */
#include "workspace/errors.h"

namespace talvex::workspace {

const ErrorIdentity ErrUnexpectedEOF{"unexpected EOF"};

namespace errors {
const char* const kNoSyncFolder = "папка синхронизации не выбрана";
const char* const kCreateWorkspace = "создать Talvex Workspace";
const char* const kUnknownPackage = "unknown Talvex Workspace package";
const char* const kBadSafeName = "идентификатор {} не годится для имени файла пакета";
const char* const kFileTooLarge = "файл пакета больше допустимого размера";
const char* const kPayloadTooLarge = "распакованный пакет больше допустимого размера";
const char* const kDecompress = "распаковать пакет";
const char* const kCompress = "сжать пакет";
const char* const kRepeatedCell = "пакет исправлений содержит повторную ячейку";
// The counts in this text and the next are typed out, so they must change together with
// kMaxCorrectionCells and kMaxRunResults.
const char* const kCellCount = "в пакете исправлений должно быть от 1 до 100000 ячеек";
const char* const kTooManyResults = "в пакете съёма больше 6000000 ячеек";
const char* const kNotRegularFile = "файл пакета {} не является обычным файлом";
const char* const kWorkspaceMissing =
    "папка синхронизации {} недоступна: не найден файл workspace.json";
const char* const kFoldersUnwatched =
    "нет наблюдения за папками ({}), их изменения видны с задержкой: {}";
}  // namespace errors

}  // namespace talvex::workspace

// Error identities and texts of the sync folder's files: layout, package files and codecs.
#pragma once

#include "core/error.h"

namespace talvex::workspace {

// The end of a package came before its content did: a file still being copied in by the
// cloud-disk client (fewer than 5 bytes, or a compressed stream cut short). Worth trying again;
// its text is "unexpected EOF".
extern const ErrorIdentity ErrUnexpectedEOF;

namespace errors {
extern const char* const kNoSyncFolder;  // "папка синхронизации не выбрана"
extern const char* const kCreateWorkspace;  // "создать Talvex Workspace" + ": " + cause
extern const char* const kUnknownPackage;   // "unknown Talvex Workspace package"
extern const char* const
    kBadSafeName;  // "идентификатор {} не годится для имени файла пакета" (fmt)
extern const char* const kFileTooLarge;  // "файл пакета больше допустимого размера"
extern const char* const kPayloadTooLarge;  // "распакованный пакет больше допустимого размера"
extern const char* const kDecompress;  // "распаковать пакет" + ": " + cause
extern const char* const kCompress;    // "сжать пакет" + ": " + cause
extern const char* const kRepeatedCell;  // "пакет исправлений содержит повторную ячейку"
extern const char* const kCellCount;  // "в пакете исправлений должно быть от 1 до 100000 ячеек"
extern const char* const kTooManyResults;  // "в пакете съёма больше 6000000 ячеек"
// "файл пакета {} не является обычным файлом" (fmt: the base name): a link, a pipe, a device
extern const char* const kNotRegularFile;
// "папка синхронизации {} недоступна: не найден файл workspace.json" (fmt: the root)
extern const char* const kWorkspaceMissing;
// "нет наблюдения за папками ({}), их изменения видны с задержкой: {}" (fmt: how many, and the
// newest failure to add a watch)
extern const char* const kFoldersUnwatched;
}  // namespace errors

}  // namespace talvex::workspace

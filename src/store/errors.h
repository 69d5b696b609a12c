// Texts of the store's errors and refusals, side by side with their identities.
//
// Texts are the program's own and are compared by tests literally; call sites add context with
// wrap("what", cause) where a cause is carried. The database layer's no-rows error and the trash
// error are the shared identities of core/error.h (ErrNoRows, ErrInTrash).
#pragma once

namespace talvex::store::errors {

// Opening and migrating.
// "create data directory"
extern const char* const kCreateDataDir;
// "open database"
extern const char* const kOpenDatabase;
// "migrate database"
extern const char* const kMigrateDatabase;
// "подготовить хранение заметок съёмов"
extern const char* const kPrepareAnnotations;
// "создать историю редакций запросов"
extern const char* const kCreateRevisions;
// "миграция исходных архивов"
extern const char* const kMigrateSourceHistory;
// "перенос сохранённых регионов"
extern const char* const kRestoreRegions;
// "перенос сохранённых настроек проверок"
extern const char* const kRestoreCheckSettings;
// "база данных закрыта"
extern const char* const kStoreClosed;
// "Проверка была прервана закрытием программы"
extern const char* const kInterruptedCheck;

// talvex_time_ns.
// "дата проверки должна быть строкой"
extern const char* const kTimeNotText;
// "неверная дата проверки"
extern const char* const kTimeInvalid;
// "дата проверки вне поддерживаемого диапазона"
extern const char* const kTimeOutOfRange;

// Depth of search cells.
// "глубина проверки должна быть 10, 30, 50 или 100"
extern const char* const kBadDepth;

// Backup.
// "создать новый файл резервной копии"
extern const char* const kBackupCreateTarget;
// "драйвер не поддерживает резервное копирование SQLite"
extern const char* const kBackupNoDriverSupport;
// "резервное копирование базы"
extern const char* const kBackupCopy;
// "резервная копия повреждена: " + first row
extern const char* const kBackupDamaged;

// Project tree.
// "некорректный узел дерева проектов"
extern const char* const kBadTreeNode;
// "сначала восстановите папку перед заменой её узла"
extern const char* const kRestoreFolderFirst;
// "в дереве отсутствует узел проекта"
extern const char* const kProjectNodeMissing;

// Folder trash (raised by the tree_nodes triggers).
// "дождитесь завершения проверок проектов в папке"
extern const char* const kFolderChecksRunning;

}  // namespace talvex::store::errors

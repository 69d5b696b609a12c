#include "store/errors.h"

namespace talvex::store::errors {

const char* const kCreateDataDir = "create data directory";
const char* const kOpenDatabase = "open database";
const char* const kMigrateDatabase = "migrate database";
const char* const kPrepareAnnotations = "подготовить хранение заметок съёмов";
const char* const kCreateRevisions = "создать историю редакций запросов";
const char* const kMigrateSourceHistory = "миграция исходных архивов";
const char* const kRestoreRegions = "перенос сохранённых регионов";
const char* const kRestoreCheckSettings = "перенос сохранённых настроек проверок";
const char* const kStoreClosed = "база данных закрыта";
const char* const kInterruptedCheck = "Проверка была прервана закрытием программы";

const char* const kTimeNotText = "дата проверки должна быть строкой";
const char* const kTimeInvalid = "неверная дата проверки";
const char* const kTimeOutOfRange = "дата проверки вне поддерживаемого диапазона";

const char* const kBadDepth = "глубина проверки должна быть 10, 30, 50 или 100";

const char* const kBackupCreateTarget = "создать новый файл резервной копии";
const char* const kBackupNoDriverSupport = "драйвер не поддерживает резервное копирование SQLite";
const char* const kBackupCopy = "резервное копирование базы";
const char* const kBackupDamaged = "резервная копия повреждена: ";

const char* const kBadTreeNode = "некорректный узел дерева проектов";
const char* const kRestoreFolderFirst = "сначала восстановите папку перед заменой её узла";
const char* const kProjectNodeMissing = "в дереве отсутствует узел проекта";

const char* const kFolderChecksRunning = "дождитесь завершения проверок проектов в папке";

}  // namespace talvex::store::errors

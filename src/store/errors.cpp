/*
 * Supplies the wording of the store's errors and refusals, and puts SQLite failures into that
 * wording. Most of it is constant text that call sites pick by name, and no mutable state is kept.
 * SQLite failures arrive by two routes: sqliteFailureText starts from a result code, while
 * sqliteFailuresInWords starts from an already written message and asks sqliteFailureText for each
 * replacement, so both routes give the same sentence. Texts that carry a path are built by small
 * functions instead of being constants.
 */
#include "store/errors.h"

#include <string_view>

#include <sqlite3.h>

namespace talvex::store {
// Short form without a path, which gives the condition its identity; databaseGoneText builds the
// longer sentence that names the file and tells the user what to do. The two share their wording,
// so edit them together.
const ErrorIdentity ErrDatabaseGone{"файл базы данных больше не в папке данных"};
}  // namespace talvex::store

namespace talvex::store::errors {

// A const pointer at namespace scope has internal linkage by default. The extern declarations in
// errors.h give these constants external linkage, so a new text needs its declaration there as
// well, or other sources will not link against it.
const char* const kCreateDataDir = "create data directory";
const char* const kOpenDatabase = "open database";
const char* const kMigrateDatabase = "migrate database";
const char* const kPrepareAnnotations = "подготовить хранение заметок съёмов";
const char* const kCreateRevisions = "создать историю редакций запросов";
const char* const kMigrateSourceHistory = "миграция исходных архивов";
const char* const kRestoreRegions = "перенос сохранённых регионов";
const char* const kRestoreCheckSettings = "перенос сохранённых настроек проверок";
// The sentence promises that the file was left unchanged, so it is true only where nothing has
// been written to that file yet.
const char* const kForeignDatabase =
    "это база данных другой программы, а не Talvex; файл оставлен без изменений";
const char* const kStoreClosed = "база данных закрыта";
const char* const kInterruptedCheck = "Проверка была прервана закрытием программы";

// The path is inserted byte for byte between the two literals, which bring their own spaces around
// it; it should therefore already be in the same encoding as they are.
std::string databaseGoneText(const std::string& path) {
  return "файл базы данных " + path +
         " больше не в папке данных (папку удалили, переместили или заменили); изменения не "
         "сохраняются, пока её не вернут на место";
}

const char* const kSqliteFull =
    "на диске не осталось места для базы данных; освободите место и повторите";
const char* const kSqliteIo = "ошибка чтения или записи файла базы данных на диске";
const char* const kSqliteReadOnly = "база данных доступна только для чтения; запись невозможна";
// Covers both SQLITE_BUSY, a conflict with another connection, and SQLITE_LOCKED, a conflict
// within one connection or a shared cache. The advice to the user is the same, so the text does
// not tell them apart.
const char* const kSqliteBusy = "база данных занята другой операцией; повторите позже";
const char* const kSqliteCantOpen = "не удалось открыть файл базы данных";

// SQLite keeps the primary code in the low byte of an extended one, so the mask lets one case
// serve the whole family: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR. The result
// points to a constant text, so the caller must not free it.
const char* sqliteFailureText(int code) {
  switch (code & 0xff) {
  case SQLITE_FULL:
    return kSqliteFull;
  case SQLITE_IOERR:
    return kSqliteIo;
  case SQLITE_READONLY:
    return kSqliteReadOnly;
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return kSqliteBusy;
  case SQLITE_CANTOPEN:
    return kSqliteCantOpen;
  // A null result means there is no sentence for this code; callers must test for it before making
  // a string of it, and can then fall back on the driver's own text.
  default:
    return nullptr;
  }
}

// Works on its own copy and replaces each occurrence of a known message, leaving the rest as it
// was. With "save: disk I/O error" the match starts at 6, its 14 bytes give way to kSqliteIo, and
// the prefix "save: " stays. Text without a known message comes back unchanged.
std::string sqliteFailuresInWords(std::string text) {
  // Each code listed here needs its own case in sqliteFailureText: a null result would be turned
  // into a string_view below, which is undefined. No message of these codes contains another, so
  // their order does not matter.
  static constexpr int kCodes[] = {SQLITE_FULL, SQLITE_IOERR,  SQLITE_READONLY,
                                   SQLITE_BUSY, SQLITE_LOCKED, SQLITE_CANTOPEN};
  for (const int code : kCodes) {
    // The string belongs to SQLite and is not freed here; the view merely borrows it.
    const std::string_view english = ::sqlite3_errstr(code);
    const std::string_view words = sqliteFailureText(code);
    // The step runs after the replacement, so the search resumes just past the inserted words and
    // does not scan them again. Sizes are in bytes, which matters because the Russian sentences
    // take more bytes than they have letters.
    for (auto at = text.find(english); at != std::string::npos;
         at = text.find(english, at + words.size()))
      text.replace(at, english.size(), words);
  }
  return text;
}

// Three separate refusals for a date: the value has the wrong type, it cannot be read as a date,
// or it is a date outside the range.
const char* const kTimeNotText = "дата проверки должна быть строкой";
const char* const kTimeInvalid = "неверная дата проверки";
const char* const kTimeOutOfRange = "дата проверки вне поддерживаемого диапазона";

// The depths are spelled out here and again in kBadSettingsDepth; a change to the accepted set has
// to reach both texts.
const char* const kBadDepth = "глубина проверки должна быть 10, 30, 50 или 100";

const char* const kBackupCreateTarget = "создать новый файл резервной копии";
const char* const kBackupNoDriverSupport = "драйвер не поддерживает резервное копирование SQLite";
const char* const kBackupCopy = "резервное копирование базы";
// Ends with a colon and a space, so the detail is appended directly.
const char* const kBackupDamaged = "резервная копия повреждена: ";
std::string backupSourceMissingText(const std::string& path) {
  return "файл базы данных " + path + " не найден";
}

const char* const kBadTreeNode = "некорректный узел дерева проектов";
const char* const kRestoreFolderFirst = "сначала восстановите папку перед заменой её узла";
const char* const kProjectNodeMissing = "в дереве отсутствует узел проекта";

const char* const kFolderChecksRunning = "дождитесь завершения проверок проектов в папке";

const char* const kBadSettingsDepth = "выберите глубину 10, 30, 50 или 100";
const char* const kBadSearchMode = "выберите режим источников позиций";
const char* const kBadWordstatMode = "выберите режим частотности Wordstat";
// A sentence fragment without a leading space: the caller puts the quoted source id and a space in
// front of it.
const char* const kSourceNotForColumn = "не поддерживает выбранный столбец";
const char* const kWordstatRegionUnconfirmed = "регион Wordstat не подтверждён справочником";
const char* const kReadCheckSettings = "прочитать настройки проверки проекта";
const char* const kProjectUnavailable = "проект недоступен";
const char* const kSettingsCheckRunning =
    "дождитесь завершения проверки проекта перед изменением настроек";

const char* const kUpsertProject = "upsert project";
const char* const kDeactivateKeywords = "deactivate stale keywords";
const char* const kUpsertKeyword = "upsert keyword";
const char* const kAmbiguousEditedKeyword = "исходная фраза относится к нескольким ручным "
                                            "редакциям; импорт этого проекта требует уточнения";
const char* const kKeywordInputMissing = "укажите проект и запрос";
const char* const kKeywordNotUTF8 = "запрос должен содержать корректный текст UTF-8";
const char* const kKeywordControl =
    "запрос не должен содержать переносы строк и управляющие символы";
// The limits in this and the other length texts are plain literals, not derived from a constant,
// so a changed limit needs its text changed by hand.
const char* const kKeywordLength = "длина запроса должна быть от 1 до 500 символов";
const char* const kKeywordColor = "цвет запроса должен быть в формате #RRGGBB или пустым";
const char* const kKeywordNotInProject = "запрос не найден в выбранном проекте";
const char* const kKeywordCheckRunning =
    "дождитесь завершения проверки проекта перед изменением запроса";
const char* const kKeywordDuplicate = "такой запрос уже есть в этом проекте";
const char* const kOneKeyword = "укажите один запрос";

const char* const kProjectNameLength = "укажите название проекта от 1 до 120 символов";
const char* const kProjectNameControl = "название проекта не должно содержать управляющие символы";
const char* const kProjectColor = "цвет проекта должен быть в формате #RRGGBB или пустым";
const char* const kProjectIdMissing = "укажите проект";
const char* const kProfileCheckRunning =
    "дождитесь завершения проверки проекта перед изменением доменов";
const char* const kProfileNotUpdated = "проект недоступен для изменения";
const char* const kProjectNotFound = "проект не найден";
const char* const kRegionIdsInvalid = "укажите проект и положительные ID регионов и страны Google";
const char* const kRegionNamesInvalid =
    "укажите корректные названия регионов Яндекса и Google до 200 символов";
const char* const kCloneIds = "укажите исходный проект и новый независимый ID";
const char* const kCloneSourceMissing = "исходный проект не найден";
// This and the next three texts name a step of cloning, not a reason, so they make sense only in
// front of the cause that stopped the step.
const char* const kCloneCreate = "создать копию проекта";
const char* const kCloneSettings = "скопировать настройки проверки";
const char* const kCloneKeywords = "скопировать запросы";
const char* const kCloneTree = "добавить копию в дерево";

const char* const kUnknownProvider = "неизвестный провайдер";
const char* const kUnknownService = "неизвестный сервис";

const char* const kOneDepth = "укажите одну глубину проверки";
const char* const kCorrectionNotInArchive = "ячейка исправления отсутствует в архивном отчёте";
const char* const kCarryBadSource = "неверный источник перенесённой ячейки";
const char* const kCarryBadTime = "неверная исходная дата перенесённой ячейки";
const char* const kCarryUnknownResult = "перенос содержит неизвестный результат";
const char* const kCreateReportFirst = "сначала создайте отчёт кнопкой «Проверить»";
const char* const kReportOfOtherProject = "выбранный отчёт принадлежит другому проекту";
const char* const kWaitForReport = "дождитесь завершения выбранного отчёта";
const char* const kRunOfOtherProject = "выбранный съём не относится к проекту";
const char* const kWaitForRun = "дождитесь завершения выбранного съёма";
const char* const kBadCorrectionCell = "неверные данные исправляемой ячейки";
const char* const kBadCorrectionColumn = "неподдерживаемый столбец исправления";
const char* const kUnknownCorrectionResult = "неизвестный результат исправления";
const char* const kBadCorrectionFrequency = "неверная частотность исправления";
const char* const kBadCorrectionPosition = "неверная позиция исправления";
const char* const kResultWithoutValue = "неизвестный результат не содержит числового значения";
const char* const kCellStatusMismatch = "статус ячейки не соответствует ошибке";
const char* const kCorrectionPhraseChanged = "исправляемый запрос изменён";
// Wider than kCorrectionPhraseChanged: it also covers a keyword that has been switched off.
const char* const kCorrectionKeywordGone = "исправляемый запрос изменён или отключён";
const char* const kBadCorrectionsPackage = "неверный пакет исправлений отчёта";
const char* const kCorrectionWithoutRevision = "исправление не содержит достоверной редакции";
const char* const kCorrectionPhraseMissing = "запрос исправления отсутствует в исходном отчёте";
const char* const kAnnotationNotUTF8 = "подпись и заметка должны содержать корректный текст UTF-8";
const char* const kLabelTooLong = "подпись съёма не может быть длиннее 120 символов";
const char* const kNoteTooLong = "заметка съёма не может быть длиннее 4000 символов";
const char* const kRunNotInProject = "съём не найден в выбранном проекте";
const char* const kAnnotationWithoutRevision =
    "в пакете заметки отсутствует редакция или идентификатор";
const char* const kAnnotationOtherProject = "съём заметки принадлежит другому проекту";

const char* const kRunIdMissing = "укажите съём";
const char* const kRestoreWholeFolder = "восстановите папку целиком в разделе корзины";
const char* const kTrashProjectCheckRunning =
    "дождитесь завершения проверки проекта перед изменением корзины";
const char* const kTrashRunRunning =
    "дождитесь завершения выбранной проверки перед изменением корзины";
const char* const kTrashRunUnfinished = "в корзину можно переместить только законченный съём";
const char* const kFolderNameInvalid =
    "укажите название папки от 1 до 120 символов без разделителей пути";
const char* const kFolderNameControl = "название папки не должно содержать управляющие символы";
const char* const kTreeNodeNotFound = "узел дерева не найден";
const char* const kFolderNameTaken = "в этой папке уже есть узел с таким названием";
const char* const kTreeCycle = "в дереве папок обнаружен цикл";
const char* const kRenameProjectNode = "название этого узла меняется в настройках проекта";
const char* const kProjectNodeNotFound = "узел проекта не найден";
const char* const kMoveIntoOwnBranch = "нельзя переместить проект внутрь себя или своей ветки";
const char* const kFolderIdMissing = "укажите папку";
const char* const kFolderNotFound = "папка не найдена";
const char* const kTrashFolderNotFound = "папка в корзине не найдена";
const char* const kFolderChanged = "состав папки изменился; повторите действие";
const char* const kRestoreParentFirst = "сначала восстановите родительскую папку";

}  // namespace talvex::store::errors

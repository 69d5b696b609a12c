// Texts of the store's errors and refusals, side by side with their identities.
//
// Texts are the program's own and are compared by tests literally; call sites add context with
// wrap("what", cause) where a cause is carried. The database layer's no-rows error and the trash
// error are the shared identities of core/error.h (ErrNoRows, ErrInTrash).
#pragma once

#include <string>

#include "core/error.h"

namespace talvex::store {
// A write refused because the database file is no longer the one in the data folder.
extern const ErrorIdentity ErrDatabaseGone;
}  // namespace talvex::store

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
// "это база данных другой программы, а не Talvex; файл оставлен без изменений"
extern const char* const kForeignDatabase;
// "база данных закрыта"
extern const char* const kStoreClosed;
// "Проверка была прервана закрытием программы"
extern const char* const kInterruptedCheck;
// "файл базы данных %s больше не в папке данных (папку удалили, переместили или заменили);
// изменения не сохраняются, пока её не вернут на место"
std::string databaseGoneText(const std::string& path);

// SQLite's failures a user can meet, by primary result code (sqliteFailureText).
// "на диске не осталось места для базы данных; освободите место и повторите" (SQLITE_FULL)
extern const char* const kSqliteFull;
// "ошибка чтения или записи файла базы данных на диске" (SQLITE_IOERR)
extern const char* const kSqliteIo;
// "база данных доступна только для чтения; запись невозможна" (SQLITE_READONLY)
extern const char* const kSqliteReadOnly;
// "база данных занята другой операцией; повторите позже" (SQLITE_BUSY, SQLITE_LOCKED)
extern const char* const kSqliteBusy;
// "не удалось открыть файл базы данных" (SQLITE_CANTOPEN)
extern const char* const kSqliteCantOpen;
// The text above for a result code of SQLite (primary or extended), nullptr for any other code.
const char* sqliteFailureText(int code);
// `text` with SQLite's own English words for those failures (as its driver writes them, e.g.
// "database or disk is full") put in the texts above; for errors that reached us as text only.
std::string sqliteFailuresInWords(std::string text);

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
// "файл базы данных %s не найден"
std::string backupSourceMissingText(const std::string& path);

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

// Project check settings.
// "выберите глубину 10, 30, 50 или 100"
extern const char* const kBadSettingsDepth;
// "выберите режим источников позиций"
extern const char* const kBadSearchMode;
// "выберите режим частотности Wordstat"
extern const char* const kBadWordstatMode;
// The other Wordstat refusals come from catalog::normalizeWordstatSettings.
// "источник %q не поддерживает выбранный столбец (the quoted id first)"
extern const char* const kSourceNotForColumn;
// "регион Wordstat не подтверждён справочником"
extern const char* const kWordstatRegionUnconfirmed;
// "прочитать настройки проверки проекта"
extern const char* const kReadCheckSettings;
// "проект недоступен"
extern const char* const kProjectUnavailable;
// "дождитесь завершения проверки проекта перед изменением настроек"
extern const char* const kSettingsCheckRunning;

// Projects and keywords.
// "upsert project %s: %w (the name follows)"
extern const char* const kUpsertProject;
// "deactivate stale keywords"
extern const char* const kDeactivateKeywords;
// "upsert keyword"
extern const char* const kUpsertKeyword;
// "исходная фраза относится к нескольким ручным редакциям; импорт этого проекта требует уточнения"
extern const char* const kAmbiguousEditedKeyword;
// "укажите проект и запрос"
extern const char* const kKeywordInputMissing;
// "запрос должен содержать корректный текст UTF-8"
extern const char* const kKeywordNotUTF8;
// "запрос не должен содержать переносы строк и управляющие символы"
extern const char* const kKeywordControl;
// "длина запроса должна быть от 1 до 500 символов"
extern const char* const kKeywordLength;
// "цвет запроса должен быть в формате #RRGGBB или пустым"
extern const char* const kKeywordColor;
// "запрос не найден в выбранном проекте"
extern const char* const kKeywordNotInProject;
// "дождитесь завершения проверки проекта перед изменением запроса"
extern const char* const kKeywordCheckRunning;
// "такой запрос уже есть в этом проекте"
extern const char* const kKeywordDuplicate;
// "укажите один запрос"
extern const char* const kOneKeyword;

// Project edits and clone.
// "укажите название проекта от 1 до 120 символов"
extern const char* const kProjectNameLength;
// "название проекта не должно содержать управляющие символы"
extern const char* const kProjectNameControl;
// "цвет проекта должен быть в формате #RRGGBB или пустым"
extern const char* const kProjectColor;
// "укажите проект"
extern const char* const kProjectIdMissing;
// "дождитесь завершения проверки проекта перед изменением доменов"
extern const char* const kProfileCheckRunning;
// "проект недоступен для изменения"
extern const char* const kProfileNotUpdated;
// "проект не найден"
extern const char* const kProjectNotFound;
// "укажите проект и положительные ID регионов и страны Google"
extern const char* const kRegionIdsInvalid;
// "укажите корректные названия регионов Яндекса и Google до 200 символов"
extern const char* const kRegionNamesInvalid;
// "укажите исходный проект и новый независимый ID"
extern const char* const kCloneIds;
// "исходный проект не найден"
extern const char* const kCloneSourceMissing;
// "создать копию проекта"
extern const char* const kCloneCreate;
// "скопировать настройки проверки"
extern const char* const kCloneSettings;
// "скопировать запросы"
extern const char* const kCloneKeywords;
// "добавить копию в дерево"
extern const char* const kCloneTree;

// Search-service settings.
// "неизвестный провайдер"
extern const char* const kUnknownProvider;
// "неизвестный сервис"
extern const char* const kUnknownService;

// Check runs, carried cells, corrections and run labels.
// "укажите одну глубину проверки"
extern const char* const kOneDepth;
// "ячейка исправления отсутствует в архивном отчёте"
extern const char* const kCorrectionNotInArchive;
// "неверный источник перенесённой ячейки"
extern const char* const kCarryBadSource;
// "неверная исходная дата перенесённой ячейки"
extern const char* const kCarryBadTime;
// "перенос содержит неизвестный результат"
extern const char* const kCarryUnknownResult;
// "сначала создайте отчёт кнопкой «Проверить»"
extern const char* const kCreateReportFirst;
// "выбранный отчёт принадлежит другому проекту"
extern const char* const kReportOfOtherProject;
// "дождитесь завершения выбранного отчёта"
extern const char* const kWaitForReport;
// "выбранный съём не относится к проекту"
extern const char* const kRunOfOtherProject;
// "дождитесь завершения выбранного съёма"
extern const char* const kWaitForRun;
// "неверные данные исправляемой ячейки"
extern const char* const kBadCorrectionCell;
// "неподдерживаемый столбец исправления"
extern const char* const kBadCorrectionColumn;
// "неизвестный результат исправления"
extern const char* const kUnknownCorrectionResult;
// "неверная частотность исправления"
extern const char* const kBadCorrectionFrequency;
// "неверная позиция исправления"
extern const char* const kBadCorrectionPosition;
// "неизвестный результат не содержит числового значения"
extern const char* const kResultWithoutValue;
// "статус ячейки не соответствует ошибке"
extern const char* const kCellStatusMismatch;
// "исправляемый запрос изменён"
extern const char* const kCorrectionPhraseChanged;
// "исправляемый запрос изменён или отключён"
extern const char* const kCorrectionKeywordGone;
// "неверный пакет исправлений отчёта"
extern const char* const kBadCorrectionsPackage;
// "исправление не содержит достоверной редакции"
extern const char* const kCorrectionWithoutRevision;
// "запрос исправления отсутствует в исходном отчёте"
extern const char* const kCorrectionPhraseMissing;
// "подпись и заметка должны содержать корректный текст UTF-8"
extern const char* const kAnnotationNotUTF8;
// "подпись съёма не может быть длиннее 120 символов"
extern const char* const kLabelTooLong;
// "заметка съёма не может быть длиннее 4000 символов"
extern const char* const kNoteTooLong;
// "съём не найден в выбранном проекте"
extern const char* const kRunNotInProject;
// "в пакете заметки отсутствует редакция или идентификатор"
extern const char* const kAnnotationWithoutRevision;
// "съём заметки принадлежит другому проекту"
extern const char* const kAnnotationOtherProject;

// Folders and the trash.
// "укажите съём"
extern const char* const kRunIdMissing;
// "восстановите папку целиком в разделе корзины"
extern const char* const kRestoreWholeFolder;
// "дождитесь завершения проверки проекта перед изменением корзины"
extern const char* const kTrashProjectCheckRunning;
// "дождитесь завершения выбранной проверки перед изменением корзины"
extern const char* const kTrashRunRunning;
// "в корзину можно переместить только законченный съём"
extern const char* const kTrashRunUnfinished;
// "укажите название папки от 1 до 120 символов без разделителей пути"
extern const char* const kFolderNameInvalid;
// "название папки не должно содержать управляющие символы"
extern const char* const kFolderNameControl;
// "узел дерева не найден"
extern const char* const kTreeNodeNotFound;
// "в этой папке уже есть узел с таким названием"
extern const char* const kFolderNameTaken;
// "в дереве папок обнаружен цикл"
extern const char* const kTreeCycle;
// "название этого узла меняется в настройках проекта"
extern const char* const kRenameProjectNode;
// "узел проекта не найден"
extern const char* const kProjectNodeNotFound;
// "нельзя переместить проект внутрь себя или своей ветки"
extern const char* const kMoveIntoOwnBranch;
// "укажите папку"
extern const char* const kFolderIdMissing;
// "папка не найдена"
extern const char* const kFolderNotFound;
// "папка в корзине не найдена"
extern const char* const kTrashFolderNotFound;
// "состав папки изменился; повторите действие"
extern const char* const kFolderChanged;
// "сначала восстановите родительскую папку"
extern const char* const kRestoreParentFirst;

}  // namespace talvex::store::errors

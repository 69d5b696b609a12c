// Texts of the application layer's errors and refusals, and the refusal texts of each writing
// operation as its admission tests them.
//
// Texts are the program's own and are compared by tests literally; call sites add context with
// wrap("what", cause) where a cause is carried. A text with a trailing space is followed by a
// value. The command line's messages, which hold their values in the middle, stay in
// command_line.cpp, and the loopback listener's socket errors in loopback.cpp.
#pragma once

#include "app/admission.h"

namespace talvex::app::errors {

// Start and configuration.
// "прочитать локальные настройки"
extern const char* const kReadLocalConfig;
// "сохранить выбранную папку данных"
extern const char* const kPersistDataDir;

// Guards of the writing operations (the admission's texts).
// "программа закрывается"
extern const char* const kClosing;
// "дождитесь завершения изменения корзины проекта"
extern const char* const kTrashChangeInProgress;
// "дождитесь завершения изменения проекта"
extern const char* const kEditInProgress;
// "дождитесь завершения текущей операции перед изменением проекта"
extern const char* const kCurrentOperation;
// "дождитесь завершения импорта перед изменением запросов"
extern const char* const kImportBeforeKeywords;
// "дождитесь завершения импорта перед изменением проекта"
extern const char* const kImportBeforeProject;
// "дождитесь завершения импорта или закрытия программы"
extern const char* const kImportOrClosing;
// "дождитесь завершения импорта перед проверкой позиций"
extern const char* const kImportBeforeCheck;
// "дождитесь завершения проверки проекта перед изменением запроса"
extern const char* const kKeywordCheckRunning;
// "дождитесь завершения проверки проекта перед изменением доменов"
extern const char* const kProfileCheckRunning;
// "дождитесь завершения проверки проекта перед изменением настроек"
extern const char* const kSettingsCheckRunning;
// "этот проект уже проверяется"
extern const char* const kAlreadyChecking;

// Check jobs.
// "задача не найдена в текущем сеансе"
extern const char* const kJobNotFound;
// "активная задача не найдена"
extern const char* const kActiveJobNotFound;
// "проверка отменена"
extern const char* const kCheckCancelled;
// "выберите отчёт для повторения ошибок"
extern const char* const kChooseRunForRecheck;
// "в выбранном съёме нет ошибок активных запросов, требующих повторения"
extern const char* const kNothingToRecheck;
// "прочитать лимиты сервисов"
extern const char* const kReadServiceLimits;
// "прочитать проект для проверки"
extern const char* const kReadProjectForCheck;

// Projects and keywords.
// "укажите корректный домен проекта"
extern const char* const kBadProjectDomain;
// "укажите проект"
extern const char* const kProjectIdMissing;
// "проект не найден"
extern const char* const kProjectNotFound;
// "проверка не найдена"
extern const char* const kRunNotFound;
// "дождитесь завершения проверки перед изменением региона"
extern const char* const kRegionCheckRunning;
// "регион Google"
extern const char* const kGoogleRegion;
// "добавить запросы"
extern const char* const kAddKeywords;
// "запросы не добавлены" (": " and the refused lines, each "строка %d: " and its refusal, "; "
// between them)
extern const char* const kKeywordLinesRefused;
// "и ещё строк с ошибками:" (followed by a blank and the number of refused lines not named)
extern const char* const kMoreKeywordLinesRefused;

// Publication of a changed project to the sync folder.
// "проект создан, но не синхронизирован"
extern const char* const kProjectCreatedNotSynced;
// "запросы добавлены, но синхронизация не выполнена"
extern const char* const kKeywordsAddedNotSynced;
// "проект сохранён, но не подготовлен к синхронизации"
extern const char* const kProjectSavedNotExported;
// "проект сохранён, но не синхронизирован"
extern const char* const kProjectSavedNotSynced;
// "профиль сохранён, но не подготовлен к синхронизации"
extern const char* const kProfileSavedNotExported;
// "профиль сохранён, но не синхронизирован"
extern const char* const kProfileSavedNotSynced;

// The last errors of "sync:event" (the cause's text follows).
// "Профиль проекта сохранён, но не синхронизирован:" (the cause follows)
extern const char* const kSyncProfileNotSynced;
// "Настройки проверки сохранены, но не синхронизированы:" (the cause follows)
extern const char* const kSyncSettingsNotSynced;
// "Изменения папки сохранены, но не синхронизированы:" (the cause follows)
extern const char* const kSyncFolderNotSynced;

// Choosing the sync folder.
// "выберите папку синхронизации в desktop-приложении Talvex"
extern const char* const kSyncFolderNeedsDesktop;
// "Выберите папку данных на Яндекс Диске" (the dialog's title)
extern const char* const kSyncFolderDialogTitle;
// "выбор папки отменён"
extern const char* const kSyncFolderNotChosen;
// "дождитесь завершения импорта перед сменой папки синхронизации"
extern const char* const kSyncFolderWaitImport;
// "не удалось запустить синхронизацию"
extern const char* const kSyncNotStarted;
// Why a publication is refused while the configured folder could not be opened.
extern const char* const kSyncFolderNotOpen;
// "опубликовать проекты", "опубликовать историю проверок", "синхронизировать подписи съёмов",
// "синхронизировать исправления отчётов" (": " and the cause follow)
extern const char* const kPublishAllProjects;
extern const char* const kPublishAllRuns;
extern const char* const kPublishAllLabels;
extern const char* const kPublishAllCorrections;
// The refusals of ConfigureSyncFolder's admission: one sentence for closing and importing.
extern const AdmissionTexts kSyncFolderAdmission;

// Folders and the trash.
// "укажите папку"
extern const char* const kFolderIdMissing;
// "укажите съём"
extern const char* const kRunIdMissing;
// "узел проекта не найден"
extern const char* const kProjectNodeNotFound;
// "дождитесь завершения импорта перед изменением папок"
extern const char* const kImportBeforeFolders;
// "дождитесь завершения импорта перед изменением корзины"
extern const char* const kImportBeforeTrash;
// "изменение этой папки уже выполняется"
extern const char* const kFolderChangeInProgress;
// "дождитесь завершения проверки проекта"
extern const char* const kProjectCheckRunning;
// "дождитесь завершения изменения проектов в папке"
extern const char* const kFolderProjectsChanging;
// "дождитесь завершения проверок проектов в папке"
extern const char* const kFolderChecksRunning;
// "изменение корзины этого проекта уже выполняется"
extern const char* const kProjectTrashInProgress;
// "дождитесь завершения проверки проекта перед изменением корзины"
extern const char* const kTrashProjectCheckRunning;
// "дождитесь завершения выбранной проверки перед изменением корзины"
extern const char* const kTrashRunRunning;
// "изменение корзины этой папки уже выполняется"
extern const char* const kFolderTrashInProgress;
// "изменение корзины проекта в папке уже выполняется"
extern const char* const kFolderProjectTrashInProgress;

// The import of the other program's data folder.
// "некорректный лимит импорта"
extern const char* const kBadImportLimit;
// "не задана папка исходных данных"
extern const char* const kImportFolderMissing;
// "импорт уже выполняется"
extern const char* const kImportRunning;
// "дождитесь завершения проверок перед импортом"
extern const char* const kChecksBeforeImport;
// "дождитесь завершения изменения корзины перед импортом"
extern const char* const kTrashBeforeImport;
// "импорт не найден"
extern const char* const kImportNotFound;
// "недостаточно памяти для импорта"
extern const char* const kImportOutOfMemory;
// "не удалось запустить импорт"
extern const char* const kImportThreadFailed;
// "импорт прерван"
extern const char* const kImportSystemFailure;
// "выбор папки доступен в desktop-приложении"
extern const char* const kFolderChoiceNeedsDesktop;
// "импорт отменён"
extern const char* const kImportFolderNotChosen;

// Search services.
// "неизвестный провайдер"
extern const char* const kUnknownProvider;
// "дождитесь завершения проверок перед изменением сервисов"
extern const char* const kChecksBeforeServices;
// "сохранить ключ в системном хранилище"
extern const char* const kSaveServiceKey;

// Run labels.
// "подпись сохранена, синхронизация не выполнена"
extern const char* const kLabelSavedNotSynced;

// Report files.
// "подготовить отчёт"
extern const char* const kPrepareReport;
// "прочитать подпись съёма"
extern const char* const kReadRunLabel;
// "сохранение через выбор папки доступно в desktop-приложении"
extern const char* const kSaveNeedsDesktop;
// "выберите непустой CSV или HTML отчёт размером до 16 МБ"
extern const char* const kBadReportFile;
// "используйте расширение" (a value follows)
extern const char* const kUseExtension;
// "сохранить отчёт"
extern const char* const kSaveReport;

// Operations by name (the argument's number or the field's name goes with them).
// "ожидается объект"
extern const char* const kExpectObject;
// "ожидается целое число"
extern const char* const kExpectInteger;
// "ожидается строка"
extern const char* const kExpectString;
// "ожидается логическое значение"
extern const char* const kExpectBool;
// "недостаточно аргументов"
extern const char* const kMissingArguments;
// "неверный формат аргумента" (a value follows)
extern const char* const kBadArgument;
// "метод недоступен"
extern const char* const kMethodUnavailable;
// "для импорта запустите с --vantrel-source или выберите папку в desktop-приложении"
extern const char* const kImportNeedsSource;

// The local interface.
// "неверный JSON"
extern const char* const kBadJson;
// "после JSON есть лишние данные"
extern const char* const kTrailingData;
// "порт должен быть от 1024 до 65535"
extern const char* const kBadPort;
// "открыть локальный интерфейс"
extern const char* const kOpenInterface;
// "следить за прерыванием"
extern const char* const kWatchInterrupt;
// "внутренняя ошибка"
extern const char* const kInternalError;
// The local interface's refusals of a request.
// "Заголовок запроса слишком велик"
extern const char* const kHeaderTooLarge;
// "Неверный запрос"
extern const char* const kBadRequest;
// "Кодирование тела запроса не поддерживается"
extern const char* const kUnknownCoding;
// "Недопустимый адрес"
extern const char* const kBadHost;
// "Запрос с другого сайта запрещён"
extern const char* const kCrossSite;
// "Откройте локальный интерфейс для подключения"
extern const char* const kOpenInterfaceFirst;
// "Нужен POST с JSON"
extern const char* const kNeedPostJson;
// "Метод недоступен"
extern const char* const kMethodNotAllowed;
// "Интерфейс не собран"
extern const char* const kInterfaceNotBuilt;
// "Нужен GET"
extern const char* const kNeedGet;
// "Недопустимый путь"
extern const char* const kBadPath;
// "Доступ разрешён только программам текущего пользователя"
extern const char* const kForeignUser;
// "Слишком много открытых потоков событий"
extern const char* const kTooManyStreams;
// "не удалось записать ответ"
extern const char* const kReplyNotWritten;

// The admission of each writing operation, in the admission's order of guards.
// A check start (also the check of a run's errors).
extern const AdmissionTexts kStartCheckAdmission;
extern const AdmissionTexts kAddKeywordsAdmission;
extern const AdmissionTexts kUpdateKeywordAdmission;
extern const AdmissionTexts kUpdateMetadataAdmission;
extern const AdmissionTexts kUpdateRegionsAdmission;
extern const AdmissionTexts kUpdateProfileAdmission;
extern const AdmissionTexts kSaveCheckSettingsAdmission;
// A folder operation: its folder's key, then its project, then the projects of the branches.
extern const AdmissionTexts kFolderKeyAdmission;
extern const AdmissionTexts kFolderProjectAdmission;
extern const AdmissionTexts kFolderMembersAdmission;
// A trash change of a project, of one run, of a folder (its key), and the folder's members.
extern const AdmissionTexts kTrashProjectAdmission;
extern const AdmissionTexts kTrashRunAdmission;
extern const AdmissionTexts kTrashFolderAdmission;
extern const AdmissionTexts kTrashMembersAdmission;
// The import: closing, a running import, any running check, any mark (a trash or folder change,
// an edit) with one text.
extern const AdmissionTexts kImportAdmission;
// The operations that test only the closing mark: a new project or a copy, a run label, a
// service save, the refresh of the services' accounts.
extern const AdmissionTexts kClosingAdmission;

}  // namespace talvex::app::errors

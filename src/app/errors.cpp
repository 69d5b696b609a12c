/*
 * Defines the Russian texts of the application layer and, from them, the set of refusals for each
 * writing operation. The header has to be included here: its extern declarations give these
 * constants external linkage, where a plain const at namespace scope would stay private to this
 * file and other files would fail to link. The texts stand before the sets because objects of one
 * file are initialised from top to bottom. Start-up code in another file has no such order to rely
 * on and must not read the sets. Texts are compared literally, so even a change between "е" and
 * "ё" counts.
 */
#include "app/errors.h"

namespace talvex::app::errors {

// An infinitive phrase like this one is context and not a full message: it names the attempted
// action, and the cause is joined after it by wrap. It therefore carries no final colon or space.
const char* const kReadLocalConfig = "прочитать локальные настройки";
const char* const kPersistDataDir = "сохранить выбранную папку данных";

const char* const kClosing = "программа закрывается";
const char* const kTrashChangeInProgress = "дождитесь завершения изменения корзины проекта";
const char* const kEditInProgress = "дождитесь завершения изменения проекта";
// Shared widely below: it fills four members of kUpdateRegionsAdmission and four of
// kUpdateProfileAdmission, so one edit here changes eight refusals.
const char* const kCurrentOperation =
    "дождитесь завершения текущей операции перед изменением проекта";
const char* const kImportBeforeKeywords = "дождитесь завершения импорта перед изменением запросов";
const char* const kImportBeforeProject = "дождитесь завершения импорта перед изменением проекта";
const char* const kImportOrClosing = "дождитесь завершения импорта или закрытия программы";
const char* const kImportBeforeCheck = "дождитесь завершения импорта перед проверкой позиций";
const char* const kKeywordCheckRunning =
    "дождитесь завершения проверки проекта перед изменением запроса";
const char* const kProfileCheckRunning =
    "дождитесь завершения проверки проекта перед изменением доменов";
const char* const kSettingsCheckRunning =
    "дождитесь завершения проверки проекта перед изменением настроек";
const char* const kAlreadyChecking = "этот проект уже проверяется";

const char* const kJobNotFound = "задача не найдена в текущем сеансе";
const char* const kActiveJobNotFound = "активная задача не найдена";
const char* const kCheckCancelled = "проверка отменена";
const char* const kChooseRunForRecheck = "выберите отчёт для повторения ошибок";
const char* const kNothingToRecheck =
    "в выбранном съёме нет ошибок активных запросов, требующих повторения";
const char* const kReadServiceLimits = "прочитать лимиты сервисов";
const char* const kReadProjectForCheck = "прочитать проект для проверки";

const char* const kBadProjectDomain = "укажите корректный домен проекта";
const char* const kProjectIdMissing = "укажите проект";
const char* const kProjectNotFound = "проект не найден";
const char* const kRunNotFound = "проверка не найдена";
// The admission sets below do not use this text, kUpdateRegionsAdmission included. Changing a set
// therefore leaves this refusal as it is, and the reverse.
const char* const kRegionCheckRunning = "дождитесь завершения проверки перед изменением региона";
const char* const kGoogleRegion = "регион Google";
const char* const kAddKeywords = "добавить запросы";
// Has no separator of its own; the caller supplies ": " and then the refused lines, so a colon
// added here would appear twice.
const char* const kKeywordLinesRefused = "запросы не добавлены";
// Ends in a colon without a blank, so the caller must add the blank before the number. With five
// lines left unnamed the message ends "и ещё строк с ошибками: 5".
const char* const kMoreKeywordLinesRefused = "и ещё строк с ошибками:";

// In this group the first half reports that the change itself was stored and only the later step
// failed. The wording must keep both halves, or the user may repeat a change that has already been
// made.
const char* const kProjectCreatedNotSynced = "проект создан, но не синхронизирован";
const char* const kKeywordsAddedNotSynced = "запросы добавлены, но синхронизация не выполнена";
const char* const kProjectSavedNotExported = "проект сохранён, но не подготовлен к синхронизации";
const char* const kProjectSavedNotSynced = "проект сохранён, но не синхронизирован";
const char* const kProfileSavedNotExported = "профиль сохранён, но не подготовлен к синхронизации";
const char* const kProfileSavedNotSynced = "профиль сохранён, но не синхронизирован";

// This text and the two after it end in ": " because the cause's text is appended directly.
// Trimming the trailing space would run the cause into the colon.
const char* const kSyncProfileNotSynced = "Профиль проекта сохранён, но не синхронизирован: ";
const char* const kSyncSettingsNotSynced = "Настройки проверки сохранены, но не синхронизированы: ";
const char* const kSyncFolderNotSynced = "Изменения папки сохранены, но не синхронизированы: ";

const char* const kSyncFolderNeedsDesktop =
    "выберите папку синхронизации в desktop-приложении Talvex";
// A dialog title and not an error, hence the capital letter; no cause is joined to it.
const char* const kSyncFolderDialogTitle = "Выберите папку данных на Яндекс Диске";
const char* const kSyncFolderNotChosen = "выбор папки отменён";
const char* const kSyncFolderWaitImport =
    "дождитесь завершения импорта перед сменой папки синхронизации";
const char* const kSyncNotStarted = "не удалось запустить синхронизацию";
const char* const kSyncFolderNotOpen = "папка синхронизации не открыта";
const char* const kPublishAllProjects = "опубликовать проекты";
const char* const kPublishAllRuns = "опубликовать историю проверок";
const char* const kPublishAllLabels = "синхронизировать подписи съёмов";
const char* const kPublishAllCorrections = "синхронизировать исправления отчётов";

const char* const kFolderIdMissing = "укажите папку";
const char* const kRunIdMissing = "укажите съём";
const char* const kProjectNodeNotFound = "узел проекта не найден";
const char* const kImportBeforeFolders = "дождитесь завершения импорта перед изменением папок";
const char* const kImportBeforeTrash = "дождитесь завершения импорта перед изменением корзины";
const char* const kFolderChangeInProgress = "изменение этой папки уже выполняется";
const char* const kProjectCheckRunning = "дождитесь завершения проверки проекта";
const char* const kFolderProjectsChanging = "дождитесь завершения изменения проектов в папке";
const char* const kFolderChecksRunning = "дождитесь завершения проверок проектов в папке";
const char* const kProjectTrashInProgress = "изменение корзины этого проекта уже выполняется";
const char* const kTrashProjectCheckRunning =
    "дождитесь завершения проверки проекта перед изменением корзины";
const char* const kTrashRunRunning =
    "дождитесь завершения выбранной проверки перед изменением корзины";
const char* const kFolderTrashInProgress = "изменение корзины этой папки уже выполняется";
const char* const kFolderProjectTrashInProgress =
    "изменение корзины проекта в папке уже выполняется";

const char* const kBadImportLimit = "некорректный лимит импорта";
const char* const kImportFolderMissing = "не задана папка исходных данных";
const char* const kImportRunning = "импорт уже выполняется";
const char* const kChecksBeforeImport = "дождитесь завершения проверок перед импортом";
const char* const kTrashBeforeImport = "дождитесь завершения изменения корзины перед импортом";
const char* const kImportNotFound = "импорт не найден";
const char* const kImportOutOfMemory = "недостаточно памяти для импорта";
const char* const kImportThreadFailed = "не удалось запустить импорт";
const char* const kImportSystemFailure = "импорт прерван";
const char* const kFolderChoiceNeedsDesktop = "выбор папки доступен в desktop-приложении";
const char* const kImportFolderNotChosen = "импорт отменён";

const char* const kUnknownProvider = "неизвестный провайдер";
const char* const kChecksBeforeServices = "дождитесь завершения проверок перед изменением сервисов";
const char* const kSaveServiceKey = "сохранить ключ в системном хранилище";

const char* const kLabelSavedNotSynced = "подпись сохранена, синхронизация не выполнена";

const char* const kPrepareReport = "подготовить отчёт";
const char* const kReadRunLabel = "прочитать подпись съёма";
const char* const kSaveNeedsDesktop = "сохранение через выбор папки доступно в desktop-приложении";
// The size limit and the two formats are spelled out in the sentence, so a change to what is
// accepted needs this text changed too.
const char* const kBadReportFile = "выберите непустой CSV или HTML отчёт размером до 16 МБ";
// The trailing space is part of the text, since the extension is appended straight after it.
const char* const kUseExtension = "используйте расширение ";
const char* const kSaveReport = "сохранить отчёт";

const char* const kExpectObject = "ожидается объект";
// By the decoder's contract an integer is written without fraction or exponent, so 2.0 and 1e3 are
// not integers here although their values are whole. A null is no type error: it leaves the zero
// value.
const char* const kExpectInteger = "ожидается целое число";
const char* const kExpectString = "ожидается строка";
const char* const kExpectBool = "ожидается логическое значение";
const char* const kMissingArguments = "недостаточно аргументов";
// The one-based number follows the trailing space: a bad value at position 0 of the array is
// reported as "неверный формат аргумента 1".
const char* const kBadArgument = "неверный формат аргумента ";
// Differs from kMethodNotAllowed only in the case of its first letter. This one answers an unknown
// operation name, the other a refused request, and a literal comparison tells them apart.
const char* const kMethodUnavailable = "метод недоступен";
const char* const kImportNeedsSource =
    "для импорта запустите с --vantrel-source или выберите папку в desktop-приложении";

const char* const kBadJson = "неверный JSON";
const char* const kTrailingData = "после JSON есть лишние данные";
// The bounds are fixed inside the sentence, so they have to be kept in step with the port check.
const char* const kBadPort = "порт должен быть от 1024 до 65535";
const char* const kOpenInterface = "открыть локальный интерфейс";
const char* const kWatchInterrupt = "следить за прерыванием";
const char* const kInternalError = "внутренняя ошибка";
// From here to kTooManyStreams the texts start with a capital, as whole sentences that answer a
// request, unlike the lower-case errors that may be joined to others.
const char* const kHeaderTooLarge = "Заголовок запроса слишком велик";
const char* const kBadRequest = "Неверный запрос";
const char* const kUnknownCoding = "Кодирование тела запроса не поддерживается";
const char* const kBadHost = "Недопустимый адрес";
const char* const kCrossSite = "Запрос с другого сайта запрещён";
const char* const kOpenInterfaceFirst = "Откройте локальный интерфейс для подключения";
const char* const kNeedPostJson = "Нужен POST с JSON";
const char* const kMethodNotAllowed = "Метод недоступен";
const char* const kInterfaceNotBuilt = "Интерфейс не собран";
const char* const kNeedGet = "Нужен GET";
const char* const kBadPath = "Недопустимый путь";
const char* const kForeignUser = "Доступ разрешён только программам текущего пользователя";
const char* const kTooManyStreams = "Слишком много открытых потоков событий";
const char* const kReplyNotWritten = "не удалось записать ответ";

// Built at start-up from the texts above, in this file (so after them); read only by operations.
const AdmissionTexts kStartCheckAdmission{
    .closing = kClosing,
    .import = kImportBeforeCheck,
    .trashChange = kTrashChangeInProgress,
    .edit = kEditInProgress,
    .checkRunning = kAlreadyChecking,
};
// Closing answers as an import does: the program is busy finishing work either way.
const AdmissionTexts kAddKeywordsAdmission{
    .closing = kImportBeforeKeywords,
    .import = kImportBeforeKeywords,
    .trashChange = kTrashChangeInProgress,
    .edit = kEditInProgress,
};
// Unlike the set for adding keywords, this one has a text for a running check and names closing
// separately from an import. The designators must follow the order in which AdmissionTexts
// declares its members, or the code does not compile.
const AdmissionTexts kUpdateKeywordAdmission{
    .closing = kClosing,
    .import = kImportBeforeKeywords,
    .trashChange = kTrashChangeInProgress,
    .edit = kEditInProgress,
    .checkRunning = kKeywordCheckRunning,
};
// checkRunning is left out, so that member keeps its default and this set offers no sentence for a
// running check.
const AdmissionTexts kUpdateMetadataAdmission{
    .closing = kClosing,
    .import = kImportBeforeProject,
    .trashChange = kTrashChangeInProgress,
    .edit = kEditInProgress,
};
// All four members carry one sentence, so the answer does not reveal which guard refused.
const AdmissionTexts kUpdateRegionsAdmission{
    .closing = kCurrentOperation,
    .import = kCurrentOperation,
    .trashChange = kCurrentOperation,
    .edit = kCurrentOperation,
};
// Matches the regions set in its first four members and adds a separate text for a running check,
// which speaks of domains.
const AdmissionTexts kUpdateProfileAdmission{
    .closing = kCurrentOperation,
    .import = kCurrentOperation,
    .trashChange = kCurrentOperation,
    .edit = kCurrentOperation,
    .checkRunning = kProfileCheckRunning,
};
// The first text names both import and closing, so it fits either guard. A trash change is
// reported here as an ordinary project edit.
const AdmissionTexts kSaveCheckSettingsAdmission{
    .closing = kImportOrClosing,
    .import = kImportOrClosing,
    .trashChange = kEditInProgress,
    .edit = kEditInProgress,
    .checkRunning = kSettingsCheckRunning,
};
// Here .import means a second import meeting one that already runs. An edit and a trash change
// share the trash wording, so a test of a refusal caused by an edit must expect that sentence.
const AdmissionTexts kImportAdmission{
    .closing = kClosing,
    .import = kImportRunning,
    .trashChange = kTrashBeforeImport,
    .edit = kTrashBeforeImport,
    .checkRunning = kChecksBeforeImport,
};
// Serves operations that test the closing mark alone; giving another member a text here would
// affect each of them.
const AdmissionTexts kClosingAdmission{.closing = kClosing};
const AdmissionTexts kSyncFolderAdmission{.closing = kSyncFolderWaitImport,
                                          .import = kSyncFolderWaitImport};
// A folder key or a project is kept by any change of the application alike: the same text for
// both kinds of mark.
const AdmissionTexts kFolderKeyAdmission{
    .closing = kClosing,
    .import = kImportBeforeFolders,
    .trashChange = kFolderChangeInProgress,
    .edit = kFolderChangeInProgress,
};
// Used after kFolderKeyAdmission, whose set already holds the import text, so none is repeated
// here. Closing is given again.
const AdmissionTexts kFolderProjectAdmission{
    .closing = kClosing,
    .trashChange = kEditInProgress,
    .edit = kEditInProgress,
    .checkRunning = kProjectCheckRunning,
};
// Last of the three folder steps. Its texts are in the plural because the mark or the check may
// belong to any project in the branches.
const AdmissionTexts kFolderMembersAdmission{
    .closing = kClosing,
    .trashChange = kFolderProjectsChanging,
    .edit = kFolderProjectsChanging,
    .checkRunning = kFolderChecksRunning,
};
// Both kinds of mark get the text about this project's trash, so the sentence does not tell an
// edit from a trash change.
const AdmissionTexts kTrashProjectAdmission{
    .closing = kClosing,
    .import = kImportBeforeTrash,
    .trashChange = kProjectTrashInProgress,
    .edit = kProjectTrashInProgress,
    .checkRunning = kTrashProjectCheckRunning,
};
// Equal to kTrashProjectAdmission except for checkRunning, which speaks of the selected run and
// not of the project's check.
const AdmissionTexts kTrashRunAdmission{
    .closing = kClosing,
    .import = kImportBeforeTrash,
    .trashChange = kProjectTrashInProgress,
    .edit = kProjectTrashInProgress,
    .checkRunning = kTrashRunRunning,
};
// Covers the folder's own key, so it has no text for a running check; that one is in
// kTrashMembersAdmission, which deals with the projects inside.
const AdmissionTexts kTrashFolderAdmission{
    .closing = kClosing,
    .import = kImportBeforeTrash,
    .trashChange = kFolderTrashInProgress,
    .edit = kFolderTrashInProgress,
};
// Complements kTrashFolderAdmission: the import text is there and the running-check text is here,
// so a change to a folder's refusals usually means reading both sets.
const AdmissionTexts kTrashMembersAdmission{
    .closing = kClosing,
    .trashChange = kFolderProjectTrashInProgress,
    .edit = kFolderProjectTrashInProgress,
    .checkRunning = kFolderChecksRunning,
};

}  // namespace talvex::app::errors

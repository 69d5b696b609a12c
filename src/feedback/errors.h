// Texts of the feedback subsystem, in one place. Tests compare them literally.
//
// The controller's, the outbox's and the form rules' texts are whole sentences for the user; the
// payload and receipt rules and the strict reader speak in short lower-case phrases, since they
// only ever reach the user behind one of the sentences.
#pragma once

namespace talvex::feedback::errors {

// Form rules.
inline constexpr const char* kChooseType = "Выберите ошибку или идею";
inline constexpr const char* kChooseCategory = "Выберите тему сообщения";
// One text serves three fields. The limits are written out in it, so a changed limit needs a
// changed text.
inline constexpr const char* kTooLong =
    "Название: до 140 символов, описание: до 4000, email: до 254";
inline constexpr const char* kControlCharacters = "Удалите управляющие символы из сообщения";
inline constexpr const char* kTitleTooShort = "Добавьте название: хотя бы 3 символа";
inline constexpr const char* kDescriptionTooShort = "Опишите сообщение: хотя бы 20 символов";
inline constexpr const char* kBadEmail = "Проверьте контактный email";

// Payload and receipt rules.
inline constexpr const char* kBadMessage = "некорректное сообщение";
inline constexpr const char* kBadVersion = "некорректная версия";
inline constexpr const char* kBadDiagnostics = "некорректная диагностика";
inline constexpr const char* kBadCounters = "некорректные счётчики";
inline constexpr const char* kBadService = "некорректный сервис";
inline constexpr const char* kBadStatus = "некорректный статус";
// Chosen by readReceipt for a wrong set of keys and for a null duplicate flag; deliver then keeps
// it as the cause behind kReceiptRefused.
inline constexpr const char* kBadReceipt = "некорректная квитанция";

// The strict reader.
inline constexpr const char* kRepeatedKey = "повтор поля JSON";
// Used when the syntax error falls on a closing bracket or brace; other syntax errors keep the
// core reader's own text.
inline constexpr const char* kBadJSON = "некорректный JSON";
inline constexpr const char* kTrailingJSON = "лишние данные JSON";

// Identifiers.
inline constexpr const char* kNoIdentifier = "Не удалось создать номер сообщения";

// Loading the outbox.
inline constexpr const char* kOutboxUnreadable = "Не удалось прочитать сохранённые сообщения";
// Like the other texts here that say the original file is kept, this is a promise: code returning
// it must leave that file untouched.
inline constexpr const char* kOutboxTooLarge =
    "Файл сообщений повреждён или слишком большой; исходный файл сохранён";
inline constexpr const char* kOutboxCorrupt = "Файл сообщений повреждён; исходный файл сохранён";
inline constexpr const char* kOutboxInvalid = "Некорректный файл сообщений; исходный файл сохранён";
inline constexpr const char* kDraftInvalid = "Некорректный черновик; исходный файл сохранён";
inline constexpr const char* kRecordInvalid =
    "Некорректное сохранённое сообщение; исходный файл сохранён";
inline constexpr const char* kRecordStatus = "Некорректный статус сообщения";
inline constexpr const char* kRecordReceipt = "Некорректная квитанция сообщения";
inline constexpr const char* kPreviewMissing = "Не найдено подготовленное сообщение";

// The controller.
inline constexpr const char* kClosing = "Программа закрывается";
// The refusal of a changing operation while a send is running.
inline constexpr const char* kWaitForSend = "Дождитесь завершения отправки";
// The number is part of the text and has to follow the history limit.
inline constexpr const char* kHistoryFull =
    "В истории уже 100 сообщений; обратитесь к владельцу программы";
inline constexpr const char* kUnsafeDiagnostics = "Не удалось подготовить безопасную диагностику";
inline constexpr const char* kCannotEncode = "Не удалось подготовить сообщение";
inline constexpr const char* kNotFoundUndelivered = "Неотправленное сообщение не найдено";
// send tests the confirmation before anything else, so this wins even while another send is
// running.
inline constexpr const char* kConfirmSend = "Подтвердите отправку просмотренного сообщения";
inline constexpr const char* kPrepareFirst = "Сначала подготовьте и просмотрите сообщение";
inline constexpr const char* kCannotSave = "Не удалось сохранить сообщение";
inline constexpr const char* kCannotWrite = "Не удалось сохранить сообщение на диске";
// The service may have accepted the message by now. A repeat carries the same identifier, which
// lets the service answer 200 with duplicate true instead of recording a second message.
inline constexpr const char* kReceiptNotStored =
    "Сохранение квитанции не подтверждено. Сообщение можно повторить с тем же номером";

// Delivery.
inline constexpr const char* kCannotSend = "Не удалось отправить сообщение";
// Covers time limits, broken connections and cancelled sends alike, so it must not claim that the
// message did not arrive.
inline constexpr const char* kNoAnswer =
    "Получение не подтверждено. Сообщение сохранено; повторите отправку позже";
// For status 409.
inline constexpr const char* kConflict =
    "Сервис обнаружил конфликт номера сообщения. Сообщение сохранено";
// For status 429.
inline constexpr const char* kRateLimited =
    "Достигнут лимит отправки. Сообщение сохранено; повторите позже";
// For the remaining statuses other than 200 and 201.
inline constexpr const char* kNotAccepted = "Сервис не подтвердил получение. Сообщение сохранено";
// The status reported success but the headers, the size, the receipt itself or its duplicate flag
// did not fit.
inline constexpr const char* kReceiptRefused = "Квитанция не подтверждена. Сообщение сохранено";

}  // namespace talvex::feedback::errors

// The data directory's refusals, each an exact text the user sees (most reach the start-up
// message unchanged).
#pragma once

namespace talvex::datalocation::text {

// Supplies fixed message strings for path checks, service files, the locator and the database
// probe. Those marked with a cause are prefixes to which the underlying error is joined; the rest
// stand as whole messages.
inline constexpr const char* kFindDefault = "найти папку данных";  // + ": " + cause
inline constexpr const char* kNoHome = "не удалось определить домашнюю папку пользователя";

inline constexpr const char* kNotPlainPath =
    "укажите абсолютный локальный путь к папке данных без ссылок и специальных URI-символов";
inline constexpr const char* kBadPath = "некорректный путь к папке данных";
inline constexpr const char* kNotLocal = "папка данных должна находиться на локальном диске";
inline constexpr const char* kNameTooLong =
    "имя папки в пути к данным длиннее, чем допускает файловая система";
inline constexpr const char* kPathTooLong =
    "путь к папке данных длиннее, чем допускает файловая система";
inline constexpr const char* kDotComponent = "путь содержит недопустимый элемент «.» или «..»";
inline constexpr const char* kUnreachable = "путь к данным недоступен";
inline constexpr const char* kLinkOrFile =
    "папка данных или её родитель является ссылкой либо файлом";
inline constexpr const char* kNotPlainFile =
    "служебный файл папки данных отсутствует, недоступен или является ссылкой";

// readJSON tests in this order: size, then syntax and fields, then leftovers. So "{ x" is reported
// as broken, while "{} x" has trailing data if the decoder accepts an empty object.
inline constexpr const char* kJsonSize = "служебный JSON пуст или превышает допустимый размер";
inline constexpr const char* kJsonBroken = "служебный JSON повреждён";
inline constexpr const char* kJsonTrailing = "служебный JSON содержит лишние данные";

inline constexpr const char* kReadLocator = "прочитать указатель папки данных";  // + ": " + cause
inline constexpr const char* kBadLocator =
    "указатель папки данных повреждён или имеет неподдерживаемую версию";
inline constexpr const char* kNoTarget =
    "выбранная папка данных не существует; подготовьте проверенную копию перед переключением";
inline constexpr const char* kReadConfig =
    "прочитать config.json выбранной базы";  // + ": " + cause
// Also the answer when the id has white space at its edges or is longer than 128 bytes.
inline constexpr const char* kNoDeviceId = "выбранная база не содержит сохранённый deviceId";
inline constexpr const char* kOtherDevice =
    "выбранная папка принадлежит другой базе Talvex: deviceId не совпадает";

// Covers a file that cannot be opened or is shorter than the 16-byte header.
inline constexpr const char* kNotSqlite = "выбранная папка не содержит SQLite-базу Talvex";
// Given when the probe query fails to prepare or run, which includes running past its time limit.
inline constexpr const char* kNotTalvexDb =
    "выбранная SQLite-база не соответствует формату Talvex; новая база не создавалась";

}  // namespace talvex::datalocation::text

// The update library's texts: every refusal of the catalog, the download and the replacement, as
// the user reads them. A text with a trailing "%s", "%d" or "%q" takes a value in its place
// (fmt's "{}" in the code); one followed by ": " carries its cause.
#pragma once

namespace talvex::updater::text {

// Addresses and the HTTP exchange.
inline constexpr const char* kNotHTTPS = "для обновлений нужен полный HTTPS-адрес";
inline constexpr const char* kTooManyRedirects = "слишком много перенаправлений";
inline constexpr const char* kServerUnavailable = "сервер обновлений недоступен";
inline constexpr const char* kCatalogStatus = "каталог обновлений: HTTP {}";
inline constexpr const char* kCatalogUnreadable = "не удалось прочитать каталог обновлений";
inline constexpr const char* kCatalogTooLarge = "неверный размер каталога обновлений";

// Verification of a catalog.
inline constexpr const char* kNoKey = "ключ проверки обновлений не настроен";
inline constexpr const char* kBadEnvelope = "неверный каталог обновлений";
inline constexpr const char* kBadSignature = "подпись обновления не подтверждена";
inline constexpr const char* kBadManifest = "неверные данные обновления";
inline constexpr const char* kOtherProduct = "каталог обновлений принадлежит другой программе";
inline constexpr const char* kBadVersion = "неверная версия {}";  // the text, quoted
inline constexpr const char* kBadChannel = "неподдерживаемый канал обновлений";
inline constexpr const char* kBadPublished = "неверная дата релиза";
inline constexpr const char* kNoFiles = "нет файлов релиза";
inline constexpr const char* kBadSize = "неверный размер обновления";
inline constexpr const char* kBadDigest = "неверная контрольная сумма обновления";
inline constexpr const char* kDuplicatePlatform = "дублирующийся файл платформы";
inline constexpr const char* kNeedsMinimum = "для этого релиза сначала обновите программу до {}";
inline constexpr const char* kNoPlatformFile = "релиз пока не содержит файл для {}/{}";

// Downloads.
inline constexpr const char* kDownloadFailed = "не удалось скачать обновление";
inline constexpr const char* kDownloadStatus = "файл обновления: HTTP {}";
inline constexpr const char* kSizeMismatch = "размер файла не совпадает с релизом";
inline constexpr const char* kIncomplete = "файл обновления получен не полностью";
inline constexpr const char* kDigestMismatch = "контрольная сумма обновления не совпала";
inline constexpr const char* kDownloadBroken = "скачивание обновления прервано";
inline constexpr const char* kFileChanged = "файл обновления изменён или повреждён";

// Replacement of the installed program.
inline constexpr const char* kNotAbsolute = "путь установки должен быть абсолютным";
inline constexpr const char* kNotRegular = "установка требует обычных файлов";
inline constexpr const char* kSamePaths = "пути обновления совпадают";
inline constexpr const char* kTargetChanged = "установленная программа уже изменилась";
inline constexpr const char* kBackupFailed = "не удалось сохранить предыдущую программу";  // + ": "
inline constexpr const char* kBackupMismatch = "копия не совпала с установленной программой";
inline constexpr const char* kBackupDiffers = "резервная программа уже существует и отличается";
inline constexpr const char* kNextExists = "файл установки уже существует";
inline constexpr const char* kReplaceFailed =
    "обновление отменено, предыдущая программа сохранена";  // + ": " + cause

// Kept catalogs and version folders.
inline constexpr const char* kCatalogMismatch =
    "скачанный каталог не совпадает с проверенным релизом";
inline constexpr const char* kArtifactMismatch =
    "файл обновления не принадлежит проверенному каталогу";
inline constexpr const char* kCachedCatalogUnavailable =
    "каталог скачанного обновления недоступен";  // + ": " + cause
inline constexpr const char* kBadRestartArguments = "неверные параметры перезапуска";

}  // namespace talvex::updater::text

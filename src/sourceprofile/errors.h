// Texts of the snapshot reader's errors, in one place. Tests compare them literally.
//
// The cursor's own errors (truncation, number range, text bounds and encoding) reach callers only
// inside "повреждён заголовок KeyW: %v" and "элемент %s: %w".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace talvex::sourceprofile::errors {

// "неподдерживаемый формат снимка"
extern const char* const kUnsupportedFormat;
// "блок KeyW не найден"
extern const char* const kNoKeywordBlock;
// "не распознана структура строк KeyW"
extern const char* const kKeywordRowsUnknown;
// "старый UTF-16 снимок обрезан"
extern const char* const kLegacyTruncated;
// "неподдерживаемый UTF-16 снимок"
extern const char* const kLegacyUnsupported;
// "старый снимок содержит пустую строку запроса"
extern const char* const kLegacyEmptyPhrase;
// "неверная частотность в старом снимке"
extern const char* const kLegacyFrequency;
// "неверная позиция в старом снимке"
extern const char* const kLegacyPosition;
// "неверная дата позиции в старом снимке"
extern const char* const kLegacyDate;
// "неверная ссылка на релевантную страницу в старом снимке"
extern const char* const kLegacyRelevantPage;
// "снимок не помещается в архив: запись больше 256 МиБ"
extern const char* const kTooLargeForArchive;
// "старый снимок содержит больше %d запросов"
Error legacyRecords(std::size_t limit);
// "в черновике отсутствует подтверждённый блок KeyW"
extern const char* const kDraftNoKeywordBlock;
// "граница корпуса черновика не подтверждена"
extern const char* const kDraftNoBoundary;
// "корпус черновика"
extern const char* const kDraftCorpus;

// "неподдерживаемый подформат QXv2: %d"
Error unsupportedSubformat(unsigned subformat);
// "блок KeyW содержит %d столбцов"
Error keywordColumns(unsigned count);
// "повреждён заголовок KeyW: %v", with "неверный тип блока" when the cursor had no error
Error keywordHeader(const Error* cursorError);
// "группа %s: некорректный флаг включения %d"
Error groupEnabled(std::string_view tag, unsigned value);
// "элемент %s имеет неподдерживаемый тип %d"
Error elementKind(std::string_view tag, unsigned kind);
// "элемент %s: строк %d вместо %d"
Error elementRows(std::string_view tag, std::int64_t rows, std::size_t keywords);
// "элемент %s: недопустимое значение позиции на строке %d"
Error elementPosition(std::string_view tag, std::size_t row);
// "элемент %s: %w"
Error elementRead(std::string_view tag, Error cause);

// The cursor's errors; offsets are byte offsets from the start of the file.
// "снимок обрезан на смещении %d"
Error truncated(std::size_t offset);
// "целое поле превышает диапазон на смещении %d"
Error numberRange(std::size_t offset);
// "повреждено целое число переменной длины на смещении %d"
Error varintCorrupt(std::size_t offset);
// "строка выходит за снимок на смещении %d"
Error textPastEnd(std::size_t offset);
// "неверный UTF-8 на смещении %d"
Error invalidUTF8(std::size_t offset);
// "некорректное число строк на смещении %d"
Error rowCount(std::size_t offset);

}  // namespace talvex::sourceprofile::errors

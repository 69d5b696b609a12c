/*
 * Builds the Russian error texts of the snapshot reader: fixed messages are plain string
 * constants, and messages that carry a value are formatted by small functions returning an Error.
 * The functions keep no state and check nothing, so the caller decides that a condition failed and
 * passes the numbers to show. Tests compare the texts literally, so a change of wording or
 * punctuation here has to be matched there.
 */
#include "sourceprofile/errors.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace talvex::sourceprofile::errors {

// These constants have external linkage only because the included header declares them extern; a
// const pointer at namespace scope would otherwise be private to this file.
const char* const kUnsupportedFormat = "неподдерживаемый формат снимка";
const char* const kNoKeywordBlock = "блок KeyW не найден";
const char* const kKeywordRowsUnknown = "не распознана структура строк KeyW";
const char* const kLegacyTruncated = "старый UTF-16 снимок обрезан";
const char* const kLegacyUnsupported = "неподдерживаемый UTF-16 снимок";
const char* const kLegacyEmptyPhrase = "старый снимок содержит пустую строку запроса";
const char* const kLegacyFrequency = "неверная частотность в старом снимке";
const char* const kLegacyPosition = "неверная позиция в старом снимке";
const char* const kLegacyDate = "неверная дата позиции в старом снимке";
const char* const kLegacyRelevantPage = "неверная ссылка на релевантную страницу в старом снимке";
// The limit is part of the literal, so a change of kMaxSourceBytes does not reach this text.
const char* const kTooLargeForArchive = "снимок не помещается в архив: запись больше 256 МиБ";
const char* const kDraftNoKeywordBlock = "в черновике отсутствует подтверждённый блок KeyW";
const char* const kDraftNoBoundary = "граница корпуса черновика не подтверждена";
const char* const kDraftCorpus = "корпус черновика";

// Shows the limit, not the number of records found: 2000000 gives "больше 2000000 запросов".
Error legacyRecords(std::size_t limit) {
  return Error(fmt::format("старый снимок содержит больше {} запросов", limit));
}
Error unsupportedSubformat(unsigned subformat) {
  return Error(fmt::format("неподдерживаемый подформат QXv2: {}", subformat));
}
Error keywordColumns(unsigned count) {
  return Error(fmt::format("блок KeyW содержит {} столбцов", count));
}
// The pointer may be null and is read only during the call.
Error keywordHeader(const Error* cursorError) {
  // The cause's text is copied, not wrapped: "%v". Without one only the kind byte was wrong.
  return Error(fmt::format("повреждён заголовок KeyW: {}",
                           cursorError != nullptr ? cursorError->text()
                                                  : std::string("неверный тип блока")));
}
Error groupEnabled(std::string_view tag, unsigned value) {
  return Error(fmt::format("группа {}: некорректный флаг включения {}", tag, value));
}
Error elementKind(std::string_view tag, unsigned kind) {
  return Error(fmt::format("элемент {} имеет неподдерживаемый тип {}", tag, kind));
}
// The count found comes first, the expected one second. `rows` is signed, so a negative count
// shows as it is: -1 against 10 keywords reads "строк -1 вместо 10".
Error elementRows(std::string_view tag, std::int64_t rows, std::size_t keywords) {
  return Error(fmt::format("элемент {}: строк {} вместо {}", tag, rows, keywords));
}
Error elementPosition(std::string_view tag, std::size_t row) {
  return Error(fmt::format("элемент {}: недопустимое значение позиции на строке {}", tag, row));
}
// The prefix has no colon, unlike the full text in the header; wrap() receives the cause as an
// Error, not as copied text as in keywordHeader.
Error elementRead(std::string_view tag, Error cause) {
  return wrap(fmt::format("элемент {}", tag), std::move(cause));
}

// The offset is printed unchanged here and in the functions below, so a caller working within a
// slice must first add the slice's start.
Error truncated(std::size_t offset) {
  return Error(fmt::format("снимок обрезан на смещении {}", offset));
}
Error numberRange(std::size_t offset) {
  return Error(fmt::format("целое поле превышает диапазон на смещении {}", offset));
}
Error varintCorrupt(std::size_t offset) {
  return Error(fmt::format("повреждено целое число переменной длины на смещении {}", offset));
}
Error textPastEnd(std::size_t offset) {
  return Error(fmt::format("строка выходит за снимок на смещении {}", offset));
}
Error invalidUTF8(std::size_t offset) {
  return Error(fmt::format("неверный UTF-8 на смещении {}", offset));
}
Error rowCount(std::size_t offset) {
  return Error(fmt::format("некорректное число строк на смещении {}", offset));
}

}  // namespace talvex::sourceprofile::errors

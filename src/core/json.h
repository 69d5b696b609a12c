// JSON reading and writing over nlohmann.
//
// Writing replaces invalid UTF-8 (answers and texts of services may hold it). The strict reader
// refuses duplicate keys, trailing data and documents deeper or larger than its limits; record
// readers refuse unknown keys with checkKnownKeys.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex {

// Compact JSON text; invalid UTF-8 replaced by U+FFFD.
std::string dumpJson(const Json& value);
// Indented by `indent` blanks, as the configuration files are written.
std::string dumpJsonIndented(const Json& value, int indent = 2);

struct JsonLimits {
  std::size_t maxDepth = 64;
  std::size_t maxBytes = 64u << 20;
};

// Parses one JSON document. Fails on malformed text, a duplicate key in any object (compared
// after unescaping), data after the document (blanks aside), or a limit. Invalid UTF-8 inside
// strings is read as U+FFFD, as services' answers may hold it. Error texts:
// "неверный JSON: повторяющийся ключ \"id\"", "неверный JSON: данные после документа",
// "неверный JSON: вложенность глубже %d", "неверный JSON: документ больше %d байт",
// "неверный JSON: синтаксическая ошибка в позиции %d" (bytes from the start).
// Each failure carries a JsonErrorDetail saying which rule the text broke.
Result<Json> parseStrictJson(std::string_view text, JsonLimits limits = {});

// What a failure of parseStrictJson was, for callers with texts of their own.
struct JsonErrorDetail : ErrorDetail {
  enum class Kind { syntax, duplicateKey, trailingData, tooDeep, tooLarge };
  JsonErrorDetail(Kind k, std::size_t at) : kind(k), position(at) {}
  Kind kind;
  // Syntax errors: bytes read when the parser stopped (the offending byte is the last of them).
  std::size_t position;
};

// Fails with "неизвестное поле %q" for the first key of `object` not in `known`; a value that is
// not an object has no keys and passes.
Status checkKnownKeys(const Json& object, std::initializer_list<std::string_view> known);

// Equal without regard to ASCII case, as the program's lenient readers compare keys.
bool equalFoldASCII(std::string_view a, std::string_view b);

// The value under `key` in `object`: the exact key first, else the first key equal to it without
// regard to ASCII case; null when there is none or `object` is not an object.
const Json* findKeyFold(const Json& object, std::string_view key);

}  // namespace talvex

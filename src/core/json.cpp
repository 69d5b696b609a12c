#include "core/json.h"
#include "core/json_string.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/unicode.h"

namespace talvex {
namespace {

using Handler = nlohmann::detail::error_handler_t;
using Kind = JsonErrorDetail::Kind;

// Builds the document from SAX events, refusing what nlohmann's own builder would let through:
// duplicate keys (it keeps the last), and nesting deeper than the limit.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
  explicit StrictBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return refuse(Kind::syntax, "неверный JSON: двоичные данные"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      return refuse(Kind::duplicateKey, "неверный JSON: повторяющийся ключ " + quote(k));
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (error_) return false;
    position_ = position;
    if (complete_) {
      kind_ = Kind::trailingData;
      error_ = "неверный JSON: данные после документа";
    } else {
      kind_ = Kind::syntax;
      error_ = fmt::format("неверный JSON: синтаксическая ошибка в позиции {}", position);
    }
    return false;
  }

  std::optional<std::string> error() const { return error_; }
  Kind kind() const { return kind_; }
  std::size_t position() const { return position_; }
  Json take() { return std::move(root_); }

private:
  struct Frame {
    Json* value;
    std::string key;                       // objects: the key of the next member
    std::unordered_set<std::string> keys;  // objects: keys seen so far
  };

  // Places `v` in the open container (or as the document) and returns where it now lives.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(v));
      return &top.back();
    }
    // The key is known to be new: append without ordered_map's linear search.
    auto& members = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(stack_.back().key), std::move(v));
    return &members.back().second;
  }

  bool put(Json v) {
    place(std::move(v));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= maxDepth_) {
      return refuse(Kind::tooDeep, fmt::format("неверный JSON: вложенность глубже {}", maxDepth_));
    }
    // Members go into the container only while it is the innermost open one, so the pointer
    // into the parent stays valid until it closes.
    Json* where = place(std::move(container));
    stack_.push_back(Frame{where, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool refuse(Kind kind, std::string text) {
    kind_ = kind;
    error_ = std::move(text);
    return false;
  }

  const std::size_t maxDepth_;
  Json root_;
  std::vector<Frame> stack_;
  bool complete_ = false;
  Kind kind_ = Kind::syntax;
  std::size_t position_ = 0;
  std::optional<std::string> error_;
};

Error jsonError(JsonErrorDetail::Kind kind, std::size_t position, std::string text) {
  return Error::withDetail(std::move(text), std::make_shared<JsonErrorDetail>(kind, position));
}

// True when the dump copies `v` as it stands: no byte that JSON or a page needs escaped (control
// characters, '"', '\\', '<', '>', '&') and only well-formed UTF-8 (no overlong form, surrogate or
// code point above U+10FFFF), as its decoder reads it.
bool copiedAsIs(std::string_view v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const auto* const end = p + v.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
      ++p;
      continue;
    }
    // The ranges of the second byte narrow for the lead bytes E0, ED, F0 and F4.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::ptrdiff_t width = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < width || p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < width; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += width;
  }
  return true;
}

}  // namespace

void appendJsonStringInside(std::string& out, std::string_view text, bool pageSafe) {
  if (copiedAsIs(text)) {
    out.append(text);
    return;
  }
  // Escapes and replacements exactly as the dump writes them.
  const std::string dumped = Json(std::string(text)).dump(-1, ' ', false, Handler::replace);
  const std::string_view inside = std::string_view(dumped).substr(1, dumped.size() - 2);
  if (pageSafe) {
    appendPageSafe(out, inside);
  } else {
    out.append(inside);
  }
}

void appendPageSafe(std::string& out, std::string_view json) {
  for (char c : json) {
    switch (c) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      out += c;
    }
  }
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Handler::replace);
}

std::string dumpJsonIndented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Handler::replace);
}

Result<Json> parseStrictJson(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.maxBytes) {
    return fail(jsonError(Kind::tooLarge, 0,
                          fmt::format("неверный JSON: документ больше {} байт", limits.maxBytes)));
  }
  // Invalid bytes outside strings stay syntax errors: U+FFFD is no JSON token.
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = toValidUTF8(text);
    text = repaired;
  }
  StrictBuilder builder(limits.maxDepth);
  bool parsed = false;
  try {
    parsed =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                        /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(jsonError(Kind::syntax, 0, fmt::format("неверный JSON: {}", e.what())));
  }
  if (!parsed) {
    return fail(jsonError(builder.kind(), builder.position(),
                          builder.error().value_or("неверный JSON: синтаксическая ошибка")));
  }
  return builder.take();
}

Status checkKnownKeys(const Json& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return ok();
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (std::string_view k : known) {
      if (k == key) {
        found = true;
        break;
      }
    }
    if (!found) return fail("неизвестное поле " + quote(key));
  }
  return ok();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

const Json* findKeyFold(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace talvex

/*
 * Converts the feedback records to and from JSON, with one list of fields per record serving both
 * directions. valueOf runs that list with a Writer and readRecord runs it with a Reader; nested
 * records come back through the same two functions. Decoding from bytes first parses strictly,
 * refusing repeated keys, and then fills the record. The entry point chooses strict or lenient
 * reading, and nested records inherit the choice. A caller's output is assigned only after the
 * whole record has been read.
 */
#include "feedback/json.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/quote.h"
#include "feedback/errors.h"

namespace talvex::feedback {
namespace {

// These traits choose the branch for a field's type at compile time, in both valueOf and
// Reader::read.
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// The attachments list is only ever counted: a valid message has none.
struct Attachments {
  // Refers to the count inside the message being read, so the reader can set it directly.
  std::size_t& count;
};
struct ConstAttachments {
  const std::size_t& count;
};

// ---- writing ----

template <typename T> Json valueOf(const T& v);

class Writer {
public:
  template <typename T> Writer& operator()(const char* key, const T& v) {
    json_[key] = valueOf(v);
    return *this;
  }
  Writer& operator()(const char* key, ConstAttachments) {
    // The count is not consulted: the key is written with an empty array.
    json_[key] = Json::array();
    return *this;
  }
  // Leaves the writer spent; call it once, after the last field.
  Json take() { return std::move(json_); }

private:
  // Starts as an object so that a record without fields would still give {} and not null.
  Json json_ = Json::object();
};

// ---- reading ----

Error typeError(const char* key, const char* expected) {
  return Error(std::string("поле \"") + key + "\": ожидается " + expected);
}

// Declared ahead because Reader::read needs it for nested records, while its body needs the
// complete Reader.
template <typename T> Status readRecord(const Json& json, T& out, bool lenient);

// Reads the fields of one object, keeping the first error. Strict: exact names, and afterwards
// every key of the object must have been asked for. Lenient: names without regard to ASCII
// case, unknown keys ignored.
class Reader {
public:
  // The object is held by reference and must outlive the reader.
  Reader(const Json& object, bool lenient) : object_(object), lenient_(lenient) {}

  template <typename T> Reader& operator()(const char* key, T& out) {
    // Noted even when the key is absent or null, so that finish knows every name the record has.
    asked_.push_back(key);
    if (error_) return *this;
    const Json* value = find(key);
    // Absent and null mean the same: the field keeps its default. Required fields must therefore
    // be checked by the caller, as readReceipt does for its three keys.
    if (value == nullptr || value->is_null()) return *this;
    if (auto st = read(key, *value, out); !st) error_ = st.error();
    return *this;
  }
  Reader& operator()(const char* key, Attachments out) {
    asked_.push_back(key);
    if (error_) return *this;
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return *this;
    if (!value->is_array()) {
      error_ = typeError(key, "массив");
    } else {
      // Elements are not inspected: [1, "a"] simply gives 2.
      out.count = value->size();
    }
    return *this;
  }

  // Has to run after the field list; before that, a strict reader would call every key unknown. A
  // nested object is checked by its own reader, so only this level's keys are compared.
  Status finish() const {
    if (error_) return fail(*error_);
    if (lenient_) return ok();
    for (const auto& [key, value] : object_.items()) {
      bool known = false;
      for (const char* k : asked_) {
        if (key == k) {
          known = true;
          break;
        }
      }
      if (!known) return fail("неизвестное поле " + quote(key));
    }
    return ok();
  }

private:
  const Json* find(const char* key) const {
    // The exact name is tried first, so a lenient object holding both "Title" and "title" yields
    // "title". Otherwise the first key that matches without regard to case is taken.
    if (auto it = object_.find(key); it != object_.end()) return &*it;
    if (!lenient_) return nullptr;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (equalFoldASCII(it.key(), key)) return &*it;
    }
    return nullptr;
  }

  template <typename T> Status read(const char* key, const Json& j, T& out) {
    if constexpr (IsOptional<T>::value) {
      // The value is read as its inner type first, so a failure leaves the optional as it was.
      typename T::value_type value{};
      if (auto st = read(key, j, value); !st) return st;
      out = std::move(value);
      return ok();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return fail(typeError(key, "массив"));
      T list;
      for (const Json& e : j) {
        typename T::value_type value{};
        // Null is skipped for whole fields only. As an element it reaches the type test, so ["a",
        // null] fails in a list of strings. The error names the list's key, not the position.
        if (auto st = read(key, e, value); !st) return st;
        list.push_back(std::move(value));
      }
      out = std::move(list);
      return ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return fail(typeError(key, "строка"));
      out = j.get<std::string>();
      return ok();
    } else if constexpr (std::is_same_v<T, bool>) {
      // No conversion from other types: 0, 1 and "true" are refused.
      if (!j.is_boolean()) return fail(typeError(key, "логическое значение"));
      out = j.get<bool>();
      return ok();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (j.is_number_unsigned()) {
        // Without this bound the cast would turn large values negative: 9223372036854775807 is
        // accepted, 9223372036854775808 is not.
        if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
          return fail(typeError(key, "целое число"));
        out = static_cast<std::int64_t>(j.get<std::uint64_t>());
        return ok();
      }
      // Negative integers are read here; a number held as a fraction, such as 1.5, is refused.
      if (!j.is_number_integer()) return fail(typeError(key, "целое число"));
      out = j.get<std::int64_t>();
      return ok();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // Negative numbers and fractions fail this test, so no value is wrapped or rounded.
      if (!j.is_number_unsigned()) return fail(typeError(key, "неотрицательное целое число"));
      out = j.get<std::uint64_t>();
      return ok();
    } else {
      if (!j.is_object()) return fail(typeError(key, "объект"));
      T value{};
      // The nested record is read with the same strictness, and its error gains this field's name,
      // so a deep failure shows the path to it.
      if (auto st = readRecord(j, value, lenient_); !st)
        return fail(wrap(std::string("поле \"") + key + "\"", st.error()));
      out = std::move(value);
      return ok();
    }
  }

  const Json& object_;
  const bool lenient_;
  // Only pointers are stored, so keys must outlive the reader; the field lists pass string
  // literals.
  std::vector<const char*> asked_;
  std::optional<Error> error_;
};

// ---- the field lists: each record's keys once, for the writer and the reader ----

template <typename F, Is<FeedbackInput> R> void fields(F& f, R& v) {
  // Names in these lists are the stored and transmitted format. Renaming one changes writing and
  // reading together, and strict reading then refuses documents that still use the old name. A
  // member left out of its list is neither written nor read.
  f("type", v.type);
  f("category", v.category);
  f("title", v.title);
  f("description", v.description);
  f("contactEmail", v.contactEmail);
  f("includeDiagnostics", v.includeDiagnostics);
}

template <typename F, Is<FeedbackAppDiagnostics> R> void fields(F& f, R& v) {
  f("version", v.version);
  f("platform", v.platform);
  f("arch", v.arch);
  f("runtimeVersion", v.runtimeVersion);
  f("releaseChannel", v.releaseChannel);
}

template <typename F, Is<FeedbackJobDiagnostics> R> void fields(F& f, R& v) {
  f("queued", v.queued);
  f("running", v.running);
  f("done", v.done);
  f("error", v.error);
  f("cancelled", v.cancelled);
}

template <typename F, Is<FeedbackProviderDiagnostics> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("enabled", v.enabled);
  f("configured", v.configured);
  f("status", v.status);
  f("successfulRequests", v.successfulRequests);
  f("failedRequests", v.failedRequests);
  f("inFlight", v.inFlight);
  f("maxConcurrency", v.maxConcurrency);
}

template <typename F, Is<FeedbackStatusDiagnostics> R> void fields(F& f, R& v) {
  f("status", v.status);
}

template <typename F, Is<FeedbackWorkspaceDiagnostics> R> void fields(F& f, R& v) {
  f("enabled", v.enabled);
  f("status", v.status);
}

template <typename F, Is<FeedbackDiagnostics> R> void fields(F& f, R& v) {
  f("app", v.app);
  f("jobs", v.jobs);
  f("providers", v.providers);
  f("updater", v.updater);
  f("workspace", v.workspace);
}

template <typename F, Is<FeedbackPayload> R> void fields(F& f, R& v) {
  f("schema", v.schema);
  f("product", v.product);
  f("type", v.type);
  f("requestId", v.requestId);
  f("installationId", v.installationId);
  f("createdAt", v.createdAt);
  f("appVersion", v.appVersion);
  f("category", v.category);
  f("title", v.title);
  f("description", v.description);
  f("contactEmail", v.contactEmail);
  f("consent", v.consent);
  f("diagnostics", v.diagnostics);
  // The record's constness tells the direction: valueOf passes a const record to the writer,
  // readRecord a mutable one to the reader.
  if constexpr (std::is_const_v<R>) {
    f("attachments", ConstAttachments{v.attachments});
  } else {
    f("attachments", Attachments{v.attachments});
  }
}

template <typename F, Is<FeedbackReceipt> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("receivedAt", v.receivedAt);
  // May stay empty after reading, when the key is null or absent; deliver relies on readReceipt to
  // have ruled that out.
  f("duplicate", v.duplicate);
}

template <typename F, Is<FeedbackItem> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("type", v.type);
  f("title", v.title);
  f("createdAt", v.createdAt);
  f("status", v.status);
  f("error", v.error);
  f("receipt", v.receipt);
}

template <typename F, Is<FeedbackRecord> R> void fields(F& f, R& v) {
  f("item", v.item);
  f("form", v.form);
  f("wire", v.wire);
}

template <typename F, Is<FeedbackDisk> R> void fields(F& f, R& v) {
  f("schema", v.schema);
  f("installationId", v.installationId);
  f("form", v.form);
  f("previewId", v.previewId);
  f("records", v.records);
}

template <typename F, Is<FeedbackPreview> R> void fields(F& f, R& v) {
  // Needed for writing only, like the state's list below: none of the decoding entry points reads
  // a preview or a state.
  f("id", v.id);
  f("createdAt", v.createdAt);
  f("endpoint", v.endpoint);
  f("payload", v.payload);
}

template <typename F, Is<FeedbackState> R> void fields(F& f, R& v) {
  f("form", v.form);
  f("preview", v.preview);
  f("items", v.items);
  f("busy", v.busy);
  f("error", v.error);
}

template <typename T> Json valueOf(const T& v) {
  if constexpr (IsOptional<T>::value) {
    // An empty optional is written as null instead of being left out. The reader treats null as
    // not given, so the value survives a round trip.
    return v ? valueOf(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& e : v)
      array.push_back(valueOf(e));
    return array;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else {
    // Whatever is not an optional, a list, a string or a number is taken for a record, so a new
    // record type without a field list does not compile.
    Writer w;
    fields(w, v);
    return w.take();
  }
}

template <typename T> Status readRecord(const Json& json, T& out, bool lenient) {
  if (!json.is_object()) return fail("ожидается объект");
  Reader r(json, lenient);
  // Reading starts from a fresh value, so keys missing from the JSON give defaults and never leave
  // old contents of `out` behind.
  T value{};
  fields(r, value);
  if (auto st = r.finish(); !st) return st;
  out = std::move(value);
  return ok();
}

// The core reader's failure in this subsystem's words; the core's error stays the cause.
Error strictError(std::string_view bytes, const Error& err) {
  const auto* detail = findDetail<JsonErrorDetail>(err);
  // Errors without the parser's detail pass through unchanged.
  if (detail == nullptr) return err;
  switch (detail->kind) {
  case JsonErrorDetail::Kind::duplicateKey:
    return Error::withCause(errors::kRepeatedKey, err);
  case JsonErrorDetail::Kind::trailingData:
    return Error::withCause(errors::kTrailingJSON, err);
  case JsonErrorDetail::Kind::syntax:
    // The position counts from 1 and may be 0 or past the end, so it is bounded before use. In
    // {"a":} a position of 6 looks at index 5, the closing brace, and gives kBadJSON; an error on
    // another character keeps the core's text.
    if (detail->position > 0 && detail->position <= bytes.size()) {
      char at = bytes[detail->position - 1];
      if (at == ']' || at == '}') return Error::withCause(errors::kBadJSON, err);
    }
    return err;
  default:
    return err;
  }
}

template <typename T> Status decodeStrict(std::string_view bytes, T& out) {
  // Repeated keys must be caught while parsing: once the object is built, the repeat can no longer
  // be seen.
  auto json = feedbackUniqueJSON(bytes);
  if (!json) return fail(json.error());
  return readRecord(*json, out, false);
}

}  // namespace

// These overloads are the way in from outside, since the templates they call are local to this
// source.
Json toJson(const FeedbackInput& value) {
  return valueOf(value);
}
Json toJson(const FeedbackDiagnostics& value) {
  return valueOf(value);
}
Json toJson(const FeedbackPayload& value) {
  return valueOf(value);
}
Json toJson(const FeedbackReceipt& value) {
  return valueOf(value);
}
Json toJson(const FeedbackItem& value) {
  return valueOf(value);
}
Json toJson(const FeedbackRecord& value) {
  return valueOf(value);
}
Json toJson(const FeedbackDisk& value) {
  return valueOf(value);
}
Json toJson(const FeedbackPreview& value) {
  return valueOf(value);
}
Json toJson(const FeedbackState& value) {
  return valueOf(value);
}

// Also used on its own by readReceipt, which needs the parsed object to compare its key set before
// filling the record.
Result<Json> feedbackUniqueJSON(std::string_view bytes) {
  auto json = parseStrictJson(bytes);
  if (!json) return fail(strictError(bytes, json.error()));
  return json;
}

// Checks names and types only; lengths, allowed values and other rules of the record are left to
// the caller.
Status feedbackDecode(std::string_view bytes, FeedbackDisk& out) {
  return decodeStrict(bytes, out);
}
Status feedbackDecode(std::string_view bytes, FeedbackPayload& out) {
  return decodeStrict(bytes, out);
}
Status feedbackDecode(std::string_view bytes, FeedbackReceipt& out) {
  return decodeStrict(bytes, out);
}

// For JSON that is already parsed. Pass it the result of feedbackUniqueJSON, because repeated keys
// cannot be detected here.
Status readStrict(const Json& json, FeedbackReceipt& out) {
  return readRecord(json, out, false);
}

Result<FeedbackInput> readFeedbackInputArgument(const Json& json) {
  FeedbackInput form;
  // Lenient about names only: unknown keys are ignored and case is folded, but a value of the
  // wrong type still fails. Missing fields keep their defaults, so {} gives a default form.
  if (auto st = readRecord(json, form, true); !st) return fail(st.error());
  return form;
}

}  // namespace talvex::feedback

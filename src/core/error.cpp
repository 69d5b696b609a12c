/*
 * Builds errors as chains of causes and searches those chains. The factories start from a plain
 * text and attach a cause, an identity or a detail; wrap composes its text and goes through
 * withCause, and is() walks from the outermost error inwards. An identity is matched by the
 * address of its constant, so two identities with equal texts stay different.
 */
#include "core/error.h"

namespace talvex {

const ErrorIdentity ErrNotSynced{"съём ещё не синхронизирован"};
const ErrorIdentity ErrInTrash{"объект находится в корзине; сначала восстановите его"};
const ErrorIdentity ErrCanceled{"context canceled"};
const ErrorIdentity ErrDeadline{"context deadline exceeded"};
const ErrorIdentity ErrNoRows{"sql: no rows in result set"};
const ErrorIdentity ErrNoMemory{"недостаточно памяти для этой операции"};

Error Error::withCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withIdentity(std::string text, const ErrorIdentity& identity) {
  Error e(std::move(text));
  e.identity_ = &identity;
  return e;
}

Error Error::withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(text));
  e.detail_ = std::move(detail);
  return e;
}

Error Error::withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause) {
  Error e = withCause(std::move(text), std::move(cause));
  e.detail_ = std::move(detail);
  return e;
}

Error wrap(std::string_view prefix, Error cause) {
  std::string text;
  // The 2 makes room for ": ". The text must be complete before `cause` is moved away below.
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error::withCause(std::move(text), std::move(cause));
}

std::string userText(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kRussian[] = {
      {"context canceled", "операция отменена"},
      {"context deadline exceeded", "истекло время ожидания"},
      // A worded refusal says what was not found; the database's words after it add nothing.
      {": sql: no rows in result set", ""},
  };
  std::string out(text);
  for (const auto& [english, russian] : kRussian) {
    // The search goes on after the replacement, so inserted text is not scanned again. With an
    // empty replacement "x: sql: no rows in result set" becomes "x"; the same words without the
    // leading colon stay.
    for (auto at = out.find(english); at != std::string::npos;
         at = out.find(english, at + russian.size())) {
      out.replace(at, english.size(), russian);
    }
  }
  return out;
}

bool is(const Error& err, const ErrorIdentity& identity) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->identity() == &identity) return true;
  }
  return false;
}

}  // namespace talvex

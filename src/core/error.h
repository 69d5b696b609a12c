// Error values shared by every subsystem.
//
// An Error is a text, an optional cause and an optional identity. Texts are what the user or the
// interface sees; identities and causes are what callers test. wrap() keeps the cause reachable
// (like a "%w" in a message), errorf()-style copies keep only the text (a "%v").
//
// Thread contract: immutable. Copies share their cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace talvex {

// A named error value compared by address: declare one as `extern const ErrorIdentity X;` and
// define it once with its text.
struct ErrorIdentity {
  const char* text;
};

// Extra facts an error may carry through wrapping (the class of a service failure, a database
// result code). Find them with findDetail<T>(err).
class ErrorDetail {
public:
  virtual ~ErrorDetail() = default;
};

class Error {
public:
  // An error with `text` and nothing else.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The identity's own error: text of the identity, the identity attached.
  Error(const ErrorIdentity& identity) : text_(identity.text), identity_(&identity) {}  // NOLINT

  // An error with its own full `text` whose cause stays reachable. Use when the cause's text
  // stands somewhere other than after "prefix: ".
  static Error withCause(std::string text, Error cause);
  // `text` with an identity; for identities whose text varies (a no-rows error with a detail).
  static Error withIdentity(std::string text, const ErrorIdentity& identity);
  // `text` carrying `detail`, optionally with a cause.
  static Error withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
  static Error withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause);

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }
  const ErrorIdentity* identity() const { return identity_; }
  const ErrorDetail* detail() const { return detail_.get(); }

private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const ErrorIdentity* identity_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
};

// "prefix: cause" with the cause kept reachable.
Error wrap(std::string_view prefix, Error cause);

// `text` as the user reads it: the low-level English texts of a cancelled context and of an
// expired deadline, wherever they stand in a chain of causes, replaced by Russian ones
// ("операция отменена", "истекло время ожидания"); any other text unchanged.
std::string userText(std::string_view text);

// True when `err` or any cause in its chain has `identity`.
bool is(const Error& err, const ErrorIdentity& identity);

// The first detail of type T in the chain, or null.
template <typename T> const T* findDetail(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const ErrorIdentity& identity) {
  return std::unexpected<Error>(Error(identity));
}
inline Status ok() {
  return {};
}

// Shared identities. Texts are the program's own and must not change.
extern const ErrorIdentity ErrNotSynced;  // "съём ещё не синхронизирован"
extern const ErrorIdentity ErrInTrash;  // "объект находится в корзине; сначала восстановите его"
extern const ErrorIdentity ErrCanceled;  // "context canceled"
extern const ErrorIdentity ErrDeadline;  // "context deadline exceeded"
extern const ErrorIdentity ErrNoRows;    // "sql: no rows in result set"
// An allocation that failed: never a sign of damaged data.
extern const ErrorIdentity ErrNoMemory;  // "недостаточно памяти для этой операции"

}  // namespace talvex

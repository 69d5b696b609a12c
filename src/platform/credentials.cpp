/*
 * Stores, finds and deletes API keys by service id, once over libsecret and once in a map. A
 * libsecret call first checks the caller's context, then builds the account name and a scope that
 * joins the context, the time-out and a GCancellable, and last turns a GError into an error naming
 * the context's end where there was one. The map variant runs under one mutex and logs a call
 * before anything can refuse it. Both writes share one size check, so a key too long for one is
 * too long for the other.
 */
#include "platform/credentials.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstdint>
#include <utility>

namespace talvex::platform {
namespace {

// Part of the lookup attributes as well as the label: with another value here, keys already stored
// would no longer be found.
constexpr const char* kServiceName = "Talvex";

// Attribute names and the schema name are what other tools (secret-tool, Seahorse) see; they must
// not change once keys are stored under them.
const SecretSchema* credentialSchema() {
  static const SecretSchema schema = [] {
    // Zeroed first, because libsecret reads the attribute list up to the first entry with a null
    // name.
    SecretSchema s{};
    s.name = "org.talvex.Credential";
    // With this flag the schema name takes part in matching too, so an entry with equal attributes
    // under another schema is not found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// One libsecret call's bounds: a child of the caller's context that also ends after the
// source's time-out, and a GCancellable cancelled when it ends.
class CallScope {
public:
  CallScope(const Context& parent, std::chrono::milliseconds timeout)
      : scope_(Context::withTimeout(parent, timeout)), cancellable_(g_cancellable_new()) {
    // The callback gets the bare pointer and holds no reference of its own, so it has to be
    // removed before the destructor drops the cancellable.
    GCancellable* c = cancellable_;
    callbackId_ = scope_.first.onDone([c] { g_cancellable_cancel(c); });
  }
  ~CallScope() {
    // After removeOnDone the callback is not running and never will, so the cancellable can go.
    scope_.first.removeOnDone(callbackId_);
    // Ends the child context only after the callback is gone, so finishing a call normally does
    // not cancel its GCancellable.
    scope_.second();
    g_object_unref(cancellable_);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The failure of the call: the context's end when that is what stopped it, else the
  // service's own message. libsecret's messages name no secret.
  Error failure(const GError* err) const {
    // Asked first: a call stopped through the cancellable also reports a GError, but that one says
    // only that it was cancelled and would lose the context's error from the chain.
    if (auto ended = scope_.first.err()) return wrap("Secret Service", *ended);
    return Error(fmt::format("Secret Service: {}", err != nullptr && err->message != nullptr
                                                       ? err->message
                                                       : "неизвестная ошибка"));
  }

private:
  std::pair<Context, CancelFunc> scope_;
  GCancellable* cancellable_;
  std::uint64_t callbackId_ = 0;
};

// Frees the GError on every return path. It starts as null because GLib wants an empty error slot
// passed in.
struct GErrorHolder {
  GError* err = nullptr;
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (err != nullptr) g_error_free(err);
  }
};

}  // namespace

std::string credentialAccount(std::string_view serviceId) {
  return fmt::format("provider:{}:api-key", serviceId);
}

Status checkKeySize(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return fail(fmt::format("ключ API длиннее {} байт", kMaxKeyBytes));
  return ok();
}

Result<std::optional<std::string>> SecretServiceKeySource::read(const Context& ctx,
                                                                std::string_view serviceId) {
  // An already ended context is answered here, before the Secret Service is asked for anything.
  if (auto live = ctx.check(); !live) return fail(wrap("Secret Service", live.error()));
  const std::string account = credentialAccount(serviceId);
  CallScope call(ctx, options_.timeout);
  GErrorHolder err;
  SecretValue* value = secret_password_lookup_binary_sync(credentialSchema(), call.cancellable(),
                                                          &err.err, "service", kServiceName,
                                                          "account", account.c_str(), nullptr);
  // Tested before the value: the lookup gives null both on failure and when nothing is stored, and
  // only the error tells the two apart.
  if (err.err != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return fail(call.failure(err.err));
  }
  if (value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  Result<std::optional<std::string>> out;
  // The limit itself is allowed: 2560 bytes are returned, 2561 are an error.
  if (length > kMaxKeyBytes) {
    out = fail(fmt::format("ключ в системном хранилище длиннее {} байт", kMaxKeyBytes));
  } else {
    // Copied by length, so a zero byte inside the key does not cut it. The bytes belong to the
    // value, hence the copy comes before the unref below.
    out = std::optional<std::string>(std::string(bytes, length));
  }
  secret_value_unref(value);
  return out;
}

Status SecretServiceKeySource::write(const Context& ctx, std::string_view serviceId,
                                     std::string_view key) {
  // The size is checked before the context, so an oversized key gives the same error whether or
  // not the context has ended.
  if (auto size = checkKeySize(key); !size) return size;
  if (auto live = ctx.check(); !live) return fail(wrap("Secret Service", live.error()));
  const std::string account = credentialAccount(serviceId);
  const std::string label = fmt::format("{}:{}", kServiceName, account);
  CallScope call(ctx, options_.timeout);
  GErrorHolder err;
  // libsecret keeps the copy in non-pageable memory and wipes it when freed.
  SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
  const gboolean stored = secret_password_store_binary_sync(
      credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.cancellable(),
      &err.err, "service", kServiceName, "account", account.c_str(), nullptr);
  // The store call is synchronous, so this reference can go before its result is looked at.
  secret_value_unref(value);
  // A refusal without a GError is a failure as well; the error text then falls back to the
  // unknown-error wording.
  if (!stored || err.err != nullptr) return fail(call.failure(err.err));
  return ok();
}

Status SecretServiceKeySource::remove(const Context& ctx, std::string_view serviceId) {
  if (auto live = ctx.check(); !live) return fail(wrap("Secret Service", live.error()));
  const std::string account = credentialAccount(serviceId);
  CallScope call(ctx, options_.timeout);
  GErrorHolder err;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(credentialSchema(), call.cancellable(), &err.err, "service",
                             kServiceName, "account", account.c_str(), nullptr);
  if (err.err != nullptr) return fail(call.failure(err.err));
  return ok();
}

Result<std::optional<std::string>> MemoryKeySource::read(const Context& ctx,
                                                         std::string_view serviceId) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("read {}", serviceId));
  // An ended context wins over the error set for reads, and both win over a stored key.
  if (auto live = ctx.check(); !live) return fail(live.error());
  if (readError_) return fail(*readError_);
  // The map's transparent comparison lets a string_view be looked up without building a string.
  auto it = keys_.find(serviceId);
  if (it == keys_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemoryKeySource::write(const Context& ctx, std::string_view serviceId,
                              std::string_view key) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("write {}", serviceId));
  if (auto size = checkKeySize(key); !size) return size;
  if (auto live = ctx.check(); !live) return fail(live.error());
  if (writeError_) return fail(*writeError_);
  keys_.insert_or_assign(std::string(serviceId), std::string(key));
  return ok();
}

Status MemoryKeySource::remove(const Context& ctx, std::string_view serviceId) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("remove {}", serviceId));
  if (auto live = ctx.check(); !live) return fail(live.error());
  // Removal shares its switch with writing; a removal that fails leaves the stored key in place.
  if (writeError_) return fail(*writeError_);
  if (auto it = keys_.find(serviceId); it != keys_.end()) keys_.erase(it);
  return ok();
}

void MemoryKeySource::failReads(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  readError_ = std::move(err);
}

void MemoryKeySource::failWrites(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(err);
}

std::vector<std::string> MemoryKeySource::calls() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the caller can go through it while other threads add calls.
  return calls_;
}

}  // namespace talvex::platform

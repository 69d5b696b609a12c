// The API keys of the search services in the desktop's Secret Service (GNOME Keyring, KWallet),
// reached through libsecret, and an in-memory stand-in for tests.
//
// An entry: schema "org.talvex.Credential" with the attributes service = "Talvex" and
// account = "provider:" + service id + ":api-key", label "Talvex:provider:<id>:api-key", in the
// default collection; the secret is the key's bytes (content type "text/plain").
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "platform/key_source.h"

namespace talvex::platform {

// The longest key either store accepts, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 2560;

// "provider:" + serviceId + ":api-key".
std::string credentialAccount(std::string_view serviceId);

// Success when `key` fits the limit; otherwise "ключ API длиннее 2560 байт".
[[nodiscard]] Status checkKeySize(std::string_view key);

// Thread contract: thread-safe (libsecret guards its shared connection and session; each
// synchronous call runs its own main context). Each call blocks until the Secret Service answers,
// `ctx` ends or the call's own time-out passes, whichever comes first; an unlock prompt of a locked
// keyring counts against it. Failures come back as errors ("Secret Service: ..."), never as
// exceptions; the context's error (ErrCanceled, ErrDeadline) stays reachable in the chain. A write
// or remove that ends by its deadline has an unknown outcome: the request may already be with the
// service, which can still carry it out (saving again settles it).
class SecretServiceKeySource final : public KeySource {
public:
  struct Options {
    // Upper bound of one call even when `ctx` has no deadline: the Secret Service may be
    // missing, hung, or waiting for a prompt nobody answers.
    std::chrono::milliseconds timeout{std::chrono::seconds(25)};
  };

  SecretServiceKeySource() = default;
  explicit SecretServiceKeySource(Options options) : options_(options) {}

  // A stored value over 2560 bytes (written by another program) is an error, not a key.
  Result<std::optional<std::string>> read(const Context& ctx, std::string_view serviceId) override;
  Status write(const Context& ctx, std::string_view serviceId, std::string_view key) override;
  Status remove(const Context& ctx, std::string_view serviceId) override;

private:
  const Options options_{};  // constant after construction
};

// Keys in a map, with switches that make reads or writes fail and a log of the calls (service
// ids only, never keys). Applies the same size limit as the Secret Service layer.
//
// Thread contract: thread-safe.
class MemoryKeySource final : public KeySource {
public:
  Result<std::optional<std::string>> read(const Context& ctx, std::string_view serviceId) override;
  Status write(const Context& ctx, std::string_view serviceId, std::string_view key) override;
  Status remove(const Context& ctx, std::string_view serviceId) override;

  // From now on every read (or write and remove) fails with `err`; nullopt heals it.
  void failReads(std::optional<Error> err);
  void failWrites(std::optional<Error> err);

  // The calls so far, oldest first: "read <id>", "write <id>", "remove <id>" (failed ones too).
  std::vector<std::string> calls() const;

private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_ GUARDED_BY(mu_);
  std::optional<Error> readError_ GUARDED_BY(mu_);
  std::optional<Error> writeError_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace talvex::platform

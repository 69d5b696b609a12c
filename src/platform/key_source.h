// Where the API keys of the search services are kept. The application holds one KeySource and
// never sees how it stores keys; tests give it a MemoryKeySource.
//
// (Belongs with its user, the application; it lives here until that library exists.)
//
// Thread contract: thread-safe. The application calls it from its operation threads (saving a
// service, listing services, building a router, the account refresh tasks), never from the GTK
// main thread: a call may block until its context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace talvex::platform {

class KeySource {
public:
  virtual ~KeySource() = default;

  // The key stored for `serviceId` (as written, not trimmed), or nullopt when none is stored.
  // An error when the store cannot be read. A caller counts a service as configured only when
  // this succeeds with a key that is not blank; an error and nullopt both mean not configured.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(const Context& ctx,
                                                                std::string_view serviceId) = 0;

  // Stores `key` for `serviceId`, replacing any stored one. A key over 2560 bytes is refused
  // and changes nothing. Error texts never contain the key.
  [[nodiscard]] virtual Status write(const Context& ctx, std::string_view serviceId,
                                     std::string_view key) = 0;

  // Deletes the key of `serviceId`; success also when none was stored. (Saving a service never
  // deletes a key: an empty key keeps the stored one.)
  [[nodiscard]] virtual Status remove(const Context& ctx, std::string_view serviceId) = 0;
};

}  // namespace talvex::platform

// The running desktop instance on the session bus: org.freedesktop.Application under one well-known
// name. The data directory's lock stays the authority on which instance runs; the bus only lets a
// second start hand its activation over to the first.
//
// Thread contract: ApplicationExport is thread-affine (the thread whose default main context runs
// the window: its callback runs there); activateRunningInstance is thread-safe.
#pragma once

#include <functional>
#include <string>

namespace talvex::platform {

// The bus name and object path of the running instance.
inline constexpr const char* kApplicationBusName = "app.talvex.Talvex";
inline constexpr const char* kApplicationObjectPath = "/app/talvex/Talvex";

class ApplicationExport {
public:
  // Owns the name and exports the interface; `activate` gets the activation token (may be
  // empty) of every Activate call.
  explicit ApplicationExport(std::function<void(const std::string& token)> activate);
  ~ApplicationExport();
  ApplicationExport(const ApplicationExport&) = delete;
  ApplicationExport& operator=(const ApplicationExport&) = delete;

  struct Impl;

private:
  Impl* impl_;
};

// Calls Activate on the running instance with the activation token; false when nobody owns the
// name (a preview runs) or the call fails within 3 s.
bool activateRunningInstance(const std::string& token);

}  // namespace talvex::platform

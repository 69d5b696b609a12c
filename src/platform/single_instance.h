// The running desktop instance on the session bus: org.freedesktop.Application under a well-known
// name for each data folder it holds (instances over other folders run beside it, each with its
// own window). The data directory's lock stays the authority on which instance runs; the bus only
// lets a second start hand its activation over to the instance that holds its folder.
//
// Thread contract: ApplicationExport is thread-affine (the thread whose default main context runs
// the window: its callback runs there); activateRunningInstance is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace talvex::platform {

// The object path of the running instance.
inline constexpr const char* kApplicationObjectPath = "/app/talvex/Talvex";

// The bus name of the instance that holds `folder`: "app.talvex.Talvex.f" and a digest of the
// folder's path (written the same with or without a trailing separator or dot elements).
std::string applicationBusName(const std::filesystem::path& folder);

class ApplicationExport {
public:
  // Owns the name of each folder and exports the interface; `activate` gets the activation
  // token (may be empty) of every Activate call.
  ApplicationExport(const std::vector<std::filesystem::path>& folders,
                    std::function<void(const std::string& token)> activate);
  ~ApplicationExport();
  ApplicationExport(const ApplicationExport&) = delete;
  ApplicationExport& operator=(const ApplicationExport&) = delete;

  struct Impl;

private:
  Impl* impl_;
};

// Calls Activate with the activation token on the instance holding the first of `folders` that
// one holds; false when nobody owns their names (a preview runs) or the calls fail within 3 s.
bool activateRunningInstance(const std::vector<std::filesystem::path>& folders,
                             const std::string& token);

}  // namespace talvex::platform

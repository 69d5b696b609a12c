// The program started as a user starts it with --preview, spoken to over plain loopback HTTP:
// the session cookie taken from the page, calls to /api, and the raw sockets for event streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace talvex::testkit {

// A loopback port free at the moment of asking.
int freeLoopbackPort();
// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(int port);
// Writes all of `out` unless the peer goes away.
void sendAll(int fd, std::string_view out);

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};
// One request on a new connection, read until the server closes it or `limit` passes.
std::optional<HttpReply> roundTrip(int port, const std::string& request,
                                   std::chrono::seconds limit = std::chrono::seconds(120));

// The peak resident memory (VmHWM) of process `pid` since its start or since
// resetPeakResident, in bytes; 0 when it cannot be read.
std::uint64_t peakResidentBytes(pid_t pid);
// Starts that peak over from the process's resident memory now; false when refused.
bool resetPeakResident(pid_t pid);

class PreviewProcess {
public:
  // `home` becomes HOME and XDG_CONFIG_HOME of the process; stderr goes to home/stderr.txt.
  PreviewProcess(std::filesystem::path home, std::string executable);
  ~PreviewProcess();  // kills a process still running
  PreviewProcess(const PreviewProcess&) = delete;
  PreviewProcess& operator=(const PreviewProcess&) = delete;

  // Variables ("NAME=value") added to the process's small environment at its start.
  void addEnvironment(std::string variable) { environment_.push_back(std::move(variable)); }
  // A command that the program is started through, its first element a full path (as unshare
  // and a shell that ends in exec, so the process keeps its id).
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Starts it on a free port with `extra` arguments and waits until the page hands out the
  // session cookie; a failure is a fatal test failure (check HasFatalFailure()).
  void start(const std::vector<std::string>& extra = {});
  // {"data": ...} of a call, or {"error": ...}; a failed exchange is a test failure.
  Json call(const std::string& name, const Json& args);
  // SIGTERM, then the exit status (128 + signal when killed by one).
  int stop();

  int port() const { return port_; }
  // The running process's id; -1 before the start and after the stop.
  pid_t pid() const { return pid_; }
  const std::string& cookie() const { return cookie_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  const std::filesystem::path home_;
  const std::string executable_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cookie_;
  std::vector<std::string> environment_;
  std::vector<std::string> launcher_;
};

}  // namespace talvex::testkit

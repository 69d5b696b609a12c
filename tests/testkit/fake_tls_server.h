// A loopback HTTPS server for the update tests: OpenSSL over POSIX sockets on 127.0.0.1, one
// thread per connection, one request per connection. Its certificate (P-256, for the address
// 127.0.0.1) is made when the server starts and written as PEM beside the test's files, so a
// client trusts it through that file alone. Answers are scripted by a handler; switches write the
// body slowly, cut it off, or stall it until the client goes.
//
// Thread contract: thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvex::testkit {

struct TlsRequest {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct TlsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body in pieces of this size, with `pause` after each (0: all at once).
  std::size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  // Declares this many more bytes than the body holds, then closes: a cut answer.
  std::size_t missingBytes = 0;
  // Writes this many bytes of the body, then sends nothing more until the client goes.
  std::optional<std::size_t> stallAfter;

  static TlsResponse redirect(const std::string& location, int status = 302);
};

class FakeTlsServer {
public:
  using Handler = std::function<TlsResponse(const TlsRequest&)>;
  // Writes the certificate to `certFolder`/"test-ca.pem".
  FakeTlsServer(const std::filesystem::path& certFolder, Handler handler);
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string baseUrl() const;
  // The PEM file a client trusts this server through.
  const std::filesystem::path& caFile() const { return caFile_; }
  std::vector<TlsRequest> requests() const;
  std::size_t requestCount() const;
  void setHandler(Handler handler);

private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  // Waits `d` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::filesystem::path caFile_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;                   // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  std::vector<TlsRequest> requests_;  // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptThread_;
};

}  // namespace talvex::testkit

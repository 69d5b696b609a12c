// Fake search services on 127.0.0.1 for the tests: a small blocking HTTP/1.1 server over POSIX
// sockets (one thread per connection, keep-alive), and on top of it a fake of the search-result
// services that speaks their wire formats (result pages in the XML of Yandex's XML interface,
// JSON for Wordstat and the account requests), records every request, tracks requests in flight
// per engine and plays scripted answers; its generated answers check user and key (a wrong pair
// gets the service's key error). Switches give every answer a fixed latency, turn a share of the
// generated answers into failures, and compress answers with gzip for clients that accept it.
//
// Thread contract: thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvex::testkit {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string rawQuery;                        // as sent, without the "?"
  std::map<std::string, std::string> params;   // decoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // as sent (Content-Length bytes)
  // When its head had been read.
  std::chrono::steady_clock::time_point received{};
  std::string param(const std::string& name) const;
  bool has(const std::string& name) const { return params.contains(name); }
  std::string header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool hang = false;  // never answer: wait until the client goes, releaseHangs() or the end
  // Declare this many more bytes than the body holds, then close: a cut answer.
  std::size_t missingBytes = 0;
  bool closeWithoutAnswer = false;  // close the connection instead of answering

  static FakeResponse xml(std::string body, int status = 200);
  static FakeResponse json(std::string body, int status = 200);
};

class FakeHttpServer {
public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  // `finished` (may be empty) runs once per request, just before its answer is written (or once
  // the answer is given up): by then the client cannot have seen the answer, so a count kept
  // between the handler and `finished` never outlives the client's own wait for the answer.
  explicit FakeHttpServer(Handler handler, std::function<void(const FakeRequest&)> finished = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string baseUrl() const;
  // Wakes every answer that hangs.
  void releaseHangs();
  // Requests being answered now (hanging ones included).
  int active() const;
  // Connections accepted so far.
  int connections() const;

private:
  void acceptLoop();
  void serve(int fd);
  bool waitHang(int fd);

  Handler handler_;
  std::function<void(const FakeRequest&)> finished_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                 // guarded by mu_
  std::uint64_t hangEpoch_ = 0;       // guarded by mu_
  int active_ = 0;                    // guarded by mu_
  int connections_ = 0;               // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptThread_;
};

// One fake search-result service at one address. The engine of a request follows from its
// path: "/search_yandex/xml" and "/yandexlive/xml/" are "yandex"; "/google/xml/" is "google";
// "/search/xml" is "google" with an `hl` parameter (XMLRiver) and "yandex" without (XMLProxy);
// "/wordstat/new/json" is "frequency"; "/api/get_info/" and "/balance.php" are "account".
class FakeSearchService {
public:
  FakeSearchService(std::string user = "user-7", std::string key = "k+y/1 ok");
  ~FakeSearchService();

  std::string baseUrl() const { return server_.baseUrl(); }
  const std::string& user() const { return user_; }
  const std::string& key() const { return key_; }

  // Generated result pages for `engine`: `total` results, the project's `domain` at `position`
  // (1-based; none: absent). Pages have ten groups (XMLProxy: the groups-on-page it asked for);
  // a page past the results carries the empty-result error code 15.
  void setResults(const std::string& engine, std::optional<int> position,
                  std::string domain = "example.com", int total = 100);
  // Answers played in order for `engine` before any generated page ("*" for any engine).
  void push(const std::string& engine, FakeResponse response);
  // Answers every request of `engine` this way, once the scripted ones are used up.
  void setDefault(const std::string& engine, FakeResponse response);
  // Every answer, scripted or generated, waits this much longer before it is written: a service
  // with a fixed latency (0, the start: none).
  void setLatency(std::chrono::milliseconds latency);
  // This share (0 to 1) of the result pages generated for `engine` ("*" for any engine) is
  // `failure` instead, picked at random from a fixed seed.
  void setFailures(const std::string& engine, double share, FakeResponse failure);
  // Whether answers with a body are compressed with gzip, with "Content-Encoding: gzip", for
  // requests whose Accept-Encoding takes gzip (off at the start). An answer that already names
  // its encoding is sent as it is.
  void setGzip(bool on);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& engine) const;
  std::size_t requestCount() const;
  int maxInFlight(const std::string& engine) const;
  // Connections accepted so far.
  int connections() const { return server_.connections(); }
  // Answers sent compressed so far.
  int gzipAnswers() const;
  void releaseHangs() { server_.releaseHangs(); }

  // The engine of a request as described above.
  static std::string engineOf(const FakeRequest& request);
  // A result page in the XML of Yandex's XML interface.
  static std::string resultPage(const std::vector<std::string>& urls, int found);
  static std::string errorPage(const std::string& code, const std::string& text);

  // gzip text of `data`; Accept-Encoding values that take gzip.
  static std::string gzip(std::string_view data);
  static bool acceptsGzip(const std::string& acceptEncoding);

private:
  FakeResponse answer(const FakeRequest& request);
  FakeResponse answerFor(const FakeRequest& request, const std::string& engine);

  struct Results {
    std::optional<int> position;
    std::string domain;
    int total = 100;
  };
  struct Failures {
    double share = 0;
    FakeResponse failure;
  };

  const std::string user_;
  const std::string key_;
  mutable std::mutex mu_;
  std::map<std::string, Results> results_;                     // guarded by mu_
  std::map<std::string, std::deque<FakeResponse>> scripted_;   // guarded by mu_
  std::map<std::string, FakeResponse> defaults_;               // guarded by mu_
  std::vector<std::pair<std::string, FakeRequest>> requests_;  // guarded by mu_
  std::map<std::string, int> inFlight_;                        // guarded by mu_
  std::map<std::string, int> maxInFlight_;                     // guarded by mu_
  std::chrono::milliseconds latency_{0};                       // guarded by mu_
  std::map<std::string, Failures> failures_;                   // guarded by mu_
  std::mt19937 random_{20260521};                              // guarded by mu_
  bool gzip_ = false;                                          // guarded by mu_
  int gzipAnswers_ = 0;                                        // guarded by mu_
  FakeHttpServer server_;  // last: stopped first, while the state above still lives
};

}  // namespace talvex::testkit

// A fake of the maker's feedback service on 127.0.0.1 over the testkit's HTTP server. Unless
// answers are scripted, it answers as the service does: 201 with a new receipt for a request
// identifier it has not seen, 200 with the same receipt and "duplicate": true for one it has.
// Every request is recorded with its body.
//
// Thread contract: thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/fake_service.h"

namespace talvex::testkit {

class FakeFeedbackService {
public:
  FakeFeedbackService();

  // The service's address: the base URL and "/wp-json/talvex-feedback/v1/reports".
  std::string endpoint() const;
  std::string baseUrl() const { return server_.baseUrl(); }

  // Answers played in order before the service's own.
  void push(FakeResponse response);
  std::vector<FakeRequest> requests() const;
  // Waits (real time, bounded by 20 s) until `n` requests have arrived.
  bool waitRequests(std::size_t n) const;
  void releaseHangs() { server_.releaseHangs(); }

  // An answer carrying a receipt: status, JSON media type, {"id", "receivedAt", "duplicate"}.
  static FakeResponse receipt(int status, bool duplicate,
                              std::string id = "TVX-20261215-0123456789ab");

private:
  FakeResponse answer(const FakeRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeResponse> scripted_;            // guarded by mu_
  std::vector<FakeRequest> requests_;            // guarded by mu_
  std::map<std::string, std::string> receipts_;  // request id → receipt id; guarded by mu_
  FakeHttpServer server_;  // last: stopped first, while the state above still lives
};

}  // namespace talvex::testkit

/*
 * Answers feedback reports and remembers the receipt of each request id, so that a repeat gets the
 * same one. The HTTP server calls answer() on its connection threads, while the test scripts
 * answers and reads requests; one mutex guards what they share. Each request is recorded before it
 * is judged, so refused ones are seen too.
 */
#include "testkit/fake_feedback.h"

#include <chrono>
#include <cstdio>

#include "core/json.h"

namespace talvex::testkit {

namespace {
constexpr const char* kPath = "/wp-json/talvex-feedback/v1/reports";
}

FakeFeedbackService::FakeFeedbackService()
    : server_([this](const FakeRequest& r) { return answer(r); }) {}

std::string FakeFeedbackService::endpoint() const {
  return server_.baseUrl() + kPath;
}

void FakeFeedbackService::push(FakeResponse response) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(response));
}

std::vector<FakeRequest> FakeFeedbackService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeFeedbackService::waitRequests(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

FakeResponse FakeFeedbackService::receipt(int status, bool duplicate, std::string id) {
  Json body = {{"id", id}, {"receivedAt", "2026-12-15T20:27:06.5Z"}, {"duplicate", duplicate}};
  return FakeResponse::json(body.dump(), status);
}

FakeResponse FakeFeedbackService::answer(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  cv_.notify_all();
  // Scripted answers come before the checks and leave no receipt: the same request id sent later
  // still counts as new.
  if (!scripted_.empty()) {
    FakeResponse r = std::move(scripted_.front());
    scripted_.pop_front();
    return r;
  }
  if (request.method != "POST" || request.path != kPath) return FakeResponse::json("{}", 404);
  auto json = parseStrictJson(request.body);
  if (!json || !json->is_object() || !json->contains("requestId") ||
      !(*json)["requestId"].is_string()) {
    return FakeResponse::json(R"({"code":"bad_request"})", 400);
  }
  const std::string requestId = (*json)["requestId"].get<std::string>();
  if (auto it = receipts_.find(requestId); it != receipts_.end())
    return receipt(200, true, it->second);
  char id[32];
  // Numbered by receipts given, in twelve hex digits: the first ends in 000000000001. The 25
  // characters fit the buffer.
  std::snprintf(id, sizeof id, "TVX-20261215-%012zx", receipts_.size() + 1);
  receipts_[requestId] = id;
  return receipt(201, false, id);
}

}  // namespace talvex::testkit

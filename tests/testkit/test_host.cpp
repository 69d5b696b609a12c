// talvex_test_host: the program's preview for the browser tests, with its search services at a
// fake XMLRiver on loopback instead of the real services.
//
//   talvex_test_host --data-dir <folder> --port <port> [--latency-ms <ms>]
//
// The App is built as the program builds it (the data-directory session, the store, the App) with
// <folder> as the default data directory and none requested: a fresh folder becomes a new data
// directory, as on a first start, and nothing is read from or written to the user's
// configuration folder. XMLRiver is configured, enabled and given its key in an in-memory key
// source; the fake finds the project's domain "example.ru" at position 3 in Yandex and 5 in Google
// for every phrase, and its account answer gives a balance. Feedback messages go to a fake of the
// feedback service; a sync folder in the data directory's "config.json" is opened as the program
// opens it. --latency-ms makes each of the fake's answers wait that long, so that a browser test
// can watch a check while it runs.
// The host serves the loopback interface as the preview does, prints the same address line, and
// ends on SIGINT or SIGTERM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/log.h"
#include "app/start.h"
#include "app/workspace_sync.h"
#include "loopback/loopback.h"
#include "model/records.h"
#include "platform/key_source.h"
#include "provider/client.h"
#include "testkit/fake_feedback.h"
#include "testkit/fake_service.h"

namespace {

using namespace talvex;

class MemoryKeySource final : public platform::KeySource {
public:
  Result<std::optional<std::string>> read(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const Context&, std::string_view id, std::string_view key) override {
    std::lock_guard lock(mu_);
    keys_[std::string(id)] = std::string(key);
    return ok();
  }
  Status remove(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    keys_.erase(std::string(id));
    return ok();
  }

private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

int usage() {
  std::fprintf(stderr,
               "usage: talvex_test_host --data-dir <folder> --port <port> [--latency-ms <ms>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir;
  int port = 0;
  int latencyMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--data-dir") {
      dataDir = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--latency-ms") {
      latencyMs = std::atoi(argv[++i]);
      if (latencyMs < 0) return usage();
    } else {
      return usage();
    }
  }
  if (dataDir.empty() || port == 0) return usage();

  // The fakes are on loopback: a proxy from the environment must not stand in between.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  testkit::FakeSearchService river;
  river.setResults("yandex", 3, "example.ru");
  river.setResults("google", 5, "example.ru");
  river.setLatency(std::chrono::milliseconds(latencyMs));
  // The account step: XMLRiver's answer with a balance and a tariff, for any key (no thread
  // limits, so checks keep the service's own). XMLProxy, asked at the same address, finds no
  // status in it and reports an error: the settings show a ready and a failed account side by side.
  river.setDefault(
      "account", testkit::FakeResponse::json(R"({"balance":1520.5,"tarif":{"name":"Тестовый"}})"));
  // Feedback goes to a fake of the maker's service, never to the internet.
  testkit::FakeFeedbackService feedback;

  MemoryKeySource keys;
  app::AppOptions options;
  options.endpoints = provider::ServiceEndpoints::allAt(river.baseUrl());
  options.feedbackEndpoint = feedback.endpoint();
  // A sync folder named by the data directory's configuration is opened, as the program does.
  options.services.openWorkspace = app::openSyncFolder;
  auto opened = app::newAppWithDataDir("", keys, std::move(options), dataDir);
  if (!opened) {
    app::logLine(opened.error().text());
    return 1;
  }
  app::App& app = **opened;

  model::ProviderConfig config;
  config.id = "xmlriver";
  config.enabled = true;
  config.user = river.user();
  config.key = river.key();
  config.priority = 1;
  config.maxConcurrency = 4;
  if (auto st = app.saveProvider(config); !st) {
    app::logLine(st.error().text());
    (void)app.close();
    return 1;
  }

  auto served = app::runPreview(app, port, "");
  auto closed = app.close();
  if (!served) {
    app::logLine(served.error().text());
    return 1;
  }
  if (!closed) app::logLine(closed.error().text());
  return 0;
}

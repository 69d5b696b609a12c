// The App's operations as a loopback client calls them, on a real App over a real data
// directory: the input's first byte picks one of the operations that act on the database and the
// App's own state, the rest is its JSON argument array. Operations that reach outside (checks,
// updates, feedback delivery, imports, the desktop, file dialogs) are left out: they are other
// targets' or not the program's own parsing. Whatever the arguments, an operation answers a
// value or an error.
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "app/app_fixture.h"
#include "app/dispatch.h"
#include "core/json.h"
#include "fuzz/target.h"
#include "store/projects.h"

namespace talvex::fuzz {
namespace {

constexpr const char* kOperations[] = {
    "AddKeywords",
    "AnnotateCheck",
    "ArchiveCheck",
    "ArchiveFolder",
    "ArchiveProject",
    "Bootstrap",
    "CancelCheck",
    "CancelVantrelImport",
    "CloneProject",
    "CreateFolder",
    "CreateProject",
    "GetDesktopState",
    "GetFeedbackState",
    "GetJob",
    "GetJobs",
    "GetLatestProject",
    "GetProject",
    "GetProjectCheck",
    "GetProjectCheckSettings",
    "GetRegion",
    "GetRegionCountries",
    "GetTrash",
    "GetUpdateStatus",
    "GetVantrelImport",
    "MoveProjectToFolder",
    "PrepareFeedback",
    "RenameFolder",
    "RestoreCheck",
    "RestoreFeedback",
    "RestoreFolder",
    "RestoreProject",
    "SaveFeedbackDraft",
    "SaveProjectCheckSettings",
    "SaveProvider",
    "SearchRegions",
    "UpdateKeyword",
    "UpdateProjectMetadata",
    "UpdateProjectProfile",
    "UpdateProjectRegions",
};
constexpr std::size_t kCount = sizeof kOperations / sizeof kOperations[0];

// One App for the whole run, over a data directory of its own with project "p" of two keywords;
// its services are a fake on loopback, its keys in memory, its sync folder a recorder.
struct FuzzApp {
  FuzzApp() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    dir =
        std::filesystem::temp_directory_path() / ("talvex-fuzz-app-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    app::AppOptions o;
    o.eventSink = events.sink();
    o.clock = &clock;
    o.endpoints = provider::ServiceEndpoints::allAt(river.baseUrl());
    o.feedbackEndpoint = river.baseUrl() + "/feedback";
    o.services.openWorkspace =
        [this](const app::WorkspaceRequest&) -> Result<std::shared_ptr<app::SyncManager>> {
      return std::shared_ptr<app::SyncManager>(sync);
    };
    auto opened = app::App::openAtDataDirectory(dir, keys, std::move(o));
    check(opened.has_value(), "the App does not open");
    instance = std::move(*opened);
    model::ImportedProject p;
    p.id = "p";
    p.name = "Окна";
    p.domain = "example.com";
    p.keywords = {{"окна", true, ""}, {"двери", true, ""}};
    check(store::upsertImportedProject(instance->store(), Context::background(), p).has_value(),
          "the project does not go in");
  }
  ~FuzzApp() {
    river.releaseHangs();
    (void)instance->close();
    instance.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  testkit::FakeSearchService river;
  testkit::FakeClock clock;
  app::testing::MemoryKeys keys;
  app::testing::EventLog events;
  std::shared_ptr<app::testing::FakeSync> sync = std::make_shared<app::testing::FakeSync>();
  std::unique_ptr<app::App> instance;
};

app::App& fuzzApp() {
  static FuzzApp app;
  return *app.instance;
}

}  // namespace

std::vector<std::string> seeds() {
  const auto op = [](std::string_view name, std::string_view args) {
    for (std::size_t i = 0; i < kCount; ++i)
      if (name == kOperations[i]) return std::string(1, static_cast<char>(i)) + std::string(args);
    broken("a seed names no operation");
  };
  return {
      op("CreateProject",
         R"([{"name":"Двери","domain":"www.www.example.com, пример.рф","keywords":"окна\nдвери"}])"),
      op("CreateProject", R"([{"name":"Двери","domain":"2.2.","keywords":"окна"}])"),
      op("AddKeywords", R"(["p","купить окна\nокна"])"),
      op("GetProject", R"(["p"])"),
      op("UpdateProjectProfile", R"([{"projectId":"p","domain":"пример.рф","name":"Окна"}])"),
      op("UpdateProjectMetadata", R"([{"projectId":"p","name":"Окна 2"}])"),
      op("UpdateKeyword", R"([{"projectId":"p","phrase":"окна","newPhrase":"окна пвх"}])"),
      op("CreateFolder", R"(["Клиенты",""])"),
      op("ArchiveProject", R"(["p"])"),
      op("RestoreProject", R"(["p"])"),
      op("SearchRegions", R"([{"query":"моск","engine":"yandex"}])"),
      op("SaveFeedbackDraft", R"([{"category":"bug","title":"Окно","description":"текст"}])"),
      op("SaveProjectCheckSettings", R"([{"projectId":"p","depth":10}])"),
      op("GetJobs", "[]"),
  };
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* name = fuzz::kOperations[data[0] % fuzz::kCount];
  auto args = parseStrictJson(body);
  if (!args) return 0;
  (void)app::invoke(fuzz::fuzzApp(), "", name, *args);
  return 0;
}

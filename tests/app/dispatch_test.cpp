/*
 * Checks calls made by operation name with a JSON array of arguments: how values are decoded, when
 * a call is refused and what shape the answer has. A call passes through three stages: the name is
 * looked up, each argument is decoded by position, and only then does the operation run. The tests
 * tell the stages apart by error text, since a bad name, a missing argument and a wrongly typed
 * one each have their own message. The `DecodeArg` test needs no App, while the others open one
 * with the project "p" and its two phrases.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_fixture.h"

namespace talvex::app {
namespace {

using testing::AppTest;

// Arguments are written as JSON text, so that number tokens stay exactly as a client sends them.
Json args(const char* text) {
  return Json::parse(text);
}

// Keeps the order in which the object yields its keys. The lists it is compared with are not
// alphabetical, so they fix the order of fields as well as their names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

TEST(DecodeArg, ScalarsKeepTheirJsonTypes) {
  // The largest signed 64-bit value must survive exactly; a detour through a double would round
  // it.
  auto big = decodeArg<std::int64_t>(args("[9223372036854775807]"), 0);
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(*big, INT64_MAX);
  // Positions count from 0 here, while error messages count arguments from 1.
  auto negative = decodeArg<std::int64_t>(args("[1, -5]"), 1);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(*negative, -5);
  auto second = decodeArg<std::string>(args(R"(["a", "b"])"), 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "b");
  auto flag = decodeArg<bool>(args("[null]"), 0);
  ASSERT_TRUE(flag.has_value());
  // Null decodes to the zero value of the type, which is false for a bool.
  EXPECT_FALSE(*flag);

  struct Case {
    const char* args;
    std::size_t position;
    std::string error;
  };
  // The first number is one above the 64-bit maximum and is refused, not wrapped. 1.0 is refused
  // because it is written as a fraction, whatever its value. An object is not an argument list, so
  // even one with the key "0" counts as having no arguments.
  const Case cases[] = {
      {"[9223372036854775808]", 0, "неверный формат аргумента 1"},
      {"[1.0]", 0, "неверный формат аргумента 1"},
      {"[true]", 0, "неверный формат аргумента 1"},
      {"[]", 0, "недостаточно аргументов"},
      {"{\"0\": 1}", 0, "недостаточно аргументов"},
  };
  for (const Case& c : cases) {
    auto r = decodeArg<std::int64_t>(args(c.args), c.position);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.args;
  }
  // Numbers do not turn into booleans, just as `true` is no integer above.
  auto number = decodeArg<bool>(args("[1]"), 0);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text(), "неверный формат аргумента 1");
}

class DispatchTest : public AppTest {
protected:
  // Dereferences `app`, so a test must open it first.
  Result<Json> call(std::string_view name, const Json& arguments) {
    return invoke(*app, "", name, arguments);
  }
};

TEST_F(DispatchTest, RefusesBadArgumentsBeforeRunning) {
  openWithProject();
  app->startup();
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  };
  // Operation names match exactly: "bootstrap" is refused although "Bootstrap" exists, whereas
  // record keys ignore case. Integers must be written as integers at any depth, so 1e2 is refused
  // although it equals 100. 18446744073709551615 is 2^64 - 1 and does not fit a signed id.
  const Case cases[] = {
      {"Close", "[]", "метод недоступен"},
      {"SaveReportFile", R"(["a.csv", "x"])", "метод недоступен"},
      {"", "[]", "метод недоступен"},
      {"bootstrap", "[]", "метод недоступен"},
      {"GetJob", "[]", "недостаточно аргументов"},
      {"GetProjectCheck", R"(["p"])", "недостаточно аргументов"},
      {"AnnotateCheck", R"(["p", "c", "метка"])", "недостаточно аргументов"},
      {"GetProjectCheck", R"(["p", 5])", "неверный формат аргумента 2"},
      {"GetRegion", R"(["yandex", "213"])", "неверный формат аргумента 2"},
      {"GetRegion", R"(["yandex", 213.5])", "неверный формат аргумента 2"},
      {"GetRegion", R"(["yandex", 213.0])", "неверный формат аргумента 2"},
      {"GetRegion", R"(["yandex", 1e2])", "неверный формат аргумента 2"},
      {"GetProject", "[5]", "неверный формат аргумента 1"},
      {"GetProject", R"([{"id": "p"}])", "неверный формат аргумента 1"},
      {"GetProject", R"([["p"]])", "неверный формат аргумента 1"},
      {"SaveProvider", R"([true])", "неверный формат аргумента 1"},
      {"CreateProject", R"([{"yandexRegionId": "213"}])", "неверный формат аргумента 1"},
      {"CreateProject", R"([{"yandexRegionId": 213.0}])", "неверный формат аргумента 1"},
      {"CreateProject", R"([{"name": 5}])", "неверный формат аргумента 1"},
      {"UpdateKeyword", R"([{"keywordId": 18446744073709551615}])", "неверный формат аргумента 1"},
      {"StartCheck", R"(["p", {"keywordIds": [1e0]}])", "неверный формат аргумента 2"},
      {"StartCheck", R"(["p", {"wordstat": {"regionIds": [1.5]}}])", "неверный формат аргумента 2"},
      {"SearchRegions", R"([{"engine": "yandex", "Limit": 10.0}])", "неверный формат аргумента 1"},
      {"SearchRegions", R"([{"engine": 5}])", "неверный формат аргумента 1"},
      {"SearchRegions", R"(["yandex"])", "неверный формат аргумента 1"},
      // Null is the zero value, so the operations themselves answer.
      {"GetJob", "[null]", "задача не найдена в текущем сеансе"},
      {"CancelCheck", R"(["нет"])", "активная задача не найдена"},
      // Keys match without regard to case: the service id reached the operation.
      {"SaveProvider", R"([{"ID": "nope"}])", "неизвестный провайдер"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(c.name, args(c.args));
    // A call that wrongly succeeds prints its result, which shows what ran.
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().text(), c.error);
  }

  // The detail of a bad argument stays reachable behind the numbered text.
  auto depth = call("StartCheck", args(R"(["p", {"depth": "ten"}])"));
  // The outer text says only which argument was bad. The field and the expected type are kept in
  // the cause, checked just below.
  ASSERT_FALSE(depth.has_value());
  EXPECT_EQ(depth.error().text(), "неверный формат аргумента 2");
  ASSERT_NE(depth.error().cause(), nullptr);
  EXPECT_EQ(depth.error().cause()->text(), "поле \"depth\": ожидается целое число");

  // A refused call ran nothing.
  auto added = call("AddKeywords", args(R"(["p", 5])"));
  // The project exists and only the second argument is wrong, so phrases would have been added if
  // the operation ran before decoding was complete.
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "неверный формат аргумента 2");
  // None of the refused StartCheck calls above left a job behind.
  EXPECT_TRUE(app->getJobs().empty());
  auto detail = app->getProject("p");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  // Still the two phrases the fixture added.
  EXPECT_EQ(detail->keywords.size(), 2u);
}

TEST_F(DispatchTest, RecordArgumentsAreReadLeniently) {
  openWithProject();
  app->startup();

  auto created = call("CreateProject", args(R"([{"NAME": null, "Domain": "https://www.site.ru/",
                                                 "yandexregionid": 213, "unknown": [1, 2]}])"));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ((*created)["name"], "site.ru");
  EXPECT_EQ((*created)["domain"], "site.ru");
  EXPECT_EQ((*created)["yandexRegionId"], 213);

  // Each key is spelled in a different case and "x" is unknown, yet the three known fields all
  // arrive.
  auto renamed = call("UpdateProjectMetadata",
                      args(R"([{"ProjectID": "p", "name": "Двери", "COLOR": "#ff0000", "x": 1}])"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_EQ((*renamed)["id"], "p");
  EXPECT_EQ((*renamed)["name"], "Двери");
  EXPECT_EQ((*renamed)["color"], "#ff0000");

  auto copy = call("CloneProject", args(R"([{"SourceId": "p", "name": "Копия"}])"));
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  // The copy gets an id of its own, while both phrases are carried over.
  EXPECT_NE((*copy)["id"], "p");
  EXPECT_EQ((*copy)["name"], "Копия");
  EXPECT_EQ((*copy)["keywordCount"], 2);

  auto found =
      call("SearchRegions", args(R"([{"Engine": "yandex", "QUERY": "Москва", "limit": 3, "junk": 1,
                              "parentId": null}])"));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(keysOf(*found), (std::vector<std::string>{"items", "total", "hasMore"}));
  ASSERT_FALSE((*found)["items"].empty());
  // At most the three items asked for; there may be fewer, but the check above rules out none.
  EXPECT_LE((*found)["items"].size(), 3u);
}

TEST_F(DispatchTest, ResultsInTheirRecordsJson) {
  openWithProject();
  app->startup();

  // Arguments beyond those an operation takes are ignored, here and in the calls with "extra"
  // below.
  auto boot = call("Bootstrap", args(R"(["ignored"])"));
  ASSERT_TRUE(boot.has_value()) << boot.error().text();
  EXPECT_EQ(keysOf(*boot), (std::vector<std::string>{"projects", "treeNodes", "jobs", "providers",
                                                     "dataPath", "version", "sync"}));

  // Two texts; the count comes back as a number.
  auto added = call("AddKeywords", args(R"(["p", "третий\nчетвёртый", "extra"])"));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  // The line break separates two phrases, so 2 were added.
  EXPECT_EQ(*added, Json(2));
  auto csv = call("ExportReportCSV", args(R"(["p", ""])"));
  ASSERT_TRUE(csv.has_value()) << csv.error().text();
  EXPECT_EQ(keysOf(*csv), (std::vector<std::string>{"filename", "content", "rowCount"}));
  // The two phrases of the fixture and the two just added give 4 rows, although no check has run.
  EXPECT_EQ((*csv)["rowCount"], 4);

  // A text and an integer.
  auto moscow = call("GetRegion", args(R"(["yandex", 213])"));
  ASSERT_TRUE(moscow.has_value()) << moscow.error().text();
  EXPECT_EQ((*moscow)["id"], 213);
  EXPECT_EQ((*moscow)["name"], "Москва");

  // One catalog per search engine, with Yandex first.
  auto catalogs = call("GetRegionCatalog", Json::array());
  ASSERT_TRUE(catalogs.has_value()) << catalogs.error().text();
  ASSERT_EQ(catalogs->size(), 2u);
  EXPECT_EQ((*catalogs)[0]["engine"], "yandex");

  auto providers = call("RefreshProviderStats", Json::array());
  ASSERT_TRUE(providers.has_value()) << providers.error().text();
  ASSERT_TRUE(providers->is_array());
  EXPECT_FALSE(providers->empty());

  // An operation that answers only an error gives null.
  auto saved = call("SaveProvider", args(R"([{"id": "xmlriver", "enabled": false}])"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // Null marks a success without data; a failure would have come back as an error.
  EXPECT_TRUE(saved->is_null());

  auto jobs = call("GetJobs", Json::array());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(*jobs, Json::array());
}

// A text and a record: the options of an outside caller can hold no cells to re-check, so the
// job is an ordinary check of every active phrase.
TEST_F(DispatchTest, StartCheckTakesNoCellsFromOutside) {
  openWithProject();
  app->startup();
  // The cells are passed under both spellings, since record keys match in any case and either one
  // might otherwise get through.
  auto started = call("StartCheck", args(R"(["p", {"Yandex": true, "depth": 10,
      "searchMode": "live", "cellTargets": [{"keywordId": 1, "engine": "yandex"}],
      "CellTargets": [{"keywordId": 1, "engine": "yandex"}]}])"));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ((*started)["projectId"], "p");
  const std::string id = (*started)["id"].get<std::string>();
  // The job runs on other threads, so its final state is read only after its "done" event.
  ASSERT_TRUE(events.waitDone(id));
  auto job = call("GetJob", Json::array({id}));
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ((*job)["status"], "completed");
  // Two phrases on Yandex give 2 cells, not just the one cell named in the request.
  EXPECT_EQ((*job)["total"], 2);
  // A plain check has no such field in its JSON.
  EXPECT_FALSE(job->contains("reportUpdate"));

  auto label = call("AnnotateCheck", Json::array({"p", (*job)["checkId"], "Метка", ""}));
  ASSERT_TRUE(label.has_value()) << label.error().text();
  EXPECT_TRUE(label->is_null());
}

// Every name of the table reaches its operation: those with parameters ask for them, those
// without run.
TEST_F(DispatchTest, EveryNameDispatches) {
  openWithProject();
  app->startup();
  // Kept by hand: a new operation that takes parameters has to be added here to be covered.
  const std::vector<std::string> withParameters = {
      "AddKeywords",
      "AnnotateCheck",
      "ArchiveCheck",
      "ArchiveFolder",
      "ArchiveProject",
      "CancelCheck",
      "CloneProject",
      "CreateFolder",
      "CreateProject",
      "ExportReportCSV",
      "GetJob",
      "GetLatestProject",
      "GetProject",
      "GetProjectCheck",
      "GetProjectCheckSettings",
      "GetRegion",
      "GetRegionCountries",
      "MoveProjectToFolder",
      "RecheckErrors",
      "RenameFolder",
      "RestoreCheck",
      "RestoreFolder",
      "RestoreProject",
      "SaveProjectCheckSettings",
      "SaveProvider",
      "SearchRegions",
      "StartCheck",
      "UpdateKeyword",
      "UpdateProjectMetadata",
      "UpdateProjectProfile",
      "UpdateProjectRegions",
  };
  for (const std::string& name : withParameters) {
    // With no arguments, decoding stops at the first parameter, so even the archiving and starting
    // operations change nothing. A name missing from the table would give "метод недоступен"
    // instead.
    auto r = call(name, Json::array());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "недостаточно аргументов") << name;
  }
  for (const char* name :
       {"Bootstrap", "GetJobs", "GetRegionCatalog", "GetTrash", "RefreshProviderStats"}) {
    auto r = call(name, Json::array());
    // The text after `<<` is evaluated only when the check fails, so `error()` is not called on a
    // success.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace talvex::app

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/dispatch.h"
#include "app_fixture.h"
#include "catalog/regions.h"
#include "store/reports.h"
#include "store/trash.h"

namespace talvex::app {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
using testing::hang;

template <typename T> Status statusOf(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

TEST(NormalizeDomain, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  HTTPS://WWW.Example.COM:8080/path?q=1 ", "example.com"},
      {"http://site.ru/", "site.ru"},
      {"https://http://site.ru", "site.ru"},
      {"http://https://site.ru", "https"},
      {"www.www.site.ru", "www.site.ru"},
      {"Окна.РФ", "окна.рф"},
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalizeDomain(c.in), c.out) << c.in;
}

TEST(SplitKeywordLines, BreaksOfEveryKind) {
  EXPECT_EQ(splitKeywordLines("окна\r\n\r\nдвери\r\n"),
            (std::vector<std::string>{"окна", "двери"}));
  EXPECT_EQ(splitKeywordLines("  a \rb\n\nc"), (std::vector<std::string>{"  a ", "b", "c"}));
  EXPECT_TRUE(splitKeywordLines("\r\n\n").empty());
}

class ProjectOpsTest : public AppTest {};

TEST_F(ProjectOpsTest, CreateAddKeywordsAndReadBack) {
  open(options());
  app->startup();
  model::CreateProjectInput in;
  in.domain = "  HTTPS://WWW.Example.COM:8080/path ";
  auto created = app->createProject(in);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_TRUE(std::regex_match(created->id, std::regex("manual-[0-9a-f]{24}"))) << created->id;
  EXPECT_EQ(created->name, "example.com");
  EXPECT_EQ(created->domain, "example.com");
  EXPECT_EQ(created->yandexRegionId, 225);
  EXPECT_FALSE(created->yandexRegion.empty());
  EXPECT_EQ(created->googleCountryId, 2643);
  EXPECT_EQ(created->googleRegionId, 2643);
  EXPECT_FALSE(created->googleRegion.empty());
  EXPECT_EQ(created->keywordCount, 0);

  auto added = app->addKeywords("  " + created->id + " ", "окна\r\n\r\nдвери\r\nОКНА\n");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 2);

  auto detail = app->getProject(created->id);
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  ASSERT_EQ(detail->keywords.size(), 2u);
  EXPECT_EQ(detail->keywords[0].phrase, "окна");
  EXPECT_EQ(detail->keywords[1].phrase, "двери");
  EXPECT_TRUE(detail->keywords[0].active);

  auto missing = app->addKeywords("нет", "окна");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "проект не найден");
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST_F(ProjectOpsTest, CreateRefusals) {
  open(options());
  app->startup();
  struct Case {
    std::string what;
    std::string name;
    std::string domain;
    std::int64_t yandexRegionId = 0;
    std::string yandexRegion;
    std::string text;
  };
  const std::string badName = "укажите название проекта от 1 до 120 символов";
  const std::string controlName = "название проекта не должно содержать управляющие символы";
  const std::vector<Case> cases = {
      {"bare host", "", "localhost", 0, "", "укажите корректный домен проекта"},
      {"two schemes", "", "http://https://site.ru", 0, "", "укажите корректный домен проекта"},
      // An id given with a name is still checked against the catalogue.
      {"unknown region id", "", "site.ru", 987654321, "Выдуманный",
       "регион отсутствует в официальном справочнике"},
      // The rules the edits of a project apply.
      {"name of 1 MiB", std::string(1 << 20, 'x'), "site.ru", 0, "", badName},
      {"name of 121 letters", repeat("я", 121), "site.ru", 0, "", badName},
      {"name with NUL", std::string("a\0b", 3), "site.ru", 0, "", controlName},
      {"name with TAB", "a\tb", "site.ru", 0, "", controlName},
      {"name with ESC", "a\x1b[31mb", "site.ru", 0, "", controlName},
      {"name not UTF-8",
       "a\xff"
       "b",
       "site.ru", 0, "", badName},
      {"blank inside a domain", "", "a .ru\nb.ru", 0, "",
       "укажите домен или HTTP(S)-адрес сайта без логина и порта"},
      {"domain with a control character", "",
       "a\x01"
       "b.ru",
       0, "", "домены не должны содержать управляющие символы"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::CreateProjectInput in;
    in.name = c.name;
    in.domain = c.domain;
    in.yandexRegionId = c.yandexRegionId;
    in.yandexRegion = c.yandexRegion;
    auto created = app->createProject(in);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), c.text);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), "0");

  // What the edit rules allow passes: 120 letters, several domains in their stored form.
  model::CreateProjectInput in;
  in.name = repeat("я", 120);
  in.domain = "Site.ru, www.shop.site.ru";
  auto created = app->createProject(in);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(created->name, repeat("я", 120));
  EXPECT_EQ(created->domain, "site.ru, shop.site.ru");
}

// Projects made in the page come last among their siblings, in the order they were made, after
// a folder made meanwhile too; their node ids, drawn at random, decide nothing.
TEST_F(ProjectOpsTest, NewProjectsComeLastAtTheRootInTheOrderMade) {
  open(options());
  app->startup();
  std::vector<std::string> made;
  auto make = [&](const std::string& name) {
    model::CreateProjectInput in;
    in.name = name;
    in.domain = "example.ru";
    auto created = app->createProject(in);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    made.push_back(created->id);
  };
  for (const char* name : {"Пятый", "Четвёртый", "Третий", "Второй"})
    make(name);
  auto folder = app->createFolder("", "Папка");
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  made.push_back(folder->id);
  make("Первый");
  std::string expected;
  for (std::size_t i = 0; i < made.size(); ++i)
    expected += (i ? "," : "") + made[i] + ":" + std::to_string(i);
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || sort_order) FROM (SELECT CASE WHEN "
                   "project_id = '' THEN id ELSE project_id END AS id, sort_order FROM tree_nodes "
                   "WHERE parent_id = '' ORDER BY sort_order, id)"),
            expected);
  // The project row mirrors its node.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects p JOIN tree_nodes t ON t.project_id = p.id "
                   "WHERE p.sort_order <> t.sort_order OR p.parent_id <> t.parent_id"),
            "0");
}

// Added lines meet the rules of a keyword edit; one refused line refuses the list, naming every
// refused line by its number in the pasted text.
TEST_F(ProjectOpsTest, AddKeywordsRefusesLinesAnEditWouldRefuse) {
  openWithProject();
  app->startup();
  const std::string before = scalar("SELECT COUNT(*) FROM keywords");
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::string tooLong = "длина запроса должна быть от 1 до 500 символов";
  const std::string control = "запрос не должен содержать переносы строк и управляющие символы";
  std::string many;
  for (int i = 0; i < 12; ++i)
    many += "a\x1b" + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"501 letters", "новый\n" + std::string(501, 'x'),
       "запросы не добавлены: строка 2: " + tooLong},
      {"control characters and CR LF lines", "первый\r\nвто\tрой\r\n\r\nтре\x07тий\rчетвёртый",
       "запросы не добавлены: строка 2: " + control + "; строка 4: " + control},
      {"not UTF-8", "окна\n\xff\xfe",
       "запросы не добавлены: строка 2: запрос должен содержать корректный текст UTF-8"},
      {"more than ten", many,
       "запросы не добавлены: строка 1: " + control + "; строка 2: " + control +
           "; строка 3: " + control + "; строка 4: " + control + "; строка 5: " + control +
           "; строка 6: " + control + "; строка 7: " + control + "; строка 8: " + control +
           "; строка 9: " + control + "; строка 10: " + control + "; и ещё строк с ошибками: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = app->addKeywords("p", c.text);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM keywords"), before);
  }
  // Blanks around a phrase are trimmed as before, 500 letters pass.
  auto added = app->addKeywords("p", "  окна пвх\t\n" + std::string(500, 'z'));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM keywords WHERE phrase = 'окна пвх'"), "1");
}

TEST_F(ProjectOpsTest, GuardsWhileAJobOfTheProjectRuns) {
  openWithProject();
  river.setDefault("yandex", hang());
  river.setDefault("google", hang());
  auto job = app->startCheck("p", searchOptions());
  ASSERT_TRUE(job.has_value()) << job.error().text();

  model::UpdateKeywordInput kw;
  kw.projectId = " p ";
  kw.keywordId = 1;
  kw.phrase = "окна";
  auto keyword = app->updateKeyword(kw);
  ASSERT_FALSE(keyword.has_value());
  EXPECT_EQ(keyword.error().text(),
            "дождитесь завершения проверки проекта перед изменением запроса");

  model::SaveProjectCheckSettingsInput settings;
  settings.projectId = "p";
  auto saved = app->saveProjectCheckSettings(settings);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(),
            "дождитесь завершения проверки проекта перед изменением настроек");

  model::ProjectProfileInput profile;
  profile.projectId = "p";
  profile.name = "Окна";
  profile.domain = "example.com";
  auto profiled = app->updateProjectProfile(profile);
  ASSERT_FALSE(profiled.has_value());
  EXPECT_EQ(profiled.error().text(),
            "дождитесь завершения проверки проекта перед изменением доменов");

  // Adding phrases does not wait for the check.
  auto added = app->addKeywords("p", "новый");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 1);

  ASSERT_TRUE(app->cancelCheck(job->id).has_value());
  ASSERT_TRUE(events.waitDone(job->id));
  river.releaseHangs();
  auto again = app->updateKeyword(kw);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST_F(ProjectOpsTest, GuardsWhileClosing) {
  openWithProject();
  ASSERT_TRUE(app->close().has_value());
  model::SaveProjectCheckSettingsInput blank;
  blank.projectId = "  ";
  model::SaveProjectCheckSettingsInput settings;
  settings.projectId = "p";
  model::UpdateKeywordInput kw;
  kw.projectId = "p";
  model::ProjectRegionsInput regions;
  regions.projectId = "p";
  model::ProjectProfileInput profile;
  profile.projectId = "p";
  model::ProjectProfileInput blankProfile;
  struct Case {
    std::string op;
    std::function<Status()> call;
    std::string text;
  } cases[] = {
      {"addKeywords", [&] { return statusOf(app->addKeywords("p", "x")); },
       "дождитесь завершения импорта перед изменением запросов"},
      {"updateKeyword", [&] { return statusOf(app->updateKeyword(kw)); }, "программа закрывается"},
      {"updateProjectMetadata", [&] { return statusOf(app->updateProjectMetadata("p", "x", "")); },
       "программа закрывается"},
      {"updateProjectRegions", [&] { return statusOf(app->updateProjectRegions(regions)); },
       "дождитесь завершения текущей операции перед изменением проекта"},
      {"updateProjectProfile", [&] { return statusOf(app->updateProjectProfile(profile)); },
       "дождитесь завершения текущей операции перед изменением проекта"},
      {"updateProjectProfile blank",
       [&] { return statusOf(app->updateProjectProfile(blankProfile)); }, "укажите проект"},
      {"saveProjectCheckSettings",
       [&] { return statusOf(app->saveProjectCheckSettings(settings)); },
       "дождитесь завершения импорта или закрытия программы"},
      {"saveProjectCheckSettings blank",
       [&] { return statusOf(app->saveProjectCheckSettings(blank)); }, "укажите проект"},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st.has_value()) << c.op;
    EXPECT_EQ(st.error().text(), c.text) << c.op;
  }
}

// An edit that names no project is refused in words, not with the database's "no rows".
TEST_F(ProjectOpsTest, EditsThatNameNoProjectAreRefusedInWords) {
  openWithProject();
  app->startup();
  model::UpdateKeywordInput kw;
  kw.projectId = " ";
  kw.keywordId = 1;
  kw.phrase = "окна";
  const std::pair<std::string, std::function<Status()>> cases[] = {
      {"updateKeyword", [&] { return statusOf(app->updateKeyword(kw)); }},
      {"updateProjectMetadata", [&] { return statusOf(app->updateProjectMetadata("", "x", "")); }},
  };
  for (const auto& [op, call] : cases) {
    Status st = call();
    ASSERT_FALSE(st.has_value()) << op;
    EXPECT_EQ(st.error().text(), "укажите проект") << op;
  }
}

TEST_F(ProjectOpsTest, EditsAndSettingsRoundTrip) {
  openWithProject();
  app->startup();
  auto meta = app->updateProjectMetadata(" p ", "Окна и двери", "#AABBCC");
  ASSERT_TRUE(meta.has_value()) << meta.error().text();
  EXPECT_EQ(meta->name, "Окна и двери");

  auto settings = app->getProjectCheckSettings("p");
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  model::SaveProjectCheckSettingsInput in;
  in.projectId = " p ";
  in.settings = *settings;
  in.settings.depth = 30;
  auto saved = app->saveProjectCheckSettings(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->depth, 30);
  auto read = app->getProjectCheckSettings("p");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->depth, 30);

  // The reservation ends with the call: the next edit of the project passes.
  auto profile = app->updateProjectProfile({"p", "Окна", "", "example.com", true});
  ASSERT_TRUE(profile.has_value()) << profile.error().text();

  auto clone = app->cloneProject("p", "Копия");
  ASSERT_TRUE(clone.has_value()) << clone.error().text();
  EXPECT_TRUE(std::regex_match(clone->id, std::regex("manual-[0-9a-f]{24}")));
  EXPECT_EQ(clone->keywordCount, 2);

  auto regions = app->updateProjectRegions({"нет", 213, "Москва", 2643, "", 2643, true});
  ASSERT_FALSE(regions.has_value());
  EXPECT_EQ(regions.error().text(), "проект не найден");
}

TEST_F(ProjectOpsTest, RegionLookups) {
  open(options());
  auto catalogs = app->getRegionCatalog();
  ASSERT_TRUE(catalogs.has_value()) << catalogs.error().text();
  EXPECT_EQ(catalogs->size(), 2u);
  auto moscow = app->getRegion("yandex", 213);
  ASSERT_TRUE(moscow.has_value()) << moscow.error().text();
  EXPECT_EQ(moscow->name, "Москва");
  auto unknown = app->getRegion("yandex", 987654321);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "регион отсутствует в официальном справочнике");
  auto badEngine = app->getRegionCountries("bing");
  ASSERT_FALSE(badEngine.has_value());
  EXPECT_EQ(badEngine.error().text(), "выберите справочник Яндекса или Google");
}

TEST_F(ProjectOpsTest, ByNameOverJson) {
  openWithProject();
  app->startup();
  auto added = invoke(*app, "", "AddKeywords", Json::array({"p", "третий\nчетвёртый"}));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, Json(2));
  auto detail = invoke(*app, "", "GetProject", Json::array({"p"}));
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  EXPECT_EQ((*detail)["keywords"].size(), 4u);
  auto csv = invoke(*app, "", "ExportReportCSV", Json::array({"p", ""}));
  ASSERT_TRUE(csv.has_value()) << csv.error().text();
  EXPECT_EQ((*csv)["rowCount"], 4);
  EXPECT_EQ((*csv)["filename"], "talvex-example.com-без-съёма.csv");
  auto bad = invoke(*app, "", "GetProjectCheck", Json::array({"p"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "недостаточно аргументов");
}

// A reserved edit waits for the trash lock holding no App lock: meanwhile the job table stays
// usable, and every other change of the project and its check start wait briefly for the edit,
// then are refused naming it.
TEST_F(ProjectOpsTest, ReservationHoldsNoJobsMutexAndBlocksOtherChanges) {
  openWithProject();
  app->startup();
  app->admissionForTesting().setMarkWaitForTesting(100ms);
  auto hold = store::lockTrashState(app->store(), Context::background(), true);
  ASSERT_TRUE(hold.has_value()) << hold.error().text();

  Result<model::ProjectSummary> profiled = fail("не запущено");
  std::thread editor([&] {
    profiled = app->updateProjectProfile({"p", "Окна", "", "site.ru", true});
  });

  // An invalid keyword edit passes the guards and is refused by the store until the project is
  // reserved; then the guard answers first.
  model::UpdateKeywordInput probe;
  probe.projectId = "p";
  const std::string marker = "дождитесь завершения изменения проекта";
  bool reserved = false;
  for (int i = 0; i < 10'000'000 && !reserved; ++i) {
    auto r = app->updateKeyword(probe);
    reserved = !r.has_value() && r.error().text() == marker;
    if (!reserved) std::this_thread::yield();
  }
  ASSERT_TRUE(reserved);

  EXPECT_TRUE(app->getJobs().empty());
  auto added = app->addKeywords("p", "новый");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), marker);
  auto meta = app->updateProjectMetadata("p", "Другое", "");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().text(), marker);
  model::SaveProjectCheckSettingsInput settings;
  settings.projectId = "p";
  auto saved = app->saveProjectCheckSettings(settings);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "дождитесь завершения изменения проекта");
  auto check = app->startCheck("p", searchOptions());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().text(), marker);

  hold->release();
  editor.join();
  ASSERT_TRUE(profiled.has_value()) << profiled.error().text();
  EXPECT_EQ(profiled->domain, "site.ru");
  auto after = app->addKeywords("p", "новый");
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, 1);
}

class EditRaceTest : public ProjectOpsTest {
protected:
  std::int64_t keywordId(const std::string& phrase) {
    return std::stoll(
        scalar("SELECT id FROM keywords WHERE project_id = 'p' AND phrase = '" + phrase + "'"));
  }
  // Runs `step` once, on the thread of the next operation admitted for `project`, while it holds
  // its admission.
  void onNextAdmission(const std::string& project, std::function<void()> step) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    app->admissionForTesting().setAdmittedHookForTesting(
        [project, armed, step = std::move(step)](const std::string& p) {
          if (p == project && armed->exchange(false)) step();
        });
  }
  std::set<std::string> queries() {
    std::set<std::string> out;
    for (const auto& r : river.requests())
      out.insert(r.param("query"));
    return out;
  }
};

TEST_F(EditRaceTest, ACheckStartDuringAKeywordRenameIsRefusedNamingTheEdit) {
  openWithProject();
  app->admissionForTesting().setMarkWaitForTesting(50ms);
  Result<model::JobInfo> during = fail("не запущено");
  onNextAdmission("p", [&] { during = app->startCheck("p", searchOptions()); });

  model::UpdateKeywordInput rename;
  rename.projectId = "p";
  rename.keywordId = keywordId("окна");
  rename.phrase = "окна пвх";
  auto renamed = app->updateKeyword(rename);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();

  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().text(), "дождитесь завершения изменения проекта");
  EXPECT_TRUE(app->getJobs().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM checks"), "0");
}

TEST_F(EditRaceTest, ACheckStartThatWaitsForTheRenameAsksForTheNewPhrase) {
  openWithProject();
  Result<model::JobInfo> waited = fail("не запущено");
  std::thread starter;
  onNextAdmission("p", [&] {
    starter = std::thread([&] { waited = app->startCheck("p", searchOptions()); });
    std::this_thread::sleep_for(100ms);  // the start meets the rename's mark meanwhile
  });

  model::UpdateKeywordInput rename;
  rename.projectId = "p";
  rename.keywordId = keywordId("окна");
  rename.phrase = "окна пвх";
  auto renamed = app->updateKeyword(rename);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  starter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  ASSERT_TRUE(events.waitDone(waited->id));
  auto asked = queries();
  EXPECT_TRUE(asked.contains("окна пвх"));
  EXPECT_FALSE(asked.contains("окна"));
}

TEST_F(EditRaceTest, CreateAndCloneAreCountedAndRefusedOnceClosing) {
  openWithProject();
  std::atomic<bool> closed{false};
  std::thread closer;
  onNextAdmission("", [&] {
    closer = std::thread([&] {
      (void)app->close();
      closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed.load());  // close waits for the admitted creation
  });
  model::CreateProjectInput in;
  in.domain = "site.ru";
  auto created = app->createProject(in);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  closer.join();
  EXPECT_TRUE(closed.load());

  auto again = app->createProject(in);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "программа закрывается");
  auto clone = app->cloneProject("p", "Копия");
  ASSERT_FALSE(clone.has_value());
  EXPECT_EQ(clone.error().text(), "программа закрывается");
}

// Check settings saved in a loop by two clients mark the project for milliseconds at a time:
// neither they nor another client's phrases are refused meanwhile.
TEST_F(EditRaceTest, SettingsSavedInALoopRefuseNoOtherClientsEdit) {
  openWithProject();
  auto current = app->getProjectCheckSettings("p");
  ASSERT_TRUE(current.has_value()) << current.error().text();
  model::SaveProjectCheckSettingsInput in;
  in.projectId = "p";
  in.settings = *current;

  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  auto record = [&](const std::string& text) {
    std::lock_guard lock(errorsMu);
    errors.push_back(text);
  };
  auto saver = [&] {
    while (!stop) {
      auto saved = app->saveProjectCheckSettings(in);
      if (!saved) record("save: " + saved.error().text());
      ++saves;
    }
  };
  std::thread first(saver);
  std::thread second(saver);
  while (saves < 10)
    std::this_thread::yield();
  for (int i = 0; i < 40; ++i) {
    auto added = app->addKeywords("p", "запрос " + std::to_string(i));
    if (!added) record("add: " + added.error().text());
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " refused, first: " << errors.front();
  EXPECT_EQ(scalar("SELECT count(*) FROM keywords WHERE project_id = 'p'"), "42");
}

}  // namespace
}  // namespace talvex::app

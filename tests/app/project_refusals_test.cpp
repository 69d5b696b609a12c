// Every operation that takes a project id refuses a missing project and one in the trash with a
// worded sentence, never the database's own text.
#include <functional>

#include "app/dispatch.h"
#include "app_fixture.h"

namespace talvex::app::testing {
namespace {

template <typename T> std::string refusal(const Result<T>& r) {
  return r ? std::string("(успех)") : r.error().text();
}

TEST_F(AppTest, ProjectOperationsRefuseAMissingOrTrashedProjectInWords) {
  openWithProject();
  addProject("gone", "Корзина", {"окна"});
  ASSERT_TRUE(app->archiveProject("gone").has_value());

  struct Op {
    const char* name;
    std::function<std::string(const std::string&)> call;
  };
  const std::vector<Op> ops{
      {"GetProject", [&](const std::string& id) { return refusal(app->getProject(id)); }},
      {"GetLatestProject",
       [&](const std::string& id) { return refusal(app->getLatestProject(id)); }},
      {"GetProjectCheck",
       [&](const std::string& id) { return refusal(app->getProjectCheck(id, "")); }},
      {"CloneProject", [&](const std::string& id) { return refusal(app->cloneProject(id, "")); }},
      {"UpdateProjectMetadata",
       [&](const std::string& id) { return refusal(app->updateProjectMetadata(id, "Имя", "")); }},
      {"UpdateProjectProfile",
       [&](const std::string& id) {
         model::ProjectProfileInput in;
         in.projectId = id;
         in.name = "Имя";
         in.domain = "example.com";
         return refusal(app->updateProjectProfile(in));
       }},
      {"UpdateProjectRegions",
       [&](const std::string& id) {
         model::ProjectRegionsInput in;
         in.projectId = id;
         in.yandexRegionId = 213;
         in.googleCountryId = 2643;
         in.googleRegionId = 2643;
         return refusal(app->updateProjectRegions(in));
       }},
      {"AddKeywords",
       [&](const std::string& id) { return refusal(app->addKeywords(id, "новый")); }},
      {"UpdateKeyword",
       [&](const std::string& id) {
         model::UpdateKeywordInput in;
         in.projectId = id;
         in.keywordId = 1;
         in.phrase = "окна";
         in.active = true;
         return refusal(app->updateKeyword(in));
       }},
      {"GetProjectCheckSettings",
       [&](const std::string& id) { return refusal(app->getProjectCheckSettings(id)); }},
      {"SaveProjectCheckSettings",
       [&](const std::string& id) {
         model::SaveProjectCheckSettingsInput in;
         in.projectId = id;
         in.settings.yandex = true;
         in.settings.depth = 10;
         in.settings.searchMode = "live";
         in.settings.wordstat.mode = "basic";
         return refusal(app->saveProjectCheckSettings(in));
       }},
      {"StartCheck",
       [&](const std::string& id) { return refusal(app->startCheck(id, searchOptions())); }},
      {"RecheckErrors",
       [&](const std::string& id) { return refusal(app->recheckErrors(id, "c")); }},
      {"AnnotateCheck",
       [&](const std::string& id) { return refusal(app->annotateCheck(id, "c", "метка", "")); }},
      {"ExportReportCSV",
       [&](const std::string& id) { return refusal(app->exportReportCSV(id, "")); }},
      {"MoveProjectToFolder",
       [&](const std::string& id) { return refusal(app->moveProjectToFolder(id, "")); }},
      {"ArchiveCheck", [&](const std::string& id) { return refusal(app->archiveCheck(id, "c")); }},
      {"RestoreCheck", [&](const std::string& id) { return refusal(app->restoreCheck(id, "c")); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call("nope"), "проект не найден");
    EXPECT_EQ(op.call("gone"), "объект находится в корзине; сначала восстановите его");
  }
  // The trash's own two: a missing project cannot enter or leave it.
  EXPECT_EQ(refusal(app->archiveProject("nope")), "проект не найден");
  EXPECT_EQ(refusal(app->restoreProject("nope")), "проект не найден");
}

// A run id that names no run of the project, or a run still going on, is refused in words: never
// the database's "sql: no rows in result set". A running run makes its project "being checked",
// which the starts refuse first.
TEST_F(AppTest, RunOperationsRefuseAnUnknownOrRunningRunInWords) {
  openWithProject();
  struct Op {
    const char* name;
    std::function<std::string(const std::string&)> call;
    const char* unknown;
    const char* running;
  };
  const std::vector<Op> ops{
      {"GetProjectCheck",
       [&](const std::string& run) { return refusal(app->getProjectCheck("p", run)); },
       "проверка не найдена", "дождитесь завершения выбранного отчёта"},
      {"GetProjectCheckRows",
       [&](const std::string& run) {
         return refusal(app->getProjectCheckRows("p", run, [](model::KeywordRow&, std::size_t) {}));
       },
       "проверка не найдена", "дождитесь завершения выбранного отчёта"},
      {"RecheckErrors",
       [&](const std::string& run) { return refusal(app->recheckErrors("p", run)); },
       "проверка не найдена", "этот проект уже проверяется"},
      {"AnnotateCheck",
       [&](const std::string& run) { return refusal(app->annotateCheck("p", run, "метка", "")); },
       "проверка не найдена", "(успех)"},
      {"StartCheck",
       [&](const std::string& run) {
         model::CheckOptions o = searchOptions();
         o.targetCheckId = run;
         o.keywordIds = {std::stoll(scalar("SELECT MIN(id) FROM keywords WHERE project_id = 'p'"))};
         return refusal(app->startCheck("p", o));
       },
       "проверка не найдена", "этот проект уже проверяется"},
      {"ExportReportCSV",
       [&](const std::string& run) { return refusal(app->exportReportCSV("p", run)); },
       "подготовить отчёт: проверка не найдена",
       "подготовить отчёт: дождитесь завершения выбранного отчёта"},
  };
  // A run of another project is no run of this one.
  addProject("q", "Двери", {"двери"});
  exec("INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES "
       "('theirs', 'q', 'completed', '2026-03-01T10:00:00+03:00', '2026-03-01T10:05:00+03:00')");
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call("nope"), op.unknown);
    EXPECT_EQ(op.call("  nope "), op.unknown);
  }
  EXPECT_EQ(refusal(app->getProjectCheck("p", "theirs")), "проверка не найдена");
  exec("INSERT INTO checks(id, project_id, status, started_at) VALUES "
       "('going', 'p', 'running', '2026-03-01T10:00:00+03:00')");
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call("going"), op.running);
  }
}

// A missing, empty or blank id is refused, as the page meets it, in a sentence of its own, and
// blanks around a valid id are no part of it: never the database's "sql: no rows in result set".
TEST_F(AppTest, MissingAndBlankIdsAreRefusedInWords) {
  openWithProject();
  exec("INSERT INTO checks(id, project_id, status, started_at, completed_at) VALUES "
       "('done', 'p', 'completed', '2026-03-01T10:00:00+03:00', '2026-03-01T10:05:00+03:00')");
  const std::int64_t keyword =
      std::stoll(scalar("SELECT MIN(id) FROM keywords WHERE project_id = 'p'"));
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"AnnotateCheck", Json::array({"p", "", "м", ""}), "укажите съём"},
      {"AnnotateCheck", Json::array({"p", "  ", "м", ""}), "укажите съём"},
      {"AnnotateCheck", Json::array({"p", "  done ", "метка", ""}), "(успех)"},
      {"AnnotateCheck", Json::array({" p ", "done", "метка 2", ""}), "(успех)"},
      {"ArchiveCheck", Json::array({"p", "nope"}), "съём не найден в выбранном проекте"},
      {"ArchiveCheck", Json::array({"p", " "}), "укажите съём"},
      {"UpdateKeyword",
       Json::array({Json{{"projectId", "p"}, {"keywordId", keyword + 1000}, {"phrase", "окна"}}}),
       "запрос не найден в выбранном проекте"},
      {"RenameFolder", Json::array({"nope", "Имя"}), "папка не найдена"},
      {"RenameFolder", Json::array({" ", "Имя"}), "укажите папку"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    EXPECT_EQ(refusal(invoke(*app, "", c.name, c.args)), c.text);
  }
  EXPECT_EQ(scalar("SELECT label FROM check_annotations WHERE check_id = 'done'"), "метка 2");
}

}  // namespace
}  // namespace talvex::app::testing

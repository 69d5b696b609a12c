// The program as a user starts it with --preview and --vantrel-source: a generated data folder
// of the other program is imported over the loopback interface, and its projects, history and
// settings read back through the same interface.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "testkit/preview_process.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace vantrel = testkit::vantrel;

// Gives every generated file the same profiles, so files differ only in their keywords. The test
// later expects 213 back as the Wordstat region, 2643 as the Google country and 30 as the depth.
std::string snapshotWith(const std::vector<std::string>& keywords) {
  vantrel::ProjectSnapshot p;
  p.keywords = keywords;
  p.wordstat = vantrel::WordstatProfile{100, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 30};
  return vantrel::projectSnapshot(p);
}

// The offset sets the order of the files in time and the label follows after a space: dated(100)
// is "1705296700.dat", dated(0, "первый съём") is "1705296600 первый съём.dat".
std::string dated(int seconds, const std::string& label = "") {
  return std::to_string(1705296600 + seconds) + (label.empty() ? "" : " " + label) + ".dat";
}

// start() must run first, because call() and stop() use the process without checking that it
// exists.
class ImportEndToEndTest : public testkit::TempDirTest {
protected:
  void start(const std::string& source) {
    // The program's home lies beside the source folder in the same temporary directory, so neither
    // writes into the other.
    preview_.emplace(dir() / "home", TALVEX_EXECUTABLE);
    preview_->start({"--vantrel-source", source});
  }
  Json call(const std::string& name, const Json& args) { return preview_->call(name, args); }
  int stop() { return preview_->stop(); }

private:
  // Empty until start(), which can build it only once the test's directory is known.
  std::optional<testkit::PreviewProcess> preview_;
};

TEST_F(ImportEndToEndTest, AFolderGivenOnTheCommandLineImportsAndReadsBack) {
  vantrel::DataFolder data(dir() / "source");
  data.file("Projects/Сайты/okna.ru/" + dated(0, "первый съём"), snapshotWith({"окна", "двери"}));
  data.file("Projects/Сайты/okna.ru/" + dated(100), snapshotWith({"окна", "двери", "рамы"}));
  // The region here differs from the 213 inside the snapshots, so the 2 read back below can only
  // come from this settings file.
  data.settingsIni("Projects/Сайты/okna.ru", "YandexRegion=2\n");
  data.file("Projects/Другой/" + dated(50), snapshotWith({"б"}));
  start(data.base().string());
  // A fatal failure in a helper returns only from that helper, so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(call("GetVantrelImport", Json::array()).is_null());
  const Json report = call("ImportVantrelFolder", Json::array({0}));
  EXPECT_EQ(report["projects"], 2) << report.dump();
  // Three different keywords in okna.ru, "окна" and "двери" being shared by both of its files,
  // plus one in the other project.
  EXPECT_EQ(report["keywords"], 4);
  EXPECT_EQ(report["historyChecks"], 3);
  EXPECT_EQ(report["skipped"], 0);
  EXPECT_EQ(report["warnings"], Json::array());
  EXPECT_EQ(report["source"], data.base().string());
  const Json job = call("GetVantrelImport", Json::array());
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["report"]["createdSnapshots"], 3);

  const Json start = call("Bootstrap", Json::array());
  std::string okna;
  std::vector<std::string> names;
  for (const Json& p : start["projects"]) {
    names.push_back(p["name"]);
    if (p["name"] == "okna.ru") okna = p["id"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Другой", "okna.ru"}));
  // A folder is told from a project by its empty projectId.
  bool folderNode = false;
  for (const Json& n : start["treeNodes"])
    folderNode = folderNode || (n["name"] == "Сайты" && n["projectId"] == "");
  EXPECT_TRUE(folderNode) << start["treeNodes"].dump();
  ASSERT_FALSE(okna.empty());

  const Json detail = call("GetProject", Json::array({okna}));
  EXPECT_EQ(detail["project"]["domain"], "okna.ru");
  EXPECT_EQ(detail["project"]["groupPath"], "Сайты");
  EXPECT_EQ(detail["project"]["yandexRegionId"], 2);
  EXPECT_EQ(detail["project"]["googleCountryId"], 2643);
  std::vector<std::string> rows;
  for (const Json& k : detail["keywords"]) {
    // dump() prints the position as a bare number, which gives "окна:1:on". The expected positions
    // are the keywords' places in the newer file, the only one holding "рамы".
    rows.push_back(k["phrase"].get<std::string>() + ":" + k["yandexPosition"].dump() + ":" +
                   (k["active"].get<bool>() ? "on" : "off"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"окна:1:on", "двери:2:on", "рамы:3:on"}));
  std::vector<std::string> history;
  // The file without a label gives an entry starting with "|", so just the labelled one is looked
  // up by its text.
  for (const Json& h : detail["history"])
    history.push_back(h["label"].get<std::string>() + "|" + h["status"].get<std::string>());
  EXPECT_EQ(history.size(), 2u) << detail["history"].dump();
  EXPECT_NE(std::find(history.begin(), history.end(), "первый съём|completed"), history.end())
      << detail["history"].dump();

  const Json settings = call("GetProjectCheckSettings", Json::array({okna}));
  EXPECT_EQ(settings["depth"], 30) << settings.dump();
  EXPECT_EQ(settings["wordstat"]["mode"], "phrase");
  EXPECT_EQ(settings["wordstat"]["regionIds"], Json::array({213}));

  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace talvex

// The executable as a user starts it: exit codes and the texts on the standard error stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/json.h"
#include "testkit/preview_process.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace talvex {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int exitCode = -1;
  std::string err;
};

class MainTest : public testkit::TempDirTest {
protected:
  // Starts the program with its configuration folder in the test's folder; stderr goes to a file.
  // `extraEnv`: variables ("NAME=value") added to its small environment.
  pid_t spawn(const std::vector<std::string>& args, const std::string& errFile,
              const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir().string(), "HOME=" + dir().string(),
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv = {const_cast<char*>(TALVEX_EXECUTABLE)};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, TALVEX_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }
  static int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string read(const std::string& file) {
    std::string out;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    const std::string errFile = (dir() / "stderr.txt").string();
    Outcome r;
    r.exitCode = wait(spawn(args, errFile, extraEnv));
    r.err = read(errFile);
    return r;
  }
};

TEST_F(MainTest, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "неизвестный параметр: -bogus"},
      {{"--preview-port=x"}, 2, "Использование: talvex"},
      {{"-help"}, 0, "Порт локального интерфейса"},
      {{"--data-dir="},
       0,
       "Не удалось открыть программу.\n\nпараметр --data-dir требует абсолютный путь к "
       "подготовленной папке данных"},
      // The update helper refuses a folder outside the program's "updates" folders.
      {{"--apply-update", "/nowhere"}, 0, "папка обновления не принадлежит Talvex"},
      // Without a display the window cannot open; the message goes to the standard error stream.
      {{}, 0, "Не удалось открыть программу.\n\nнет доступа к графическому дисплею"},
      {{"--api", "--preview-port", "80"},
       0,
       "Не удалось открыть программу.\n\nпорт должен быть от 1024 до 65535"},
      {{"--preview", "--preview-port", "80"}, 1, "порт должен быть от 1024 до 65535"},
      // The preview wins over the loopback interface beside the window.
      {{"--api", "--preview", "--preview-port=65536"}, 1, "порт должен быть от 1024 до 65535"},
      // A preview is started by scripts: a start that fails exits 1.
      {{"--preview", "--data-dir", "relative/path"},
       1,
       "укажите абсолютный локальный путь к папке данных без ссылок и специальных URI-символов"},
      {{"--preview", "--data-dir="},
       1,
       "параметр --data-dir требует абсолютный путь к подготовленной папке данных"},
      // The port is checked as given, before it could wrap round to 5177.
      {{"--preview", "--preview-port", "4294972473"}, 1, "порт должен быть от 1024 до 65535"},
      {{"--api", "--preview-port=4294972473"},
       0,
       "Не удалось открыть программу.\n\nпорт должен быть от 1024 до 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The window's libraries are bound when the window starts: one that cannot be loaded (here a
// damaged file found first on the library path) is named to the user with the package that brings
// it, instead of the loader refusing the whole program before it could say a word.
TEST_F(MainTest, AWindowLibraryThatCannotBeLoadedIsNamedWithItsPackage) {
  const std::filesystem::path libs = dir() / "libs";
  std::filesystem::create_directories(libs);
  std::FILE* damaged = std::fopen((libs / "libwebkit2gtk-4.1.so.0").c_str(), "w");
  ASSERT_NE(damaged, nullptr);
  std::fclose(damaged);
  Outcome r = run({}, {"LD_LIBRARY_PATH=" + libs.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Не удалось открыть программу.\n\nне удалось загрузить системную "
                       "библиотеку libwebkit2gtk-4.1.so.0 (WebKitGTK): установите пакет "
                       "libwebkit2gtk-4.1-0"),
            std::string::npos)
      << r.err;
}

std::string fileBytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Another program's database where ours would be: every start refuses it and leaves it as it was.
TEST_F(MainTest, ForeignDatabaseIsLeftByteIdentical) {
  const std::filesystem::path data = dir() / "Talvex";
  std::filesystem::create_directories(data);
  const std::string db = (data / "talvex.db").string();
  {
    SQLite::Database foreign(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    foreign.exec("CREATE TABLE orders(id INTEGER PRIMARY KEY, item TEXT); "
                 "INSERT INTO orders(item) VALUES ('чайник')");
  }
  const std::string before = fileBytes(db);
  ASSERT_FALSE(before.empty());
  const std::string refusal =
      "open database: это база данных другой программы, а не Talvex; файл оставлен без изменений";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"--preview"}, 1, refusal},
      {{"--preview"}, 1, refusal},
      {{}, 0, "Не удалось открыть программу.\n\n" + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(desktop)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(fileBytes(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  }
}

// A second preview over the same data folder stops at the lock; the first serves on and ends
// cleanly on SIGTERM.
TEST_F(MainTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  const std::string firstErr = (dir() / "first.txt").string();
  // The port was free when asked for, but another process may bind it before the program does:
  // a start that ends before it serves is tried again on another port. The wait for the address
  // line is a ceiling that only a hang reaches.
  int port = 0;
  pid_t first = -1;
  bool serving = false;
  for (int attempt = 0; attempt < 5 && !serving; ++attempt) {
    port = testkit::freeLoopbackPort();
    first = spawn({"--preview", "--preview-port", std::to_string(port)}, firstErr);
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until;) {
      serving = read(firstErr).find("локальный API http://127.0.0.1:") != std::string::npos;
      if (serving) break;
      int status = 0;
      if (::waitpid(first, &status, WNOHANG) == first) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(serving) << read(firstErr);

  Outcome second = run({"--preview", "--preview-port", std::to_string(port + 1)});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("Talvex уже работает с этой базой"), std::string::npos) << second.err;

  ::kill(first, SIGTERM);
  EXPECT_EQ(wait(first), 0) << read(firstErr);
}

// The preview shows no window: none of the window's libraries (nor the speech synthesiser that
// WebKitGTK brings) is in its memory, which they would otherwise take at every start.
class PreviewLibraries : public testkit::TempDirTest {};

TEST_F(PreviewLibraries, TheWindowsLibrariesAreNotMapped) {
  testkit::PreviewProcess preview(dir() / "home", TALVEX_EXECUTABLE);
  preview.start();
  ASSERT_FALSE(HasFatalFailure());
  // Read after a call, so that whatever the first answer loads is there too.
  EXPECT_FALSE(preview.call("Bootstrap", Json::array()).is_null());
  const std::string maps = fileBytes("/proc/" + std::to_string(preview.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "no mappings read";
  for (const char* library :
       {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
        "libX11.so", "libayatana-appindicator3.so", "libnotify.so", "libflite"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  EXPECT_EQ(preview.stop(), 0);
}

// The region search a user meets in the project dialog, over the loopback interface of the program
// itself: the Google list holds cities, found by Russian and English names and browsed by parent.
class PreviewRegions : public testkit::TempDirTest {};

TEST_F(PreviewRegions, GoogleCitiesAreFoundOverTheLoopbackInterface) {
  testkit::PreviewProcess preview(dir() / "home", TALVEX_EXECUTABLE);
  preview.start();
  ASSERT_FALSE(HasFatalFailure());
  auto ids = [&](const Json& request) {
    const Json answer = preview.call("SearchRegions", Json::array({request}));
    std::vector<std::int64_t> out;
    for (const Json& item : answer["items"])
      out.push_back(item["id"].get<std::int64_t>());
    return std::pair{out, answer};
  };
  struct Case {
    const char* what;
    Json request;
    std::vector<std::int64_t> found;  // each among the answer's items
  };
  const std::vector<Case> cases = {
      {"Russian name", {{"engine", "google"}, {"query", "москва"}}, {20950, 1011969}},
      {"English name", {{"engine", "google"}, {"query", "moscow"}}, {20950, 1011969}},
      {"under its region", {{"engine", "google"}, {"parentId", 20950}, {"limit", 100}}, {1011969}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [found, answer] = ids(c.request);
    for (std::int64_t id : c.found)
      EXPECT_NE(std::find(found.begin(), found.end(), id), found.end())
          << id << " " << answer.dump();
  }
  const Json kazan = preview.call(
      "SearchRegions", Json::array({{{"engine", "google"}, {"query", "Kazan"}, {"limit", 1}}}));
  const Json& city = kazan["items"][0];
  EXPECT_EQ(city["id"], 1012054) << kazan.dump();
  EXPECT_EQ(
      city["path"],
      Json::parse(R"([{"id":2643,"name":"Russia"},{"id":20971,"name":"Republic of Tatarstan"},)"
                  R"({"id":1012054,"name":"Kazan"}])"));
  EXPECT_EQ(preview.stop(), 0);
}

// The data folder taken away under a running preview: every write is refused in words until the
// folder is back, so that nothing the user does meanwhile goes into a file the next start never
// sees.
class PreviewDataFolder : public testkit::TempDirTest {
protected:
  std::filesystem::path home() const { return dir() / "home"; }
  std::filesystem::path data() const { return home() / "Talvex"; }
  std::string goneText() const {
    return "файл базы данных " + (data() / "talvex.db").string() +
           " больше не в папке данных (папку удалили, переместили или заменили); изменения не "
           "сохраняются, пока её не вернут на место";
  }
  static Json project(const std::string& name) {
    return Json::array({{{"name", name}, {"domain", "example.com"}}});
  }
  static std::vector<std::string> names(testkit::PreviewProcess& preview) {
    std::vector<std::string> out;
    const Json boot = preview.call("Bootstrap", Json::array());
    for (const Json& p : boot["projects"])
      out.push_back(p["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PreviewDataFolder, AFolderMovedAwayRefusesWritesUntilItIsBack) {
  {
    testkit::PreviewProcess preview(home(), TALVEX_EXECUTABLE);
    preview.start();
    ASSERT_FALSE(HasFatalFailure());
    const Json made = preview.call("CreateProject", project("Окна"));
    ASSERT_EQ(made.value("name", ""), "Окна") << made.dump();

    std::filesystem::rename(data(), home() / "Talvex-away");
    const Json refused = preview.call("CreateProject", project("Двери"));
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"], goneText());

    std::filesystem::rename(home() / "Talvex-away", data());
    const Json back = preview.call("CreateProject", project("Крыши"));
    ASSERT_EQ(back.value("name", ""), "Крыши") << back.dump();
    EXPECT_EQ(preview.stop(), 0);
  }
  testkit::PreviewProcess again(home(), TALVEX_EXECUTABLE);
  again.start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(names(again), (std::vector<std::string>{"Крыши", "Окна"}));
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(PreviewDataFolder, AFolderRemovedRefusesWritesAndTheImportsBackupSaysWhy) {
  std::filesystem::create_directories(dir() / "source");
  testkit::PreviewProcess preview(home(), TALVEX_EXECUTABLE);
  preview.start({"--vantrel-source", (dir() / "source").string()});
  ASSERT_FALSE(HasFatalFailure());
  std::filesystem::remove_all(data());

  const Json refused = preview.call("CreateProject", project("Двери"));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"], goneText());

  const Json imported = preview.call("ImportVantrelFolder", Json::array({0}));
  EXPECT_NE(imported.dump().find("резервное копирование базы: файл базы данных " +
                                 (data() / "talvex.db").string() + " не найден"),
            std::string::npos)
      << imported.dump();
  // The backup did not build the removed folder anew.
  EXPECT_FALSE(std::filesystem::exists(data() / "backups"));
  EXPECT_EQ(preview.stop(), 0);
}

}  // namespace
}  // namespace talvex

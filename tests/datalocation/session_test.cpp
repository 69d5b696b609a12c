/*
 * Drives Session::open(), persist() and close() against real folders below the fixture's
 * directory, and defaultDirectory() against changed environment variables. A typical test lays out
 * a default folder and a second one, opens a session, then looks at the chosen directory, the lock
 * files and the bytes of data-location.json. Opening takes app.lock in the default folder and in
 * the chosen one; the locator file is written only by persist(), and close() or destruction lets
 * go of the locks. Refusals are compared by their whole text, and many are followed by a probe
 * that no lock stayed behind.
 */
#include "datalocation/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "datalocation/fixture.h"
#include "datalocation/talvex_db.h"
#include "instance/lock.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

// The expected texts are compared in full, so rewording a message in the session code means
// changing it here too.
constexpr const char* kAlreadyRunning =
    "Talvex уже работает с этой базой. Используйте существующее окно или локальный API";
constexpr const char* kBadLocator =
    "указатель папки данных повреждён или имеет неподдерживаемую версию";
// Expected both alone and behind a prefix that names what was being read, such as the locator or
// config.json.
constexpr const char* kSessionNotPlainFile =
    "служебный файл папки данных отсутствует, недоступен или является ссылкой";
constexpr const char* kOtherDevice =
    "выбранная папка принадлежит другой базе Talvex: deviceId не совпадает";

class SessionTest : public testdirs::DataDirTest {
protected:
  // Both paths are only computed, so each test decides whether the folder exists. The default sits
  // below "config", which lets one test reach it through a link to that parent.
  fs::path def() const { return dir() / "config" / "Talvex"; }
  fs::path copy() const { return dir() / "copy"; }

  // A data directory as a copy of one would be: its device id and a Talvex database.
  void prepare(const fs::path& folder, const std::string& deviceId) {
    // The config comes first because SQLite creates a database file but not its folder.
    writeFile(folder / "config.json", R"({"deviceId":")" + deviceId + R"(","syncPath":""})");
    testdirs::makeTalvexDatabase(folder / "talvex.db");
  }

  // The locator always goes into the default folder, whatever `target` is, and `target` need not
  // exist. Its JSON is on one line, unlike the indented form persist() writes, and that difference
  // is how a test notices a rewrite.
  void writeLocator(const fs::path& target, const std::string& deviceId) {
    writeFile(def() / "data-location.json", R"({"version":1,"directory":")" + target.string() +
                                                R"(","deviceId":")" + deviceId + R"("})");
  }

  std::string locator() const { return readFile(def() / "data-location.json"); }

  // Takes the default folder as an argument, for the tests in which that folder itself is a link
  // or a relative path.
  static Result<std::unique_ptr<Session>> openAt(const fs::path& defaultDir,
                                                 std::string_view requested) {
    return Session::open(defaultDir, requested);
  }
  // An empty `requested` stands for a start without the directory option.
  Result<std::unique_ptr<Session>> open(std::string_view requested = {}) const {
    return Session::open(def(), requested);
  }

  // Whether another open of `folder`'s "app.lock" would be refused right now.
  static bool locked(const fs::path& folder) {
    // Acquiring is the probe itself. The probe's own lock has to end with this function, since
    // some tests acquire the same file right after a false answer.
    auto lock = instance::Lock::acquire(folder / "app.lock");
    if (lock) return false;
    // Any other acquire error still returns true but fails the test here, so it cannot pass for a
    // held lock.
    EXPECT_TRUE(is(lock.error(), instance::ErrAlreadyRunning)) << lock.error().text();
    return true;
  }

  static void expectRefused(const Result<std::unique_ptr<Session>>& got, const std::string& text,
                            const std::string& label = {}) {
    // ASSERT leaves only this helper: the calling test goes on with its next check even when the
    // open succeeded.
    ASSERT_FALSE(got.has_value()) << label << ": opened " << (*got)->directory();
    EXPECT_EQ(got.error().text(), text) << label;
  }
};

TEST_F(SessionTest, FirstStartUsesTheDefaultDirectoryAndRecordsNothing) {
  auto session = open();
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->directory(), def());
  EXPECT_EQ(modeOf(def() / "app.lock"), 0600u);
  EXPECT_EQ(modeOf(def()), 0755u);
  EXPECT_TRUE(locked(def()));
  EXPECT_FALSE(fs::exists(def() / "talvex.db"));  // the store creates it

  // With no folder requested and no locator to follow, persist() succeeds without writing, so the
  // default stays implicit for the next start.
  ASSERT_TRUE((*session)->persist().has_value());
  EXPECT_FALSE(fs::exists(def() / "data-location.json"));

  ASSERT_TRUE((*session)->close().has_value());
  EXPECT_FALSE(locked(def()));
}

TEST_F(SessionTest, TheDefaultDirectorysOwnDatabaseIsNotExamined) {
  // This text is no SQLite file, yet the open succeeds. The same kind of content in a requested
  // folder is refused by the "not sqlite" row further down.
  writeFile(def() / "talvex.db", "whatever the store will say about it");
  auto session = open();
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->directory(), def());
}

TEST_F(SessionTest, ASecondInstanceIsRefusedBeforeTheLocatorIsRead) {
  auto first = open();
  ASSERT_TRUE(first.has_value());
  // A lone brace is broken JSON. Had the second open read the locator before trying the lock, it
  // would report a parse error and not the running instance.
  writeFile(def() / "data-location.json", "{");

  auto second = open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), kAlreadyRunning);
  // The identity is checked besides the text, so code can recognise this error without comparing
  // messages.
  EXPECT_EQ(second.error().identity(), &instance::ErrAlreadyRunning);

  EXPECT_TRUE(locked(def()));  // the first one still holds its lock
  EXPECT_EQ((*first)->directory(), def());
}

TEST_F(SessionTest, ABrokenLocatorRefusesStartUpAndReleasesTheLock) {
  prepare(copy(), "device-aaa");
  std::string target = copy().string();
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Version 1 is the accepted one, and the first two rows sit on either side of it. The 4097-byte
  // row is one brace, 4094 spaces, one brace and a newline: valid JSON one byte past 4096, so its
  // size and not its syntax is refused.
  for (const auto& [name, content, error] : {
           Case{"version 2",
                R"({"version":2,"directory":")" + target + R"(","deviceId":"device-aaa"})",
                kBadLocator},
           Case{"version 0",
                R"({"version":0,"directory":")" + target + R"(","deviceId":"device-aaa"})",
                kBadLocator},
           Case{"no directory", R"({"version":1,"directory":"","deviceId":"device-aaa"})",
                kBadLocator},
           Case{"no device id", R"({"version":1,"directory":")" + target + R"("})", kBadLocator},
           Case{"4097 bytes", "{" + std::string(4096 - 2, ' ') + "}\n",
                "прочитать указатель папки данных: служебный JSON пуст или превышает допустимый "
                "размер"},
           Case{"empty", "",
                "прочитать указатель папки данных: служебный JSON пуст или превышает допустимый "
                "размер"},
           Case{"extra key",
                R"({"version":1,"directory":")" + target +
                    R"(","deviceId":"device-aaa","note":""})",
                "прочитать указатель папки данных: служебный JSON повреждён"},
           Case{"second value",
                R"({"version":1,"directory":")" + target + R"(","deviceId":"device-aaa"}{})",
                "прочитать указатель папки данных: служебный JSON содержит лишние данные"},
       }) {
    writeFile(def() / "data-location.json", content);
    expectRefused(open(), error, name);
    // Naming a valid folder does not get past a bad locator: the error is the same with and
    // without the request.
    expectRefused(open(target), error, name);
    EXPECT_FALSE(locked(def())) << name;
    EXPECT_FALSE(locked(copy())) << name;
  }
}

TEST_F(SessionTest, ALocatorThatIsNoPlainFileRefusesStartUp) {
  // Creates a folder under the locator's own name, so something exists there but cannot be read as
  // a file.
  fs::create_directories(def() / "data-location.json");
  expectRefused(open(), std::string("прочитать указатель папки данных: ") + kSessionNotPlainFile);
  EXPECT_FALSE(locked(def()));
}

TEST_F(SessionTest, ARequestedDirectoryIsLockedRecordedOnceAndFollowedLater) {
  prepare(copy(), "device-aaa");
  {
    // The doubled slash at the end must not show up in directory(), which is compared with the
    // plain path below.
    auto session = open(copy().string() + "//");
    ASSERT_TRUE(session.has_value()) << session.error().text();
    EXPECT_EQ((*session)->directory(), copy());
    EXPECT_TRUE(locked(def()));
    EXPECT_TRUE(locked(copy()));
    EXPECT_FALSE(fs::exists(def() / "data-location.json"));  // only persist() writes it

    ASSERT_TRUE((*session)->persist().has_value());
    // The exact bytes matter: two spaces of indentation and no newline at the end.
    EXPECT_EQ(locator(), "{\n  \"version\": 1,\n  \"directory\": \"" + copy().string() +
                             "\",\n  \"deviceId\": \"device-aaa\"\n}");
    EXPECT_EQ(modeOf(def() / "data-location.json"), 0600u);
    // A name with this prefix would be a temporary file left behind by the write.
    for (const auto& entry : fs::directory_iterator(def())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".data-location-")) << entry.path();
    }

    // A second persist() writes nothing: a rewrite would restore the indented form.
    writeLocator(copy(), "device-aaa");
    std::string compact = locator();
    ASSERT_TRUE((*session)->persist().has_value());
    EXPECT_EQ(locator(), compact);

    ASSERT_TRUE((*session)->close().has_value());
    EXPECT_FALSE(locked(def()));
    EXPECT_FALSE(locked(copy()));
  }

  // The next start without the option follows the locator and writes nothing.
  auto later = open();
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_EQ((*later)->directory(), copy());
  EXPECT_TRUE(locked(copy()));
  std::string before = locator();
  ASSERT_TRUE((*later)->persist().has_value());
  EXPECT_EQ(locator(), before);
}

TEST_F(SessionTest, RequestingTheDefaultDirectoryFollowsTheLocator) {
  prepare(copy(), "device-aaa");
  writeLocator(copy(), "device-aaa");
  std::string before = locator();

  // Asking for the default is no request to move back to it: the locator still decides, and the
  // slash at the end does not make it a different folder.
  auto session = open(def().string() + "/");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->directory(), copy());
  ASSERT_TRUE((*session)->persist().has_value());
  EXPECT_EQ(locator(), before);  // it already names this folder and device
}

TEST_F(SessionTest, RequestingADifferentlyCasedDefaultIsAnotherFolder) {
  prepare(copy(), "device-aaa");
  writeLocator(copy(), "device-aaa");
  // Nothing exists under this spelling. The refusal shows that paths are compared with their case,
  // since a match with the default would have led to copy() through the locator.
  fs::path upper = dir() / "config" / "TALVEX";
  auto session = open(upper.string());
  expectRefused(session,
                "выбранная папка данных не существует; подготовьте проверенную копию перед "
                "переключением");
}

TEST_F(SessionTest, RequestingTheDefaultWithoutALocatorValidatesItLikeACopy) {
  // The first-start test opens the same empty default without complaint. Naming it explicitly
  // turns the checks on, and config.json is the first thing found missing.
  auto bare = open(def().string());
  expectRefused(bare, std::string("прочитать config.json выбранной базы: ") + kSessionNotPlainFile);
  EXPECT_FALSE(locked(def()));

  prepare(def(), "device-aaa");
  auto session = open(def().string());
  ASSERT_TRUE(session.has_value()) << session.error().text();  // one lock, not two on one file
  EXPECT_EQ((*session)->directory(), def());
  ASSERT_TRUE((*session)->persist().has_value());
  // An explicit request is recorded even when it names the default, unlike a start without the
  // option.
  EXPECT_EQ(locator(), "{\n  \"version\": 1,\n  \"directory\": \"" + def().string() +
                           "\",\n  \"deviceId\": \"device-aaa\"\n}");
}

TEST_F(SessionTest, TheDefaultReachedThroughALinkedParentTakesOneLock) {
  prepare(def(), "device-aaa");
  // The same app.lock can now be reached by two different paths. Locking it once for each path
  // would make the session refuse itself as already running.
  fs::create_directory_symlink(dir() / "config", dir() / "dotfiles");
  auto session = open((dir() / "dotfiles" / "Talvex").string());
  ASSERT_TRUE(session.has_value()) << session.error().text();
  // The path is reported as it was requested, with the link left unresolved.
  EXPECT_EQ((*session)->directory(), dir() / "dotfiles" / "Talvex");
}

TEST_F(SessionTest, ADeviceIdMustMatchTheLocatorOrTheDefaultConfig) {
  prepare(copy(), "device-bbb");

  // The locator's target does not exist and is not needed: only its device id is compared,
  // "device-aaa" against the copy's "device-bbb".
  writeLocator(dir() / "elsewhere", "device-aaa");
  expectRefused(open(copy().string()), kOtherDevice, "locator");
  EXPECT_FALSE(locked(def()));
  EXPECT_FALSE(locked(copy()));

  // Without a locator, the id to match comes from the default folder's own config.json.
  fs::remove(def() / "data-location.json");
  writeFile(def() / "config.json", R"({"deviceId":"device-aaa"})");
  expectRefused(open(copy().string()), kOtherDevice, "default config");

  writeFile(def() / "config.json", R"({"deviceId":"device-bbb"})");
  auto same = open(copy().string());
  EXPECT_TRUE(same.has_value()) << same.error().text();
}

TEST_F(SessionTest, ARefusedDirectoryReleasesEveryLockAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string error;
  };
  // Each row starts from a path that does not exist yet, and `arrange` builds just enough for its
  // one error.
  const Case cases[] = {
      {"missing", [](const fs::path&) {},
       "выбранная папка данных не существует; подготовьте проверенную копию перед "
       "переключением"},
      {"a link",
       [&](const fs::path& t) {
         // The folder behind the link is complete, so the link is the only reason left to refuse
         // it.
         prepare(dir() / "real", "device-aaa");
         fs::create_directory_symlink(dir() / "real", t);
       },
       "папка данных или её родитель является ссылкой либо файлом"},
      {"no config",
       [](const fs::path& t) {
         fs::create_directories(t);
         testdirs::makeTalvexDatabase(t / "talvex.db");
       },
       std::string("прочитать config.json выбранной базы: ") + kSessionNotPlainFile},
      {"wal folder",
       [&](const fs::path& t) {
         // SQLite keeps its write-ahead log and shared memory beside the database under these
         // suffixes. A folder or a link in either place is refused although the database is good.
         prepare(t, "device-aaa");
         fs::create_directories(t / "talvex.db-wal");
       },
       kSessionNotPlainFile},
      {"shm link",
       [&](const fs::path& t) {
         prepare(t, "device-aaa");
         writeFile(dir() / "shm", "");
         fs::create_symlink(dir() / "shm", t / "talvex.db-shm");
       },
       kSessionNotPlainFile},
      {"lock link",
       [&](const fs::path& t) {
         prepare(t, "device-aaa");
         writeFile(dir() / "lock", "");
         fs::create_symlink(dir() / "lock", t / "app.lock");
       },
       kSessionNotPlainFile},
      {"no database",
       [&](const fs::path& t) {
         prepare(t, "device-aaa");
         fs::remove(t / "talvex.db");
       },
       kSessionNotPlainFile},
      {"foreign database",
       [&](const fs::path& t) {
         // One table short: frequency_results, which makeTalvexDatabase() adds in its second step,
         // is left out. A nearly complete schema is still refused.
         writeFile(t / "config.json", R"({"deviceId":"device-aaa"})");
         testdirs::makeDatabase(t / "talvex.db", testdirs::kTalvexTables);
       },
       "выбранная SQLite-база не соответствует формату Talvex; новая база не создавалась"},
      {"not sqlite",
       [&](const fs::path& t) {
         prepare(t, "device-aaa");
         writeFile(t / "talvex.db", "plain text, not a database");
       },
       "выбранная папка не содержит SQLite-базу Talvex"},
  };
  for (const auto& [name, arrange, error] : cases) {
    fs::path target = dir() / (std::string("target-") + name);
    arrange(target);
    // Stays empty for rows without a database file, so the comparison below is made only where
    // there were bytes to keep.
    std::optional<std::string> database;
    if (fs::is_regular_file(target / "talvex.db")) database = readFile(target / "talvex.db");

    expectRefused(open(target.string()), error, name);
    EXPECT_FALSE(locked(def())) << name;
    // Skips the "missing" and "a link" rows, which have no plain folder to inspect.
    if (fs::is_directory(target) && !fs::is_symlink(target)) {
      if (database) {
        EXPECT_EQ(readFile(target / "talvex.db"), *database) << name;
      }
      // A rollback journal left here would mean that examining the database had begun to write to
      // it.
      EXPECT_FALSE(fs::exists(target / "talvex.db-journal")) << name;
      // The planted link is not probed; in the other rows the probe has to get the lock.
      if (!fs::is_symlink(target / "app.lock")) {
        EXPECT_FALSE(locked(target)) << name;
      }
    }
  }
}

TEST_F(SessionTest, ADirectoryInUseByAnotherInstanceIsRefused) {
  prepare(copy(), "device-aaa");
  // Two acquires conflict even inside one process, which lets the test play both instances.
  auto other = instance::Lock::acquire(copy() / "app.lock");
  ASSERT_TRUE(other.has_value());

  auto got = open(copy().string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), kAlreadyRunning);
  EXPECT_EQ(got.error().identity(), &instance::ErrAlreadyRunning);
  // The default folder's lock was already taken when the second one failed, so it has to be given
  // back.
  EXPECT_FALSE(locked(def()));
}

TEST_F(SessionTest, RefusesADefaultDirectoryThatIsNoPlainFolder) {
  fs::create_directories(dir() / "real");
  fs::create_directory_symlink(dir() / "real", dir() / "linked");
  expectRefused(openAt(dir() / "linked", {}),
                "папка данных или её родитель является ссылкой либо файлом");
  expectRefused(openAt("config/Talvex", {}),
                "укажите абсолютный локальный путь к папке данных без ссылок и специальных "
                "URI-символов");
  // Nothing may be created through the link before the refusal.
  EXPECT_FALSE(fs::exists(dir() / "real" / "app.lock"));
}

TEST_F(SessionTest, CloseIsDoneOnceAndEveryCallGetsItsResult) {
  prepare(copy(), "device-aaa");
  auto session = open(copy().string());
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE((*session)->close().has_value());
  EXPECT_FALSE(locked(def()));
  EXPECT_FALSE(locked(copy()));
  // A later lock by someone else is not touched by a second close.
  auto mine = instance::Lock::acquire(def() / "app.lock");
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE((*session)->close().has_value());
  EXPECT_TRUE(locked(def()));
}

TEST_F(SessionTest, DestroyingASessionReleasesItsLocks) {
  // The inner block ends the session without a close(), leaving the release to the destructor.
  prepare(copy(), "device-aaa");
  {
    auto session = open(copy().string());
    ASSERT_TRUE(session.has_value());
  }
  EXPECT_FALSE(locked(def()));
  EXPECT_FALSE(locked(copy()));
}

// Restores one environment variable when the test ends.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may go stale once the variable is
    // changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to an empty string; the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(DefaultDirectory, TakesTheConfigFolderOfTheUser) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path. Relative, empty and unset values all
  // lead to .config below HOME.
  for (auto [xdg, home, expected] : {
           Case{"/xdg/config", "/home/u", "/xdg/config/Talvex"},
           Case{"relative/config", "/home/u", "/home/u/.config/Talvex"},
           Case{"", "/home/u", "/home/u/.config/Talvex"},
           Case{nullptr, "/home/u", "/home/u/.config/Talvex"},
       }) {
    // Built inside the loop, so each row's variables are restored before the next row sets its
    // own.
    ScopedEnv x("XDG_CONFIG_HOME", xdg);
    ScopedEnv h("HOME", home);
    auto got = defaultDirectory();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->string(), expected);
  }
}

TEST(DefaultDirectory, FallsBackToThePasswordDatabase) {
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  auto got = defaultDirectory();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The home folder depends on the account running the test, so only the shape of the path is
  // checked.
  EXPECT_TRUE(got->is_absolute());
  EXPECT_EQ(got->filename(), "Talvex");
  EXPECT_EQ(got->parent_path().filename(), ".config");
}

}  // namespace
}  // namespace talvex::datalocation

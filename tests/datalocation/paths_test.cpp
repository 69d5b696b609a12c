/*
 * Checks the rules for the path of the data folder and of the files in it. cleanPath works on the
 * text alone, while plainPath, plainFile and samePath also depend on what is on disk, so their
 * tests first build real folders, files and links in a temporary folder. A linked parent is
 * accepted, but a link as the data folder itself or as a service file is refused. Refusals are
 * compared by their exact text, which shows which rule caught the path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "datalocation/fixture.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

class PathsTest : public testdirs::DataDirTest {};

constexpr const char* kNotPlain =
    "укажите абсолютный локальный путь к папке данных без ссылок и специальных URI-символов";
constexpr const char* kLinkOrFile = "папка данных или её родитель является ссылкой либо файлом";
constexpr const char* kNotPlainFile =
    "служебный файл папки данных отсутствует, недоступен или является ссылкой";

TEST(CleanPath, ResolvesElementsLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An element followed by ".." cancels out, and at the root ".." has nowhere to go, so "/../a" is
  // "/a". In a relative path the surplus stays: in "a/../.." the first ".." removes "a" and the
  // second remains. Empty input becomes ".".
  for (auto [in, out] : {
           Case{"/a/b", "/a/b"},
           Case{"/a//b/", "/a/b"},
           Case{"/a/./b/.", "/a/b"},
           Case{"/a/b/../c", "/a/c"},
           Case{"/../a", "/a"},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"a/../..", ".."},
           Case{"", "."},
       }) {
    EXPECT_EQ(cleanPath(in), out) << in;
  }
}

TEST_F(PathsTest, RefusesPathsThatAreNotPlainLocalFolders) {
  std::string base = dir().string();
  std::string withNul = base + "/a";
  // A system call would stop reading at the zero byte and see only the folder "a", so such a path
  // must be refused before it gets that far.
  withNul.push_back('\0');
  withNul += "b";
  fs::create_directories(dir() / "real");
  writeFile(dir() / "file", "x");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  // Every name fits, the whole path does not.
  std::string deepPath = base;
  // Each turn adds 201 bytes, so the path ends past Linux's limit of 4096 while its 200-byte names
  // stay below the usual 255. Only the rule on the whole length can refuse it.
  while (deepPath.size() < 4200)
    deepPath += "/" + std::string(200, 'd');

  struct Case {
    std::string path;
    std::string error;
  };
  // Dot elements are refused and not resolved, so "/x/../real" fails although cleaning would lead
  // to an existing folder. A double slash is refused only at the start, where it looks like a
  // network share. The name of 256 bytes is one over the usual limit.
  for (const auto& [path, error] : {
           Case{"", kNotPlain},
           Case{"relative/Talvex", kNotPlain},
           Case{" " + base, kNotPlain},
           Case{base + "\t", kNotPlain},
           Case{"//server/share/Talvex", kNotPlain},
           Case{base + "/100%", kNotPlain},
           Case{base + "/a?b", kNotPlain},
           Case{base + "/a#b", kNotPlain},
           Case{base + "/x/../real", "путь содержит недопустимый элемент «.» или «..»"},
           Case{base + "/./real", "путь содержит недопустимый элемент «.» или «..»"},
           Case{base + "/bad\xff", "некорректный путь к папке данных"},
           Case{withNul, "некорректный путь к папке данных"},
           Case{base + "/file", kLinkOrFile},
           Case{base + "/file/Talvex", kLinkOrFile},
           Case{base + "/link", kLinkOrFile},
           Case{base + "/" + std::string(256, 'a') + "/Talvex",
                "имя папки в пути к данным длиннее, чем допускает файловая система"},
           Case{deepPath, "путь к папке данных длиннее, чем допускает файловая система"},
       }) {
    auto got = plainPath(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().text(), error) << path;
  }
}

TEST_F(PathsTest, AcceptsMissingFoldersAndLinkedParents) {
  fs::create_directories(dir() / "real" / "Talvex");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  std::string base = dir().string();

  struct Case {
    std::string path;
    std::string cleaned;
  };
  // A folder need not exist yet. The result is the cleaned text, with a link left as written and
  // not replaced by its target. Names such as COM1, a dot at the end and a colon are ordinary on
  // this platform.
  for (const auto& [path, cleaned] : {
           Case{base + "/real/Talvex", base + "/real/Talvex"},
           Case{base + "//real///Talvex/", base + "/real/Talvex"},
           Case{base + "/not/yet/there", base + "/not/yet/there"},
           // ~/.config kept by a dotfile tool as a link: the folder under it is fine.
           Case{base + "/link/Talvex", base + "/link/Talvex"},
           Case{base + "/link/new", base + "/link/new"},
           Case{base + "/COM1/con.txt/LPT9", base + "/COM1/con.txt/LPT9"},
           Case{base + "/ends.with.dot./a:b", base + "/ends.with.dot./a:b"},
       }) {
    auto got = plainPath(path);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().text();
    EXPECT_EQ(got->string(), cleaned);
  }
}

TEST_F(PathsTest, RefusesARamDisk) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The second path does not exist, so the kind of file system has to be found from a parent that
  // does.
  for (const char* path : {"/dev/shm", "/dev/shm/Talvex/not-there"}) {
    auto got = plainPath(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().text(), "папка данных должна находиться на локальном диске");
  }
}

TEST_F(PathsTest, PlainFileAcceptsOnlyRegularFilesThatAreNoLinks) {
  writeFile(dir() / "file", "x");
  fs::create_directories(dir() / "folder");
  fs::create_symlink(dir() / "file", dir() / "link");
  // Its target is never created, so a check that follows links would take this name for a missing
  // file.
  fs::create_symlink(dir() / "gone", dir() / "dangling");

  struct Case {
    const char* name;
    bool allowMissing;
    bool passes;
  };
  // allowMissing excuses only absence: the folder and both links are refused although it is true
  // for them.
  for (auto [name, allowMissing, passes] : {
           Case{"file", false, true},
           Case{"missing", true, true},
           Case{"missing", false, false},
           Case{"folder", true, false},
           Case{"link", true, false},
           Case{"dangling", true, false},
       }) {
    auto st = plainFile(dir() / name, allowMissing);
    EXPECT_EQ(st.has_value(), passes) << name << " " << allowMissing;
    if (!st) {
      EXPECT_EQ(st.error().text(), kNotPlainFile);
    }
  }
}

TEST_F(PathsTest, SamePathIsCaseSensitiveAndSeesThroughLinkedParents) {
  fs::create_directories(dir() / "real" / "Talvex");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  std::string base = dir().string();

  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // With links the texts differ and only the disk shows that both paths lead to one folder. Under
  // "none" nothing exists to compare, so the cleaned texts decide: "/none/A/" equals "/none/A",
  // and "/none/B" does not.
  for (const auto& [a, b, same] : {
           Case{base + "/real/Talvex", base + "/real/Talvex/", true},
           Case{base + "/real//Talvex", base + "/real/./Talvex", true},
           Case{base + "/real/Talvex", base + "/real/talvex", false},
           Case{base + "/real/Talvex", base + "/link/Talvex", true},
           Case{base + "/none/A", base + "/none/A/", true},
           Case{base + "/none/A", base + "/none/B", false},
       }) {
    EXPECT_EQ(samePath(a, b), same) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace talvex::datalocation

// The lexical path rules the import relies on.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sourceprofile/paths.h"

namespace talvex::sourceprofile {
namespace {

// Checks path rules that work on text alone: cleaning, relative paths, containment, comparison,
// splitting and joining. Tables of input and expected output carry the edge cases, and the input
// is streamed into each table failure so the row can be found. No folder is created, so the
// results depend only on the strings.
TEST(Paths, CleanRelativeInside) {
  const struct {
    const char* in;
    const char* out;
  } clean[] = {{"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},
               {"a/./b/..", "a"}, {"/../a", "/a"}, {"../../a", "../../a"},
               {"a/../..", ".."}, {"./", "."}};
  for (const auto& c : clean)
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;

  // A relative path exists only when both sides are rooted or both are not. From ".." to "a" there
  // is none, because the name of the current folder would be needed.
  const struct {
    const char* base;
    const char* target;
    std::optional<std::string> rel;
  } rel[] = {{"/a", "/a/b/c", "b/c"},   {"/a/b", "/a", ".."},      {"/a/b", "/a/c", "../c"},
             {"/a", "/a", "."},         {"/a", "b", std::nullopt}, {"a", "a/b", "b"},
             {"..", "a", std::nullopt}, {"/", "/x", "x"}};
  for (const auto& c : rel)
    EXPECT_EQ(relativePath(c.base, c.target), c.rel) << c.base << c.target;

  EXPECT_TRUE(inside("/data/Projects/site", "/data/Projects"));
  EXPECT_TRUE(inside("/data/Projects", "/data/Projects"));
  // Containment goes by whole path parts: "Projects2" starts with the text "Projects" but is a
  // different folder.
  EXPECT_FALSE(inside("/data/Projects2/site", "/data/Projects"));
  EXPECT_FALSE(inside("/data", "/data/Projects"));
  EXPECT_FALSE(inside("relative", "/data"));
  // The comparison ignores letter case and a trailing slash.
  EXPECT_TRUE(samePath("/Data/PROJECTS/", "/data/projects"));
  EXPECT_FALSE(samePath("/data/a", "/data/b"));
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
}

// An empty base is the current folder: joining must never turn a relative name into a rooted one.
TEST(Paths, JoinKeepsRelativeNamesRelative) {
  const struct {
    const char* base;
    const char* name;
    const char* out;
  } join[] = {{"/a/", "b", "/a/b"}, {"/a", "b/../c", "/a/c"}, {"", "x", "x"},    {"", "x/y", "x/y"},
              {"", "", "."},        {"", "/x", "/x"},         {".", "x", "x"},   {"a", "", "a"},
              {"/", "x", "/x"},     {"", "../x", "../x"},     {"a", "/x", "a/x"}};
  for (const auto& c : join)
    EXPECT_EQ(joinPath(c.base, c.name), c.out) << "«" << c.base << "» + «" << c.name << "»";
}

}  // namespace
}  // namespace talvex::sourceprofile

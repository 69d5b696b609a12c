/*
 * Checks how the small JSON files beside the data are read. Each test writes a file into a
 * temporary folder, reads it through readJSON or readDeviceID, and compares the decoded fields or
 * the exact error text. A file can fail by its size, by broken or unexpected content, or by data
 * after a complete value, and each has its own text. Errors in config.json carry the same texts
 * behind a prefix that names the file. Whether a missing file is an error is the caller's choice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "datalocation/fixture.h"
#include "datalocation/internal.h"

namespace talvex::datalocation {
namespace {

namespace fs = std::filesystem;

class JsonFilesTest : public testdirs::DataDirTest {};

constexpr const char* kSize = "служебный JSON пуст или превышает допустимый размер";
// Covers bad syntax as well as valid JSON of the wrong shape, such as an extra key or a number
// given as a string.
constexpr const char* kBroken = "служебный JSON повреждён";
constexpr const char* kTrailing = "служебный JSON содержит лишние данные";

// Fixes the two choices these tests share: a limit of 4096 bytes and a missing file allowed. The
// decoder fills `out` through a reference while readJSON runs, so on a missing file `out` keeps
// what the caller put there.
Status readLocator(const fs::path& path, Locator& out) {
  return readJSON(
      path, [&](const Json& value) { return decodeLocator(value, out); }, 4096, true);
}

// A valid locator padded with blanks inside the object to exactly `size` bytes.
std::string paddedTo(std::size_t size) {
  // The head is 45 bytes long, so a size of 4096 gets 4051 blanks after the opening brace. A size
  // below 45 would wrap the unsigned subtraction and ask for an enormous string.
  std::string head = R"({"version":1,"directory":"/d","deviceId":"x"})";
  return "{" + std::string(size - head.size(), ' ') + head.substr(1);
}

TEST_F(JsonFilesTest, ReadsALocatorAndRefusesEveryMalformedOne) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // null: read
  };
  // The limit is inclusive: 4096 bytes pass and 4097 do not. Three blanks are within the size but
  // hold no value, so they count as broken and not as empty. A stray "x" before the closing brace
  // is broken too; only what follows a complete object is trailing data, and there white space is
  // allowed.
  for (const auto& [name, content, error] : {
           Case{"exact limit", paddedTo(4096), nullptr},
           Case{"blanks after", "{\"version\":1,\"directory\":\"/d\",\"deviceId\":\"x\"}\n \t\r\n",
                nullptr},
           Case{"over the limit", paddedTo(4097), kSize},
           Case{"empty", "", kSize},
           Case{"extra key", R"({"version":1,"directory":"/d","deviceId":"x","extra":1})", kBroken},
           Case{"wrong type", R"({"version":"1","directory":"/d","deviceId":"x"})", kBroken},
           Case{"fraction", R"({"version":1.5,"directory":"/d","deviceId":"x"})", kBroken},
           Case{"duplicate key", R"({"version":1,"version":1,"directory":"/d","deviceId":"x"})",
                kBroken},
           Case{"not an object", "[1]", kBroken},
           Case{"blank only", "   ", kBroken},
           Case{"cut", R"({"version":1,"directory":"/d)", kBroken},
           Case{"bad inside", R"({"version":1 x})", kBroken},
           Case{"second value", R"({"version":1,"directory":"/d","deviceId":"x"} {})", kTrailing},
           Case{"garbage after", R"({"version":1,"directory":"/d","deviceId":"x"}z)", kTrailing},
       }) {
    fs::path file = dir() / "data-location.json";
    writeFile(file, content);
    // A fresh record for each case, so a field cannot pass thanks to the case before it.
    Locator locator;
    auto st = readLocator(file, locator);
    if (error == nullptr) {
      ASSERT_TRUE(st.has_value()) << name << ": " << st.error().text();
      EXPECT_EQ(locator.version, 1) << name;
      EXPECT_EQ(locator.directory, "/d") << name;
      EXPECT_EQ(locator.deviceId, "x") << name;
    } else {
      ASSERT_FALSE(st.has_value()) << name;
      EXPECT_EQ(st.error().text(), error) << name;
    }
  }
}

TEST_F(JsonFilesTest, BracesInsideStringsDoNotEndTheValue) {
  fs::path file = dir() / "data-location.json";
  // In the file the quote is escaped, so the directory decodes to /a}{"] with one quote. A search
  // for the end of the object that counted braces without following strings and escapes would stop
  // at the first "}" inside the value.
  writeFile(file, R"({"version":1,"directory":"/a}{\"]","deviceId":"x"})");
  Locator locator;
  ASSERT_TRUE(readLocator(file, locator).has_value());
  EXPECT_EQ(locator.directory, "/a}{\"]");
}

TEST_F(JsonFilesTest, AMissingFileLeavesTheRecordUntouchedOnlyWhenAllowed) {
  // The record starts with values that differ from those in the other tests' files, so any write
  // to it would be noticed.
  Locator locator{7, "/keep", "id"};
  ASSERT_TRUE(readLocator(dir() / "none.json", locator).has_value());
  EXPECT_EQ(locator.version, 7);
  EXPECT_EQ(locator.directory, "/keep");

  // This decoder accepts everything, so the failure can only come from the missing file.
  auto st = readJSON(
      dir() / "none.json", [](const Json&) { return ok(); }, 4096, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "служебный файл папки данных отсутствует, недоступен или является ссылкой");
}

TEST_F(JsonFilesTest, ReadsTheDeviceIdOfAConfigFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string result;  // the device id, or the error
    bool ok;
  };
  // The longest id that is accepted; the case with 129 bytes adds a single "b" to it.
  std::string id128(128, 'a');
  // An id with white space at either end is refused, not trimmed, and that includes the two-byte
  // no-break space. A null syncPath is fine, but a key outside the known ones makes the whole file
  // broken. In the last case the path alone has 65536 bytes, which puts the file over its limit.
  for (const auto& [name, content, result, ok] : {
           Case{"plain", R"({"deviceId":"device-0123456789ab","syncPath":"/sync"})",
                "device-0123456789ab", true},
           Case{"128 bytes", R"({"deviceId":")" + id128 + R"("})", id128, true},
           Case{"null sync path", R"({"deviceId":"d","syncPath":null})", "d", true},
           Case{"129 bytes", R"({"deviceId":")" + id128 + R"(b"})",
                "выбранная база не содержит сохранённый deviceId", false},
           Case{"leading blank", R"({"deviceId":" d"})",
                "выбранная база не содержит сохранённый deviceId", false},
           Case{"trailing no-break space", "{\"deviceId\":\"d\xC2\xA0\"}",
                "выбранная база не содержит сохранённый deviceId", false},
           Case{"none", R"({"syncPath":""})", "выбранная база не содержит сохранённый deviceId",
                false},
           Case{"other key", R"({"deviceId":"d","theme":"dark"})",
                "прочитать config.json выбранной базы: служебный JSON повреждён", false},
           Case{"too big", R"({"deviceId":"d","syncPath":")" + std::string(65536, 'x') + R"("})",
                "прочитать config.json выбранной базы: служебный JSON пуст или превышает "
                "допустимый размер",
                false},
       }) {
    writeFile(dir() / "config.json", content);
    // With false a missing config.json would be an error; here the file is always present, so a
    // refusal is about its content.
    auto got = readDeviceID(dir(), false);
    if (ok) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
      EXPECT_EQ(*got, result) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().text(), result) << name;
    }
  }
}

TEST_F(JsonFilesTest, AMissingConfigIsAnEmptyIdOnlyWhenAllowed) {
  // Absence is reported as success with an empty id, so a caller that allows it has to check for
  // the empty string.
  auto allowed = readDeviceID(dir(), true);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(*allowed, "");

  auto required = readDeviceID(dir(), false);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().text(),
            "прочитать config.json выбранной базы: служебный файл папки данных отсутствует, "
            "недоступен или является ссылкой");

  // The target does not exist. A test for existence that follows links would call config.json
  // missing and let it pass, so the link itself has to be looked at even when absence is allowed.
  fs::create_symlink(dir() / "elsewhere.json", dir() / "config.json");
  auto linked = readDeviceID(dir(), true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(),
            "прочитать config.json выбранной базы: служебный файл папки данных отсутствует, "
            "недоступен или является ссылкой");
}

}  // namespace
}  // namespace talvex::datalocation

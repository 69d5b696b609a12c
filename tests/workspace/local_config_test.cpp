/*
 * Checks that loading the local settings yields a device id that stays the same from one start to
 * the next, and that saving replaces the file whole or not at all. A missing or blank file is
 * filled in and written by the load itself, a complete one is left untouched, and a broken one is
 * an error that keeps its bytes. The tests compare exact file text, so key order and indentation
 * are part of what they fix.
 */
#include "workspace/local_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testkit/temp_dir.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::readAll;
using testkit::writeAll;

const std::regex kDeviceId("device-[0-9a-f]{12}");

class LocalConfigTest : public testkit::TempDirTest {
protected:
  fs::path path() const { return dir() / "config.json"; }
};

TEST_F(LocalConfigTest, AMissingOrEmptyFileGetsADeviceIdAndIsWritten) {
  // A null entry stands for no file at all. The cast is needed because a bare nullptr has its own
  // type, and the list's element type could not be deduced.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \n"}) {
    SCOPED_TRACE(content == nullptr ? "missing" : content);
    // Clears the id saved by the previous round; on the first round there is nothing to remove,
    // which is not an error.
    fs::remove(path());
    if (content != nullptr) writeAll(path(), content);
    auto config = loadLocalConfig(path());
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(std::regex_match(config->deviceId, kDeviceId)) << config->deviceId;
    EXPECT_EQ(config->syncPath, "");
    EXPECT_EQ(readAll(path()),
              "{\n  \"syncPath\": \"\",\n  \"deviceId\": \"" + config->deviceId + "\"\n}");
    // The file is readable and writable by its owner only, unlike its folder, which gets 0755 in
    // the save test.
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The second start keeps the id.
    auto again = loadLocalConfig(path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deviceId, config->deviceId);
  }
}

TEST_F(LocalConfigTest, KeepsWhatTheFileHolds) {
  // The one-line layout differs from what a save writes, so unchanged bytes prove that the load
  // saved nothing and the unknown key survived.
  const std::string text =
      R"({"syncPath": "/home/u/Яндекс Диск/Talvex", "deviceId": "device-0123456789ab", "future": [1]})";
  writeAll(path(), text);
  auto config = loadLocalConfig(path());
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->syncPath, "/home/u/Яндекс Диск/Talvex");
  EXPECT_EQ(config->deviceId, "device-0123456789ab");
  EXPECT_EQ(readAll(path()), text);  // nothing to save

  // A sync path without a device id keeps the path in the saved file.
  writeAll(path(), R"({"syncPath": "/s"})");
  auto filled = loadLocalConfig(path());
  ASSERT_TRUE(filled);
  EXPECT_EQ(readAll(path()),
            "{\n  \"syncPath\": \"/s\",\n  \"deviceId\": \"" + filled->deviceId + "\"\n}");
}

TEST_F(LocalConfigTest, ABrokenFileIsAnErrorAndStaysAsItIs) {
  // Cut-off JSON, a wrong top-level type and a wrong field type. Unlike a blank file, none of
  // these may be replaced with a fresh id, as that would lose the user's settings.
  for (const char* text : {"{\"syncPath\": ", "[]", "{\"deviceId\": 5}"}) {
    SCOPED_TRACE(text);
    writeAll(path(), text);
    auto config = loadLocalConfig(path());
    EXPECT_FALSE(config);
    EXPECT_EQ(readAll(path()), text);
  }
}

TEST_F(LocalConfigTest, SaveMakesTheFolderAndReplacesTheFileWhole) {
  fs::path nested = dir() / "data" / "Talvex" / "config.json";
  ASSERT_TRUE(saveLocalConfig(nested, "/s", "device-0123456789ab"));
  EXPECT_EQ(readAll(nested),
            "{\n  \"syncPath\": \"/s\",\n  \"deviceId\": \"device-0123456789ab\"\n}");
  EXPECT_EQ(fs::status(nested.parent_path()).permissions() & fs::perms::all, fs::perms(0755));

  // A save that cannot be written whole (a file-size limit in a child) leaves the old file.
  const std::string before = readAll(nested);
  // The size limit holds for a whole process, so it is set in a child and the test's own process
  // keeps writing freely.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes are fewer than the JSON needs. With SIGXFSZ ignored, the write past the limit
    // returns an error instead of killing the child. The exit code is inverted, 0 meaning that the
    // save failed as expected, and _exit skips the exit handlers inherited from the parent.
    struct rlimit limit {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(saveLocalConfig(nested, "/another/sync/folder", "device-0123456789ab") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save passed the limit";
  EXPECT_EQ(readAll(nested), before);
  // Only config.json may remain in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(nested.parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left
}

TEST(DeviceId, Form) {
  EXPECT_TRUE(std::regex_match(deviceID(), kDeviceId));
  EXPECT_NE(deviceID(), deviceID());
}

}  // namespace
}  // namespace talvex::workspace

/*
 * Exercises atomic file replacement, folder creation and size-limited reading against the real
 * file system. Each test gets its own temporary folder, created before the body runs and removed
 * after it, so a test can list that folder and treat an unexpected name as a leftover. Results are
 * checked through independent stream and stat calls as well as through the returned status. Tests
 * that depend on permission bits set the umask for a scope, because it is shared by the whole
 * process.
 */
#include "core/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/ids.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("talvex-core-" + randomHex(8));
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports file system errors there instead of throwing out of
    // the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so the result compares directly with a value such as 0600.
    return st.st_mode & 07777;
  }
  // Lists direct children only, dot files included. The set makes the comparison independent of
  // directory order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// Sets the umask for one scope.
class UmaskScope {
public:
  // umask returns the previous mask while setting the new one. The destructor restores it even
  // when a failed ASSERT returns early.
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

private:
  mode_t saved_;
};

TEST_F(AtomicFileTest, WritesContentWithTheModeWhateverTheUmask) {
  // A mode passed only at creation would be cut down: 0600 under 0277 gives 0400, and 0644 under
  // 0077 gives 0600. The zero mask checks the opposite, that no extra bits appear.
  const std::pair<mode_t, mode_t> cases[] = {
      // umask, mode
      {0277, 0600},                // a umask that would take the owner's write bit
      {0022, 0600}, {0077, 0644},  // workspace.json stays readable by others
      {0000, 0600}, {0077, 0700},
  };
  for (const auto& [mask, mode] : cases) {
    UmaskScope umask(mask);
    // The path is the same on each pass, so later passes also replace a file whose mode may
    // differ, as in 0644 to 0600.
    fs::path target = dir_ / "config.json";
    ASSERT_TRUE(writeFileAtomic(target, "{\"a\":1}\n", mode).has_value());
    EXPECT_EQ(read(target), "{\"a\":1}\n");
    EXPECT_EQ(modeOf(target), mode) << std::oct << mask << " " << mode;
  }
  EXPECT_EQ(names(), std::set<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, DefaultModeIsOwnerReadWrite) {
  // With nothing masked, 0600 has to come from the default argument.
  UmaskScope umask(0);
  ASSERT_TRUE(writeFileAtomic(dir_ / "data.bin", "x").has_value());
  EXPECT_EQ(modeOf(dir_ / "data.bin"), 0600u);
}

TEST_F(AtomicFileTest, ReplacesALongerFileAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "state.json";
  // The unnamed stream closes at the end of the statement, so all 10000 bytes are written before
  // the replacement starts.
  std::ofstream(target) << std::string(10000, 'x');
  // The explicit length keeps the embedded zero byte; building from the literal alone would stop
  // after "a".
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(writeFileAtomic(target, binary).has_value());
  EXPECT_EQ(read(target), binary);
  ASSERT_TRUE(writeFileAtomic(target, "").has_value());
  EXPECT_EQ(read(target), "");
  ASSERT_TRUE(writeFileAtomic(target, "z", kDataFileMode, ".custom-").has_value());
  EXPECT_EQ(read(target), "z");
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporaryFile) {
  fs::path target = dir_ / "taken";
  // A regular file cannot be renamed over a directory, so the failure comes after the temporary
  // file exists.
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";
  for (std::string_view prefix : {std::string_view{}, std::string_view{".mine-"}}) {
    Status st = writeFileAtomic(target, "new", kDataFileMode, prefix);
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 is a prefix test, which leaves the system's reason after the colon
    // open.
    EXPECT_EQ(st.error().text().rfind("заменить файл " + target.string() + ": ", 0), 0u)
        << st.error().text();
  }
  EXPECT_EQ(names(), std::set<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(target / "inside"), "keep");
}

TEST_F(AtomicFileTest, MissingFolderFailsWithTheCauseAfterAColon) {
  fs::path target = dir_ / "missing" / "x.json";
  Status st = writeFileAtomic(target, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "создать временный файл для " + target.string() + ": нет такого файла или папки");
  EXPECT_TRUE(isFileNotFound(st.error()));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AtomicFileTest, EnsureDirCreatesParentsWithTheModeWhateverTheUmask) {
  // This mask would turn 0755 into 0700, so the loop below also catches intermediate folders left
  // with masked modes.
  UmaskScope umask(0077);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensureDir(deep, kDataDirMode).has_value());
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    EXPECT_EQ(modeOf(p), 0755u) << p;
  }
  // An existing folder keeps its mode.
  ASSERT_TRUE(ensureDir(dir_ / "a" / "b" / "c" / "", kPrivateDirMode).has_value());
  // Appending an empty component gave the path a trailing slash, which must still count as the
  // existing folder.
  EXPECT_EQ(modeOf(deep), 0755u);
  ASSERT_TRUE(ensureDir(dir_ / "a" / "d", kPrivateDirMode).has_value());
  EXPECT_EQ(modeOf(dir_ / "a" / "d"), 0700u);
}

TEST_F(AtomicFileTest, EnsureDirFailsWhenAFileIsInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  Status st = ensureDir(dir_ / "file", kDataDirMode);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "создать папку " + (dir_ / "file").string() + ": не является папкой");
  // Here the file blocks a parent, not the final component.
  Status below = ensureDir(dir_ / "file" / "sub", kDataDirMode);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text().rfind("создать папку ", 0), 0u);
}

// The system's reasons are given in the user's words, the error number kept for callers.
TEST_F(AtomicFileTest, SystemReasonsInRussian) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    fs::path path;
    std::string reason;
  };
  // The 300-character name exceeds the usual 255-byte limit for one component.
  const Case cases[] = {
      {dir_ / std::string(300, 'x'), "слишком длинное имя"},
      {dir_ / "file" / "x", "не является папкой"},
      {dir_ / "none", "нет такого файла или папки"},
  };
  for (const Case& c : cases) {
    auto read = readFileLimited(c.path, 10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "прочитать файл " + c.path.string() + ": " + c.reason);
  }
}

TEST_F(AtomicFileTest, ReadFileLimited) {
  fs::path p = dir_ / "f";
  std::ofstream(p) << "12345";
  // The limit is inclusive: five bytes pass with 5 and fail with 4.
  auto whole = readFileLimited(p, 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "12345");

  auto big = readFileLimited(p, 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "файл " + p.string() + " больше 4 байт");

  auto missing = readFileLimited(dir_ / "none", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "прочитать файл " + (dir_ / "none").string() + ": нет такого файла или папки");
  EXPECT_TRUE(isFileNotFound(missing.error()));
  EXPECT_FALSE(isFileNotFound(big.error()));

  // A folder exists but cannot be read as a file, so the error must stay distinct from a missing
  // path.
  auto folder = readFileLimited(dir_, 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(isFileNotFound(folder.error()));
}

}  // namespace
}  // namespace talvex

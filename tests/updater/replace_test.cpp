// Replacing the installed executable: the old one kept, the installed file never half-written,
// and every refusal leaving the target as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tls_fixture.h"
#include "updater/download.h"

namespace talvex::updater {
namespace {

using testkit::readAll;
using testkit::writeAll;

// The target sits in "bin" while the staged file and the backup share "v", so a test can check the
// program's own folder for leftovers. Both contents are 19 bytes long, so size alone cannot tell
// the old program from the new one.
class ReplaceTest : public testing::TlsTest {
protected:
  void SetUp() override {
    TlsTest::SetUp();
    std::filesystem::create_directories(dir() / "bin");
    std::filesystem::create_directories(dir() / "v");
    target = dir() / "bin" / "talvex";
    staged = dir() / "v" / "talvex";
    backup = dir() / "v" / "previous-talvex";
    writeAll(target, oldContent);
    writeAll(staged, newContent);
  }
  // Described from newContent and not from the staged file on disk, so a test that alters the
  // staged file makes it disagree with this record.
  Artifact artifact() const {
    Artifact a;
    a.sha256 = testkit::sha256Hex(newContent);
    a.size = static_cast<std::int64_t>(newContent.size());
    return a;
  }
  // The expected digest is that of oldContent, whatever the target holds at the time: after a
  // success the target must be put back before calling this again. Success and failure both come
  // back as text, so one comparison covers either.
  std::string replace(const ReplaceHooks& hooks = {}) {
    auto st =
        replaceBinary(target, staged, backup, testkit::sha256Hex(oldContent), artifact(), hooks);
    return st ? std::string("ok") : st.error().text();
  }
  // Must spell the name replaceBinary itself uses beside the target, or the leftover checks would
  // look at the wrong file.
  std::filesystem::path next() const { return target.string() + ".talvex-update.new"; }

  const std::string oldContent = "#!/bin/sh\necho old\n";
  const std::string newContent = "#!/bin/sh\necho new\n";
  std::filesystem::path target, staged, backup;
};

// A small file system of its own under the test's folder (we are root in CI), unmounted at the end.
struct SmallVolume {
  std::filesystem::path folder;
  // Stays false without root or when the mount fails; the folder is then an ordinary directory
  // without the size limit.
  bool mounted = false;
  SmallVolume(std::filesystem::path at, const char* options) : folder(std::move(at)) {
    std::filesystem::create_directories(folder);
    mounted = ::geteuid() == 0 && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallVolume() {
    // MNT_DETACH takes the mount out of the tree even while something holds it open, so the
    // temporary folder can be removed afterwards.
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
  bool readOnly() {
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
};

// The system's own failures are told in the user's words inside the update's sentences.
TEST_F(ReplaceTest, SystemFailuresAreToldInRussian) {
  struct Case {
    std::string name;
    std::function<bool(SmallVolume&)> arrange;  // false: cannot be arranged here
    std::string words;
  };
  // 200 KiB cannot fit on the 64 KiB volume, while the short old program can.
  const std::string big(200 * 1024, 'x');
  const std::vector<Case> cases = {
      {"a full disk",
       [&](SmallVolume& v) {
         writeAll(staged, big);
         return v.mounted;
       },
       "нет места на диске"},
      {"a read-only program folder", [](SmallVolume& v) { return v.mounted && v.readOnly(); },
       "файловая система только для чтения"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, arrange, words] = cases[i];
    SCOPED_TRACE(name);
    writeAll(staged, newContent);
    SmallVolume volume(dir() / ("volume-" + std::to_string(i)), "size=64k");
    target = volume.folder / "talvex";
    // Written before arrange, since one case turns the volume read-only.
    writeAll(target, oldContent);
    backup = dir() / "v" / ("previous-" + std::to_string(i));
    // The skip returns from the whole test, so the cases after this one do not run either.
    if (!arrange(volume)) GTEST_SKIP() << "no small file system to test with";
    Artifact a;
    // Read back after arrange, because the full disk case swaps the staged file: artifact() would
    // describe other content, and the refusal would not be about the disk.
    const std::string content = readAll(staged);
    a.sha256 = testkit::sha256Hex(content);
    a.size = static_cast<std::int64_t>(content.size());
    auto st = replaceBinary(target, staged, backup, testkit::sha256Hex(oldContent), a);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find(": " + words), std::string::npos) << st.error().text();
    EXPECT_EQ(readAll(target), oldContent);
  }
}

TEST_F(ReplaceTest, ReplacesAndKeepsTheOld) {
  EXPECT_EQ(replace(), "ok");
  EXPECT_EQ(readAll(target), newContent);
  EXPECT_EQ(readAll(backup), oldContent);
  EXPECT_EQ(readAll(staged), newContent);
  EXPECT_FALSE(std::filesystem::exists(next()));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type and keeps setuid, setgid and sticky, so 0700 also means that none
  // of those three is set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ReplaceTest, AnIdenticalBackupIsKeptADifferentOneRefuses) {
  writeAll(backup, oldContent);
  EXPECT_EQ(replace(), "ok");
  // The first call left newContent here; restoring the old program leaves the differing backup as
  // the sole reason to refuse.
  writeAll(target, oldContent);
  writeAll(backup, "another program");
  EXPECT_EQ(replace(), "резервная программа уже существует и отличается");
  EXPECT_EQ(readAll(target), oldContent);
  EXPECT_EQ(readAll(backup), "another program");
}

TEST_F(ReplaceTest, EveryRefusalLeavesTheTarget) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> run;
    std::string error;
  };
  auto plain = [this] { return replace(); };
  const std::vector<Case> cases = {
      {"relative target", [] {},
       [this] {
         auto st = replaceBinary("bin/talvex", staged, backup, testkit::sha256Hex(oldContent),
                                 artifact());
         return st ? std::string("ok") : st.error().text();
       },
       "путь установки должен быть абсолютным"},
      {"target is a link",
       [this] {
         // The link leads to a file with the expected old content, so its digest would match if
         // read through: the refusal has to come from the link itself.
         std::filesystem::remove(target);
         std::filesystem::create_symlink(dir() / "bin" / "real", target);
         writeAll(dir() / "bin" / "real", oldContent);
       },
       plain, "установка требует обычных файлов"},
      {"backup is a folder", [this] { std::filesystem::create_directory(backup); }, plain,
       "установка требует обычных файлов"},
      {"same paths", [] {},
       [this] {
         auto st =
             replaceBinary(target, staged, staged, testkit::sha256Hex(oldContent), artifact());
         return st ? std::string("ok") : st.error().text();
       },
       "пути обновления совпадают"},
      {"staged changed", [this] { writeAll(staged, newContent + " "); }, plain,
       "файл обновления изменён или повреждён"},
      {"target changed", [this] { writeAll(target, "someone else's"); }, plain,
       "установленная программа уже изменилась"},
      {"leftover next file", [this] { writeAll(next(), "leftover"); }, plain,
       "файл установки уже существует"},
      {"failed rename", [] {},
       [this] {
         ReplaceHooks hooks;
         // Stands in for the final rename, so the failure comes when the backup already exists.
         hooks.rename = [](const std::filesystem::path&, const std::filesystem::path&) -> Status {
           return fail("заменить файл: отказано");
         };
         return replace(hooks);
       },
       "обновление отменено, предыдущая программа сохранена: заменить файл: отказано"},
  };
  for (const auto& [name, arrange, run, error] : cases) {
    std::filesystem::remove_all(backup);
    std::filesystem::remove(next());
    // writeAll would follow the link and fill "real" instead, so the link goes first.
    if (std::filesystem::is_symlink(target)) std::filesystem::remove(target);
    writeAll(target, oldContent);
    writeAll(staged, newContent);
    arrange();
    // Taken after arrange, which may itself change the target.
    const std::string before = readAll(target);
    EXPECT_EQ(run(), error) << name;
    EXPECT_EQ(readAll(target), before) << name;
    if (name != "leftover next file") {
      EXPECT_FALSE(std::filesystem::exists(next())) << name;
    }
    // A changed target is refused before a backup is made; the failed rename below comes after it,
    // so there the backup stays.
    if (name == "target changed") {
      EXPECT_FALSE(std::filesystem::exists(backup)) << name;
    }
    if (name == "failed rename") {
      EXPECT_EQ(readAll(backup), oldContent) << name;
    }
    std::filesystem::remove(next());
  }
}

// A copy killed half-way (the helper is the only process left, and can be killed at any time)
// leaves nothing under the final name, and the next install goes through.
TEST_F(ReplaceTest, ACopyKilledHalfWayNeverBlocksTheNextInstall) {
  // One round for each file name an install creates, the backup and the new program beside the
  // target.
  for (const std::filesystem::path& destination : {backup, next()}) {
    std::filesystem::remove_all(backup);
    std::filesystem::remove(next());
    writeAll(target, oldContent);
    // The source is a pipe: the copy has read half of it and waits for the rest when it is killed.
    const std::filesystem::path pipe = dir() / "v" / "pipe";
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The child leaves through _exit, so it does not go on to run the parent's checks and
    // teardown.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)copyFile(pipe, destination, 0700);
      ::_exit(0);
    }
    // Opening a pipe for writing blocks until a reader opens it, so getting past this line means
    // the child's copy has begun.
    const int writer = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // 19 / 2 gives 9 bytes, "#!/bin/sh", which is the size looked for below.
    const std::string half = oldContent.substr(0, oldContent.size() / 2);
    ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Killed once the half has reached the disk under whatever name the copy writes.
    const auto written = [&] {
      // Matches by the start of the name, so a temporary file called after the destination with a
      // suffix is found as well.
      for (const auto& e : std::filesystem::directory_iterator(destination.parent_path())) {
        if (e.path().filename().string().starts_with(destination.filename().string()) &&
            e.is_regular_file() && e.file_size() == half.size()) {
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < 500 && !written(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The kill must come before the writer is closed: closing first would give the child an end of
    // file, and it could finish a copy of half the program.
    ASSERT_TRUE(written()) << destination;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(writer);
    EXPECT_FALSE(std::filesystem::exists(destination)) << destination;

    EXPECT_EQ(replace(), "ok") << destination;
    EXPECT_EQ(readAll(target), newContent) << destination;
    EXPECT_EQ(readAll(backup), oldContent) << destination;
    EXPECT_FALSE(std::filesystem::exists(next())) << destination;
    // The half-written file of the second round lay in this folder, so the install also has to
    // clear it away.
    for (const auto& e : std::filesystem::directory_iterator(dir() / "bin"))
      EXPECT_EQ(e.path().filename(), "talvex") << "left in the program's folder";
  }
}

TEST_F(ReplaceTest, CopyFileNeverOverwrites) {
  writeAll(backup, "kept");
  auto st = copyFile(target, backup, 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(readAll(backup), "kept");
  // The same call succeeds on a free name, so the refusal above is due to the existing file.
  ASSERT_TRUE(copyFile(target, dir() / "v" / "copy", 0700).has_value());
  EXPECT_EQ(readAll(dir() / "v" / "copy"), oldContent);
}

}  // namespace
}  // namespace talvex::updater

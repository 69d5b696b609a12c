/*
 * Runs the instance lock against real files in a temporary folder. Lock::acquire gives either a
 * handle or an error, and the tests look at what it leaves on disk, at the exact error text, and
 * at when the same path can be taken again: after close(), after the handle is destroyed, and
 * while an exec'd child is still running. Error texts are compared whole, so the wording, the path
 * and the system reason all count as behaviour.
 */
#include "instance/lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"

namespace talvex::instance {
namespace {

namespace fs = std::filesystem;

class LockTest : public testkit::TempDirTest {
protected:
  // Keeps the permission bits together with setuid, setgid and sticky, so an unexpected special
  // bit fails the comparison too. A failed stat gives 0, which matches none of the modes expected
  // here.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }
};

constexpr const char* kAlreadyRunning =
    "Talvex уже работает с этой базой. Используйте существующее окно или локальный API";

TEST_F(LockTest, CreatesFolderAndOwnerOnlyFile) {
  fs::path file = dir() / "a" / "b" / "app.lock";
  auto lock = Lock::acquire(file);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir() / "a"), 0755u);
  EXPECT_EQ(modeOf(dir() / "a" / "b"), 0755u);
}

TEST_F(LockTest, SecondOpenOfTheSameFileIsRefusedUntilTheFirstCloses) {
  fs::path file = dir() / "app.lock";
  auto first = Lock::acquire(file);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  auto second = Lock::acquire(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), kAlreadyRunning);
  EXPECT_EQ(second.error().identity(), &ErrAlreadyRunning);  // unwrapped
  EXPECT_EQ(second.error().cause(), nullptr);

  ASSERT_TRUE((*first)->close().has_value());
  EXPECT_TRUE((*first)->close().has_value());  // idempotent
  auto third = Lock::acquire(file);
  EXPECT_TRUE(third.has_value()) << third.error().text();
}

TEST_F(LockTest, DestructionReleasesTheLock) {
  fs::path file = dir() / "app.lock";
  {
    auto first = Lock::acquire(file);
    ASSERT_TRUE(first.has_value());
  }
  EXPECT_TRUE(Lock::acquire(file).has_value());
}

TEST_F(LockTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  fs::path real = dir() / "real.lock";
  std::ofstream(real).put('x');
  fs::path link = dir() / "app.lock";
  fs::create_symlink(real, link);
  // The link's target is an ordinary existing file, so an open that followed the link would have
  // nothing to complain about; the refusal can come only from the link itself.
  auto lock = Lock::acquire(link);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text(),
            "открыть файл блокировки " + link.string() + ": слишком много символических ссылок");
  EXPECT_FALSE(is(lock.error(), ErrAlreadyRunning));
}

TEST_F(LockTest, AFolderInPlaceOfTheLockFileIsAnOpenError) {
  fs::path file = dir() / "app.lock";
  fs::create_directories(file);
  auto lock = Lock::acquire(file);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text(), "открыть файл блокировки " + file.string() + ": является папкой");
}

// A program started with exec (an update helper, a browser) must not keep the lock alive after
// this process has let it go.
TEST_F(LockTest, AChildStartedWithExecDoesNotHoldTheLock) {
  fs::path file = dir() / "app.lock";
  auto lock = Lock::acquire(file);
  ASSERT_TRUE(lock.has_value());

  // The pipe's write end is close-on-exec: its end of file tells that the child has exec'd (until
  // then the forked copy shares the descriptor, as it must).
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  // Blocks until end of file, which arrives once no write end is left open. That is why the parent
  // closes its own copy first; a read interrupted by a signal is simply repeated.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ASSERT_TRUE((*lock)->close().has_value());
  // Taken while the child is still sleeping, but judged only after it has been killed and reaped,
  // so a failed expectation leaves no process behind.
  auto again = Lock::acquire(file);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

}  // namespace
}  // namespace talvex::instance

// SecretServiceKeySource against a real gnome-keyring daemon. Run only through with-keyring.sh
// (see CMakeLists.txt): it gives each run a private session bus and a throwaway keyring, and the
// cases refuse to run without it so that a direct run never touches the user's own keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/credentials.h"

namespace talvex::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An unset variable counts as outside the sandbox. Two modes are in use: "keyring" for the tests
// that need a daemon, and "none" for those that need its absence.
bool inSandbox(std::string_view mode) {
  const char* sandbox = std::getenv("TALVEX_KEYRING_SANDBOX");
  return sandbox != nullptr && mode == sandbox;
}

// Output (standard output and error) of a shell command, with `input` on its standard input.
std::string shell(const std::string& command, const std::string& input = "") {
  // One file per process: both keyring runs (and other builds' runs) may go at the same time.
  const std::string out = std::string(::testing::TempDir()) + "talvex-keyring-shell-" +
                          std::to_string(::getpid()) + ".out";
  // A popen pipe goes one way and is used here for the input, so the output takes the detour
  // through a file. The error stream is redirected after the output stream, which sends both to
  // that file.
  FILE* pipe = ::popen((command + " >" + out + " 2>&1").c_str(), "w");
  if (pipe == nullptr) return "popen failed";
  std::fwrite(input.data(), 1, input.size(), pipe);
  ::pclose(pipe);
  // By now pclose has waited for the command to end, so the file is complete.
  std::string text;
  if (FILE* f = std::fopen(out.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      text.append(buf, n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  return text;
}

// The entries live in the daemon, not in the fixture, so within one run a key written by one test
// is still there for the next. The round-trip test expects no xmlriver key at its start and
// therefore has to stay ahead of the tests that store one.
class SecretServiceTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so its reads and writes are not
  // made outside the sandbox.
  void SetUp() override {
    if (!inSandbox("keyring")) {
      FAIL() << "run through tests/platform/with-keyring.sh under dbus-run-session";
    }
  }

  std::optional<std::string> readOk(std::string_view id) {
    auto r = keys.read(ctx, id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::nullopt;
  }

  Context ctx = Context::background();
  // The option is the source's own time-out for a call. It matters here because the background
  // context brings no deadline.
  SecretServiceKeySource keys{SecretServiceKeySource::Options{10s}};
};

TEST_F(SecretServiceTest, RoundTripOverwriteAndRemove) {
  EXPECT_EQ(readOk("xmlriver"), std::nullopt);
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "first-key").has_value());
  ASSERT_TRUE(keys.write(ctx, "xmlstock", "other-key").has_value());
  EXPECT_EQ(readOk("xmlriver"), "first-key");
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "second-key").has_value());
  EXPECT_EQ(readOk("xmlriver"), "second-key");
  ASSERT_TRUE(keys.remove(ctx, "xmlriver").has_value());
  EXPECT_EQ(readOk("xmlriver"), std::nullopt);
  EXPECT_TRUE(keys.remove(ctx, "xmlriver").has_value()) << "removing a missing key";
  EXPECT_EQ(readOk("xmlstock"), "other-key");
}

TEST_F(SecretServiceTest, OverwriteKeepsOneEntry) {
  ASSERT_TRUE(keys.write(ctx, "xmlproxy", "one").has_value());
  ASSERT_TRUE(keys.write(ctx, "xmlproxy", "two").has_value());
  // With --all the tool lists all matching entries. Without it a second entry left by the
  // overwrite could go unseen.
  const std::string found = shell(std::string(TALVEX_SECRET_TOOL) +
                                  " search --all service Talvex account provider:xmlproxy:api-key");
  EXPECT_EQ(found.find("secret = one"), std::string::npos) << found;
  // The first and the last position of the label line are equal as long as there is no second one.
  EXPECT_EQ(found.find("label = "), found.rfind("label = ")) << "one entry only:\n" << found;
}

// A separate program finds the entry by its attributes, which pins the label, schema and attribute
// names as a stored format. Renaming one in the source would part it from what other tools look
// for.
TEST_F(SecretServiceTest, EntryVisibleToOtherToolsUnderTheFixedNames) {
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "visible-key").has_value());
  const std::string found = shell(std::string(TALVEX_SECRET_TOOL) +
                                  " search --all service Talvex account provider:xmlriver:api-key");
  EXPECT_THAT(found, HasSubstr("label = Talvex:provider:xmlriver:api-key"));
  EXPECT_THAT(found, HasSubstr("secret = visible-key"));
  EXPECT_THAT(found, HasSubstr("schema = org.talvex.Credential"));
  EXPECT_THAT(found, HasSubstr("attribute.service = Talvex"));
  EXPECT_THAT(found, HasSubstr("attribute.account = provider:xmlriver:api-key"));
  // The lookup prints the bare secret, so comparing the whole output also shows that no byte was
  // added to the key.
  EXPECT_EQ(shell(std::string(TALVEX_SECRET_TOOL) +
                  " lookup service Talvex account provider:xmlriver:api-key"),
            "visible-key");
}

TEST_F(SecretServiceTest, KeepsExactBytesUpToTheLimit) {
  std::string cyrillic;
  for (int i = 0; i < 1280; ++i)
    cyrillic += "ж";  // 2560 bytes
  // The keys cover outer white space, the limit reached with two-byte and with one-byte
  // characters, and a single byte. They go under one id in turn, so "a" replaces 2560 bytes and
  // must come back without any remainder of them.
  const std::string keysToKeep[] = {" padded key\t", cyrillic, std::string(2560, 'k'), "a"};
  for (const auto& key : keysToKeep) {
    ASSERT_TRUE(keys.write(ctx, "xmlstock", key).has_value()) << key.size();
    EXPECT_EQ(readOk("xmlstock"), key);
  }
}

TEST_F(SecretServiceTest, OversizedKeyRefusedAndStoredKeyKept) {
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "kept-key").has_value());
  const std::string tooLong(2561, 'z');
  auto st = keys.write(ctx, "xmlriver", tooLong);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ключ API длиннее 2560 байт");
  EXPECT_EQ(readOk("xmlriver"), "kept-key");
}

// The tool stores 3000 bytes from its standard input, which goes round the size check in write.
// The read has to check the size itself and reports it with a text of its own.
TEST_F(SecretServiceTest, OversizedEntryFromAnotherProgramIsNotAKey) {
  const std::string out =
      shell(std::string(TALVEX_SECRET_TOOL) + " store --label=big xdg:schema org.talvex.Credential"
                                              " service Talvex account provider:parsec:api-key",
            std::string(3000, 'x'));
  // Any output is taken for a failed store and ends the test, since the read below would then
  // prove nothing.
  ASSERT_EQ(out, "");
  auto r = keys.read(ctx, "parsec");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ключ в системном хранилище длиннее 2560 байт");
}

TEST_F(SecretServiceTest, EndedContextFailsWithItsErrorAndChangesNothing) {
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "kept-key").has_value());
  auto [cancelled, cancel] = Context::withCancel(ctx);
  cancel();
  auto r = keys.read(cancelled, "xmlriver");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  // The source puts its own prefix before the context's error, and is() must still find
  // ErrCanceled behind it.
  EXPECT_EQ(r.error().text(), "Secret Service: context canceled");
  auto w = keys.write(cancelled, "xmlriver", "new-key");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(is(w.error(), ErrCanceled));
  EXPECT_FALSE(keys.remove(cancelled, "xmlriver").has_value());
  // Read through the parent context, which the cancellation did not touch: neither the write nor
  // the remove went through.
  EXPECT_EQ(readOk("xmlriver"), "kept-key");
}

TEST_F(SecretServiceTest, ConcurrentCallersOnOneSource) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // A thread works on its own id, so a read must return exactly what that thread wrote just
    // before, whatever the other three do on the shared source.
    threads.emplace_back([this, t] {
      const std::string id = "svc" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string key = id + "-key-" + std::to_string(i);
        ASSERT_TRUE(keys.write(ctx, id, key).has_value());
        auto r = keys.read(ctx, id);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ(*r, key);
      }
    });
  }
  // Clearing the vector joins the threads, so the last round, number 4, is what the entries now
  // hold.
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(readOk("svc" + std::to_string(t)), "svc" + std::to_string(t) + "-key-4");
  }
}

// A daemon that takes the call and never answers (stopped): the call ends with the deadline of
// its own time-out or of the caller's context, and the source works again once it answers.
TEST_F(SecretServiceTest, HungServiceCallEndsAtItsDeadline) {
  const char* pidText = std::getenv("TALVEX_KEYRING_DAEMON_PID");
  ASSERT_TRUE(pidText != nullptr && *pidText != '\0') << "with-keyring.sh exports the daemon's id";
  const pid_t daemon = static_cast<pid_t>(std::atol(pidText));
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "kept-key").has_value());

  // From here to SIGCONT there is no assertion on the results. A fatal one would leave the test
  // with the daemon still stopped, and later tests would run into their time-outs. The results are
  // kept and checked once the daemon runs again.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  SecretServiceKeySource impatient{SecretServiceKeySource::Options{300ms}};
  auto ownTimeOut = impatient.read(ctx, "xmlriver");
  // The source used here has a time-out of ten seconds, so it is the 300 ms of the context that
  // end the call.
  auto [shortCtx, cancel] = Context::withTimeout(ctx, 300ms);
  auto callerDeadline = keys.read(shortCtx, "xmlriver");
  cancel();
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);

  for (const auto* r : {&ownTimeOut, &callerDeadline}) {
    ASSERT_FALSE(r->has_value()) << "a key that cannot be read in time is not configured";
    EXPECT_TRUE(is(r->error(), ErrDeadline)) << r->error().text();
    EXPECT_EQ(r->error().text(), "Secret Service: context deadline exceeded");
  }
  // This is the source whose call has just run out of time; it must stay usable afterwards.
  EXPECT_EQ(readOk("xmlriver"), "kept-key");
}

// No session bus at all: every call fails at once (bounded by the time-out in any case), and a
// read is an error, which the application counts as not configured.
class NoSecretService : public ::testing::Test {
protected:
  void SetUp() override {
    if (!inSandbox("none")) FAIL() << "run through tests/platform/with-keyring.sh --no-service";
  }
};

TEST_F(NoSecretService, CallsFailWithoutNamingTheKey) {
  SecretServiceKeySource keys{SecretServiceKeySource::Options{3s}};
  const Context ctx = Context::background();

  // The failure has to arrive as an error, because success without a value is how a missing key
  // reads.
  auto r = keys.read(ctx, "xmlriver");
  ASSERT_FALSE(r.has_value()) << "a read without a Secret Service must not look configured";
  EXPECT_THAT(r.error().text(), StartsWith("Secret Service: "));

  auto w = keys.write(ctx, "xmlriver", "never-shown-key");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().text(), StartsWith("Secret Service: "));
  EXPECT_THAT(w.error().text(), Not(HasSubstr("never-shown-key")));

  EXPECT_FALSE(keys.remove(ctx, "xmlriver").has_value());
  // Still refused by size before anything is asked of the bus.
  EXPECT_EQ(keys.write(ctx, "xmlriver", std::string(2561, 'k')).error().text(),
            "ключ API длиннее 2560 байт");
}

}  // namespace
}  // namespace talvex::platform

/*
 * Checks the rules for service API keys without a system keyring: the account name built from a
 * service id, the size limit in bytes, and an in-memory key source with read, write and remove.
 * The fixture gives a test its own source and a background context, so no key is stored when the
 * test starts. A read has three outcomes that the tests keep apart: an error, success without a
 * value when no key is stored, and success with the key. Injected failures stay on until an empty
 * optional turns them off.
 */
#include "platform/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The names are written out in full because they are how a stored entry is found again; the
// keyring tests search for entries under the same form.
TEST(CredentialAccount, NamesTheServiceKey) {
  EXPECT_EQ(credentialAccount("xmlriver"), "provider:xmlriver:api-key");
  EXPECT_EQ(credentialAccount("parsec"), "provider:parsec:api-key");
}

// The limit itself passes and one byte more does not. An empty key passes too, so this check does
// not tell whether a key was given.
TEST(CheckKeySize, AcceptsUpTo2560Bytes) {
  const struct {
    std::size_t bytes;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {2559, true}, {2560, true}, {2561, false}, {100000, false}};
  for (const auto& [bytes, accepted] : cases) {
    auto st = checkKeySize(std::string(bytes, 'k'));
    EXPECT_EQ(st.has_value(), accepted) << bytes;
    if (!st) {
      EXPECT_EQ(st.error().text(), "ключ API длиннее 2560 байт");
    }
  }
}

TEST(CheckKeySize, CountsBytesNotCharacters) {
  // 1280 Cyrillic letters are 2560 bytes; one more is over.
  std::string key;
  for (int i = 0; i < 1280; ++i)
    key += "ж";
  EXPECT_TRUE(checkKeySize(key).has_value());
  // This takes the key from 2560 to 2562 bytes at just 1281 letters, so a limit counted in letters
  // would still accept it.
  key += "ж";
  EXPECT_FALSE(checkKeySize(key).has_value());
}

class MemoryKeySourceTest : public ::testing::Test {
protected:
  // An error is recorded as a test failure and then returned as nullopt, so the test goes on. A
  // missing key gives nullopt with no failure recorded.
  std::optional<std::string> readOk(std::string_view id) {
    auto r = keys.read(ctx, id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::nullopt;
  }

  Context ctx = Context::background();
  MemoryKeySource keys;
};

TEST_F(MemoryKeySourceTest, RoundTripOverwriteAndRemove) {
  EXPECT_EQ(readOk("xmlriver"), std::nullopt);
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "first").has_value());
  ASSERT_TRUE(keys.write(ctx, "xmlstock", "other").has_value());
  EXPECT_EQ(readOk("xmlriver"), "first");
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "second").has_value());
  EXPECT_EQ(readOk("xmlriver"), "second");
  ASSERT_TRUE(keys.remove(ctx, "xmlriver").has_value());
  EXPECT_EQ(readOk("xmlriver"), std::nullopt);
  EXPECT_TRUE(keys.remove(ctx, "xmlriver").has_value()) << "removing a missing key";
  EXPECT_EQ(readOk("xmlstock"), "other");
}

TEST_F(MemoryKeySourceTest, KeepsKeyAsWritten) {
  ASSERT_TRUE(keys.write(ctx, "xmlproxy", "  ключ с пробелами\t").has_value());
  EXPECT_EQ(readOk("xmlproxy"), "  ключ с пробелами\t");
}

// The two keys use different letters, so the last read shows that no part of the refused key
// replaced the stored one.
TEST_F(MemoryKeySourceTest, OversizedKeyRefusedAndStoredKeyKept) {
  ASSERT_TRUE(keys.write(ctx, "xmlriver", std::string(2560, 'a')).has_value());
  auto st = keys.write(ctx, "xmlriver", std::string(2561, 'b'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ключ API длиннее 2560 байт");
  EXPECT_EQ(readOk("xmlriver"), std::string(2560, 'a'));
}

TEST_F(MemoryKeySourceTest, InjectedFailuresChangeNothingAndHeal) {
  ASSERT_TRUE(keys.write(ctx, "xmlriver", "kept").has_value());

  keys.failReads(Error("хранилище недоступно"));
  auto r = keys.read(ctx, "xmlriver");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "хранилище недоступно");
  keys.failReads(std::nullopt);

  keys.failWrites(Error("запись запрещена"));
  auto w = keys.write(ctx, "xmlriver", "new");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "запись запрещена");
  // The injected write failure covers remove as well, so the key must still be there for the last
  // read.
  EXPECT_FALSE(keys.remove(ctx, "xmlriver").has_value());
  keys.failWrites(std::nullopt);

  EXPECT_EQ(readOk("xmlriver"), "kept");
}

TEST_F(MemoryKeySourceTest, CancelledContextFailsWithItsError) {
  // The cancelled context is a child of ctx. Its parent stays usable, which lets the last read
  // show that the cancelled write stored nothing.
  auto [cancelled, cancel] = Context::withCancel(ctx);
  cancel();
  auto r = keys.read(cancelled, "xmlriver");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_FALSE(keys.write(cancelled, "xmlriver", "k").has_value());
  EXPECT_EQ(readOk("xmlriver"), std::nullopt);
}

TEST_F(MemoryKeySourceTest, CallLogNamesServicesNeverKeys) {
  (void)keys.write(ctx, "xmlriver", "secret-value");
  (void)keys.write(ctx, "xmlriver", std::string(2561, 's'));
  (void)keys.read(ctx, "xmlstock");
  (void)keys.remove(ctx, "xmlriver");
  // The second write is refused for its size and is logged all the same: the log holds attempts,
  // in call order, not successes.
  EXPECT_THAT(keys.calls(),
              ElementsAre("write xmlriver", "write xmlriver", "read xmlstock", "remove xmlriver"));
  for (const auto& call : keys.calls())
    EXPECT_THAT(call, Not(HasSubstr("secret")));
}

TEST_F(MemoryKeySourceTest, ConcurrentWritersAndReaders) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string id = "service" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(keys.write(ctx, id, "key" + std::to_string(i)).has_value());
        auto r = keys.read(ctx, id);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(**r, "key" + std::to_string(i));
      }
    });
  }
  // Destroying a std::jthread joins it, so the writers have finished before the final values are
  // read.
  threads.clear();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(readOk("service" + std::to_string(t)), "key199");
}

}  // namespace
}  // namespace talvex::platform

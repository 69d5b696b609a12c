/*
 * Checks that an Error keeps the text people read apart from the identity that is() compares.
 * Errors form a chain: wrap() puts a text in front of an existing error, withCause() and
 * withDetail() place a cause beneath, and is() and findDetail() search from the outside inwards.
 */
#include "core/error.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace talvex {
namespace {

// A detail with a payload, so that a test can tell which of several details was found.
struct ServiceDetail : ErrorDetail {
  explicit ServiceDetail(std::string c) : errorClass(std::move(c)) {}
  std::string errorClass;
};
// Not attached to any error in these tests: it is the type that findDetail must fail to find.
struct OtherDetail : ErrorDetail {};

TEST(ErrorTest, SharedIdentitiesHaveTheirTexts) {
  // Pointers, so that is() is asked about the shared identities themselves and not about copies.
  const std::pair<const ErrorIdentity*, const char*> cases[] = {
      {&ErrNotSynced, "съём ещё не синхронизирован"},
      {&ErrInTrash, "объект находится в корзине; сначала восстановите его"},
      {&ErrCanceled, "context canceled"},
      {&ErrDeadline, "context deadline exceeded"},
      {&ErrNoRows, "sql: no rows in result set"},
  };
  for (const auto& [identity, text] : cases) {
    Error e(*identity);
    EXPECT_EQ(e.text(), text);
    EXPECT_STREQ(e.what(), text);
    EXPECT_TRUE(is(e, *identity)) << text;
  }
}

TEST(ErrorTest, UserTextPutsContextEndsInRussian) {
  // The two context texts are replaced wherever they occur, even twice in one string. The no-rows
  // text is instead dropped together with the ": " before it.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"context canceled", "операция отменена"},
      {"context deadline exceeded", "истекло время ожидания"},
      {"переименовать папку: context deadline exceeded",
       "переименовать папку: истекло время ожидания"},
      {"сетевой запрос: context canceled; повтор: context canceled",
       "сетевой запрос: операция отменена; повтор: операция отменена"},
      {"проект не найден", "проект не найден"},
      {"папка не найдена: sql: no rows in result set", "папка не найдена"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(userText(in), want) << in;
  }
}

TEST(ErrorTest, WrapKeepsIdentityThroughSeveralLevels) {
  // Each wrap adds its own text and ": " in front, while the identity stays with the innermost
  // error. Going to cause() takes off exactly one level of text.
  Error e = wrap("проект сохранён, но не синхронизирован",
                 wrap("опубликовать проект", wrap("записать пакет", Error(ErrInTrash))));
  EXPECT_EQ(e.text(),
            "проект сохранён, но не синхронизирован: опубликовать проект: записать пакет: "
            "объект находится в корзине; сначала восстановите его");
  EXPECT_TRUE(is(e, ErrInTrash));
  EXPECT_FALSE(is(e, ErrNotSynced));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(),
            "опубликовать проект: записать пакет: объект находится в корзине; сначала "
            "восстановите его");
}

TEST(ErrorTest, CopyingOnlyTheTextDropsTheIdentity) {
  Error wrapped = wrap("сетевой запрос", Error(ErrCanceled));
  Error copied(wrapped.text());  // a "%v": the text alone
  EXPECT_EQ(copied.text(), "сетевой запрос: context canceled");
  // The texts are equal, but is() compares identities along the chain, and an error built from a
  // string has none.
  EXPECT_FALSE(is(copied, ErrCanceled));
  EXPECT_EQ(copied.cause(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsItsOwnTextAndTheCause) {
  // Unlike wrap(), this does not join the texts: the cause's message is reachable through cause()
  // but does not show in text().
  Error e = Error::withCause("съём не найден в выбранном проекте", Error(ErrNoRows));
  EXPECT_EQ(e.text(), "съём не найден в выбранном проекте");
  EXPECT_TRUE(is(e, ErrNoRows));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "sql: no rows in result set");
}

TEST(ErrorTest, WithIdentityCarriesAVaryingText) {
  // The text differs from the identity's usual one, yet is() matches, even beneath another wrap.
  Error e = Error::withIdentity("sql: no rows in result set (projects)", ErrNoRows);
  EXPECT_EQ(e.text(), "sql: no rows in result set (projects)");
  EXPECT_TRUE(is(wrap("проект", e), ErrNoRows));
  EXPECT_FALSE(is(e, ErrInTrash));
}

TEST(ErrorTest, FindDetailWalksTheChain) {
  auto detail = std::make_shared<ServiceDetail>("rate_limit");
  // The detail sits under two wraps and has an identity beneath it, so a search has to pass
  // through levels that hold neither.
  Error e = wrap("поиск", wrap("XMLRiver", Error::withDetail("HTTP 429: Too Many Requests", detail,
                                                             Error(ErrCanceled))));
  const ServiceDetail* found = findDetail<ServiceDetail>(e);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->errorClass, "rate_limit");
  EXPECT_EQ(findDetail<OtherDetail>(e), nullptr);
  EXPECT_TRUE(is(e, ErrCanceled));
  EXPECT_EQ(findDetail<ServiceDetail>(Error("plain")), nullptr);
}

TEST(ErrorTest, FindDetailReturnsTheOuterMostOne) {
  Error inner = Error::withDetail("inner", std::make_shared<ServiceDetail>("auth"));
  Error outer =
      Error::withDetail("outer", std::make_shared<ServiceDetail>("balance"), std::move(inner));
  // Both details have the same type, so the search must stop at the first one from the outside:
  // "balance", not "auth".
  EXPECT_EQ(findDetail<ServiceDetail>(outer)->errorClass, "balance");
}

TEST(ErrorTest, CopiesShareTheChain) {
  Error original = wrap("a", Error(ErrNotSynced));
  Error copy = original;
  // Compares addresses: the copy points to the same cause object instead of cloning it.
  EXPECT_EQ(copy.cause(), original.cause());
  EXPECT_TRUE(is(copy, ErrNotSynced));
}

TEST(ErrorTest, FailHelpersMakeUnexpectedValues) {
  // The result of fail() fits both Result<int> and Status, and it takes either a text or an
  // identity.
  Result<int> a = fail("текст");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "текст");
  Status b = fail(ErrInTrash);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(is(b.error(), ErrInTrash));
  Status c = ok();
  EXPECT_TRUE(c.has_value());
}

}  // namespace
}  // namespace talvex

// What a source check may carry to another device: addresses and column profiles made safe.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/source_history.h"
#include "store/source_transport.h"

namespace talvex::store {
namespace {

TEST(SourceURLTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@site.ru/a/b?q=1#frag", "https://site.ru/a/b?q=1"},
      {"https://site.ru/a?", "https://site.ru/a"},
      {"https://site.ru/a?#x", "https://site.ru/a"},
      // A query that ends in "?" is a query: it stays, so a second pass keeps it too.
      {"https://site.ru/a??", "https://site.ru/a??"},
      {"HTTPS://site.ru/A", "https://site.ru/A"},
      {"ftp://site.ru/a", ""},
      {"mailto:a@site.ru", ""},
      {"", ""},
      {"https://site.ru/a\tb", ""},
      {"https://site.ru/\xc2\x85", ""},
      {"https://site.ru/" + std::string(16384 - 16, 'a'),
       "https://site.ru/" + std::string(16384 - 16, 'a')},
      {"https://site.ru/" + std::string(16385 - 16, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(sanitizedSourceURL(c.in), c.out);
  }
}

TEST(SourceURLTest, SanitisingTwiceEqualsOnce) {
  const std::vector<std::string> schemes = {"http://", "HTTPS://", "hTtP://"};
  const std::vector<std::string> users = {"", "u@", "u:p@", "u%40x:p@"};
  const std::vector<std::string> paths = {"", "/", "/a", "/a/"};
  const std::vector<std::string> queries = {"", "?", "??", "???", "?q", "?q?", "?q=1&r=?"};
  const std::vector<std::string> fragments = {"", "#", "#f", "#?", "#f?"};
  int checked = 0;
  for (const auto& s : schemes)
    for (const auto& u : users)
      for (const auto& p : paths)
        for (const auto& q : queries)
          for (const auto& f : fragments) {
            std::string url = s + u + "site.ru" + p + q + f;
            std::string once = sanitizedSourceURL(url);
            ASSERT_EQ(sanitizedSourceURL(once), once) << url;
            ASSERT_FALSE(once.empty()) << url;
            ASSERT_EQ(once.find('#'), std::string::npos) << url;
            ASSERT_EQ(once.find('@'), std::string::npos) << url;
            if (q == "?") {
              ASSERT_EQ(once.find('?'), std::string::npos) << url;
            }
            ++checked;
          }
  EXPECT_EQ(checked, 3 * 4 * 4 * 7 * 5);
}

TEST(SourceProfileTest, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map in;
    std::optional<Map> out;
  };
  const std::vector<Case> cases = {
      {"kept and canonical",
       {{"region_id", "0213"},
        {"check_until", "050"},
        {"region_text", "Москва"},
        {"domain", "yandex.ru"},
        {"token", "secret"}},
       Map{{"region_id", "213"},
           {"check_until", "50"},
           {"region_text", "Москва"},
           {"domain", "yandex.ru"}}},
      {"region 0", {{"region_id", "0"}}, std::nullopt},
      {"region above", {{"region_id", "100000001"}}, std::nullopt},
      {"region top", {{"region_id", "100000000"}}, Map{{"region_id", "100000000"}}},
      {"region text", {{"region_id", "abc"}}, std::nullopt},
      {"depth above", {{"check_until", "10001"}}, std::nullopt},
      {"depth top", {{"check_until", "10000"}}, Map{{"check_until", "10000"}}},
      {"region text long", {{"region_text", std::string(1201, 'a')}}, std::nullopt},
      {"region text limit",
       {{"region_text", std::string(1200, 'a')}},
       Map{{"region_text", std::string(1200, 'a')}}},
      {"region text control", {{"region_text", "a\nb"}}, std::nullopt},
      {"google", {{"domain", "google.com"}}, Map{{"domain", "google.com"}}},
      {"www google", {{"domain", "www.google.ru"}}, Map{{"domain", "www.google.ru"}}},
      {"other host", {{"domain", "bing.com"}}, std::nullopt},
      {"with path", {{"domain", "yandex.ru/search"}}, std::nullopt},
      {"with user", {{"domain", "a@yandex.ru"}}, std::nullopt},
      {"upper case", {{"domain", "Yandex.ru"}}, std::nullopt},
      {"unknown only", {{"lr", "213"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizedSourceProfile(c.in), c.out);
  }
}

}  // namespace
}  // namespace talvex::store

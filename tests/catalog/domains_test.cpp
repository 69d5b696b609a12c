/*
 * Checks the normaliser that turns free text naming sites into one list of bare ASCII domain
 * names, or into an error text. One table runs its inputs once and compares either the list or the
 * exact refusal. The other feeds each accepted list back into the same function and expects it
 * unchanged. The tests share no state, and each case stands alone.
 */
#include "catalog/domains.h"

#include <gtest/gtest.h>

namespace talvex::catalog {
namespace {

TEST(NormalizeProjectDomains, AcceptsAndRefuses) {
  std::string many21, many25;
  for (int i = 1; i <= 21; ++i)
    many21 += "site" + std::to_string(i) + ".ru,";
  // The index wraps, so i = 21 gives site1 again and 25 lines hold only 20 different names. They
  // are accepted because repeats are dropped before the limit of 20 is applied; the 21 different
  // names above are refused.
  for (int i = 1; i <= 25; ++i)
    many25 += "site" + std::to_string((i - 1) % 20 + 1) + ".ru\n";
  std::string twenty;
  for (int i = 1; i <= 20; ++i)
    twenty += (i > 1 ? ", " : "") + ("site" + std::to_string(i) + ".ru");

  const std::string address = "укажите домен или HTTP(S)-адрес сайта без логина и порта";
  const std::string name = "укажите корректное доменное имя сайта";
  const std::string label = "домен содержит некорректную часть имени";
  struct Case {
    std::string in;
    std::string want;  // the list, or the error text when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"Example.COM, www.example.com\nHTTPS://EXAMPLE.com/path?q=1#f", "example.com", false},
      {"a.com, b.com\r\nc.com", "a.com, b.com, c.com", false},
      {"example.com.", "example.com", false},
      {"www.example.com, example.com", "example.com", false},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai", false},
      {"http://Шоп.Пример.РФ/", "xn--n1acz.xn--e1afmkfd.xn--p1ai", false},
      {many25, twenty, false},
      {"example.com:8080", address, true},
      {"user@example.com", address, true},
      {"https://user:pw@example.com/", address, true},
      {"ftp://example.com", address, true},
      {"https://[2001:db8::1]/", address, true},
      {"192.168.0.1", name, true},
      {"localhost", name, true},
      {"www.com", name, true},
      {"exa_mple.com", name, true},
      {"-bad.com", name, true},
      {"a..b.com", label, true},
      {std::string(64, 'a') + ".com", label, true},
      {many21, "в проекте можно указать не более 20 доменов", true},
      {",,\n\r,  ,", "укажите хотя бы один домен сайта", true},
      {"", "укажите хотя бы один домен сайта", true},
      {"a.com\tb.com", "домены не должны содержать управляющие символы", true},
      {"a.com\u0085", "домены не должны содержать управляющие символы", true},
      {std::string(4097, 'a'), "список доменов должен быть корректным текстом до 4096 байт", true},
      {"\xff.com", "список доменов должен быть корректным текстом до 4096 байт", true},
  };
  for (const auto& [in, want, fails] : cases) {
    SCOPED_TRACE(in.substr(0, 80));
    auto got = normalizeProjectDomains(in);
    if (fails) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only if a
      // list was returned by mistake.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
}

// What the normaliser returns is what the store keeps and what every later edit of the project
// sends back: it must come out of a second pass unchanged, never refused.
TEST(NormalizeProjectDomains, StoredListPassesItsEditor) {
  const std::string name = "укажите корректное доменное имя сайта";
  struct Case {
    const char* in;
    const char* want;  // the stored list, or nullptr when the first pass already refuses
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM.", "example.com"},
      {"www.example.com", "example.com"},
      {"https://www.Example.com./path", "example.com"},
      {"www.www.example.com", "example.com"},
      {"пример.рф.", "xn--e1afmkfd.xn--p1ai"},
      {"a.com, www.a.com., b.com", "a.com, b.com"},
      {"2.2.", nullptr},
      {"1.2.3.", nullptr},
      {"2.2", nullptr},
      {"1.2.3", nullptr},
      {"0x7f.1", nullptr},
      {"www.www.ru", nullptr},
      {"www.1.2.3.", nullptr},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto first = normalizeProjectDomains(in);
    if (want == nullptr) {
      ASSERT_FALSE(first.has_value()) << "stored «" << *first << "»";
      EXPECT_EQ(first.error().text(), name);
      continue;
    }
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, want);
    auto again = normalizeProjectDomains(*first);
    ASSERT_TRUE(again.has_value())
        << "its editor refuses «" << *first << "»: " << again.error().text();
    EXPECT_EQ(*again, *first);
  }
}

}  // namespace
}  // namespace talvex::catalog

#include "catalog/domains.h"

#include <gtest/gtest.h>

namespace talvex::catalog {
namespace {

TEST(NormalizeProjectDomains, AcceptsAndRefuses) {
  std::string many21, many25;
  for (int i = 1; i <= 21; ++i)
    many21 += "site" + std::to_string(i) + ".ru,";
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
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace talvex::catalog

// The text helpers that take what a user or another machine wrote: project domains, lexical
// paths. Oracles: what the domain normaliser returns it takes again unchanged; a cleaned path
// cleans to itself; joining onto an empty base keeps a relative path relative; a relative path
// formed between two paths leads back to the target.
#include "catalog/domains.h"
#include "fuzz/target.h"
#include "sourceprofile/paths.h"

namespace talvex::fuzz {

std::vector<std::string> seeds() {
  return {"Example.COM, www.example.com\nHTTPS://EXAMPLE.com/path?q=1#f",
          "2.2.",
          "1.2.3.",
          "www.www.ru",
          "пример.рф",
          "http://Шоп.Пример.РФ/",
          "0x7f.1",
          "a..b.com",
          "/data/Projects/site\n/data/Projects",
          "../../a/./b\na/..",
          "\nx/y"};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvex::fuzz::check;
  namespace sp = talvex::sourceprofile;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto domains = talvex::catalog::normalizeProjectDomains(input)) {
    auto again = talvex::catalog::normalizeProjectDomains(*domains);
    check(again.has_value(), "the domain normaliser refuses its own output");
    check(*again == *domains, "the domain normaliser changes its own output");
  }
  // Two paths: the input's first line and the rest.
  const std::size_t cut = input.find('\n');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  for (std::string_view p : {a, b}) {
    const std::string clean = sp::cleanPath(p);
    check(sp::cleanPath(clean) == clean, "a cleaned path cleans to something else");
    const std::string joined = sp::joinPath("", p);
    check(joined == clean, "joining onto an empty base changes the path");
  }
  if (auto rel = sp::relativePath(a, b)) {
    check(!rel->starts_with('/'), "a relative path is rooted");
    if (sp::inside(b, a))
      check(sp::cleanPath(sp::joinPath(a, *rel)) == sp::cleanPath(b),
            "the relative path does not lead back to the target");
  }
  return 0;
}

// Binding a system library by name: the texts a user reads when one is missing or too old, and
// nothing half-bound.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/libraries.h"

namespace talvex::desktop {
namespace {

using VersionFunction = const char* (*)();

// Runs the library binder over a table of cases and checks either the exact error text or a
// working function pointer. The middle case asks for a present function first and an absent one
// second, so it would expose a binder that stores pointers as it goes.
TEST(WindowLibraries, AMissingOrOldLibraryIsNamedWithItsPackageAndBindsNothing) {
  struct Case {
    const char* what;
    std::string_view file;
    std::vector<const char*> functions;
    const char* error;  // empty: bound
  };
  const Case cases[] = {
      {"a library that is not installed",
       "libtalvex-absent.so.7",
       {"zlibVersion"},
       "не удалось загрузить системную библиотеку libtalvex-absent.so.7 (Проба): установите пакет "
       "talvex-absent7"},
      {"a function the installed library lacks, after one it has",
       "libz.so.1",
       {"zlibVersion", "talvex_absent_function"},
       "системная библиотека libz.so.1 (Проба) устарела: в ней нет функции talvex_absent_function; "
       "обновите пакет talvex-absent7"},
      {"every function there", "libz.so.1", {"zlibVersion"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<VersionFunction> pointers(c.functions.size(), nullptr);
    std::vector<BoundFunction> functions;
    // Each entry carries the address of a vector element, so pointers is sized beforehand and must
    // not grow afterwards.
    for (std::size_t i = 0; i < c.functions.size(); ++i)
      functions.push_back({c.functions[i], static_cast<void*>(&pointers[i])});
    const Status bound = bindLibrary({c.file, "Проба", "talvex-absent7", functions});
    if (*c.error != '\0') {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error().text(), c.error);
      // They began as null, so any other value means a failed bind wrote something.
      for (VersionFunction pointer : pointers)
        EXPECT_EQ(pointer, nullptr);
      continue;
    }
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    ASSERT_NE(pointers[0], nullptr);
    // Calling through the pointer shows it leads to the real function: a version such as "1.3"
    // yields "1.".
    EXPECT_EQ(std::string(pointers[0]()).substr(0, 2), "1.");
  }
}

}  // namespace
}  // namespace talvex::desktop

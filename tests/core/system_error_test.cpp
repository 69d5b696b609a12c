#include "core/system_error.h"

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace talvex {
namespace {

// The failures a user meets with files and programs, in the user's words whichever way the
// system reported them.
TEST(SystemErrorTest, CommonFailuresAreRussian) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "нет места на диске"},
      {EROFS, "файловая система только для чтения"},
      {EACCES, "нет доступа"},
      {EPERM, "нет доступа"},
      {ENOEXEC, "неверный формат исполняемого файла"},
      {ENOENT, "нет такого файла или папки"},
      {EDQUOT, "превышена дисковая квота"},
      {ETXTBSY, "файл занят выполняющейся программой"},
  };
  for (const auto& [code, words] : cases) {
    EXPECT_EQ(systemErrorText(code), words) << code;
    EXPECT_EQ(systemErrorText(std::error_code(code, std::generic_category())), words) << code;
    EXPECT_EQ(systemErrorText(std::error_code(code, std::system_category())), words) << code;
  }
  // Another category keeps its own text.
  const std::error_code future = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(systemErrorText(future), future.message());
}

}  // namespace
}  // namespace talvex

/*
 * Table test of normalizeWordstatSettings: an accepted input is compared with its expected normal
 * form, a refused one with the exact error text.
 */
#include "catalog/wordstat_settings.h"

#include <gtest/gtest.h>

namespace talvex::catalog {
namespace {

TEST(NormalizeWordstatSettings, ModesRegionsAndDevices) {
  struct Case {
    model::WordstatSettings in;
    const char* error;  // null: accepted as `want`
    model::WordstatSettings want;
  };
  // An empty mode becomes "basic", while "Basic" is refused, so modes are case-sensitive. A
  // repeated device is kept once, at its first place: phone, desktop, phone gives phone, desktop.
  // Regions are limited to one, and an empty list is accepted.
  const Case cases[] = {
      {{"", {}, {}}, nullptr, {"basic", {}, {}}},
      {{"exact_order", {213}, {"tablet"}}, nullptr, {"exact_order", {213}, {"tablet"}}},
      {{"phrase", {}, {"phone", "desktop", "phone"}},
       nullptr,
       {"phrase", {}, {"phone", "desktop"}}},
      {{"Basic", {}, {}}, "выберите режим частотности Wordstat", {}},
      {{"basic", {213, 2}, {}},
       "для Wordstat выберите один регион: объединение регионов API пока не подтверждено",
       {}},
      {{"basic", {-1}, {}}, "укажите корректный регион Wordstat", {}},
      {{"basic", {}, {"desktop", "tv"}}, "выберите поддерживаемые устройства Wordstat", {}},
  };
  for (const auto& [in, error, want] : cases) {
    SCOPED_TRACE(in.mode);
    auto got = normalizeWordstatSettings(in);
    if (error == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), error);
    }
  }
}

}  // namespace
}  // namespace talvex::catalog

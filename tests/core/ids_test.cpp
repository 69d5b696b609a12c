/*
 * Checks the form of random ids, their difference in a small sample, and the digit order of
 * hexEncode.
 */
#include "core/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(IdsTest, RandomHexHasTwoLowerCaseDigitsPerByte) {
  // Zero bytes is the edge case and gives an empty string.
  for (std::size_t bytes : {0u, 1u, 6u, 12u, 16u, 32u}) {
    std::string id = randomHex(bytes);
    EXPECT_EQ(id.size(), 2 * bytes);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(IdsTest, RandomHexDiffersBetweenCalls) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i)
    ids.insert(randomHex(12));
  EXPECT_EQ(ids.size(), 100u);
}

TEST(IdsTest, HexEncodePutsTheHighHalfFirst) {
  // The explicit length keeps the zero byte, at which a plain literal would end. Byte 0x1f must
  // give "1f", not "f1".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x01", "01"},
      {"\x10", "10"},
      {"\x1f\xf1", "1ff1"},
      {"\xab\xcd\xef", "abcdef"},
      {"\xff\x7f\x80", "ff7f80"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(hexEncode(in), want);
}

}  // namespace
}  // namespace talvex

// TempDirTest: a fixture with a fresh temporary folder for each test, removed with everything in
// it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace talvex::testkit {

class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef TALVEX_TEST_TMP
    const std::filesystem::path base = TALVEX_TEST_TMP;
#else
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#endif
    std::string pattern = (base / "talvex-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The test's folder.
  const std::filesystem::path& dir() const { return dir_; }

private:
  std::filesystem::path dir_;
};

}  // namespace talvex::testkit

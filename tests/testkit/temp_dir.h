// TempDirTest: a fixture with a fresh temporary folder for each test, removed with everything in
// it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace talvex::testkit {

// The file's bytes; empty when it cannot be read. Read in blocks: some tests read a copy of the
// program, hundreds of megabytes in the sanitizer build, where a character-by-character read
// takes minutes.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

// Replaces the file's bytes, making its folder first.
inline void writeAll(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A folder that cannot be written: an empty file takes the place of `dir`, and the folder, when
// there was one, waits beside it as `dir`.away. The two trade places in one step, so the folder
// is never missing meanwhile: a device watching it would take that for a deletion and write what
// it lacks into a new folder.
inline void blockFolder(const std::filesystem::path& dir) {
  const std::filesystem::path away = dir.string() + ".away";
  if (!std::filesystem::is_directory(dir)) {
    writeAll(dir, "");
    return;
  }
  writeAll(away, "");
  if (::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::system_error(errno, std::generic_category(), "renameat2 " + dir.string());
  }
}

// The folder back in its place, in one step, and the file gone.
inline void unblockFolder(const std::filesystem::path& dir) {
  const std::filesystem::path away = dir.string() + ".away";
  if (!std::filesystem::is_directory(away)) {
    std::filesystem::remove(dir);
    return;
  }
  if (::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::system_error(errno, std::generic_category(), "renameat2 " + dir.string());
  }
  std::filesystem::remove(away);
}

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
  const std::filesystem::path& dir() const {
    return dir_;
  }

private:
  std::filesystem::path dir_;
};

}  // namespace talvex::testkit

// The guarded reading of one snapshot file: stable bytes, checksum, parsing, drafts, and refusal
// of what is not a regular file of at most 256 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "importer/guarded_detail.h"
#include "importer/plan.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"

namespace talvex::importer {
namespace {

namespace vantrel = testkit::vantrel;

// Gives each test a temporary folder and two builders. file() returns the full path as a string,
// and writing a name again replaces the old bytes, which the change tests rely on. sample() has to
// build equal bytes on each call, because a fresh sample() stands as the expected contents.
class GuardedReadTest : public testkit::TempDirTest {
protected:
  std::string file(const std::string& rel, const std::string& bytes) {
    return vantrel::DataFolder(dir()).file(rel, bytes).string();
  }
  std::string sample() {
    vantrel::ProjectSnapshot p;
    p.keywords = {"окна", "двери"};
    p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 30};
    return vantrel::projectSnapshot(p);
  }
};

// Two kinds of failure are kept apart: a file that cannot be read is the error of the result,
// while bytes that are not a snapshot fill parseError inside a successful result.
TEST_F(GuardedReadTest, StableBytesTheirChecksumAndTheSnapshot) {
  const std::string path = file("a.dat", "abc");
  auto read = readGuardedSnapshot(path);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->bytes, "abc");
  EXPECT_EQ(read->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(read->parseError.has_value());  // bytes and checksum come back all the same
  EXPECT_EQ(read->parseError->text(), "неподдерживаемый формат снимка");

  const std::string good = file("b.dat", sample());
  auto parsed = readGuardedSnapshot(good);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_FALSE(parsed->parseError);
  EXPECT_EQ(parsed->snapshot.keywords.size(), 2u);

  EXPECT_TRUE(readGuardedSnapshot(
      path, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The expected checksum is compared as text: these are the same 64 hex digits in capitals, and
  // they count as a changed file. Callers have to pass lower-case hex, the form in which sha256
  // comes back.
  auto upper =
      readGuardedSnapshot(path, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().text(), "снимок изменён после контрольного инвентаря");
}

TEST_F(GuardedReadTest, DraftsOnlyWhenAllowed) {
  vantrel::Snapshot s;
  s.keywords = {{1, "черновик", {0, 0, 0}}};
  vantrel::Group g;
  g.tag = "Yand";
  g.enabled = 7;
  g.cells.resize(1);
  s.groups.push_back(g);
  const std::string path = file("draft.dat", vantrel::write(s).bytes);
  EXPECT_EQ(readGuardedSnapshot(path)->parseError->text(),
            "группа Yand: некорректный флаг включения 7");
  // The empty second argument asks for no checksum comparison, the third lets a draft through. The
  // same bytes then parse, and the ending of the format records that the columns were left
  // unparsed.
  auto draft = readGuardedSnapshot(path, {}, true);
  ASSERT_TRUE(draft.has_value());
  ASSERT_FALSE(draft->parseError) << draft->parseError->text();
  EXPECT_EQ(draft->snapshot.format, "QXv2/2/columns-unparsed");
}

TEST_F(GuardedReadTest, AFileThatChangesWhileRead) {
  const std::string path = file("live.dat", sample());
  std::string grow = sample();
  // Called during each attempt. grow lives outside the lambda, so each write is one byte longer
  // than the last and no attempt finds the file unchanged; the reader has to give up after a
  // bounded number of tries.
  auto always = [&](int) {
    grow += "x";
    file("live.dat", grow);
  };
  auto read = detail::readGuardedSnapshot(path, {}, false, always);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "снимок меняется во время чтения");

  file("live.dat", sample());
  int changes = 0;
  auto once = [&](int attempt) {
    // Only attempt 0 is disturbed. The next one finds stable bytes, and the result must hold the
    // new contents with the tail, not those of the first try.
    if (attempt == 0) {
      ++changes;
      file("live.dat", sample() + "tail");
    }
  };
  auto settled = detail::readGuardedSnapshot(path, {}, false, once);
  ASSERT_TRUE(settled.has_value()) << settled.error().text();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(settled->bytes, sample() + "tail");
}

TEST_F(GuardedReadTest, OnlyRegularFilesOfAtMost256MiB) {
  vantrel::DataFolder data(dir());
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader that
  // did not check the kind of file would hang.
  data.fifo("pipe.dat");
  const std::string pipe = (dir() / "pipe.dat").string();
  EXPECT_EQ(readGuardedSnapshot(pipe).error().text(),
            "снимок " + pipe + " не является обычным файлом");

  data.folder("folder.dat");
  const std::string folder = (dir() / "folder.dat").string();
  EXPECT_EQ(readGuardedSnapshot(folder).error().text(),
            "снимок " + folder + " не является обычным файлом");

  data.symlink("zero.dat", "/dev/zero");
  const std::string zero = (dir() / "zero.dat").string();
  EXPECT_EQ(readGuardedSnapshot(zero).error().text(),
            "снимок " + zero + " не является обычным файлом");

  const std::string big = file("big.dat", "");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{256} << 20) + 1), 0);  // sparse: costs no disk
  EXPECT_EQ(readGuardedSnapshot(big).error().text(), "снимок " + big + " больше 256 МиБ");

  const std::string missing = (dir() / "missing.dat").string();
  auto gone = readGuardedSnapshot(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "проверить файл " + missing + ": нет такого файла или папки");
  EXPECT_TRUE(isFileNotFound(gone.error()));
}

}  // namespace
}  // namespace talvex::importer

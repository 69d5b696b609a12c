/*
 * Exercises the package format end to end: a four-byte magic followed directly by Zstandard data.
 * Files are produced either through writePackage and writePackageInPieces or as raw bytes laid
 * down with writeAll, and readPackage then has to return the same payload or a particular error.
 * Read errors fall into two groups that the tests keep apart: ErrUnexpectedEOF for a file that is
 * cut short, and other errors for content that is refused for good. Several write tests also list
 * the folder afterwards, since a temporary file left behind counts as a failure.
 */
#include "workspace/package_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "testkit/temp_dir.h"
#include "workspace/errors.h"

namespace talvex::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::readAll;
using testkit::writeAll;

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  // Directory iteration order is unspecified, so comparing with an expected vector needs a sorted
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A stream of `zeros` zero bytes compressed without a declared size, as a forger would make it.
std::string zeroBomb(std::size_t zeros) {
  // ZSTD_freeCCtx as the deleter releases the context when the function returns.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  const std::string block(std::size_t{1} << 20, '\0');
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  // Feeds one shared 1 MiB block again and again, so memory stays small whatever the total. For 1
  // GiB + 1 that is 1024 full blocks and then a piece of one byte. The size stays undeclared only
  // when zeros exceeds one block: if the very first call already passes ZSTD_e_end, zstd knows the
  // whole size and records it in the frame.
  for (std::size_t done = 0; done < zeros; done += block.size()) {
    std::size_t n = std::min(block.size(), zeros - done);
    ZSTD_inBuffer in{block.data(), n, 0};
    bool last = done + n >= zeros;
    for (;;) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      std::size_t rest =
          ZSTD_compressStream2(cctx.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.append(buffer.data(), o.pos);
      // The two modes finish differently. A middle piece is done once its input is consumed, but
      // the last one must go on until zstd returns 0, meaning the frame's end is flushed. Stopping
      // earlier could cut the frame, and a reader would then see an incomplete file instead of an
      // oversized one.
      if (last ? rest == 0 : in.pos == in.size) break;
    }
  }
  return out;
}

class PackageFileTest : public testkit::TempDirTest {};

TEST_F(PackageFileTest, WritesMagicAndOneStreamAndReadsItBack) {
  // The literal is split because a hex escape swallows all hex digits after it: "\xa1a" would be a
  // single escape, not a byte and a letter. The long run of 'x' makes the payload compressible
  // enough for the size check below.
  const std::string payload = "\x82\xa1"
                              "a\x01\xa1"
                              "b" +
                              std::string(10'000, 'x');
  fs::path target = dir() / "20261214T161855.048213000Z-device-0123456789ab-e.tvr";
  ASSERT_TRUE(writePackage(target, "TVR1", payload));

  std::string bytes = readAll(target);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "TVR1");
  EXPECT_EQ(bytes.substr(4, 4), "\x28\xb5\x2f\xfd");  // a Zstandard frame follows at once
  EXPECT_LT(bytes.size(), payload.size() / 10);
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{target.filename()});  // no ".partial" left
  // Owner read and write only, with no access for group or others.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto back = readPackage(target);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->magic, "TVR1");
  EXPECT_EQ(back->payload, payload);

  // A second write replaces the file.
  ASSERT_TRUE(writePackage(target, "TVR1", "\xc0"));
  // value_or turns a failed read into an empty package, so the test reports a mismatch instead of
  // touching a missing value.
  EXPECT_EQ(readPackage(target).value_or(Package{}).payload, "\xc0");
  EXPECT_EQ(filesIn(dir()).size(), 1u);
}

// A payload written in pieces reads back as the same bytes, and what a reader would refuse
// (more than 1 GiB unpacked, here forged by one piece declaring it) is never written.
TEST_F(PackageFileTest, APayloadWrittenInPiecesReadsBackWhole) {
  std::string payload;
  // The cast is needed because 299'999 * 7919 is 2'375'692'081, beyond a 32-bit int. The varying
  // numbers give several megabytes of text that is not one repeated phrase.
  for (int i = 0; i < 300'000; ++i)
    payload += "фраза " + std::to_string(static_cast<long long>(i) * 7919 % 100'003) + ";";
  fs::path target = dir() / "a.tvr";
  auto st = writePackageInPieces(target, "TVR1", [&](const auto& take) {
    // Pieces are cut by bytes, so a boundary may fall inside a UTF-8 character; the last piece is
    // simply shorter, as substr clamps the length.
    for (std::size_t at = 0; at < payload.size(); at += 100'000)
      take(std::string_view(payload).substr(at, 100'000));
    return ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  std::string bytes = readAll(target);
  EXPECT_EQ(bytes.substr(0, 4), "TVR1");
  EXPECT_EQ(bytes.substr(4, 4), "\x28\xb5\x2f\xfd");
  auto back = readPackage(target);
  ASSERT_TRUE(back) << back.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
  EXPECT_TRUE(back->payload == payload);
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{"a.tvr"});

  // The producer's own failure, and a payload over the cap, leave no file behind.
  fs::path other = dir() / "b.tvr";
  // One byte is handed over before the failure, so output may already have begun; the producer's
  // error must still come back unchanged.
  auto refused = writePackageInPieces(other, "TVR1", [](const auto& take) -> Status {
    take("\x90");
    return fail("сбой");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "сбой");
  const std::string chunk(std::size_t{64} << 20, '\0');
  auto tooLarge = writePackageInPieces(other, "TVR1", [&](const auto& take) {
    // 17 pieces of 64 MiB make 1088 MiB, while 16 would be exactly 1 GiB. The producer itself
    // returns ok(), so the refusal has to come from the writer's own count.
    for (int i = 0; i < 17; ++i)
      take(chunk);
    return ok();
  });
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "распакованный пакет больше допустимого размера");
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{"a.tvr"});
}

TEST_F(PackageFileTest, ReadsEveryKindAndConcatenatedFrames) {
  for (std::string magic : {"TVP1", "TVR1", "TVA1", "TVC1"}) {
    fs::path path = dir() / ("p." + magic);
    ASSERT_TRUE(writePackage(path, magic, "\x90"));
    auto back = readPackage(path);
    ASSERT_TRUE(back) << magic << ": " << back.error().text();
    EXPECT_EQ(back->magic, magic);
  }
  // Two frames one after the other decompress as one payload.
  std::string first(64, '\0');
  std::string second(64, '\0');
  // ZSTD_compress returns the length it wrote; trimming to it keeps the spare zero bytes from
  // landing between the two frames.
  first.resize(ZSTD_compress(first.data(), first.size(), "ab", 2, 1));
  second.resize(ZSTD_compress(second.data(), second.size(), "cd", 2, 1));
  writeAll(dir() / "two.tvp", "TVP1" + first + second);
  EXPECT_EQ(readPackage(dir() / "two.tvp").value_or(Package{}).payload, "abcd");
}

TEST_F(PackageFileTest, IncompleteFilesAreUnexpectedEOF) {
  fs::path good = dir() / "good.tvp";
  // The random tail keeps the compressed stream long, so the cut at half its size lands well
  // inside the data.
  ASSERT_TRUE(writePackage(good, "TVP1", std::string(200'000, 'a') + randomHex(5000)));
  const std::string bytes = readAll(good);

  std::vector<std::string> cuts = {"", "T", "TV", "TVP", "TVP1"};  // fewer than 5 bytes
  // Five bytes hold the magic and one byte of the stream, eight end right after the frame's own
  // magic number, and the last cut lacks only the final byte.
  for (std::size_t at : {5ul, 8ul, bytes.size() / 2, bytes.size() - 1})
    cuts.push_back(bytes.substr(0, at));
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    writeAll(dir() / "cut.tvp", cut);
    auto read = readPackage(dir() / "cut.tvp");
    ASSERT_FALSE(read);
    EXPECT_TRUE(is(read.error(), ErrUnexpectedEOF)) << read.error().text();
    EXPECT_NE(read.error().text().find("unexpected EOF"), std::string::npos);
  }
}

TEST_F(PackageFileTest, RefusalsAreFinal) {
  fs::path good = dir() / "good.tvp";
  ASSERT_TRUE(writePackage(good, "TVP1", "\x90"));
  std::string bytes = readAll(good);
  std::string damaged = bytes;
  // Offset 5 is the second byte of the frame's magic number, after the four of the package: 0xb5
  // becomes 0xf5. The package magic stays valid, so the error comes from decompression.
  damaged[5] = static_cast<char>(damaged[5] ^ 0x40);  // the frame's magic number

  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another magic", "TVX1" + bytes.substr(4), "unknown Talvex Workspace package"},
      {"plain text", "hello world", "unknown Talvex Workspace package"},
      {"a damaged stream", damaged, "распаковать пакет: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(dir() / "bad.tvp", c.bytes);
    auto read = readPackage(dir() / "bad.tvp");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.text);
    // A caller that tells incomplete files from bad ones by ErrUnexpectedEOF must not mistake a
    // refusal for a file still to be completed.
    EXPECT_FALSE(is(read.error(), ErrUnexpectedEOF));
  }

  auto missing = readPackage(dir() / "missing.tvp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isFileNotFound(missing.error()));
}

TEST_F(PackageFileTest, ABombIsRefusedWithAFinalError) {
  // 1 GiB and one more byte of zeros in a file of some kilobytes.
  const std::string stream = zeroBomb((std::size_t{1} << 30) + 1);
  // Being under 1 MiB, the file is far below the 512 MiB file cap, so only the unpacked size can
  // cause the refusal.
  ASSERT_LT(stream.size(), std::size_t{1} << 20);
  writeAll(dir() / "bomb.tvr", "TVR1" + stream);
  auto read = readPackage(dir() / "bomb.tvr");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "распакованный пакет больше допустимого размера");
  EXPECT_FALSE(is(read.error(), ErrUnexpectedEOF));
}

TEST_F(PackageFileTest, AFileAboveTheCapIsNotRead) {
  fs::path huge = dir() / "huge.tvr";
  writeAll(huge, "TVR1");
  // One byte past 512 MiB. The magic is valid and the expected text names the file, not the
  // unpacked payload, which tells this limit from the one above.
  fs::resize_file(huge, (std::size_t{512} << 20) + 1);  // sparse: costs no disk
  auto read = readPackage(huge);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "файл пакета больше допустимого размера");
}

TEST_F(PackageFileTest, AFailedWriteLeavesNoFileBehind) {
  fs::path folder = dir() / "runs" / "p1";
  fs::create_directories(folder);
  fs::path target = folder / "a.tvr";
  const std::string payload = randomHex(100'000);  // compresses to about half

  // In a child with a file-size limit, so the write itself fails (EFBIG) part-way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because it would otherwise hold for the rest of the test process.
  // SIGXFSZ is ignored since its default action kills the process, whereas ignoring it lets write
  // return EFBIG.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels as the exit code, and _exit skips the destructors and exit handlers
    // inherited from the parent, which still owns the test folder.
    auto st = writePackage(target, "TVR1", payload);
    ::_exit(st ? 1 : (st.error().text().find("записать файл") != std::string::npos ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so death by a signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write passed; 2: another error";
  EXPECT_TRUE(filesIn(folder).empty());

  // A missing folder fails before anything is made.
  auto st = writePackage(dir() / "none" / "a.tvr", "TVR1", payload);
  ASSERT_FALSE(st);
  EXPECT_TRUE(filesIn(folder).empty());
}

TEST(IsPackage, ExtensionsDecide) {
  struct Case {
    const char* path;
    bool package;
  };
  // Only the end of the last path component counts, in either letter case and with either slash as
  // separator. An extension on a folder does not qualify, nor does a bare "tvr" without a dot.
  const std::vector<Case> cases = {
      {"/s/projects/p/snapshots/x.tvp", true},
      {"/s/runs/p/x.tvr", true},
      {"/s/annotations/p/x.tva", true},
      {"/s/corrections/p/x.tvc", true},
      {"/s/runs/p/X.TVP", true},
      {"x.TvR", true},
      {"/s/runs/p/.talvex-123.partial", false},
      {"/s/runs/p/x.tvr.partial", false},
      {"/s/runs/p/x.tvx", false},
      {"/s/runs.tvr/x", false},
      {"C:\\s\\runs.tvr\\x", false},
      {"C:\\s\\runs\\x.tvr", true},
      {"tvr", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPackage(c.path), c.package) << c.path;
}

}  // namespace
}  // namespace talvex::workspace

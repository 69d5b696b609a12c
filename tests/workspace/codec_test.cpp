/*
 * Checks the MessagePack form of workspace records: the exact bytes written, what the readers
 * accept or refuse, and the content id of a corrections package. Small builders supply complete
 * records; a test changes a few fields, encodes, and then compares hex, decodes back or compares
 * ids. Expected bytes and the digest are literals, so a changed key, order or width is noticed
 * even when writer and reader still agree with each other. Fields are found by searching the bytes
 * for a key and not by parsing, so a test must make sure that no earlier value looks like that
 * key.
 */
#include "workspace/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/ids.h"

namespace talvex::workspace {
namespace {

std::string hex(std::string_view bytes) {
  return hexEncode(bytes);
}

// Two digits make one byte, and an odd digit at the end is ignored: "d0b" gives the single byte
// d0. Text that is not hexadecimal makes std::stoi throw.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The bytes of the value packed after the first `key` (a text below 32 bytes), `n` of them.
std::string valueAfter(const std::string& packed, std::string_view key, std::size_t n) {
  // A short text is packed as one byte, 0xa0 plus its length, and then its characters: "total"
  // starts with a5. At 32 the length bit is already part of 0xa0 and the header would come out as
  // that of an empty text, hence the limit on the key.
  std::string header(1, static_cast<char>(0xa0 | key.size()));
  std::size_t at = packed.find(header + std::string(key));
  // "missing" cannot be mistaken for packed bytes, as it is not hexadecimal, so tests also use it
  // to assert that a key was left out.
  if (at == std::string::npos) return "missing";
  // Skips the header byte and the key. Near the end of the data substr returns fewer than `n`
  // bytes, which then fails the comparison instead of reading past the end.
  return hex(packed.substr(at + 1 + key.size(), n));
}

// The check depth is set, so this result is written with nine keys, one more than a result with
// the mandatory eight. The frequency stays absent.
store::WorkspaceResult positionResult() {
  store::WorkspaceResult r;
  r.phrase = "купить слона";
  r.engine = "yandex";
  r.position = 7;
  r.url = "https://example.ru/slon";
  r.provider = "xmlriver";
  r.durationMs = 1500;
  r.checkDepth = 100;
  return r;
}

// One position result and one frequency result, so both nullable values occur once present and
// once absent. The total of 3 does not match the two results, and the codec carries both as they
// are.
store::WorkspaceRun plainRun() {
  store::WorkspaceRun run;
  run.version = 1;
  run.eventId = "0123456789abcdef01234567";
  run.deviceId = "device-0123456789ab";
  run.projectId = "p1";
  run.checkId = "c1";
  run.status = "completed";
  run.startedAt = "2026-12-14T19:18:55.048213+03:00";
  run.completedAt = "2026-12-14T19:20:00+03:00";
  run.total = 3;
  run.completed = 3;
  run.totalsKnown = true;
  store::WorkspaceResult f;
  f.phrase = "купить слона";
  f.engine = "frequency";
  f.frequency = 4500;
  f.provider = "wordstat";
  run.results = {positionResult(), f};
  return run;
}

model::ReportCellCorrection cell(std::string phrase, std::string engine, std::int64_t revision) {
  model::ReportCellCorrection c;
  c.phrase = std::move(phrase);
  c.engine = std::move(engine);
  c.status = "found";
  c.position = 3;
  c.depth = 100;
  c.revisionNs = revision;
  // Built from the fields of `c`, because the parameters have been moved from by now. For "a" and
  // "google" it gives "ev-a-google".
  c.eventId = "ev-" + c.phrase + "-" + c.engine;
  return c;
}

// The package whose content id was computed by hand from the rules (see the literal below).
store::WorkspaceReportCorrections fixedCorrections() {
  store::WorkspaceReportCorrections pkg;
  // The stored event id and the device id are filled in so that the content id test can show they
  // do not count.
  pkg.eventId = "correction-old";
  pkg.deviceId = "device-0123456789ab";
  pkg.projectId = "p1";
  pkg.checkId = "c1";
  model::ReportCellCorrection b;
  b.phrase = "b";
  b.engine = "frequency";
  b.frequency = 4500;
  b.provider = "wordstat";
  b.status = "found";
  b.revisionNs = 8;
  b.eventId = "ev-b-f";
  model::ReportCellCorrection ay;
  ay.phrase = "a";
  ay.engine = "yandex";
  ay.provider = "xmlriver";
  ay.durationMs = -1;
  ay.error = "e";
  ay.status = "not_found";
  ay.depth = 30;
  ay.revisionNs = 7;
  ay.eventId = "ev-a-y";
  model::ReportCellCorrection ag;
  ag.phrase = "a";
  ag.engine = "google";
  ag.position = 3;
  ag.url = "https://a/";
  ag.provider = "xmlriver";
  ag.durationMs = 120;
  ag.status = "found";
  ag.depth = 100;
  // Far above 2^53, so the final 1 would be lost if the value ever passed through a double.
  ag.revisionNs = 1765728000000000001;
  ag.eventId = "ev-a-g";
  pkg.cells = {b, ay, ag};  // not in content order on purpose
  return pkg;
}

TEST(PackageCodec, WritesLiteralDocuments) {
  // Only texts are set here; the version is left at its default, which the expected bytes show as
  // 01.
  store::WorkspaceRun minimal;
  minimal.eventId = "ev";
  minimal.deviceId = "d";
  minimal.projectId = "p";
  minimal.checkId = "c";
  minimal.status = "completed";
  minimal.startedAt = "s";
  AnnotationPackage label;
  label.deviceId = "device-0123456789ab";
  // In order: project, check, label, note, revision, event id. The five Cyrillic letters of the
  // label take ten bytes in UTF-8, hence its header aa in the expected bytes.
  label.annotation = {"p1", "c1", "Метка", "", 5, "e1"};
  store::WorkspaceRun oneResult = minimal;
  store::WorkspaceResult bare;
  bare.phrase = "k";
  bare.engine = "google";
  oneResult.results = {bare};

  struct Case {
    const char* name;
    // Encoding runs while the table is built; a failure is kept here and reported in the loop
    // under the name of its case.
    Result<std::string> packed;
    std::string hex;
  };
  const std::vector<Case> cases = {
      // Nine entries: error, total, completed, totals_known and source left out; an empty
      // result list is 0x90, never nil.
      {"run with every optional field empty", encodeWorkspaceRun(minimal),
       "89a776657273696f6e01a86576656e745f6964a26576a96465766963655f6964a164aa70726f6a6563745f69"
       "64a170a8636865636b5f6964a163a6737461747573a9636f6d706c65746564aa737461727465645f6174a173"
       "ac636f6d706c657465645f6174a0a7726573756c747390"},
      {"label package", encodeAnnotationPackage(label),
       "83a776657273696f6e01a96465766963655f6964b36465766963652d303132333435363738396162aa616e6e"
       "6f746174696f6e86aa70726f6a6563745f6964a27031a8636865636b5f6964a26331a56c6162656caad09cd0"
       "b5d182d0bad0b0a46e6f7465a0ab7265766973696f6e5f6e73d30000000000000005a86576656e745f6964a2"
       "6531"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.packed) << c.packed.error().text();
    EXPECT_EQ(hex(*c.packed), c.hex);
  }
  // A result with only its always-written keys: eight entries, nil position and frequency.
  auto packed = encodeWorkspaceRun(oneResult);
  ASSERT_TRUE(packed);
  // In the expected bytes 91 is a list of one and 88 a map of eight keys. The duration is written
  // in full, d3 and eight zero bytes, so a zero there is not treated as an absent value.
  EXPECT_NE(hex(*packed).find(
                "a7726573756c74739188a6706872617365a16ba6656e67696e65a6676f6f676c65a8706f736974696f"
                "6ec0a96672657175656e6379c0a375726ca0a870726f7669646572a0ab6475726174696f6e5f6d73d3"
                "0000000000000000a56572726f72a0"),
            std::string::npos)
      << hex(*packed);
}

TEST(PackageCodec, IntegerWidths) {
  struct Case {
    std::int64_t value;
    std::string total;     // an integer field: shortest form
    std::string duration;  // a signed 64-bit field: always int 64
  };
  // The values sit on both sides of each change of width. 127 is the last that fits in a single
  // byte, so 128 becomes cc80; -32 is the last negative one, so -33 becomes d0df; 4294967296 is
  // 2^32 and needs cf with eight bytes.
  const std::vector<Case> cases = {
      {5, "05", "d30000000000000005"},
      {127, "7f", "d3000000000000007f"},
      {128, "cc80", "d30000000000000080"},
      {200, "ccc8", "d300000000000000c8"},
      {255, "ccff", "d300000000000000ff"},
      {256, "cd0100", "d30000000000000100"},
      {65535, "cdffff", "d3000000000000ffff"},
      {65536, "ce00010000", "d30000000000010000"},
      {4294967295, "ceffffffff", "d300000000ffffffff"},
      {4294967296, "cf0000000100000000", "d30000000100000000"},
      {-1, "ff", "d3ffffffffffffffff"},
      {-32, "e0", "d3ffffffffffffffe0"},
      {-33, "d0df", "d3ffffffffffffffdf"},
      {-128, "d080", "d3ffffffffffffff80"},
      {-129, "d1ff7f", "d3ffffffffffffff7f"},
      {-32769, "d2ffff7fff", "d3ffffffffffff7fff"},
      {-2147483649, "d3ffffffff7fffffff", "d3ffffffff7fffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    store::WorkspaceRun run = plainRun();
    // The same number goes into a shortest-form field and a fixed-width one, so each round
    // compares the two rules on one value.
    run.total = c.value;
    run.results[0].durationMs = c.value;
    auto packed = encodeWorkspaceRun(run);
    ASSERT_TRUE(packed);
    // Half the hex digits is the number of bytes to cut out: "cd0100" is three. The length in the
    // key's header keeps "total" (a5) apart from "totals_known" (ac).
    EXPECT_EQ(valueAfter(*packed, "total", c.total.size() / 2), c.total);
    // Nine bytes are the d3 marker and the eight bytes of the value.
    EXPECT_EQ(valueAfter(*packed, "duration_ms", 9), c.duration);
  }
}

TEST(PackageCodec, SignedSixtyFourBitFieldsOfEveryRecordAreInt64) {
  store::WorkspaceRun source = plainRun();
  source.version = 2;
  // The third member, 5, is the revision looked for below. In shortest form it would be the single
  // byte 05.
  source.source = store::SourceRun{"a/b.qx", std::string(64, 'a'), 5, std::string(64, 'b'), "z"};
  auto run = encodeWorkspaceRun(source);
  ASSERT_TRUE(run);
  EXPECT_EQ(valueAfter(*run, "revision_ns", 9), "d30000000000000005");

  store::WorkspaceReportCorrections pkg;
  pkg.projectId = "p1";
  pkg.checkId = "c1";
  pkg.cells = {cell("a", "google", 5)};
  // Zero is the value a shortest-form writer would shrink the most, so it shows that the width
  // does not depend on the number.
  pkg.cells[0].durationMs = 0;
  auto corrections = encodeReportCorrections(pkg);
  ASSERT_TRUE(corrections);
  EXPECT_EQ(valueAfter(*corrections, "duration_ms", 9), "d30000000000000000");
  EXPECT_EQ(valueAfter(*corrections, "revision_ns", 9), "d30000000000000005");
  // The depth of 100 is 0x64 and fits in one byte, in the same cell where the duration and the
  // revision take nine.
  EXPECT_EQ(valueAfter(*corrections, "depth", 1), "64");  // an integer field: shortest

  AnnotationPackage label;
  label.annotation.revisionNs = 0;
  auto annotation = encodeAnnotationPackage(label);
  ASSERT_TRUE(annotation);
  EXPECT_EQ(valueAfter(*annotation, "revision_ns", 9), "d30000000000000000");
}

TEST(PackageCodec, TextLengthsTakeTheSmallestHeader) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // 31 is the longest text whose length fits in the header byte (a0 + 31 = bf). From 32 on, a
  // marker is followed by a length of one, two or four bytes, changing at 256 and 65536.
  const std::vector<Case> cases = {
      {0, "a0"},       {31, "bf"},        {32, "d920"},          {255, "d9ff"},
      {256, "da0100"}, {65535, "daffff"}, {65536, "db00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    AnnotationPackage label;
    label.annotation.note = std::string(c.length, 'x');
    auto packed = encodeAnnotationPackage(label);
    ASSERT_TRUE(packed);
    // Only the header is compared; the x's after it are not looked at.
    EXPECT_EQ(valueAfter(*packed, "note", c.header.size() / 2), c.header);
  }
}

TEST(PackageCodec, ListAndBlobHeaders) {
  struct Case {
    std::size_t count;
    std::string header;
  };
  for (const auto& c :
       std::vector<Case>{{0, "90"}, {15, "9f"}, {16, "dc0010"}, {65536, "dd00010000"}}) {
    SCOPED_TRACE(c.count);
    store::WorkspaceRun run = plainRun();
    // Replaces both results of plainRun, so the list has exactly `count` entries. Up to 15 the
    // count is part of the header byte, 9f, and 16 takes the marker dc with two bytes.
    run.results.assign(c.count, positionResult());
    auto packed = encodeWorkspaceRun(run);
    ASSERT_TRUE(packed);
    EXPECT_EQ(valueAfter(*packed, "results", c.header.size() / 2), c.header);
  }
  // Binary data has no one-byte form as texts and lists do: even an empty blob takes c4 and a
  // length byte.
  for (const auto& c :
       std::vector<Case>{{0, "c400"}, {255, "c4ff"}, {256, "c50100"}, {65536, "c600010000"}}) {
    SCOPED_TRACE(c.count);
    store::WorkspaceRun run = plainRun();
    run.version = 2;
    run.source = store::SourceRun{"a.qx", "s", 1, "p", std::string(c.count, '\0')};
    auto packed = encodeWorkspaceRun(run);
    ASSERT_TRUE(packed);
    EXPECT_EQ(valueAfter(*packed, "typed_snapshot_zstd", c.header.size() / 2), c.header);
  }
}

TEST(PackageCodec, MapEntryCountsCountOnlyWrittenFields) {
  store::WorkspaceRun full = plainRun();
  full.error = "ошибка";
  // The version stays 1 here: the source is written because it is set, not because of the version
  // number.
  full.source = store::SourceRun{"a.qx", "s", 1, "p", "z"};
  store::WorkspaceResult carried = positionResult();
  carried.resultStatus = "found";
  carried.carriedFromCheckId = "c0";
  carried.checkedAt = "2026-12-01T10:00:00+03:00";
  full.results = {carried};
  auto packed = encodeWorkspaceRun(full);
  ASSERT_TRUE(packed);
  // The nine keys of a minimal run plus error, total, completed, totals_known and source.
  EXPECT_EQ(hex(packed->substr(0, 1)), "8e");            // all fourteen keys
  // The bytes are a list of one (91) and a map of twelve (8c): the mandatory eight, the check
  // depth and the three fields set above.
  EXPECT_EQ(valueAfter(*packed, "results", 2), "918c");  // all twelve keys of the result
  EXPECT_EQ(valueAfter(*packed, "source", 1), "85");

  store::WorkspaceRun counts = plainRun();
  counts.status = "failed";  // "completed" would read like the key
  counts.totalsKnown = false;
  counts.total = 0;
  counts.completed = 4;
  packed = encodeWorkspaceRun(counts);
  ASSERT_TRUE(packed);
  // Ten keys: the mandatory nine and "completed". A zero total and a false totals_known are left
  // out, and readers get the same values back as defaults.
  EXPECT_EQ(hex(packed->substr(0, 1)), "8a");
  EXPECT_EQ(valueAfter(*packed, "total", 1), "missing");
  EXPECT_EQ(valueAfter(*packed, "totals_known", 1), "missing");
  EXPECT_EQ(valueAfter(*packed, "completed", 1), "04");
  // The position result has nine keys (check_depth written), the frequency result eight.
  EXPECT_EQ(valueAfter(*packed, "results", 2), "9289");
  // "phrase" is the first key of a result, so the byte just before its header is the map header of
  // the last result.
  std::size_t second = packed->rfind("\xa6"
                                     "phrase");
  EXPECT_EQ(hex(packed->substr(second - 1, 1)), "88");
}

TEST(PackageCodec, AbsentValuesAreNilPresentOnesAreNot) {
  store::WorkspaceRun run = plainRun();
  run.results[0].position.reset();
  run.results[1].frequency = 0;
  auto packed = encodeWorkspaceRun(run);
  ASSERT_TRUE(packed);
  EXPECT_EQ(valueAfter(*packed, "position", 1), "c0");
  // The last match is the key of the second result: its engine value is the same text but is
  // written earlier. The literal is split because the "f" would otherwise be read as another digit
  // of the \x escape.
  std::size_t second = packed->rfind("\xa9"
                                     "frequency");
  // One header byte and nine letters make 10. A present zero is 00, where an absent value would be
  // c0.
  EXPECT_EQ(hex(packed->substr(second + 10, 1)), "00");

  // Readers take nil for a list as an empty list, and nil for a nullable value as absent.
  store::WorkspaceRun empty = plainRun();
  empty.results.clear();
  auto bytes = encodeWorkspaceRun(empty);
  ASSERT_TRUE(bytes);
  std::string nilResults = *bytes;
  // The next line works only while "results" is the last key and an empty list is a single byte;
  // this check stops the test if either changes.
  ASSERT_EQ(nilResults.back(), '\x90');
  nilResults.back() = '\xc0';
  auto back = decodeWorkspaceRun(nilResults);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, empty);
}

TEST(PackageCodec, RoundTripsEveryRecord) {
  store::WorkspaceRun v1 = plainRun();
  store::WorkspaceRun v2 = plainRun();
  v2.version = 2;
  v2.error = "Исходная ячейка содержит ошибку";
  // The blob is built with an explicit length of 6 because it contains a zero byte, at which a
  // plain literal would end.
  v2.source = store::SourceRun{"Проекты/сайт.qx", std::string(64, 'a'), 1765728000123456789,
                               std::string(64, 'b'), std::string("\x28\xb5\x2f\xfd\0\x01", 6)};
  v2.results[0].resultStatus = "found";
  store::WorkspaceRun v3 = plainRun();
  v3.version = 3;
  // Combines an absent position with an error, a carried check and a negative duration, which the
  // signed 64-bit field has to bring back unchanged.
  store::WorkspaceResult carried = positionResult();
  carried.engine = "google";
  carried.position.reset();
  carried.resultStatus = "error";
  carried.error = "HTTP 500";
  carried.carriedFromCheckId = "c0";
  carried.checkedAt = "2026-12-01T10:00:00.5+03:00";
  carried.durationMs = -7;
  v3.results.push_back(carried);
  for (const auto* run : {&v1, &v2, &v3}) {
    SCOPED_TRACE(run->version);
    auto packed = encodeWorkspaceRun(*run);
    ASSERT_TRUE(packed);
    auto back = decodeWorkspaceRun(*packed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *run);
  }

  store::WorkspaceProject project;
  project.eventId = "0123456789abcdef01234567";
  project.deviceId = "device-0123456789ab";
  project.createdAt = "2026-12-14T16:18:55.048213Z";
  project.project.id = "manual-0123456789abcdef01234567";
  project.project.name = "Сайт";
  project.project.domain = "example.ru";
  project.project.checkSettings = model::defaultProjectCheckSettings();
  // A folder and a project inside it: the second entry names "folder-1" as its parent, and its
  // path repeats the folder's name.
  project.project.treeNodes = {{"folder-1", "", 0, "Клиенты", "Клиенты", ""},
                               {"n1", "folder-1", 2, "Сайт", "Клиенты/Сайт", "manual-0123"}};
  project.project.googleCountryId = 2643;
  project.project.includeSubdomains = false;
  // One keyword is active without a colour and one inactive with a colour, so neither flag nor
  // text can be lost unnoticed.
  project.project.keywords = {{"купить слона", true, ""}, {"слон", false, "#ff0000"}};
  auto packedProject = encodeWorkspaceProject(project);
  ASSERT_TRUE(packedProject);
  EXPECT_EQ(hex(packedProject->substr(0, 1)), "85");
  auto backProject = decodeWorkspaceProject(*packedProject);
  ASSERT_TRUE(backProject) << backProject.error().text();
  EXPECT_EQ(*backProject, project);

  AnnotationPackage label;
  label.deviceId = "device-0123456789ab";
  label.annotation = {"p1",
                      "c1",
                      "после правок",
                      "заметка\nв две строки",
                      1765728000000000000,
                      "0123456789abcdef0123456789abcdef"};
  auto packedLabel = encodeAnnotationPackage(label);
  ASSERT_TRUE(packedLabel);
  auto backLabel = decodeAnnotationPackage(*packedLabel);
  ASSERT_TRUE(backLabel) << backLabel.error().text();
  EXPECT_EQ(*backLabel, label);

  store::WorkspaceReportCorrections corrections = fixedCorrections();
  auto packedCorrections = encodeReportCorrections(corrections);
  ASSERT_TRUE(packedCorrections);
  auto backCorrections = decodeReportCorrections(*packedCorrections);
  ASSERT_TRUE(backCorrections) << backCorrections.error().text();
  EXPECT_EQ(*backCorrections, corrections);
}

TEST(PackageCodec, ReadersAcceptOtherFormsAndSkipUnknownKeys) {
  // A label written by another encoder: revision_ns as a fixint, the version as uint 16, the note
  // as str 8, and an extra key of a newer version.
  std::string bytes = unhex(
      "84a776657273696f6ecd0001a96465766963655f6964a164a66675747572659101aa616e6e6f746174696f6e"
      "86aa70726f6a6563745f6964a170a8636865636b5f6964a163a56c6162656ca0a46e6f7465d9026f6bab7265"
      "766973696f6e5f6e7305a86576656e745f6964a165");
  auto label = decodeAnnotationPackage(bytes);
  ASSERT_TRUE(label) << label.error().text();
  // The version was packed as cd0001, three bytes for a 1 that our writer puts in one; a reader
  // goes by the value and not by the width.
  EXPECT_EQ(label->version, 1);
  EXPECT_EQ(label->deviceId, "d");
  // Packed as d9026f6b, with a separate length byte, where our writer would produce a26f6b.
  EXPECT_EQ(label->annotation.note, "ok");
  EXPECT_EQ(label->annotation.revisionNs, 5);
  EXPECT_EQ(label->annotation.eventId, "e");

  // A missing version reads as 0, which the acceptance rules refuse.
  auto noVersion = decodeWorkspaceProject(unhex("81a86576656e745f6964a165"));
  ASSERT_TRUE(noVersion);
  EXPECT_EQ(noVersion->version, 0);
}

TEST(PackageCodec, ReadersRefuseBrokenDocuments) {
  auto packed = encodeWorkspaceRun(plainRun());
  ASSERT_TRUE(packed);
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The two list cases meet different checks. 0x7fffffff claims 2147483647 entries and is over the
  // allowed length; 0x00100000 claims 1048576, which is allowed, but no bytes follow. Both are
  // refused from the header, before any entry is read.
  const std::vector<Case> cases = {
      {"trailing bytes", *packed + "\xc0", "неверный MessagePack: лишние данные после записи"},
      {"cut short", packed->substr(0, packed->size() - 3),
       "неверный MessagePack: данные обрываются"},
      {"not a map", unhex("93010203"), "ожидается словарь"},
      {"text for a number", unhex("81a776657273696f6ea131"),
       "поле \"version\": ожидается целое число"},
      {"a forged list length", unhex("81a7726573756c7473dd7fffffff"),
       "неверный MessagePack: слишком длинный массив"},
      {"a list longer than its bytes", unhex("81a7726573756c7473dd00100000"),
       "неверный MessagePack: длина больше самих данных"},
      {"a result of the wrong type", unhex("81a7726573756c74739101"),
       "поле \"results\": элемент 0: ожидается словарь"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = decodeWorkspaceRun(c.bytes);
    ASSERT_FALSE(run);
    // The whole text is compared, since it also tells the reader of the message which field and
    // which list element is broken.
    EXPECT_EQ(run.error().text(), c.text);
  }
}

// A record without what identifies it is refused as it is read: an empty map would otherwise be a
// result or a keyword for one byte of payload.
TEST(PackageCodec, RecordsWithoutTheirKeysAreRefused) {
  const auto runWith = [](const std::string& result) {
    // Relies on the empty list being the last byte of an empty run: 90 becomes 91, and the bytes
    // given are then read as the one entry.
    auto packed = encodeWorkspaceRun(store::WorkspaceRun{});
    packed->back() = '\x91';  // the empty results list becomes one result
    return *packed + result;
  };
  store::WorkspaceProject project;
  project.project.keywords.push_back({"окна", true, ""});
  project.keywordRenames.push_back({"окно", "окна"});
  const std::string projectBytes = *encodeWorkspaceProject(project);
  // Swaps one complete packed value for another. Maps and lists store entry counts and not byte
  // lengths, so the data around it stays valid when the size changes.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = projectBytes;
    const std::size_t at = out.find(from);
    // An ASSERT cannot be used in a lambda that returns a value. If nothing was found, the replace
    // below throws.
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  // {"phrase": "окна", "active": true, "color": ""} and {"from": "окно", "to": "окна"}.
  const std::string keyword =
      unhex("83a6706872617365a8d0bed0bad0bdd0b0a6616374697665c3a5636f6c6f72a0");
  const std::string rename = unhex("82a466726f6da8d0bed0bad0bdd0bea2746fa8d0bed0bad0bdd0b0");
  // Makes sure the hand-written bytes really occur in the project before the cases start to
  // replace them.
  ASSERT_NE(projectBytes.find(keyword), std::string::npos);
  ASSERT_NE(projectBytes.find(rename), std::string::npos);
  struct Case {
    const char* name;
    // Hides which reader a case uses and drops the decoded record, so runs and projects share one
    // table.
    std::function<Status()> read;
    std::string text;
  };
  const auto run = [&](std::string result) {
    // Captures by copy, because the returned function is called after the parameter `result` is
    // gone.
    return [=]() -> Status {
      auto r = decodeWorkspaceRun(runWith(result));
      if (!r) return fail(r.error());
      return ok();
    };
  };
  const auto proj = [&](std::string bytes) {
    return [=]() -> Status {
      auto r = decodeWorkspaceProject(bytes);
      if (!r) return fail(r.error());
      return ok();
    };
  };
  // Some inputs end in a text header and have the text appended: a1 and "x", a6 and "yandex". In
  // the third case the key is there but holds nil, which counts as missing.
  const Case cases[] = {
      {"an empty result", run("\x80"), "поле \"results\": элемент 0: нет поля \"phrase\""},
      {"a result without its engine", run(unhex("81a6706872617365a1") + "x"),
       "поле \"results\": элемент 0: нет поля \"engine\""},
      {"a result whose phrase is nil", run(unhex("82a6706872617365c0a6656e67696e65a6") + "yandex"),
       "поле \"results\": элемент 0: нет поля \"phrase\""},
      {"an empty keyword", proj(replaced(keyword, "\x80")), "нет поля \"phrase\""},
      {"a rename without its target", proj(replaced(rename, unhex("81a466726f6da1") + "x")),
       "поле \"keyword_renames\": элемент 0: нет поля \"to\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.read();
    ASSERT_FALSE(st);
    // Searched for and not compared whole, because the project messages begin with the path to the
    // field.
    EXPECT_NE(st.error().text().find(c.text), std::string::npos) << st.error().text();
  }
  // With their keys they read.
  EXPECT_TRUE(
      decodeWorkspaceRun(runWith(unhex("82a6706872617365a178a6656e67696e65a6") + "yandex")));
  EXPECT_TRUE(decodeWorkspaceProject(projectBytes));
}

TEST(PackageCodec, WritersRefuseWhatReadersWould) {
  AnnotationPackage label;
  // One byte more than 16 MiB, 16777217 bytes.
  label.annotation.note = std::string((16u << 20) + 1, 'x');
  auto tooLong = encodeAnnotationPackage(label);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "неверный MessagePack: строка длиннее допустимого");

  store::WorkspaceReportCorrections pkg = fixedCorrections();
  pkg.cells.clear();
  auto none = encodeReportCorrections(pkg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "в пакете исправлений должно быть от 1 до 100000 ячеек");
  // All cells are the same one: this writer checks their number and not repeats, which
  // correctionEventID refuses. For that reason the 100000 equal cells below are accepted.
  pkg.cells.assign(100'001, cell("a", "google", 1));
  auto tooMany = encodeReportCorrections(pkg);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "в пакете исправлений должно быть от 1 до 100000 ячеек");
  pkg.cells.resize(100'000);
  EXPECT_TRUE(encodeReportCorrections(pkg));
}

// The run written in pieces, its results made one at a time or taken from the record, is the
// whole encoding byte for byte, over more than one piece.
TEST(PackageCodec, ARunWrittenInPiecesIsTheWholeEncoding) {
  store::WorkspaceRun run = plainRun();
  run.version = 2;
  run.source = store::SourceRun{"Проект/a.dat", std::string(64, 'a'), 17, std::string(64, 'b'),
                                std::string(3000, '\x01')};
  for (int i = 0; i < 9000; ++i) {
    store::WorkspaceResult r = positionResult();
    r.phrase += std::to_string(i);
    // Every other result has an extra key, so neighbouring entries differ in size and in their map
    // header.
    r.checkedAt = i % 2 == 0 ? "" : "2026-12-14T19:18:55Z";
    run.results.push_back(r);
  }
  auto whole = encodeWorkspaceRun(run);
  ASSERT_TRUE(whole) << whole.error().text();
  // The test needs more data than one piece holds; this keeps a smaller record from making the
  // comparison below too easy.
  ASSERT_GT(whole->size(), std::size_t{1} << 20);

  store::WorkspaceRunResults made;
  // Given in advance, because the list header with the count is written before the first result.
  made.count = run.results.size();
  made.each = [&](const std::function<Status(const store::WorkspaceResult&)>& sink) -> Status {
    for (const auto& r : run.results) {
      // Stops at the first refusal of the sink and passes it on, so a failed write ends the whole
      // encoding.
      if (auto st = sink(r); !st) return st;
    }
    return ok();
  };
  // Without results of its own, so those in the output can only come from `made`.
  store::WorkspaceRun head = run;
  head.results.clear();
  for (const auto& [name, record, results] :
       {std::tuple<const char*, const store::WorkspaceRun*, store::WorkspaceRunResults>{
            "made", &head, made},
        {"own", &run, store::WorkspaceRunResults{}}}) {
    std::string joined;
    std::size_t pieces = 0;
    auto st = encodeWorkspaceRunInPieces(*record, results, [&](std::string_view piece) {
      // Copied inside the callback, as a view does not own its bytes.
      joined.append(piece);
      ++pieces;
    });
    ASSERT_TRUE(st) << name << ": " << st.error().text();
    EXPECT_GT(pieces, 1u) << name;
    // Compared as a bool, so that a mismatch does not print two texts of over a megabyte.
    EXPECT_TRUE(joined == *whole) << name;
  }

  // A count the results do not keep is refused, either way.
  made.count = run.results.size() + 1;
  auto fewer = encodeWorkspaceRunInPieces(head, made, [](std::string_view) {});
  EXPECT_FALSE(fewer);
  made.count = run.results.size() - 1;
  auto more = encodeWorkspaceRunInPieces(head, made, [](std::string_view) {});
  EXPECT_FALSE(more);
}

TEST(CorrectionContentId, IsTheDigestOfTheCanonicalEncoding) {
  // Worked out by hand from the encoding rules: cells sorted (a/google, a/yandex, b/frequency),
  // empty event and device ids.
  auto id = correctionEventID(fixedCorrections());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "correction-0f9ccbe238c5c3cfb1e6d40691cc34393715a30fd48dff2f331b93f26dd1fc0c");

  // Another device, another stored id, another cell order: the same content id.
  store::WorkspaceReportCorrections other = fixedCorrections();
  other.deviceId = "device-ba9876543210";
  // The id is computed over an empty event id, so storing the result in the package does not
  // change it and it can be computed again to check it.
  other.eventId = *id;
  // Puts a/google first and b/frequency last, which is the sorted order: sorted and unsorted input
  // must agree.
  std::swap(other.cells[0], other.cells[2]);
  EXPECT_EQ(correctionEventID(other).value_or(""), *id);

  // Any change of a cell changes it.
  for (auto edit : std::vector<void (*)(model::ReportCellCorrection&)>{
           [](model::ReportCellCorrection& c) { c.revisionNs += 1; },
           [](model::ReportCellCorrection& c) { c.eventId += "x"; },
           [](model::ReportCellCorrection& c) { c.durationMs += 1; },
           [](model::ReportCellCorrection& c) { c.position = 4; }}) {
    // A fresh copy for each edit, so the changes do not add up. Cell 2 is a/google, and no edit
    // touches its phrase or engine.
    store::WorkspaceReportCorrections changed = fixedCorrections();
    edit(changed.cells[2]);
    EXPECT_NE(correctionEventID(changed).value_or(""), *id);
  }
  // The local keyword id is not part of it.
  store::WorkspaceReportCorrections local = fixedCorrections();
  local.cells[0].keywordId = 42;
  EXPECT_EQ(correctionEventID(local).value_or(""), *id);
}

TEST(CorrectionContentId, RefusesARepeatedCell) {
  store::WorkspaceReportCorrections pkg = fixedCorrections();
  // Differs from the a/google cell already there in revision, event id, address and provider; the
  // same phrase and engine are enough to make it a repeat.
  pkg.cells.push_back(cell("a", "google", 99));
  auto id = correctionEventID(pkg);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "пакет исправлений содержит повторную ячейку");
}

}  // namespace
}  // namespace talvex::workspace

// Profile recovery: the Wordstat record search, the nearest "_settings.ini", check settings and
// regions from a snapshot, and the rebuild of check settings from stored blobs.
#include <sys/stat.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/recovery_detail.h"
#include "sourceprofile/snapshot.h"
#include "sourceprofile/wordstat_rules.h"
#include "testkit/temp_dir.h"
#include "testkit/vantrel_files.h"

namespace talvex::sourceprofile {
namespace {

namespace fs = std::filesystem;
namespace vantrel = testkit::vantrel;

// Checks how project settings and regions are recovered from a snapshot, from the nearest settings
// file and from stored compressed blobs. Snapshots are either generated as bytes with a chosen
// trailer, for the record search, or built directly as models, for the derivation of check
// settings and regions. The folder tests write real files under a temporary directory, since
// links, pipes and file sizes matter there. The last tests join the parts: a compressed file is
// unpacked, parsed and turned into check settings, and unpacking itself is held to an output
// limit.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// The buffer starts at the worst-case compressed size, so one call is enough, and is then cut to
// the length that was really written.
std::string compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

// The normalisation the store owns, reduced to what these tests need: anything passes.
Result<model::ProjectCheckSettings> passThrough(const model::ProjectCheckSettings& s) {
  return s;
}

// A snapshot with a frequency column holding `trailer` after its cells, one keyword.
vantrel::Generated frequencyFile(unsigned sub, const std::string& trailer) {
  vantrel::Snapshot s;
  s.subformat = sub;
  // One keyword requires one cell in the column below: the reader refuses a group whose row count
  // differs from the keyword count.
  s.keywords = {{1, "окна", {1, 2, 3}}};
  vantrel::Group g;
  g.tag = "YFrq";
  g.cells.resize(1);
  g.trailer = trailer;
  s.groups.push_back(g);
  return vantrel::write(s);
}

TEST(WordstatProfile, OneRecordIsAcceptedTwoGiveNothing) {
  // The same record is written in each sub-format, because numbers and lengths are encoded
  // differently in them while the recovered settings must be equal.
  for (unsigned sub : {0u, 1u, 2u}) {
    // The source values are translated on the way: 300 becomes "exact", "mobile" becomes "phone",
    // and " 0213 , 2" loses its spaces and leading zero to give "213,2".
    const vantrel::WordstatProfile record{300, "mobile", " 0213 , 2", "Москва, Питер"};
    auto file = frequencyFile(sub, vantrel::wordstatProfileBytes(sub, record));
    const auto& column = file.expected.columns[0];
    auto found = parseWordstatProfile(file.bytes, "QXv2/" + std::to_string(sub), column.end);
    ASSERT_TRUE(found.has_value()) << sub;
    EXPECT_EQ(*found, (Settings{{"wordstat_mode", "exact"},
                                {"wordstat_devices", "phone"},
                                {"region_id", "213,2"},
                                {"region_text", "Москва, Питер"}}));
    // The full parser must reach the same settings as the direct call, which shows that it passes
    // the right end offset for the column.
    EXPECT_EQ(parseSnapshot(file.bytes)->columns[0].settings, *found);
    // The search runs only for the plain binary formats: the text format and a draft with unparsed
    // columns give nothing. An end offset below zero or past the data is refused as well.
    EXPECT_FALSE(parseWordstatProfile(file.bytes, "Vantrel/legacy-text", column.end));
    EXPECT_FALSE(parseWordstatProfile(file.bytes, "QXv2/2/columns-unparsed", column.end));
    EXPECT_FALSE(parseWordstatProfile(file.bytes, "QXv2/0", -1));
    EXPECT_FALSE(parseWordstatProfile(file.bytes, "QXv2/0",
                                      static_cast<std::int64_t>(file.bytes.size()) + 1));
  }

  // Sub-format 2: the mode 80 00 read from one start and 00 from the next both end at the end.
  // The frequency column then falls back to the plain region record that ends there too.
  const std::string single = bytes({0, 1, 0, 0x00, 0x00, 0x03}) + "213" + bytes({0x0C}) + "Москва";
  // From the first byte the mode is 80 00, which is 0 in two bytes. From the second byte, 80 is
  // the third leading byte and the mode is the single 00. Both readings are valid, so neither is
  // chosen.
  const std::string twice =
      bytes({0, 0, 0, 0x80, 0x00, 0x00, 0x03}) + "213" + bytes({0x0C}) + "Москва";
  auto one = parseSnapshot(frequencyFile(2, single).bytes);
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_EQ(one->columns[0].settings.at("wordstat_mode"), "basic");
  auto two = parseSnapshot(frequencyFile(2, twice).bytes);
  ASSERT_TRUE(two.has_value()) << two.error().text();
  // No mode or devices appear here: they belong to the Wordstat record, which was ambiguous, while
  // the region record supplies only the id and the name.
  EXPECT_EQ(two->columns[0].settings, (Settings{{"region_id", "213"}, {"region_text", "Москва"}}));
}

TEST(WordstatProfile, DevicesAndRegionRules) {
  // Writes one record in sub-format 1 and searches for it directly, so a refusal is seen as an
  // empty result and is not hidden by the fallback to a plain region record.
  auto settingsOf = [](vantrel::WordstatProfile record) {
    auto file = frequencyFile(1, vantrel::wordstatProfileBytes(1, record));
    return parseWordstatProfile(file.bytes, "QXv2/1", file.expected.columns[0].end);
  };
  // An empty device text is a valid value and is kept as an empty setting, unlike an unknown
  // device name, which rejects the whole record.
  EXPECT_EQ(settingsOf({0, "", "213", "Москва"})->at("wordstat_devices"), "");
  EXPECT_EQ(settingsOf({0, "tablet", "213", "Москва"})->at("wordstat_devices"), "tablet");
  EXPECT_FALSE(settingsOf({0, "laptop", "213", "Москва"}));
  EXPECT_FALSE(settingsOf({150, "", "213", "Москва"}));  // not a mode of the table
  EXPECT_FALSE(settingsOf({0, "", "213", "Мос\tква"}));  // a control character
  EXPECT_FALSE(settingsOf({0, "", "213", "   "}));
  // An empty id is accepted only with the name for all regions, trimmed of spaces, and then
  // becomes "0". With any other name the record is refused.
  EXPECT_EQ(settingsOf({0, "", "", " Все регионы "})->at("region_id"), "0");
  EXPECT_FALSE(settingsOf({0, "", "", "Москва"}));
  EXPECT_FALSE(settingsOf({0, "", "213", "Москва", 3}));  // the second byte must be at most 2

  // Each id loses spaces and leading zeros and may be at most 100000000. Zero is accepted only
  // alone, and a list holds at most 20 ids. One bad id refuses the whole list, so "1,,2" does not
  // shrink to "1,2".
  const struct {
    std::string in;
    std::optional<std::string> out;
  } ids[] = {
      {" 0213 , 2", "213,2"},
      {"0", "0"},
      {"000", "0"},
      {"0,5", std::nullopt},
      {"5,0", std::nullopt},
      {"1234567890", std::nullopt},
      {"100000000", "100000000"},
      {"100000001", std::nullopt},
      {"", std::nullopt},
      {"1,,2", std::nullopt},
      {"+5", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20",
       "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", std::nullopt},
  };
  for (const auto& c : ids)
    EXPECT_EQ(detail::normalizeRegionIds(c.in), c.out) << c.in;
}

// Gives each test a temporary data folder and short helpers that take paths relative to it. The
// reader under test needs rooted paths, so the helpers add the folder before calling it.
class SettingsFileTest : public testkit::TempDirTest {
protected:
  std::string path(const std::string& rel) { return (dir() / rel).string(); }
  void write(const std::string& rel, const std::string& text) {
    vantrel::DataFolder(dir()).file(rel, text);
  }
  // Creates the starting folder first, so a test can ask about a folder that holds no settings
  // file. An empty root is passed on as empty rather than being turned into the temporary folder.
  Settings read(const std::string& folderRel, const std::string& root = "") {
    fs::create_directories(dir() / folderRel);
    return readSourceSettings(path(folderRel), root.empty() ? "" : path(root),
                              {"YandexRegion", "GoogleRegion", "WordstatRegions"});
  }
};

TEST_F(SettingsFileTest, TheNearestFileGivesTheWantedKeys) {
  write("data/Projects/_settings.ini", "GoogleRegion=2643\n");
  // The first line carries a byte order mark, spaces and a CR, all of which are dropped, and 0213
  // becomes 213. The lower-case key is a different key and does not replace it. Of two equal keys
  // the last wins, so GoogleRegion is 0, and a line without "=" is skipped.
  write("data/Projects/group/_settings.ini",
        "\xEF\xBB\xBF  YandexRegion = 0213 \r\nyandexregion=5\nGoogleRegion=2\nGoogleRegion=0\n"
        "WordstatRegions=123456789012\nnoise\n");
  EXPECT_EQ(read("data/Projects/group/site"), (Settings{{"YandexRegion", "213"},
                                                        {"GoogleRegion", "0"},
                                                        {"WordstatRegions", "123456789012"}}));
  // Only the nearest file counts, even when it holds none of the keys.
  write("data/Projects/group/site/_settings.ini", "Other=1\n");
  EXPECT_TRUE(read("data/Projects/group/site").empty());
  // A file above the root is not read.
  write("data/_settings.ini", "YandexRegion=2\n");
  EXPECT_EQ(read("data/Projects/other"), (Settings{{"GoogleRegion", "2643"}}));
  // With the root set to the starting folder the search ends there, so the file one level up,
  // which answered the previous call, is no longer reached.
  EXPECT_EQ(read("data/Projects/other", "data/Projects/other"), Settings{});
}

TEST_F(SettingsFileTest, ValuesOfThirteenBytesAndUnusableFilesReadInvalid) {
  // Twelve bytes are the longest value kept, and a longer one reads as "invalid" instead of being
  // cut. The other key of the file is unaffected, and a key that is absent stays absent.
  write("a/Projects/p/_settings.ini", "YandexRegion=123456789012\nGoogleRegion=1234567890123\n");
  EXPECT_EQ(read("a/Projects/p"),
            (Settings{{"YandexRegion", "123456789012"}, {"GoogleRegion", "invalid"}}));

  // When the file itself cannot be used, every requested key reads as "invalid". That differs from
  // an empty result, which means that no value was found, and lets callers refuse instead of
  // falling back to the snapshot.
  const Settings invalid{
      {"YandexRegion", "invalid"}, {"GoogleRegion", "invalid"}, {"WordstatRegions", "invalid"}};
  fs::create_directories(dir() / "b/Projects/p/_settings.ini");  // a folder of that name
  EXPECT_EQ(read("b/Projects/p"), invalid);

  std::string big = "YandexRegion=213\n";
  // Pads the file to exactly 65,536 bytes, the largest size read. One more byte makes the whole
  // file invalid, although the wanted line stands at its start.
  big.resize(65'536, '#');
  write("c/Projects/p/_settings.ini", big);
  EXPECT_EQ(read("c/Projects/p"), (Settings{{"YandexRegion", "213"}}));
  write("c/Projects/p/_settings.ini", big + "#");
  EXPECT_EQ(read("c/Projects/p"), invalid);

  vantrel::DataFolder(dir()).fifo("d/Projects/p/_settings.ini");  // never blocks
  EXPECT_EQ(read("d/Projects/p"), invalid);

  write("e/real.ini", "YandexRegion=2\n");
  vantrel::DataFolder(dir()).symlink("e/Projects/p/_settings.ini", dir() / "e/real.ini");
  EXPECT_EQ(read("e/Projects/p"), invalid);  // a link is not followed
}

TEST_F(SettingsFileTest, NetworkPathsRelativePathsAndLinkedFoldersGiveNothing) {
  write("real/Projects/p/_settings.ini", "YandexRegion=2\n");
  // The same file read through its real path, to show that the empty results below come from the
  // path and not from the content.
  EXPECT_EQ(read("real/Projects/p"), (Settings{{"YandexRegion", "2"}}));
  vantrel::DataFolder(dir()).symlink("linked", dir() / "real");
  EXPECT_TRUE(read("linked/Projects/p").empty());  // a linked ancestor
  vantrel::DataFolder(dir()).symlink("plink", dir() / "real/Projects/p");
  EXPECT_TRUE(readSourceSettings(path("plink"), path("real/Projects"), {"YandexRegion"}).empty());
  EXPECT_TRUE(readSourceSettings("//server/share/Projects/p", "", {"YandexRegion"}).empty());
  EXPECT_TRUE(readSourceSettings("\\\\server\\share", "", {"YandexRegion"}).empty());
  EXPECT_TRUE(readSourceSettings("real/Projects/p", "", {"YandexRegion"}).empty());
  // The folder does not lie inside the given root, so the search does not start.
  EXPECT_TRUE(
      readSourceSettings(path("real/Projects/p"), path("elsewhere"), {"YandexRegion"}).empty());
}

model::SourceSnapshotColumn column(std::uint8_t kind, Settings settings, bool enabled = true,
                                   bool known = true) {
  model::SourceSnapshotColumn c;
  c.kind = kind;
  c.settings = std::move(settings);
  c.enabled = enabled;
  c.enabledKnown = known;
  return c;
}

// Builds four columns in order: frequency, Yandex, Google and Mail, with the last two switched
// off. The region argument goes only to the frequency column; the search engines keep 213 and
// 2643. Tests that change the first column rely on this order.
model::SourceSnapshot engines(std::string yandexDepth, std::string googleDepth,
                              std::string region = "213") {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.columns = {column(1, {{"wordstat_mode", "phrase"},
                          {"wordstat_devices", "phone,desktop"},
                          {"region_id", region}}),
               column(2, {{"check_until", yandexDepth}, {"region_id", "213"}}),
               column(3, {{"check_until", googleDepth}, {"region_id", "2643"}}, false),
               column(4, {}, false)};
  return s;
}

TEST(CheckSettingsFromSnapshot, DerivedFromTheWordstatProfileAndTheColumns) {
  model::ImportedProject project;
  ASSERT_TRUE(applyCheckSettings(project, "", engines("30", "30"), passThrough));
  // Starts from the defaults, so the comparison also proves that fields the snapshot says nothing
  // about keep their default values.
  model::ProjectCheckSettings expected = model::defaultProjectCheckSettings();
  expected.google = false;  // its column was switched off
  expected.depth = 30;
  expected.wordstat.mode = "phrase";
  expected.wordstat.devices = {"phone", "desktop"};
  expected.wordstat.regionIds = {213};
  EXPECT_EQ(project.checkSettings, expected);

  // Equal depths of 30 give 30, but 30 with 50 gives 100, and so does 20 with 20. A depth that is
  // empty or not a number is ignored and the other one decides. The Google column counts here even
  // though it is switched off.
  const struct {
    std::string yandex, google;
    std::int64_t depth;
  } depths[] = {{"30", "50", 100}, {"20", "20", 100}, {"10", "", 10}, {"x", "50", 50}};
  for (const auto& d : depths) {
    model::ImportedProject p;
    ASSERT_TRUE(applyCheckSettings(p, "", engines(d.yandex, d.google), passThrough));
    EXPECT_EQ(p.checkSettings->depth, d.depth) << d.yandex << "/" << d.google;
  }
  model::ImportedProject all;
  ASSERT_TRUE(applyCheckSettings(all, "", engines("30", "30", ""), passThrough));
  // An empty region in the Wordstat settings stands for all regions and is stored as the single id
  // 0.
  EXPECT_EQ(all.checkSettings->wordstat.regionIds, (std::vector<std::int64_t>{0}));
}

TEST(CheckSettingsFromSnapshot, RefusalsLeaveTheProjectAsItWas) {
  // True only when the call reports a refusal and has written nothing: no check settings, and the
  // name still in place.
  auto refused = [](model::SourceSnapshot s,
                    const NormalizeCheckSettings& normalize = passThrough) {
    model::ImportedProject p;
    p.name = "as it was";
    const bool applied = applyCheckSettings(p, "", s, normalize);
    return !applied && !p.checkSettings && p.name == "as it was";
  };
  // A list of two ids is valid in a snapshot column, but check settings are not derived from it.
  EXPECT_TRUE(refused(engines("30", "30", "213,2")));      // two Wordstat regions
  EXPECT_TRUE(refused(engines("30", "30", "987654321")));  // not in the catalogue
  EXPECT_TRUE(refused(engines("30", "30", "-1")));
  auto noMode = engines("30", "30");
  // Without a mode the frequency column is not enough, and no default mode is filled in.
  noMode.columns[0].settings.erase("wordstat_mode");
  EXPECT_TRUE(refused(noMode));
  auto noFrequency = engines("30", "30");
  noFrequency.columns.erase(noFrequency.columns.begin());
  EXPECT_TRUE(refused(noFrequency));
  EXPECT_TRUE(
      refused(engines("30", "30"),
              [](const model::ProjectCheckSettings&) -> Result<model::ProjectCheckSettings> {
                // An error from the normaliser becomes a plain refusal: the caller sees only that
                // nothing was applied.
                return fail("выберите поддерживаемые устройства Wordstat");
              }));
}

class ProfileFolderTest : public testkit::TempDirTest {};

TEST_F(ProfileFolderTest, TheSettingsFileDecidesWordstatRegionAndRegions) {
  vantrel::DataFolder data(dir());
  // An unusable value in the file refuses the settings, even though the snapshot's own column
  // holds the usable region 213.
  data.settingsIni("Projects/site", "WordstatRegions=invalid\nYandexRegion=2\n");
  model::ImportedProject project;
  project.sourcePath = data.folder("Projects/site").string();
  EXPECT_FALSE(applyCheckSettings(project, "", engines("30", "30"), passThrough));
  data.settingsIni("Projects/site", "WordstatRegions=0\nYandexRegion=2\n");
  ASSERT_TRUE(applyCheckSettings(project, "", engines("30", "30"), passThrough));
  // The file's 0 wins over the 213 in the frequency column.
  EXPECT_EQ(project.checkSettings->wordstat.regionIds, (std::vector<std::int64_t>{0}));

  // The sources are combined key by key: Yandex comes from the file (2, not the column's 213),
  // while Google, which the file does not name, comes from the column.
  ASSERT_TRUE(applyRegions(project, "", engines("30", "30")));
  EXPECT_EQ(project.yandexRegionId, 2);
  EXPECT_EQ(project.yandexRegion, "Санкт-Петербург");
  EXPECT_EQ(project.googleRegionId, 2643);
  EXPECT_EQ(project.googleCountryId, 2643);
  EXPECT_FALSE(project.regionNeedsReview);

  data.settingsIni("Projects/site", "GoogleRegion=invalid\n");
  // A fresh project is used so that the regions applied above cannot influence the outcome.
  model::ImportedProject review;
  review.sourcePath = project.sourcePath;
  EXPECT_FALSE(applyRegions(review, "", engines("30", "30")));
  // Unlike refused check settings, refused regions do leave a mark: the project is flagged for
  // review.
  EXPECT_TRUE(review.regionNeedsReview);
}

TEST(RegionsFromSnapshot, ColumnsOrTheTextFormatsSettings) {
  model::ImportedProject fromColumns;
  ASSERT_TRUE(applyRegions(fromColumns, "", engines("30", "30")));
  EXPECT_EQ(fromColumns.yandexRegionId, 213);
  EXPECT_EQ(fromColumns.yandexRegion, "Москва");
  EXPECT_EQ(fromColumns.googleRegion, "Russia");

  model::SourceSnapshot legacy;
  legacy.format = "Vantrel/legacy-text";
  // The setting says 2 while the Yandex column below says 213, so the result shows which source
  // was used.
  legacy.settings = {{"YandexRegion", "2"}, {"GoogleRegion", "2643"}};
  legacy.columns = engines("30", "30").columns;  // the text format ignores their ids
  model::ImportedProject fromSettings;
  ASSERT_TRUE(applyRegions(fromSettings, "", legacy));
  EXPECT_EQ(fromSettings.yandexRegionId, 2);

  model::SourceSnapshot none;
  model::ImportedProject unknown;
  // With neither columns nor settings there is no region to take, and the project is flagged
  // instead of being given a default.
  EXPECT_FALSE(applyRegions(unknown, "", none));
  EXPECT_TRUE(unknown.regionNeedsReview);
}

TEST(RecoverCheckSettings, FromTheStoredBlobs) {
  vantrel::ProjectSnapshot p;
  p.keywords = {"окна", "двери"};
  p.wordstat = vantrel::WordstatProfile{200, "desktop", "213", "Москва"};
  p.yandex = vantrel::RegionProfile{"213", "Москва", "yandex.ru", 0, 50};
  p.google = vantrel::RegionProfile{"2643", "Россия", "google.ru", 0, 50};
  p.googleEnabled = false;
  const std::string raw = vantrel::projectSnapshot(p);
  auto parsed = parseSnapshot(raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // The stored record's Wordstat settings are not trusted: they are read again from the file.
  auto stored = *parsed;
  stored.columns[0].settings.clear();
  model::ImportedProject project;
  project.id = "qx";
  // The path does not exist, so no settings file takes part and the values come from the blobs
  // alone.
  project.sourcePath = "/nowhere/Projects/site";
  auto recovered =
      recoverCheckSettings(compress(raw), compress(model::toMsgpack(stored)), project, passThrough);
  ASSERT_TRUE(recovered.has_value());
  // The source mode 200 is recovered as "phrase_order".
  EXPECT_EQ(recovered->wordstat.mode, "phrase_order");
  EXPECT_EQ(recovered->wordstat.devices, (std::vector<std::string>{"desktop"}));
  EXPECT_EQ(recovered->depth, 50);
  EXPECT_FALSE(recovered->google);

  EXPECT_FALSE(
      recoverCheckSettings("garbage", compress(model::toMsgpack(stored)), project, passThrough));
  // Byte C1 is never used in MessagePack, so this blob unpacks correctly and fails only when it is
  // decoded. The calls around it fail earlier, on blobs that are not valid compressed data.
  EXPECT_FALSE(recoverCheckSettings(compress(raw), compress("\xc1"), project, passThrough));
  EXPECT_FALSE(recoverCheckSettings(compress(raw), "", project, passThrough));
}

TEST(DecompressSource, OutputIsCappedNotOnlyTheWindow) {
  // 9 MiB of zeros in one frame whose window is 1 MiB, against a cap of 8 MiB.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // A window log of 20 means 2^20 bytes, or 1 MiB. A limit on the window alone would therefore let
  // the frame through.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 20);
  const std::string chunk(1 << 20, '\0');
  std::string frame;
  std::string out(ZSTD_CStreamOutSize(), '\0');
  for (int i = 0; i < 9; ++i) {
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    // One call need not consume the whole chunk, so it repeats until the input position reaches
    // the end, saving the output produced each time.
    while (in.pos < in.size) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue);
      frame.append(out.data(), o.pos);
    }
  }
  // Starts above zero only to enter the loop. The end call returns how many bytes are still to be
  // flushed, and the frame is complete when that reaches 0.
  std::size_t left = 1;
  while (left != 0) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    left = ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end);
    frame.append(out.data(), o.pos);
  }
  // The frame is tiny next to its 9 MiB of output, so the refusal below cannot come from the size
  // of the input.
  ASSERT_LT(frame.size(), 64u << 10);
  auto capped = detail::decompressSource(frame, 8u << 20);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().text(), "распакованный снимок больше 256 МиБ");
  // The limit is inclusive: output of exactly 9 MiB passes a cap of 9 MiB.
  EXPECT_EQ(detail::decompressSource(frame, 9u << 20)->size(), 9u << 20);
  // 256 × 1,048,576 bytes, the size named in the message above.
  EXPECT_EQ(kMaxSourceBytes, 268'435'456u);

  const std::string small = compress("снимок");
  EXPECT_EQ(decompressSource(small).value(), "снимок");
  // A frame without its last two bytes gets an error of its own, and the part already unpacked is
  // not returned.
  EXPECT_EQ(decompressSource(small.substr(0, small.size() - 2)).error().text(),
            "сжатый снимок обрывается");
  EXPECT_FALSE(decompressSource("not zstd").has_value());
  EXPECT_FALSE(decompressSource("").has_value());
  // Frames placed one after another are all unpacked and their outputs joined, so reading does not
  // stop at the end of the first.
  EXPECT_EQ(decompressSource(small + small).value(), "снимокснимок");
}

}  // namespace
}  // namespace talvex::sourceprofile

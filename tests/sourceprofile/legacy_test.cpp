// The older UTF-16 text snapshots: sections, kept settings, keywords, the three columns, dates
// in Europe/Moscow whatever the machine's zone, and the format's errors.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/legacy.h"
#include "sourceprofile/snapshot.h"
#include "testkit/vantrel_files.h"
#include "testkit/zone_override.h"

namespace talvex::sourceprofile {
namespace {

namespace vantrel = testkit::vantrel;

using testkit::ZoneOverride;

// Fixture shared by ReadsSectionsKeywordsAndColumns and Errors, which change only crlf, oddByte or
// leadingLine on it. Its values are picked at the edges of the format, so the numbers expected in
// those tests depend on them.
vantrel::LegacySnapshot sample() {
  vantrel::LegacySnapshot s;
  // Looks like a keyword's pair but stands outside a section. If it were taken up, the keyword
  // list would no longer hold exactly two entries.
  s.before = {"w=ignored before any section"};
  // YandexRegion is given twice and the later value, 2, has to win. Unknown must be left out, and
  // the spaces around site.ru must survive.
  s.settings = {{"cbY", "1"},
                {"cbG", "False"},
                {"YandexRegion", "213"},
                {"GoogleRegion", "2643"},
                {"Unknown", "dropped"},
                {"SiteURL", " site.ru "},
                {"YandexRegion", "2"}};
  // The empty line takes no index: the pages are 0 for /a and 1 for /b, so yrp=1 in the first
  // keyword means /b.
  s.relpages = {"https://site.ru/a", "", "https://site.ru/b"};
  // The first keyword fills all three columns. The second uses the values that stand for nothing
  // known, f=-1 and yrp=-1, together with 10000, the highest position accepted, and has no Google
  // pairs.
  s.keywords = {
      {{{"w", "купить окна"},
        {"f", "1200"},
        {"yp", "3"},
        {"yt", "20240115103000"},
        {"yrp", "1"},
        {"gp", "-1"},
        {"gerr", "капча"}}},
      {{{"w", "ремонт"}, {"f", "-1"}, {"yp", "10000"}, {"yrp", "-1"}}},
  };
  return s;
}

TEST(LegacySnapshot, ReadsSectionsKeywordsAndColumns) {
  // Both line endings must give the same snapshot, so the whole set of checks runs once for each.
  for (bool crlf : {true, false}) {
    auto spec = sample();
    spec.crlf = crlf;
    auto parsed = parseSnapshot(vantrel::legacyFile(spec));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->format, "Vantrel/legacy-text");
    // The whole map is compared, so a setting that should have been dropped fails the test just as
    // a missing one does.
    EXPECT_EQ(parsed->settings, (std::map<std::string, std::string>{{"GoogleRegion", "2643"},
                                                                    {"SiteURL", " site.ru "},
                                                                    {"YandexRegion", "2"},
                                                                    {"cbG", "False"},
                                                                    {"cbY", "1"}}));
    EXPECT_EQ(parsed->keywords, (std::vector<model::ImportedKeyword>{{"купить окна", true, ""},
                                                                     {"ремонт", true, ""}}));
    EXPECT_TRUE(parsed->keywordFlags.empty());
    EXPECT_FALSE(parsed->activityKnown);
    // An assertion and not an expectation, because the indexing below relies on it. The order is
    // fixed: frequency, Yandex, Google.
    ASSERT_EQ(parsed->columns.size(), 3u);

    const auto& f = parsed->columns[0];
    EXPECT_EQ(f.tag, "YFrq");
    EXPECT_EQ(f.name, "Частотность");
    EXPECT_EQ(f.kind, 1);
    EXPECT_TRUE(f.enabled);
    // The sample carries only cbY and cbG, and neither speaks for the frequency column. It counts
    // as enabled, with enabledKnown false to show that the file did not say so.
    EXPECT_FALSE(f.enabledKnown);
    EXPECT_EQ(f.settings, parsed->settings);
    EXPECT_EQ(f.cells[0].frequency, 1200);
    EXPECT_TRUE(f.cells[0].valueKnown);
    // A frequency of -1 is accepted and kept as it is; valueKnown tells it from a measured number
    // such as 1200.
    EXPECT_EQ(f.cells[1].frequency, -1);
    EXPECT_FALSE(f.cells[1].valueKnown);

    const auto& y = parsed->columns[1];
    EXPECT_EQ(y.tag, "Yand");
    EXPECT_EQ(y.name, "Яндекс");
    EXPECT_TRUE(y.enabled);
    EXPECT_TRUE(y.enabledKnown);
    EXPECT_EQ(y.cells[0].position, 3);
    EXPECT_EQ(y.cells[0].checkedAt, 1705303800);     // 10:30 in Moscow is 07:30 UTC
    EXPECT_EQ(y.cells[0].url, "https://site.ru/b");  // the empty line is not a page
    EXPECT_EQ(y.cells[1].position, 10000);
    EXPECT_EQ(y.cells[1].url, "");

    const auto& g = parsed->columns[2];
    EXPECT_EQ(g.tag, "Goog");
    // cbG is "False" and cbY is "1": both spellings are read as booleans, so enabledKnown holds
    // for both columns while enabled differs.
    EXPECT_FALSE(g.enabled);
    EXPECT_TRUE(g.enabledKnown);
    EXPECT_EQ(g.cells[0].position, -1);
    EXPECT_EQ(g.cells[0].error, "капча");
    EXPECT_EQ(g.cells[0].errorFlag, 1);
    // A record without a gp pair gets position 0, while the -1 of the first record came from the
    // file itself. The two must stay distinct.
    EXPECT_EQ(g.cells[1].position, 0);
    EXPECT_EQ(g.cells[1].errorFlag, 0);
  }
}

TEST(LegacySnapshot, MoscowTimesDoNotDependOnTheMachinesZone) {
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo", "Europe/Moscow"}) {
    // A named object, so that it lives to the end of this pass of the loop; an unnamed temporary
    // would be destroyed before the conversions below run.
    ZoneOverride override(zone);
    // The expected seconds follow from Moscow's offset on that date. Noon on 1 July 2010 at +04:00
    // is 08:00 UTC, or 1277971200, and midnight on 1 January 2015 at +03:00 is 21:00 UTC of the
    // day before, or 1420059600.
    const struct {
      const char* text;
      std::int64_t seconds;
    } cases[] = {
        {"20240115103000", 1705303800},  // +03:00
        {"20100701120000", 1277971200},  // summer time of 2010, +04:00
        {"20130101000000", 1356984000},  // the all-year +04:00 of 2011 to 2014
        {"20150101000000", 1420059600},  // +03:00 again
    };
    for (const auto& c : cases) {
      auto seconds = detail::moscowSeconds(c.text);
      ASSERT_TRUE(seconds.has_value()) << seconds.error().text();
      // The result has two layers: the outer one fails on a bad date, the inner one may hold no
      // time. No case expects -1, so an absent time cannot pass for a right answer.
      EXPECT_EQ(seconds->value_or(-1), c.seconds) << zone << " " << c.text;
    }
  }
}

TEST(LegacySnapshot, CandidatesWithoutValuesAreDroppedAndPairsBeforeKeywordsIgnored) {
  vantrel::LegacySnapshot s;
  s.settings = {{"cbY", "maybe"}};
  // Only yp occurs in these records, so the frequency and Google columns have nothing to hold and
  // are left out. Keyword b has no value at all and still counts as a keyword.
  s.keywords = {{{{"w", "a"}, {"yp", "5"}}}, {{{"w", "b"}}}};
  auto parsed = parseSnapshot(vantrel::legacyFile(s));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_EQ(parsed->columns.size(), 1u);
  EXPECT_EQ(parsed->columns[0].tag, "Yand");
  EXPECT_TRUE(parsed->columns[0].enabled);
  EXPECT_FALSE(parsed->columns[0].enabledKnown);  // "maybe" is no boolean
  EXPECT_EQ(parsed->keywords.size(), 2u);         // the pair before any section made none
}

TEST(LegacySnapshot, Errors) {
  // Parses a file of one record and returns its error text, or "<ok>" when it was read, so that
  // accepted and refused values fit in one table. With two pages the valid references are 0 and 1,
  // besides -1 for none.
  auto with = [](std::vector<std::pair<std::string, std::string>> pairs) {
    vantrel::LegacySnapshot s;
    s.relpages = {"p0", "p1"};
    s.keywords = {{pairs}};
    auto parsed = parseSnapshot(vantrel::legacyFile(s));
    return parsed ? std::string("<ok>") : parsed.error().text();
  };
  // Most refusals sit one step outside what is allowed: -2 where -1 is the lowest, 10001 above
  // 10000, page 2 of two, 13 digits instead of 14. The date of 30 February has the right shape but
  // is no calendar day. An empty date is accepted, though an empty frequency is not.
  const struct {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string error;
  } cases[] = {
      {{{"f", "5"}}, "старый снимок содержит пустую строку запроса"},
      {{{"w", ""}}, "старый снимок содержит пустую строку запроса"},
      {{{"w", "x"}, {"f", "-2"}}, "неверная частотность в старом снимке"},
      {{{"w", "x"}, {"f", ""}}, "неверная частотность в старом снимке"},
      {{{"w", "x"}, {"yp", " 5"}}, "неверная позиция в старом снимке"},
      {{{"w", "x"}, {"gp", "10001"}}, "неверная позиция в старом снимке"},
      {{{"w", "x"}, {"yt", "2024011510300"}}, "неверная дата позиции в старом снимке"},
      {{{"w", "x"}, {"yt", "20240230103000"}}, "неверная дата позиции в старом снимке"},
      {{{"w", "x"}, {"yt", ""}}, "<ok>"},
      {{{"w", "x"}, {"yrp", "2"}}, "неверная ссылка на релевантную страницу в старом снимке"},
      {{{"w", "x"}, {"grp", "-2"}}, "неверная ссылка на релевантную страницу в старом снимке"},
      {{{"w", "x"}, {"yrp", "1"}}, "<ok>"},
      // Keywords are checked before any column, and the columns in their order.
      {{{"yp", "bad"}}, "старый снимок содержит пустую строку запроса"},
      {{{"w", "x"}, {"gp", "bad"}, {"f", "bad"}}, "неверная частотность в старом снимке"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with(c.pairs), c.error) << c.pairs.size();

  // The sample parses when untouched, so each refusal below comes from the single change made to
  // it.
  auto odd = sample();
  odd.oddByte = true;
  EXPECT_EQ(parseSnapshot(vantrel::legacyFile(odd)).error().text(), "старый UTF-16 снимок обрезан");
  auto other = sample();
  other.leadingLine = "Generated by another application";
  EXPECT_EQ(parseSnapshot(vantrel::legacyFile(other)).error().text(),
            "неподдерживаемый UTF-16 снимок");
}

// A record is the lines of its own section only, and the relevant pages may follow the records.
TEST(LegacySnapshot, RecordsEndAtTheNextSectionAndPagesMayFollowThem) {
  // The second yp=99 follows [settings] and so is no part of record a, whose position stays 2. In
  // that same section cbY=0 turns the Yandex column off. Record a's yrp=1 can be resolved to p1
  // only after the pages at the end have been read.
  const std::string text = "Generated by Vantrel application\n"
                           "[keyword]\nw=a\nyp=2\nyrp=1\n"
                           "[settings]\ncbY=0\nyp=99\n"
                           "[keyword]\nw=b\nf=7\n"
                           "[relpages]\np0\np1\n";
  auto parsed = parseSnapshot(vantrel::utf16File(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->keywords,
            (std::vector<model::ImportedKeyword>{{"a", true, ""}, {"b", true, ""}}));
  // No record has a Google pair, so that column is missing and Yandex moves up to index 1.
  ASSERT_EQ(parsed->columns.size(), 2u);
  const auto& frequency = parsed->columns[0];
  EXPECT_EQ(frequency.tag, "YFrq");
  ASSERT_EQ(frequency.cells.size(), 2u);
  // A missing frequency becomes -1, whereas a missing position, as in record b below, becomes 0.
  EXPECT_EQ(frequency.cells[0].frequency, -1);
  EXPECT_EQ(frequency.cells[1].frequency, 7);
  const auto& yandex = parsed->columns[1];
  EXPECT_EQ(yandex.tag, "Yand");
  EXPECT_FALSE(yandex.enabled);
  ASSERT_EQ(yandex.cells.size(), 2u);
  EXPECT_EQ(yandex.cells[0].position, 2);
  EXPECT_EQ(yandex.cells[0].url, "p1");
  EXPECT_EQ(yandex.cells[1].position, 0);
  EXPECT_TRUE(yandex.cells[1].url.empty());

  // Read without its cells, then a cell at a time, the snapshot is the same.
  const std::string file = vantrel::utf16File(text);
  auto skeleton = parseSnapshotWithoutCells(file, false);
  ASSERT_TRUE(skeleton.has_value()) << skeleton.error().text();
  const model::SourceColumnCells cells = columnCellsReader(file, *skeleton);
  ASSERT_TRUE(cells);
  // A copy, so that filling in the cells leaves the skeleton from which the reader was made
  // unchanged.
  model::SourceSnapshot whole = *skeleton;
  for (std::size_t c = 0; c < whole.columns.size(); ++c) {
    // Checked before the inner loop adds anything to this column; the skeleton must arrive with
    // every column present but empty.
    EXPECT_TRUE(whole.columns[c].cells.empty());
    for (std::size_t row = 0; row < whole.keywords.size(); ++row) {
      // One row per call, in rising order, so the insertions below rebuild the column in the order
      // of its keywords.
      auto read = cells(c, row, 1);
      ASSERT_TRUE(read.has_value()) << read.error().text();
      whole.columns[c].cells.insert(whole.columns[c].cells.end(), read->begin(), read->end());
    }
  }
  EXPECT_EQ(whole, *parsed);
}

// Over several records the error is the one a read of all phrases, then each column in turn over
// every record, meets first; the bounds come before both.
TEST(LegacySnapshot, ErrorsOfSeveralRecordsInTheirOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Allows three records, and room for three keywords and three cells of the smallest stored size.
  // One column over two records fits. Two columns over two records make four cells, which is too
  // much only while the smallest cell is larger than the smallest keyword.
  const detail::LegacyLimits limits{3, 3 * model::kMinPackedSourceKeyword +
                                           3 * model::kMinPackedSourceCell};
  // The name shows up in the trace of a failing case, and an empty error means that the file must
  // parse. In the third case gt=1 stands in the first record, yet the bad yp of the second is
  // reported, because the Yandex column is checked over all records before Google's begins.
  const struct {
    const char* name;
    std::vector<Pairs> records;
    std::string error;
  } cases[] = {
      {"an empty phrase after a bad position",
       {{{"w", "a"}, {"yp", "bad"}}, {{"w", ""}}},
       "старый снимок содержит пустую строку запроса"},
      {"a frequency after a bad position",
       {{{"w", "a"}, {"gp", "bad"}}, {{"w", "b"}, {"f", "bad"}}},
       "неверная частотность в старом снимке"},
      {"a later record's position before an earlier one's date of the next column",
       {{{"w", "a"}, {"gt", "1"}}, {{"w", "b"}, {"yp", "bad"}}},
       "неверная позиция в старом снимке"},
      {"the records' bound after an empty phrase",
       {{{"w", ""}}, {{"w", "b"}}, {{"w", "c"}}, {{"w", "d"}}},
       "старый снимок содержит больше 3 запросов"},
      {"a column without positions still has its dates checked before the bound",
       {{{"w", "a"}, {"f", "1"}, {"yt", "1"}}, {{"w", "b"}, {"gp", "1"}}},
       "неверная дата позиции в старом снимке"},
      {"the bound before a later column's error",
       {{{"w", "a"}, {"f", "1"}, {"yp", "1"}}, {{"w", "b"}, {"gt", "1"}}},
       "снимок не помещается в архив: запись больше 256 МиБ"},
      {"nothing wrong", {{{"w", "a"}, {"yp", "1"}}, {{"w", "b"}, {"gt", ""}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::LegacySnapshot s;
    for (const Pairs& pairs : c.records)
      s.keywords.push_back(vantrel::LegacyKeyword{pairs});
    // Calls the inner parser directly, since it takes the limits as an argument; with small ones,
    // a handful of records is enough to reach both bounds.
    auto parsed = detail::parseLegacySnapshot(vantrel::legacyFile(s), limits);
    EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error);
  }
}

TEST(LegacySnapshot, UnpairedSurrogatesBecomeReplacementCharacters) {
  // Ends right after "w=" with no line break, so whatever units are appended become the phrase.
  std::string file = vantrel::utf16File("Generated by Vantrel application\r\n[keyword]\r\nw=");
  // The length is given because the first byte is zero: without it the literal would end there and
  // nothing would be appended. The bytes are U+D800 in little-endian order.
  file += std::string("\x00\xD8", 2);  // a lone high surrogate
  file += std::string("a\x00", 2);
  auto parsed = parseSnapshot(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Split in two literals because a hex escape takes every hex digit that follows, and the letter
  // a is one; joined, it would be read as part of \xBD.
  EXPECT_EQ(parsed->keywords[0].phrase, "\xEF\xBF\xBD"
                                        "a");
}

// Every way a phrase's UTF-16 can end or pair: pairs joined, anything unpaired one U+FFFD, also
// at the very end of the file, and characters of every UTF-8 length.
TEST(LegacySnapshot, PhrasesOfEveryUTF16Shape) {
  struct Case {
    const char* name;
    std::string units;  // little-endian UTF-16 after "w="
    std::string phrase;
  };
  // In the first case the units D83D and DE00 join to U+1F600, four bytes in UTF-8. With two high
  // surrogates in a row only the first is replaced, and the second must still pair with the low
  // one after it. The lengths are spelled out because the units contain zero bytes.
  const Case cases[] = {
      {"a pair", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"a lone low surrogate", std::string("\x00\xDEz\x00", 4), "\xEF\xBF\xBDz"},
      {"two high surrogates, then a low", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6),
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"a high surrogate ends the file", std::string("x\x00\x3D\xD8", 4), "x\xEF\xBF\xBD"},
      {"one, two and three bytes", std::string("a\x00\x3E\x04\xAC\x20", 6),
       "a\xD0\xBE\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = vantrel::utf16File("Generated by Vantrel application\r\n[keyword]\r\nw=");
    file += c.units;
    auto parsed = parseSnapshot(file);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    ASSERT_EQ(parsed->keywords.size(), 1u);
    EXPECT_EQ(parsed->keywords[0].phrase, c.phrase);
  }
}

}  // namespace
}  // namespace talvex::sourceprofile

namespace talvex::sourceprofile {
namespace {

// Records are capped like binary rows, and what the columns would add to the stored form is
// weighed before they are built.
TEST(LegacySnapshot, RecordsAndTheStoredFormAreBounded) {
  // Builds a file with the given number of distinct phrases. With positions set, each record also
  // gets yp=3, which adds a Yandex column of one cell per record.
  auto file = [](int records, bool positions) {
    vantrel::LegacySnapshot s;
    for (int i = 0; i < records; ++i) {
      vantrel::LegacyKeyword k{{{"w", "запрос " + std::to_string(i)}}};
      if (positions) k.pairs.emplace_back("yp", "3");
      s.keywords.push_back(k);
    }
    return vantrel::legacyFile(s);
  };
  // Exactly the weight of three keywords and one column of three cells, so the case of three
  // records with positions sits on the bound and must still be accepted.
  const detail::LegacyLimits limits{3, 3 * model::kMinPackedSourceKeyword +
                                           3 * model::kMinPackedSourceCell};
  struct Case {
    int records;
    bool positions;
    std::string refusal;
  };
  const Case cases[] = {
      {3, false, ""},
      {4, false, "старый снимок содержит больше 3 запросов"},
      {3, true, ""},
      {2, true, ""},
  };
  for (const Case& c : cases) {
    auto parsed = detail::parseLegacySnapshot(file(c.records, c.positions), limits);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.records << " " << parsed.error().text();
      EXPECT_EQ(parsed->keywords.size(), static_cast<std::size_t>(c.records));
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.records;
      EXPECT_EQ(parsed.error().text(), c.refusal);
    }
  }
  // One byte less than the limit above. Three records with positions no longer fit, while the same
  // three without them carry no column and still do. The refusal speaks of 256 MiB whatever limit
  // was passed in.
  const detail::LegacyLimits tight{3, 3 * model::kMinPackedSourceKeyword +
                                          3 * model::kMinPackedSourceCell - 1};
  auto refused = detail::parseLegacySnapshot(file(3, true), tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "снимок не помещается в архив: запись больше 256 МиБ");
  EXPECT_TRUE(detail::parseLegacySnapshot(file(3, false), tight).has_value());
}

}  // namespace
}  // namespace talvex::sourceprofile

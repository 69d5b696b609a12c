/*
 * Checks the region catalogues of two search engines, which are loaded from four compressed
 * tables: Google's geography pairs, its region list, its country labels and the Yandex list. Small
 * hand-written tables go through Fixture and gzip into RegionCatalogs, whose descriptions,
 * searches, refusals and imported ids are compared; the load tests swap one table for a damaged
 * one and expect its error from later calls too. Tests named EmbeddedRegions run on the built-in
 * tables, partly through free functions. Confirming an id must not build the search catalogues, so
 * searchCataloguesBuilt is asked before a lookup or search on the same object.
 */
#include "catalog/regions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "core/json.h"

namespace talvex::catalog {
namespace {

// Compresses a table in a single deflate call, which works only if the output buffer can take the
// whole result. The checks are EXPECT and not ASSERT because a fatal assertion returns without a
// value and does not compile in a function that returns a string.
std::string gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Without this the string would end in the unused zero bytes of the buffer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A small catalogue with every rule: countries with and without a Russian label (and a label
// whose code does not fit), a hierarchy, a region whose status is not Active, regions whose
// country code has no Country row, a parent loop, the alias regions.
struct Fixture {
  // Each row pairs a region id with its country id, and a country is paired with itself. 1012040
  // is listed, so only its status can make it unselectable, while the XX regions 9000, 9001 and
  // 9002 are left out. One line ends in CR LF to show that both line ends are read.
  std::string geography =
      "2643,2643\n2112,2112\r\n2008,2008\n20950,2643\n20949,2643\n1011969,2643\n1011970,2643\n"
      "1012040,2643\n1001,2112\n";
  std::string google =
      "Criteria ID,Name,Canonical Name,Parent ID,Country Code,Target Type,Status\n"
      "2643,Russia,Russia,,RU,Country,Active\n"
      "2112,Belarus,Belarus,,BY,Country,Active\n"
      "2008,Albania,Albania,,AL,Country,Active\n"
      "20950,Moscow,\"Moscow,Russia\",2643,RU,Region,Active\n"
      "20949,Moscow Oblast,\"Moscow Oblast,Russia\",2643,RU,Region,Active\n"
      "1011969,Moscow,\"Moscow,Moscow,Russia\",20950,RU,City,Active\n"
      "1011970,Moskovsky,\"Moskovsky,Moscow,Russia\",20950,RU,City,Active\n"
      "1012040,Saint Petersburg,\"Saint Petersburg,Russia\",2643,RU,City,Removal Planned\n"
      "1001,Minsk,\"Minsk,Belarus\",2112,BY,City,Active\n"
      "9000,Nowhere,Nowhere,,XX,Region,Active\n"
      "9001,Loop A,Loop A,9002,XX,Region,Active\n"
      "9002,Loop B,Loop B,9001,XX,Region,Active\n";
  // Albania's label carries XX while the region list says AL, so the label is not used and the
  // country keeps its Latin name alone.
  std::string labels =
      "\"id\",\"code\",\"name\"\n\"2643\",\"RU\",\"Россия\"\n\"2112\",\"BY\",\"Беларусь\"\n"
      "\"2008\",\"XX\",\"Албания\"\n";
  std::string yandex =
      "225;Россия\r\n213;Москва\r\n1;Москва и область\r\n2;Санкт-Петербург\r\n20;Королёв\r\n"
      "10;Хабаровск\r\n";

  // Keeps the compressed bytes in the object, so they last as long as the fixture. The order
  // matches the one in which tables() fills RegionTables; another call compresses the current
  // texts again and overwrites these strings.
  std::string gz[4];
  RegionTables tables() {
    gz[0] = gzip(geography);
    gz[1] = gzip(google);
    gz[2] = gzip(labels);
    gz[3] = gzip(yandex);
    return RegionTables{gz[0], gz[1], gz[2], gz[3]};
  }
};

// GoogleTest makes a new object for each test, so catalogs starts without anything built by
// another test. fixture must stay declared before catalogs: members are initialised in that order
// and destroyed in reverse, and catalogs is built from fixture's tables.
class RegionCatalogsTest : public ::testing::Test {
protected:
  Fixture fixture;
  RegionCatalogs catalogs{fixture.tables()};
};

std::vector<std::int64_t> ids(const std::vector<RegionOption>& items) {
  std::vector<std::int64_t> out;
  for (const auto& i : items)
    out.push_back(i.id);
  return out;
}

TEST_F(RegionCatalogsTest, DescriptionsCountTheData) {
  auto infos = catalogs.catalogInfos();
  ASSERT_TRUE(infos) << infos.error().text();
  ASSERT_EQ(infos->size(), 2u);
  const RegionCatalogInfo& y = (*infos)[0];
  EXPECT_EQ(y.engine, "yandex");
  EXPECT_EQ(y.count, 6);
  EXPECT_EQ(y.selectableCount, 6);
  EXPECT_EQ(y.countryCount, 0);
  EXPECT_FALSE(y.hierarchy);
  EXPECT_EQ(y.sourceUrl, "https://xmlstock.com/geotargets-yandex.csv");
  EXPECT_EQ(y.updatedAt, "2026-10-09");
  EXPECT_EQ(y.warning, "Источник содержит названия и ID. Иерархия и принадлежность странам не "
                       "опубликованы; доступен поиск по всему справочнику.");
  const RegionCatalogInfo& g = (*infos)[1];
  EXPECT_EQ(g.engine, "google");
  EXPECT_EQ(g.count, 12);
  EXPECT_EQ(g.selectableCount, 8);  // not: Saint Petersburg (status), the three XX regions
  EXPECT_EQ(g.countryCount, 3);
  EXPECT_TRUE(g.hierarchy);
  EXPECT_EQ(g.sourceUrl, "https://xmlriver.com/files/geo.csv");
  EXPECT_EQ(g.warning, "");
}

TEST_F(RegionCatalogsTest, CountriesLatinNamesFirst) {
  auto google = catalogs.regionCountries("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(ids(*google), (std::vector<std::int64_t>{2008, 2112, 2643}));
  EXPECT_EQ((*google)[0].localizedName, "");  // the label's code does not fit
  EXPECT_EQ((*google)[2].localizedName, "Россия");
  // The engine name is trimmed and compared without case. For Yandex the answer is an empty list
  // and no error, because its table has no countries; an unknown engine is an error.
  auto yandex = catalogs.regionCountries(" YANDEX ");
  ASSERT_TRUE(yandex);
  EXPECT_TRUE(yandex->empty());
  EXPECT_EQ(catalogs.regionCountries("bing").error().text(),
            "выберите справочник Яндекса или Google");
}

TEST_F(RegionCatalogsTest, LookupDescribesPathsChildrenAndSelectability) {
  auto city = catalogs.lookupRegion("google", 1011969);
  ASSERT_TRUE(city);
  EXPECT_EQ(city->countryId, 2643);
  EXPECT_EQ(city->countryName, "Россия");
  EXPECT_EQ(city->countryCode, "RU");
  EXPECT_TRUE(city->selectable);
  // The path runs from the country down to the region itself and uses the table's Latin names,
  // though countryName takes the Russian label.
  EXPECT_EQ(city->path, (std::vector<RegionPathItem>{
                            {2643, "Russia"}, {20950, "Moscow"}, {1011969, "Moscow"}}));
  EXPECT_EQ(city->childrenCount, 0);

  EXPECT_EQ(catalogs.lookupRegion("google", 20950)->childrenCount, 2);
  auto russia = catalogs.lookupRegion("google", 2643);
  EXPECT_EQ(russia->path, (std::vector<RegionPathItem>{{2643, "Russia"}}));
  // Only direct children count: 20950, 20949 and 1012040. The two cities under 20950 are not
  // added.
  EXPECT_EQ(russia->childrenCount, 3);
  EXPECT_EQ(russia->countryName, "Россия");

  auto removal = catalogs.lookupRegion("google", 1012040);
  // The country is confirmed here and the status alone forbids selection, so reason stays empty;
  // region 9000 below has no country and gets the text.
  EXPECT_FALSE(removal->selectable);
  EXPECT_EQ(removal->countryId, 2643);
  EXPECT_EQ(removal->reason, "");

  auto nowhere = catalogs.lookupRegion("google", 9000);
  EXPECT_FALSE(nowhere->selectable);
  EXPECT_EQ(nowhere->countryId, std::nullopt);
  EXPECT_EQ(nowhere->reason, "Страна или действующий статус региона не подтверждены справочником");

  auto loop = catalogs.lookupRegion("google", 9001);
  // 9001 has parent 9002, whose parent is 9001 again. The climb must stop at an id it has already
  // seen, or it would never end; it keeps 9002 and 9001 once each.
  EXPECT_EQ(loop->path, (std::vector<RegionPathItem>{{9002, "Loop B"}, {9001, "Loop A"}}));

  auto moscow = catalogs.lookupRegion("yandex", 213);
  ASSERT_TRUE(moscow);
  EXPECT_EQ(moscow->canonicalName, "Москва");
  EXPECT_EQ(moscow->status, "available");
  EXPECT_TRUE(moscow->selectable);
  EXPECT_EQ(moscow->path, (std::vector<RegionPathItem>{{213, "Москва"}}));
  EXPECT_EQ(moscow->childrenCount, 0);

  EXPECT_EQ(catalogs.lookupRegion("google", 5).error().text(),
            "регион отсутствует в официальном справочнике");
}

TEST_F(RegionCatalogsTest, SearchBucketsFiltersAndPaging) {
  // For country 0 means no filter. For parent nullopt means no filter and 0 means the top of the
  // tree. A limit of 0 means the default page size. total counts the matches before paging.
  struct Case {
    std::string name, engine, query;
    std::int64_t country;
    std::optional<std::int64_t> parent;
    std::int64_t offset, limit;
    std::vector<std::int64_t> want;
    std::int64_t total;
    bool hasMore;
  };
  // Exact names come first, then names that start with the query, then other matches. For Moscow,
  // 20950 and 1011969 are exact, 20949 (Moscow Oblast) is a prefix match, and 1011970 (Moskovsky)
  // matches only through its canonical name. Offset 1 with limit 2 skips one exact match and takes
  // 1011969 and 20949, and hasMore holds because 1 + 2 < 4. With the offset INT64_MAX, adding the
  // limit would overflow, so a plain sum can't give the end of the page. Россия matches six
  // regions because the country's name counts for the regions in it.
  const Case cases[] = {
      {"google, empty query: countries",
       "google",
       "",
       0,
       std::nullopt,
       0,
       0,
       {2008, 2112, 2643},
       3,
       false},
      {"yandex, empty query: everything", "yandex", "", 0, std::nullopt, 0, 2, {20, 213}, 6, true},
      {"exact, prefix, rest",
       "google",
       "Moscow",
       0,
       std::nullopt,
       0,
       0,
       {20950, 1011969, 20949, 1011970},
       4,
       false},
      {"paging across buckets",
       "google",
       "moscow",
       0,
       std::nullopt,
       1,
       2,
       {1011969, 20949},
       4,
       true},
      {"last page", "google", "moscow", 0, std::nullopt, 3, 2, {1011970}, 4, false},
      {"offset past the end", "google", "moscow", 0, std::nullopt, 9, 2, {}, 4, false},
      {"largest offset", "google", "moscow", 0, std::nullopt, INT64_MAX, 2, {}, 4, false},
      {"Cyrillic through the aliases",
       "google",
       "москва",
       0,
       std::nullopt,
       0,
       0,
       {20950, 1011969},
       2,
       false},
      {"Russian country name is exact", "google", "Россия", 0, std::nullopt, 0, 1, {2643}, 6, true},
      {"two words",
       "google",
       "moscow russia",
       0,
       std::nullopt,
       0,
       0,
       {20950, 1011969, 20949, 1011970},
       4,
       false},
      {"an id", "google", "1001", 0, std::nullopt, 0, 0, {1001}, 1, false},
      {"an id with a sign", "yandex", "+213", 0, std::nullopt, 0, 0, {213}, 1, false},
      {"top of the tree in a country", "google", "", 2643, 0, 0, 0, {2643}, 1, false},
      {"children of a country", "google", "", 0, 2643, 0, 0, {20950, 20949, 1012040}, 3, false},
      {"a country's regions", "google", "", 2112, std::nullopt, 0, 0, {2112, 1001}, 2, false},
      {"a query inside another country",
       "google",
       "москва",
       2112,
       std::nullopt,
       0,
       0,
       {},
       0,
       false},
      {"yandex exact then prefix", "yandex", "МОСКВА", 0, std::nullopt, 0, 0, {213, 1}, 2, false},
      {"yandex by transliteration", "yandex", "moskva", 0, std::nullopt, 0, 0, {213, 1}, 2, false},
      {"yo is e", "yandex", "королев", 0, std::nullopt, 0, 0, {20}, 1, false},
      {"kh", "yandex", "khabarovsk", 0, std::nullopt, 0, 0, {10}, 1, false},
      {"yandex parent 0 is ignored", "yandex", "москва", 0, 0, 0, 0, {213, 1}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = catalogs.searchRegions(c.engine, c.query, c.country, c.parent, c.offset, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids(r->items), c.want);
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(r->hasMore, c.hasMore);
  }
}

TEST_F(RegionCatalogsTest, SearchRefusals) {
  const std::string params = "неверные параметры поиска регионов";
  struct Case {
    std::string engine, query;
    std::int64_t country;
    std::optional<std::int64_t> parent;
    std::int64_t offset, limit;
    std::string want;
  };
  std::string q150, q151;
  // Each я takes two bytes, so q150 has 150 characters in 300 bytes. It is accepted at the end of
  // this test while one more letter is refused: the limit counts characters.
  for (int i = 0; i < 150; ++i)
    q150 += "я";
  q151 = q150 + "a";
  // A value can be well-formed and still be refused for where it points: 20950 exists but is a
  // region and no country, and as a parent under 2112 it fails because it belongs to 2643. Yandex
  // refuses both a country and a non-zero parent, since its table holds no such links.
  const Case cases[] = {
      {"google", q151, 0, std::nullopt, 0, 0, params},
      {"google", "\xff", 0, std::nullopt, 0, 0, params},
      {"google", "", -1, std::nullopt, 0, 0, params},
      {"google", "", 0, std::nullopt, -1, 0, params},
      {"google", "", 0, std::nullopt, 0, -1, params},
      {"google", "", 0, std::nullopt, 0, 101, params},
      {"google", "", 0, -5, 0, 0, params},
      {"bing", "", 0, std::nullopt, 0, 0, "выберите справочник Яндекса или Google"},
      {"yandex", "", 225, std::nullopt, 0, 0,
       "источник Яндекса не содержит связей со странами: используйте общий поиск"},
      {"yandex", "", 0, 5, 0, 0, "источник Яндекса не содержит дерева: используйте общий поиск"},
      {"google", "", 9999, std::nullopt, 0, 0, "страна отсутствует в активном справочнике Google"},
      {"google", "", 20950, std::nullopt, 0, 0, "страна отсутствует в активном справочнике Google"},
      {"google", "", 2112, 20950, 0, 0,
       "родительский регион отсутствует или принадлежит другой стране"},
      {"google", "", 0, 424242, 0, 0,
       "родительский регион отсутствует или принадлежит другой стране"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 20) + " " + std::to_string(c.country));
    auto r = catalogs.searchRegions(c.engine, c.query, c.country, c.parent, c.offset, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The largest accepted query and page size together; 151 characters or a limit of 101 are
  // refused above.
  EXPECT_TRUE(catalogs.searchRegions("google", q150, 0, std::nullopt, 0, 100));
}

// A zero stands for a value not given. Two zeros give Russia without a region, a region alone
// brings its own country, and a region equal to the country is turned into 0, so the result has
// one form for a whole country.
TEST_F(RegionCatalogsTest, GoogleGeographyRules) {
  struct Case {
    std::int64_t country, region;
    std::optional<GoogleGeography> want;
    std::string error;
  };
  // A country given as the region, 2112 under 2643, gets a different text from a city of another
  // country, 1001 under 2643. 20950 fails as a country because its row points to 2643 and not to
  // itself.
  const Case cases[] = {
      {0, 0, GoogleGeography{2643, 0}, ""},
      {2643, 2643, GoogleGeography{2643, 0}, ""},
      {0, 1011969, GoogleGeography{2643, 1011969}, ""},
      {2112, 1001, GoogleGeography{2112, 1001}, ""},
      {2643, 2112, std::nullopt,
       "страна Google не совпадает с регионом: проверьте профиль проекта"},
      {2643, 1001, std::nullopt,
       "город или область Google принадлежат другой стране: проверьте профиль проекта"},
      {2643, 9000, std::nullopt,
       "регион Google не подтверждён активным справочником: проверьте код региона"},
      {9999, 0, std::nullopt,
       "страна Google не подтверждена активным справочником: проверьте код страны"},
      {20950, 0, std::nullopt,
       "страна Google не подтверждена активным справочником: проверьте код страны"},
  };
  for (const auto& [country, region, want, error] : cases) {
    SCOPED_TRACE(std::to_string(country) + "/" + std::to_string(region));
    auto got = catalogs.googleGeography(country, region);
    // This must be fatal: it guarantees that *got or got.error() below matches what got holds.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), error);
    }
  }
}

TEST(RegionGeographyLoad, FailuresAreKept) {
  struct Case {
    std::string table;
    bool compress;
    std::string want;
  };
  // In this table a line must be two positive numbers, without spaces or blank lines, and ids must
  // not repeat. A country must have its own row and point to itself, so 1001,2112 fails both when
  // 2112 has no row and when 2112 is paired with 2643. A line of 70,000 digits is reported as a
  // table not read in full, like an empty table.
  const Case cases[] = {
      {"2643,2643\n", false, "справочник географии Google повреждён"},
      {"2643,2643\nabc,1\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n5\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n\n5,2643\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n0,2643\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n5,0\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n5, 2643\n", true, "справочник географии Google содержит неверную строку"},
      {"2643,2643\n5,2643\n5,2643\n", true, "справочник географии Google содержит повтор ID"},
      {"", true, "справочник географии Google не прочитан полностью"},
      {"2643,2643\n" + std::string(70000, '1') + ",2643\n", true,
       "справочник географии Google не прочитан полностью"},
      {"2643,2643\n1001,2112\n", true, "справочник географии Google не содержит страну региона"},
      {"2643,2643\n2112,2643\n1001,2112\n", true,
       "справочник географии Google не содержит страну региона"},
  };
  for (const auto& [table, compress, want] : cases) {
    SCOPED_TRACE(table.substr(0, 40));
    Fixture f;
    RegionTables tables = f.tables();
    // data is declared before catalogs and is therefore destroyed after it, so the replaced bytes
    // exist for as long as the object under test.
    std::string data = compress ? gzip(table) : table;
    tables.googleGeography = data;
    RegionCatalogs catalogs(tables);
    EXPECT_EQ(catalogs.geographyStatus().error().text(), want);
    EXPECT_EQ(catalogs.googleGeography(0, 0).error().text(), want);
    EXPECT_EQ(catalogs.googleGeography(2643, 1011969).error().text(), want);
    // The catalogue still loads, with every Google region unconfirmed.
    auto russia = catalogs.lookupRegion("google", 2643);
    ASSERT_TRUE(russia);
    EXPECT_FALSE(russia->selectable);
    EXPECT_EQ(russia->countryId, std::nullopt);
    EXPECT_EQ(russia->reason, "Страна или действующий статус региона не подтверждены справочником");
  }
}

TEST(RegionCatalogLoad, FailuresAreKept) {
  enum Table { kLabels, kGoogle, kYandex };
  struct Case {
    Table table;
    std::string text;
    bool compress;
    std::string want;
  };
  const std::string header =
      "Criteria ID,Name,Canonical Name,Parent ID,Country Code,Target Type,Status\n";
  // A wrong number of columns is a schema error, a bad value is a record error, and a quote in the
  // wrong place or never closed means the table was not read in full. An empty parent is allowed,
  // but -1 and x are not, and a name of only white space counts as no name. The Yandex table has
  // no header, so id;name is taken as a region row and fails on its id.
  const Case cases[] = {
      {kLabels, "garbage", false, "сжатый справочник регионов повреждён"},
      {kLabels, "\"id\",\"code\"\n", true, "неверная схема справочника названий стран Google"},
      {kLabels, "\"x\",\"RU\",\"Россия\"\n", true, "неверная запись справочника стран Google"},
      {kLabels, "\"0\",\"RU\",\"Россия\"\n", true, "неверная запись справочника стран Google"},
      {kLabels, "\"2643\",\"\",\"Россия\"\n", true, "неверная запись справочника стран Google"},
      {kLabels, "\"2643\",\"RU\",\"Рос\"сия\"\n", true,
       "справочник регионов не прочитан полностью"},
      {kGoogle, "garbage", false, "сжатый справочник регионов повреждён"},
      {kGoogle, header + "2643,Russia,Russia,,RU,Country\n", true,
       "неверная схема официального справочника Google"},
      {kGoogle, header + "R1,Russia,Russia,,RU,Country,Active\n", true,
       "неверный ID в официальном справочнике Google"},
      {kGoogle, header + "20950,Moscow,Moscow,-1,RU,Region,Active\n", true,
       "неверный родитель региона в официальном справочнике Google"},
      {kGoogle, header + "20950,Moscow,Moscow,x,RU,Region,Active\n", true,
       "неверный родитель региона в официальном справочнике Google"},
      {kGoogle, header + "20950, \t,Moscow,,RU,Region,Active\n", true,
       "официальный справочник содержит неверный регион"},
      {kGoogle, header + "0,Nothing,Nothing,,RU,Region,Active\n", true,
       "официальный справочник содержит неверный регион"},
      {kGoogle, header + "2643,Russia,Russia,,RU,Country,Active\n2643,R,R,,RU,Country,Active\n",
       true, "официальный справочник содержит повтор региона 2643"},
      {kGoogle, header + "2643,\"Rus\"sia,Russia,,RU,Country,Active\n", true,
       "справочник регионов не прочитан полностью"},
      {kGoogle, header + "2643,\"Russia,Russia,,RU,Country,Active\n", true,
       "справочник регионов не прочитан полностью"},
      {kYandex, "213;Москва;x\r\n", true, "неверная схема официального справочника Яндекса"},
      {kYandex, "id;name\r\n213;Москва\r\n", true, "неверный ID в официальном справочнике Яндекса"},
      {kYandex, "213;\xff\r\n", true, "официальный справочник содержит неверный регион"},
      {kYandex, "213;Москва\r\n213;Москва\r\n", true,
       "официальный справочник содержит повтор региона 213"},
  };
  for (const auto& [table, text, compress, want] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    Fixture f;
    RegionTables tables = f.tables();
    // The conditional chain below yields the member itself and not a copy, so the assignment
    // replaces exactly one table.
    std::string data = compress ? gzip(text) : text;
    (table == kLabels   ? tables.countryLabels
     : table == kGoogle ? tables.googleRegions
                        : tables.yandexRegions) = data;
    RegionCatalogs catalogs(tables);
    EXPECT_EQ(catalogs.loadRegionCatalogs().error().text(), want);
    // One damaged table fails both engines: a bad Google label also makes the Yandex lookup fail,
    // and with the same text.
    EXPECT_EQ(catalogs.lookupRegion("yandex", 213).error().text(), want);
    EXPECT_EQ(catalogs.findRegion("google", 2643).error().text(), want);
    EXPECT_EQ(catalogs.searchRegions("google", "", 0, std::nullopt, 0, 0).error().text(), want);
    // The geography table is loaded apart from the three others, so its status stays good.
    EXPECT_TRUE(catalogs.geographyStatus());
  }
}

TEST(RegionCatalogLoad, TakesQuotingLineEndsAndSeparatorsOfThePublishedLists) {
  Fixture f;
  // The texts must be changed before tables() is called, since that call compresses them. A
  // doubled quote inside a quoted field stands for one quote, and an empty line between rows is
  // skipped here, unlike in the geography table.
  f.google = "Criteria ID,Name,Canonical Name,Parent ID,Country Code,Target Type,Status\r\n"
             "2643,Russia,Russia,,RU,Country,Active\r\n"
             "2112,\"Belarus \"\"BY\"\"\",Belarus,,BY,Country,Active\r\n"
             "\r\n"
             "2008,Albania,Albania,,AL,Country,Active";  // no final line end
  f.yandex = "213;Москва\r\n\r\n2;Санкт-Петербург";
  RegionCatalogs catalogs(f.tables());
  ASSERT_TRUE(catalogs.loadRegionCatalogs()) << catalogs.loadRegionCatalogs().error().text();
  EXPECT_EQ(catalogs.lookupRegion("google", 2112)->name, "Belarus \"BY\"");
  EXPECT_EQ(catalogs.lookupRegion("google", 2008)->status, "Active");
  EXPECT_EQ(catalogs.lookupRegion("yandex", 2)->name, "Санкт-Петербург");
  // This row ends in CR LF; the name must come out without the CR.
  EXPECT_EQ(catalogs.lookupRegion("yandex", 213)->name, "Москва");
}

// This type and TestSnapshot are local to the test yet are passed to applyImportedRegions, which
// therefore must be a template that reads members by these names. In the cases kind 2 marks a
// Yandex column and kind 3 a Google one.
struct TestColumn {
  std::uint8_t kind = 0;
  std::map<std::string, std::string> settings;
};
struct TestSnapshot {
  std::string format;
  std::vector<TestColumn> columns;
  std::map<std::string, std::string> settings;
};

TEST_F(RegionCatalogsTest, ApplyImportedRegionsOnlyWhenConfirmed) {
  struct Case {
    std::string name;
    TestSnapshot snapshot;
    bool want;
  };
  // Both engines need a confirmed, selectable region. Spaces around an id are ignored, and of two
  // Google columns the later one, 1011969, is kept. In the legacy case no column has kind 3, so
  // the Google id comes from the settings of the snapshot. 1012040 fails through its status, 9000
  // through its missing country, 77 is unknown and x213 is not a number.
  const Case cases[] = {
      {"Yandex only", {"", {{2, {{"region_id", "213"}}}}, {}}, false},
      {"both confirmed",
       {"",
        {{2, {{"region_id", " 1 "}}},
         {3, {{"region_id", "20950"}}},
         {3, {{"region_id", "1011969"}}}},
        {}},
       true},
      {"legacy text settings",
       {"Vantrel/legacy-text",
        {{2, {{"region_id", "1"}}}},
        {{"YandexRegion", "213"}, {"GoogleRegion", "1011969"}}},
       true},
      {"Google not selectable",
       {"", {{2, {{"region_id", "213"}}}, {3, {{"region_id", "1012040"}}}}, {}},
       false},
      {"Google without country",
       {"", {{2, {{"region_id", "213"}}}, {3, {{"region_id", "9000"}}}}, {}},
       false},
      {"unknown Yandex",
       {"", {{2, {{"region_id", "77"}}}, {3, {{"region_id", "1011969"}}}}, {}},
       false},
      {"unreadable id",
       {"", {{2, {{"region_id", "x213"}}}, {3, {{"region_id", "1011969"}}}}, {}},
       false},
  };
  for (const auto& [name, snapshot, want] : cases) {
    SCOPED_TRACE(name);
    model::ImportedProject project;
    // A refusal must leave the project's old regions in place even when one engine's id was valid,
    // as in the Yandex only case; these marker values make a partial write visible.
    project.yandexRegionId = 5;
    project.yandexRegion = "old";
    project.googleRegionId = 6;
    project.googleRegion = "old";
    project.googleCountryId = 7;
    EXPECT_EQ(applyImportedRegions(project, snapshot, catalogs), want);
    if (want) {
      EXPECT_EQ(project.yandexRegion,
                project.yandexRegionId == 213 ? "Москва" : "Москва и область");
      EXPECT_EQ(project.googleRegionId, 1011969);
      EXPECT_EQ(project.googleRegion, "Moscow");
      EXPECT_EQ(project.googleCountryId, 2643);
      EXPECT_FALSE(project.regionNeedsReview);
    } else {
      EXPECT_EQ(project.yandexRegionId, 5);
      EXPECT_EQ(project.yandexRegion, "old");
      EXPECT_EQ(project.googleRegionId, 6);
      EXPECT_EQ(project.googleCountryId, 7);
      EXPECT_TRUE(project.regionNeedsReview);
    }
  }
  EXPECT_FALSE(catalogs.searchCataloguesBuilt());
}

// The import confirms ids through the compact index: the same facts as the descriptions, and
// the search catalogues stay unbuilt until a search or a description needs them.
TEST_F(RegionCatalogsTest, FindRegionGivesTheDescriptionsFactsWithoutBuildingTheCatalogues) {
  // Known ids are mixed with 77, 0 and, for Google, -1, so both functions must also agree on
  // refusals.
  const std::pair<const char*, std::vector<std::int64_t>> engines[] = {
      {"google",
       {2643, 2112, 2008, 20950, 20949, 1011969, 1011970, 1012040, 1001, 9000, 9001, 9002, 77, 0,
        -1}},
      {"yandex", {225, 213, 1, 2, 20, 10, 77, 0}},
  };
  // The answers are collected before the first lookupRegion call, because that call builds the
  // search catalogues and would make the check below fail.
  std::vector<std::pair<std::string, talvex::Result<RegionEntry>>> found;
  for (const auto& [engine, regionIds] : engines) {
    for (std::int64_t id : regionIds)
      found.emplace_back(engine, catalogs.findRegion(engine, id));
  }
  EXPECT_FALSE(catalogs.searchCataloguesBuilt());
  EXPECT_EQ(catalogs.findRegion("bing", 213).error().text(),
            "выберите справочник Яндекса или Google");
  // Walks found in the order in which it was filled. The increment happens before the continue, so
  // a refused id does not shift the later ones.
  std::size_t at = 0;
  for (const auto& [engine, regionIds] : engines) {
    for (std::int64_t id : regionIds) {
      SCOPED_TRACE(std::string(engine) + " " + std::to_string(id));
      const auto& entry = found[at++].second;
      auto described = catalogs.lookupRegion(engine, id);
      ASSERT_EQ(entry.has_value(), described.has_value());
      if (!described) {
        EXPECT_EQ(entry.error().text(), described.error().text());
        continue;
      }
      EXPECT_EQ(*entry, (RegionEntry{described->id, described->name, described->selectable,
                                     described->countryId}));
    }
  }
  EXPECT_TRUE(catalogs.searchCataloguesBuilt());
}

// The shipped lists: every Yandex region and Russia's Google regions agree with the descriptions.
TEST(EmbeddedRegions, FindRegionAgreesWithTheDescriptions) {
  // Two objects, because searching builds the catalogues: full lists the regions, while index
  // answers findRegion only, so that the last check can demand that it stayed unbuilt.
  RegionCatalogs index(embeddedRegionTables());
  RegionCatalogs full(embeddedRegionTables());
  // Collects page after page; 100 is the largest limit a search accepts. A false hasMore ends the
  // loop. A failed page also ends it, since EXPECT does not leave the lambda and page could not be
  // read.
  auto all = [&](std::string_view engine, std::optional<std::int64_t> parent) {
    std::vector<RegionOption> out;
    for (std::int64_t offset = 0;; offset += 100) {
      auto page =
          full.searchRegions(engine, "", engine == "google" ? 2643 : 0, parent, offset, 100);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      out.insert(out.end(), page->items.begin(), page->items.end());
      if (!page->hasMore) break;
    }
    return out;
  };
  std::size_t checked = 0;
  // The Yandex list is flat and is read without a parent. For Google this covers the direct
  // children of 2643 and of 20950, not the whole tree.
  for (const auto& [engine, parent] :
       {std::pair<std::string_view, std::optional<std::int64_t>>{"yandex", std::nullopt},
        {"google", 2643},
        {"google", 20950}}) {
    for (const RegionOption& o : all(engine, parent)) {
      auto entry = index.findRegion(engine, o.id);
      ASSERT_TRUE(entry) << engine << " " << o.id << ": " << entry.error().text();
      EXPECT_EQ(*entry, (RegionEntry{o.id, o.name, o.selectable, o.countryId})) << o.id;
      ++checked;
    }
  }
  // Without a lower bound, empty pages would let the test pass with nothing compared.
  EXPECT_GE(checked, 869u + 10u);
  EXPECT_FALSE(index.searchCataloguesBuilt());
}

TEST(RegionText, NormaliseAndTransliterate) {
  struct Case {
    std::string in, normalized, transliterated;
  };
  // Normalising trims and joins white space, no-break space included, lowers case and turns ё into
  // е. Transliteration then maps one letter to as many as four, щ to shch, and drops the hard and
  // soft signs: съезд gives sezd. Other characters stay, so barthélemy keeps its é.
  const Case cases[] = {
      {"  Королёв\tГОРОД\u00a0 ", "королев город", "korolev gorod"},
      {"Щёлково", "щелково", "shchelkovo"},
      {"Цапля съезд Юрьев-Польский", "цапля съезд юрьев-польский", "tsaplya sezd yurev-polskiy"},
      {"Хабаровск ЭЖ", "хабаровск эж", "khabarovsk ezh"},
      {"St. Barthélemy 123", "st. barthélemy 123", "st. barthélemy 123"},
  };
  for (const auto& [in, normalized, transliterated] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizeRegionText(in), normalized);
    EXPECT_EQ(transliterateRegionText(normalizeRegionText(in)), transliterated);
  }
}

TEST(RegionJson, KeysInRecordOrderWithOmissions) {
  RegionOption yandex;
  yandex.id = 213;
  yandex.name = "Москва";
  yandex.canonicalName = "Москва";
  yandex.status = "available";
  yandex.selectable = true;
  yandex.path = {{213, "Москва"}};
  // The text is compared whole, so key order counts too. Empty texts such as localizedName and
  // reason are left out, but parentId and countryId are written as null, and selectable,
  // childrenCount and path appear even when false, 0 or empty.
  EXPECT_EQ(dumpJson(toJson(yandex)),
            R"({"id":213,"name":"Москва","canonicalName":"Москва","parentId":null,)"
            R"("countryId":null,"status":"available","selectable":true,"childrenCount":0,)"
            R"("path":[{"id":213,"name":"Москва"}]})");
  RegionOption google;
  google.id = 2643;
  google.name = "Russia";
  google.localizedName = "Россия";
  google.canonicalName = "Russia";
  google.countryId = 2643;
  google.countryName = "Россия";
  google.countryCode = "RU";
  google.targetType = "Country";
  google.status = "Active";
  google.reason = "r";
  google.childrenCount = 3;
  EXPECT_EQ(dumpJson(toJson(google)),
            R"({"id":2643,"name":"Russia","localizedName":"Россия","canonicalName":"Russia",)"
            R"("parentId":null,"countryId":2643,"countryName":"Россия","countryCode":"RU",)"
            R"("targetType":"Country","status":"Active","selectable":false,"reason":"r",)"
            R"("childrenCount":3,"path":[]})");
  EXPECT_EQ(dumpJson(toJson(RegionSearchResult{})), R"({"items":[],"total":0,"hasMore":false})");
  RegionCatalogInfo info;
  info.engine = "google";
  info.count = 2;
  // Of the empty texts only warning is left out; sourceUrl and updatedAt are still written.
  EXPECT_EQ(dumpJson(toJson(info)),
            R"({"engine":"google","count":2,"selectableCount":0,"countryCount":0,)"
            R"("hierarchy":false,"sourceUrl":"","updatedAt":""})");
  RegionSearchRequest request;
  request.engine = "google";
  // 0 asks for the top of the tree and differs from no parent, so it must be written, while a zero
  // countryId, offset or limit is left out.
  request.parentId = 0;
  EXPECT_EQ(dumpJson(toJson(request)), R"({"engine":"google","query":"","parentId":0})");

  auto read = regionSearchRequestFromJson(
      Json::parse(R"({"engine":"google","query":"мос","countryId":2643,"parentId":0,"limit":10})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (RegionSearchRequest{"google", "мос", 2643, 0, 0, 10}));
  EXPECT_EQ(regionSearchRequestFromJson(Json::parse(R"({"engine":"google"})"))->parentId,
            std::nullopt);
  // An unknown key and a limit given as text are errors; neither is ignored.
  EXPECT_FALSE(regionSearchRequestFromJson(Json::parse(R"({"engine":"google","page":1})")));
  EXPECT_FALSE(regionSearchRequestFromJson(Json::parse(R"({"limit":"10"})")));
}

// The catalogues built into the program.
TEST(EmbeddedRegions, FindsMoscowAndRussia) {
  ASSERT_TRUE(loadGoogleGeography());
  ASSERT_TRUE(loadRegionCatalogs()) << loadRegionCatalogs().error().text();

  // Returns a blank option when nothing is found, so a wrong answer fails the comparison and
  // front() is never called on an empty list.
  auto first = [](std::string_view engine, std::string_view query) {
    auto r = searchRegions(engine, query, 0, std::nullopt, 0, 0);
    EXPECT_TRUE(r) << r.error().text();
    return r && !r->items.empty() ? r->items.front() : RegionOption{};
  };
  EXPECT_EQ(first("yandex", "москва").id, 213);
  // A Latin spelling matches through transliteration, where 213 need not come first, so the test
  // looks for it within the largest page.
  auto latin = searchRegions("yandex", "moskva", 0, std::nullopt, 0, 100);
  ASSERT_TRUE(latin);
  const auto latinIDs = ids(latin->items);
  EXPECT_NE(std::find(latinIDs.begin(), latinIDs.end(), 213), latinIDs.end());
  auto byID = searchRegions("yandex", "213", 0, std::nullopt, 0, 0);
  ASSERT_TRUE(byID);
  EXPECT_EQ(ids(byID->items), (std::vector<std::int64_t>{213}));
  EXPECT_EQ(first("google", "russia").id, 2643);
  EXPECT_EQ(first("google", "россия").id, 2643);
  EXPECT_EQ(first("google", "Россия").localizedName, "Россия");

  auto page = searchRegions("yandex", "", 0, std::nullopt, 0, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 50u);
  EXPECT_TRUE(page->hasMore);

  // Counts come from the data (they change when the full lists are dropped in).
  auto infos = regionCatalogInfos();
  ASSERT_TRUE(infos);
  EXPECT_GE((*infos)[0].count, 869);
  EXPECT_EQ((*infos)[0].selectableCount, (*infos)[0].count);
  auto countries = regionCountries("google");
  ASSERT_TRUE(countries);
  EXPECT_EQ((*infos)[1].countryCount, static_cast<std::int64_t>(countries->size()));
  EXPECT_GE((*infos)[1].countryCount, 200);

  EXPECT_EQ(*googleGeography(0, 0), (GoogleGeography{2643, 0}));
  EXPECT_EQ(googleGeography(2643, 2112).error().text(),
            "страна Google не совпадает с регионом: проверьте профиль проекта");
}

// The shipped Google list holds cities, counties, regions and states under their countries.
TEST(EmbeddedRegions, GoogleCitiesUnderTheirRegions) {
  ASSERT_TRUE(loadRegionCatalogs()) << loadRegionCatalogs().error().text();
  auto pathOf = [](const RegionOption& o) {
    std::vector<std::int64_t> out;
    for (const auto& item : o.path)
      out.push_back(item.id);
    return out;
  };

  // Moscow, by its Russian and its Latin name: the region of the city first, the city with it.
  for (const char* query : {"москва", "moscow", "Москва"}) {
    SCOPED_TRACE(query);
    auto found = searchRegions("google", query, 0, std::nullopt, 0, 100);
    ASSERT_TRUE(found) << found.error().text();
    const auto foundIds = ids(found->items);
    ASSERT_GE(foundIds.size(), 2u);
    EXPECT_EQ((std::vector<std::int64_t>{foundIds[0], foundIds[1]}),
              (std::vector<std::int64_t>{20950, 1011969}));
  }
  auto city = lookupRegion("google", 1011969);
  ASSERT_TRUE(city) << city.error().text();
  EXPECT_EQ(city->name, "Moscow");
  EXPECT_EQ(city->targetType, "City");
  EXPECT_EQ(city->parentId, 20950);
  EXPECT_EQ(city->countryId, 2643);
  EXPECT_EQ(city->countryName, "Россия");
  EXPECT_TRUE(city->selectable);
  EXPECT_EQ(pathOf(*city), (std::vector<std::int64_t>{2643, 20950, 1011969}));
  EXPECT_EQ(*googleGeography(2643, 1011969), (GoogleGeography{2643, 1011969}));

  // Kazan, in the Republic of Tatarstan.
  auto kazan = searchRegions("google", "Kazan", 0, std::nullopt, 0, 10);
  ASSERT_TRUE(kazan) << kazan.error().text();
  ASSERT_FALSE(kazan->items.empty());
  const RegionOption& k = kazan->items.front();
  EXPECT_EQ(k.id, 1012054);
  ASSERT_EQ(k.path.size(), 3u);
  EXPECT_EQ(k.path[0], (RegionPathItem{2643, "Russia"}));
  EXPECT_EQ(k.path[1], (RegionPathItem{20971, "Republic of Tatarstan"}));
  EXPECT_EQ(k.path[2], (RegionPathItem{1012054, "Kazan"}));

  // Under the region of Moscow: its towns, all of Russia, the city among them.
  auto towns = searchRegions("google", "", 2643, 20950, 0, 100);
  ASSERT_TRUE(towns) << towns.error().text();
  EXPECT_GE(towns->total, 10);
  const auto townIds = ids(towns->items);
  for (std::int64_t id : {1011969, 9051472 /* Zelenograd */, 9051455 /* Troitsk */})
    EXPECT_NE(std::find(townIds.begin(), townIds.end(), id), townIds.end()) << id;
  for (const auto& town : towns->items) {
    EXPECT_EQ(town.parentId, 20950) << town.id;
    EXPECT_EQ(town.countryId, 2643) << town.id;
  }
  auto moscowRegion = lookupRegion("google", 20950);
  ASSERT_TRUE(moscowRegion);
  // childrenCount covers all direct children, so it is compared with total and not with the size
  // of the page.
  EXPECT_EQ(moscowRegion->childrenCount, towns->total);

  // Hong Kong is a Region row at Google, not a Country one: never offered as a country.
  auto countries = regionCountries("google");
  ASSERT_TRUE(countries);
  const auto countryIds = ids(*countries);
  EXPECT_EQ(std::find(countryIds.begin(), countryIds.end(), 2344), countryIds.end());
  EXPECT_NE(std::find(countryIds.begin(), countryIds.end(), 2643), countryIds.end());
  auto hongKong = lookupRegion("google", 2344);
  ASSERT_TRUE(hongKong) << hongKong.error().text();
  EXPECT_EQ(hongKong->name, "Hong Kong");
  EXPECT_EQ(hongKong->targetType, "Region");
  EXPECT_FALSE(hongKong->selectable);
  EXPECT_EQ(hongKong->reason, "Страна или действующий статус региона не подтверждены справочником");
  // The same id is refused as a country by both the geography check and the search filter, with
  // different texts.
  EXPECT_EQ(googleGeography(2344, 0).error().text(),
            "страна Google не подтверждена активным справочником: проверьте код страны");
  auto asCountry = searchRegions("google", "", 2344, std::nullopt, 0, 0);
  ASSERT_FALSE(asCountry);
  EXPECT_EQ(asCountry.error().text(), "страна отсутствует в активном справочнике Google");
}

}  // namespace
}  // namespace talvex::catalog

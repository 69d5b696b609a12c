/*
 * Turns compressed region tables of two search engines into lists that can be searched, looked up
 * by id and checked for country membership. The geography map is read when a RegionCatalogs is
 * constructed; the full catalogues and a compact id index are each built on first need behind
 * their own once_flag and only read afterwards. Both builds use the same row readers and region
 * checks, so they refuse the same faulty tables. A failed build is remembered, and later calls
 * that need it return its error. Inside a catalogue, lists refer to entries by position, which is
 * why sorting comes before anything else is recorded.
 */
#include "catalog/regions.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "catalog/addresses.h"
#include "catalog/region_tables.h"
#include "core/embedded.h"
#include "core/json.h"
#include "core/unicode.h"

namespace talvex::embedded {
extern const EmbeddedFile regionTables[];
extern const std::size_t regionTablesCount;
}  // namespace talvex::embedded

namespace talvex::catalog {

namespace {

// Decompressed tables are bounded: the full Google list is about 20 MB.
constexpr std::size_t kMaxTableBytes = 64u << 20;
constexpr std::size_t kMaxGeographyLine = 64u << 10;
// The country that googleGeography takes when the caller passes 0; it still has to be confirmed by
// the geography map like any other.
constexpr std::int64_t kRussia = 2643;
constexpr std::string_view kUnconfirmedReason =
    "Страна или действующий статус региона не подтверждены справочником";
constexpr std::string_view kUpdatedAt = "2026-10-09";

// Reads the whole text as one decimal number. from_chars does not accept a leading plus, so one is
// stripped first: "+12" gives 12, while "++12", "12a", " 12" and a value beyond 64 bits give
// nullopt.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A country's localized name with the country code it was listed under; readGoogleRows uses the
// name only when that code agrees with the region's own.
struct CountryLabel {
  std::string code;
  std::string name;
};

}  // namespace

// One region with its texts for searching worked out in advance. `sortName` is set when the region
// is added, `searchText` only in CatalogBuilder::finish, because it includes a country name that
// is looked up by id.
struct CatalogRegion {
  RegionOption option;  // without path and children count
  std::string searchText;
  std::string sortName;
};

// The maps and lists hold positions in `ordered` rather than pointers, so the catalogue can be
// moved as a whole, but reordering, inserting or erasing entries after the build would make them
// point at the wrong regions.
struct RegionCatalog {
  RegionCatalogInfo info;
  std::vector<CatalogRegion> ordered;  // by sort name, then id
  std::unordered_map<std::int64_t, std::size_t> byID;
  // Selectable regions of type Country, sorted by their localized name where they have one, so the
  // order can differ from that of `ordered`.
  std::vector<std::size_t> countries;
  // Keyed by parent id, with key 0 for regions without a parent. Filled only for a list with a
  // hierarchy.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> children;
  // A country that maps to itself in the geography is part of its own list here.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> byCountry;

  const CatalogRegion* find(std::int64_t id) const {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : &ordered[it->second];
  }
};

const RegionCatalogInfo& catalogInfo(const RegionCatalog& catalog) {
  return catalog.info;
}

namespace {

// Extra search words by region id. They are added to the search text after normalization and are
// compared with a normalized query, so they have to be written in lower case, with е for ё and
// single blanks between words.
const std::unordered_map<std::int64_t, std::string_view>& googleRegionAliases() {
  static const std::unordered_map<std::int64_t, std::string_view> aliases = {
      {1011969, "москва"},
      {20950, "москва"},
      {20949, "московская область"},
      {1012040, "санкт-петербург петербург спб"},
      {1011996, "пенза"},
  };
  return aliases;
}

// A damaged table and one that unpacks to more than kMaxTableBytes give the same general error;
// the zlib detail is dropped.
talvex::Result<std::string> decompressTable(std::string_view data) {
  auto text = gunzip(data, kMaxTableBytes);
  if (!text) return fail("сжатый справочник регионов повреждён");
  return text;
}

using GeographyMap = std::unordered_map<std::int64_t, std::int64_t>;

// Reads lines of the form "region,country", both positive ids, without a header. Any odd line
// refuses the whole table: a blank line between others has no comma and fails, while a final line
// feed is fine because nothing remains after it.
talvex::Result<GeographyMap> readGeography(std::string_view compressed) {
  auto text = gunzip(compressed, kMaxTableBytes);
  if (!text) return fail("справочник географии Google повреждён");
  GeographyMap map;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxGeographyLine)
      return fail("справочник географии Google не прочитан полностью");
    std::size_t comma = line.find(',');
    std::optional<std::int64_t> region, country;
    if (comma != std::string_view::npos) {
      region = parseInt(line.substr(0, comma));
      country = parseInt(line.substr(comma + 1));
    }
    if (!region || !country || *region < 1 || *country <= 0) {
      return fail("справочник географии Google содержит неверную строку");
    }
    // emplace keeps the first value and reports the clash, so a repeated id is an error even when
    // both lines name the same country.
    if (!map.emplace(*region, *country).second) {
      return fail("справочник географии Google содержит повтор ID");
    }
  }
  if (map.empty()) return fail("справочник географии Google не прочитан полностью");
  // A country must itself be listed as its own country: 20949,2643 is accepted only if 2643,2643
  // is there too. This needs the finished map, since the country's line may come after its
  // regions. googleGeography relies on it to tell a country from a region inside one.
  for (const auto& [region, country] : map) {
    auto it = map.find(country);
    if (it == map.end() || it->second != country) {
      return fail("справочник географии Google не содержит страну региона");
    }
  }
  return map;
}

// An upper bound of a table's records (a quoted field may hold a line break).
std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The rules every region of a list keeps; `seen` holds the ids met before it.
Status checkRegion(const RegionOption& option, std::unordered_set<std::int64_t>& seen) {
  // Ids must be positive because 0 serves as "none" elsewhere: it is the key of top-level regions
  // in the child map and the missing country in RegionIndex.
  if (option.id <= 0 || !isValidUTF8(option.name) || trimSpace(option.name).empty()) {
    return fail("официальный справочник содержит неверный регион");
  }
  if (!seen.insert(option.id).second) {
    return fail("официальный справочник содержит повтор региона " + std::to_string(option.id));
  }
  return ok();
}

// Collects regions through add and turns them into a catalogue with finish, which moves the result
// out, so a builder serves for one catalogue. The engine and hierarchy given at the start decide
// whether finish adds aliases and fills the child map; the counts are set there as well.
class CatalogBuilder {
public:
  explicit CatalogBuilder(RegionCatalogInfo info) { catalog_.info = std::move(info); }

  // Room for `rows` entries at once: growing the list of some 50,000 entries step by step moved
  // each of them many times and was most of the load's time.
  void reserve(std::size_t rows) {
    catalog_.ordered.reserve(rows);
    seen_.reserve(rows);
    catalog_.byID.reserve(rows);
  }

  Status add(RegionOption option) {
    if (auto st = checkRegion(option, seen_); !st) return st;
    CatalogRegion entry;
    // Taken from the name before the next statement moves the option, and the name with it, into
    // the entry.
    entry.sortName = normalizeRegionText(option.name);
    entry.option = std::move(option);
    catalog_.ordered.push_back(std::move(entry));
    return ok();
  }

  // The steps depend on one another: positions become final with the sort, byID is filled from
  // them, country names are found through byID, and the search text includes those names.
  RegionCatalog finish() {
    // Sorted through indices: moving whole entries around in the sort costs far more.
    auto& ordered = catalog_.ordered;
    // After the sort, order[i] is the old position of the entry that belongs at i.
    std::vector<std::size_t> order(ordered.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Ids are unique by checkRegion, so the tie-break on id leaves no two entries equal and the
    // result does not depend on the order of the table's rows.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (ordered[a].sortName != ordered[b].sortName) {
        return ordered[a].sortName < ordered[b].sortName;
      }
      return ordered[a].option.id < ordered[b].option.id;
    });
    // Then put in that order in place, one cycle of the permutation at a time (a second list
    // would hold every entry twice for a moment).
    std::vector<bool> placed(ordered.size(), false);
    for (std::size_t start = 0; start < ordered.size(); ++start) {
      if (placed[start]) continue;
      // Holding one entry frees a slot, which the cycle then fills step by step. With order {2, 0,
      // 1}: entry 0 is held, slot 0 takes entry 2, slot 2 takes entry 1, and slot 1, whose source
      // is the start, takes the held one. An entry already in place is just moved out and back.
      CatalogRegion held = std::move(ordered[start]);
      std::size_t at = start;
      for (;;) {
        placed[at] = true;
        const std::size_t from = order[at];
        if (from == start) break;
        ordered[at] = std::move(ordered[from]);
        at = from;
      }
      ordered[at] = std::move(held);
    }
    // Must wait until the entries stand in their final places, since the map stores positions.
    for (std::size_t i = 0; i < ordered.size(); ++i)
      catalog_.byID.emplace(ordered[i].option.id, i);

    const bool hierarchy = catalog_.info.hierarchy;
    const bool google = catalog_.info.engine == "google";
    std::int64_t selectable = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      CatalogRegion& entry = ordered[i];
      RegionOption& o = entry.option;
      if (o.selectable) ++selectable;
      if (o.selectable && o.targetType == "Country") catalog_.countries.push_back(i);
      if (o.countryId) {
        catalog_.byCountry[*o.countryId].push_back(i);
        // Works for a country that comes later in the list as well, because byID is already
        // complete. An id that is not in the list leaves the country name as it was.
        if (const CatalogRegion* country = catalog_.find(*o.countryId)) {
          o.countryName = country->option.localizedName.empty() ? country->option.name
                                                                : country->option.localizedName;
        }
      }
      // A region without a parent goes under 0, which is what searchRegions looks up when asked
      // for parent 0. Real parent ids cannot collide with it, as readGoogleRows refuses those
      // below 1.
      if (hierarchy) catalog_.children[o.parentId.value_or(0)].push_back(i);
      std::string text =
          normalizeRegionText(o.name + " " + o.canonicalName + " " + o.localizedName + " " +
                              o.countryName + " " + o.countryCode);
      // The Latin form is added beside the original, so either spelling can be found: "пенза" is
      // followed by "penza".
      text += " " + transliterateRegionText(text);
      if (google) {
        auto it = googleRegionAliases().find(o.id);
        text += " ";
        if (it != googleRegionAliases().end()) text += it->second;
      }
      entry.searchText = std::move(text);
    }
    catalog_.info.count = static_cast<std::int64_t>(ordered.size());
    catalog_.info.selectableCount = selectable;
    catalog_.info.countryCount = static_cast<std::int64_t>(catalog_.countries.size());

    auto countryKey = [&](std::size_t i) {
      const RegionOption& o = ordered[i].option;
      return normalizeRegionText(o.localizedName.empty() ? o.name : o.localizedName);
    };
    // The keys are computed once per country rather than in each comparison. Countries with equal
    // keys keep their order from `ordered`, by name and then id, thanks to the stable sort.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    for (std::size_t i : catalog_.countries)
      keyed.emplace_back(countryKey(i), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k)
      catalog_.countries[k] = keyed[k].second;
    // A member is not moved implicitly on return; without std::move the whole catalogue would be
    // copied.
    return std::move(catalog_);
  }

private:
  RegionCatalog catalog_;
  std::unordered_set<std::int64_t> seen_;
};

talvex::Result<std::unordered_map<std::int64_t, CountryLabel>>
readCountryLabels(std::string_view compressed) {
  auto text = decompressTable(compressed);
  if (!text) return fail(text.error());
  std::unordered_map<std::int64_t, CountryLabel> labels;
  // Expects id, code and name. The row starting with "id" is taken as the header, but only after
  // the column check, so a header of another width is refused. A later row with the same id
  // replaces the earlier one.
  auto st = readCSV(*text, ',', [&](std::vector<std::string>& f) -> Status {
    if (f.size() != 3) return fail("неверная схема справочника названий стран Google");
    if (f[0] == "id") return ok();
    auto id = parseInt(f[0]);
    if (!id || *id <= 0 || f[1].empty() || f[2].empty()) {
      return fail("неверная запись справочника стран Google");
    }
    // Moving out of `f` is allowed because readCSV clears the vector before the next record.
    labels[*id] = CountryLabel{std::move(f[1]), std::move(f[2])};
    return ok();
  });
  if (!st) return fail(st.error());
  return labels;
}

using RegionRow = std::function<Status(RegionOption)>;

// Each region of the Google list, with its country and selectability from the geography.
Status readGoogleRows(std::string_view text, const GeographyMap& geography,
                      const std::unordered_map<std::int64_t, CountryLabel>& labels,
                      const RegionRow& row) {
  // The columns are taken by position: id, name, canonical name, parent id, country code, target
  // type, status. An error returned from here or from `row` stops the reading, so one bad row
  // refuses the whole list.
  return readCSV(text, ',', [&](std::vector<std::string>& f) -> Status {
    if (f.size() != 7) return fail("неверная схема официального справочника Google");
    if (f[0] == "Criteria ID") return ok();
    auto id = parseInt(f[0]);
    if (!id) return fail("неверный ID в официальном справочнике Google");
    RegionOption o;
    o.id = *id;
    o.name = std::move(f[1]);
    o.canonicalName = std::move(f[2]);
    // An empty parent column marks a top-level region; a parent that is present has to be a
    // positive number. Whether that parent is in the list is not checked, and describe copes with
    // one that is not.
    if (!f[3].empty()) {
      auto parent = parseInt(f[3]);
      if (!parent || *parent <= 0) {
        return fail("неверный родитель региона в официальном справочнике Google");
      }
      o.parentId = *parent;
    }
    o.countryCode = std::move(f[4]);
    o.targetType = std::move(f[5]);
    o.status = std::move(f[6]);
    // The country comes from the geography map, not from the row's country code. A region the map
    // knows is selectable only with the status "Active"; one it does not know gets the reason text
    // and no country id.
    if (auto it = geography.find(o.id); it != geography.end()) {
      o.countryId = it->second;
      o.selectable = o.status == "Active";
    } else {
      o.reason = std::string(kUnconfirmedReason);
    }
    if (o.targetType == "Country") {
      // The label must agree with the row on the country code too, so a label filed under the
      // wrong id gives no localized name rather than another country's.
      if (auto it = labels.find(o.id); it != labels.end() && it->second.code == o.countryCode) {
        o.localizedName = it->second.name;
      }
    }
    return row(std::move(o));
  });
}

// Everything the catalogue keeps is copied into its own strings, so the unpacked text is released
// on return. The hierarchy flag makes finish fill the child map and lets searchRegions accept
// country and parent filters.
talvex::Result<RegionCatalog>
readGoogleCatalog(std::string_view compressed, const GeographyMap& geography,
                  const std::unordered_map<std::int64_t, CountryLabel>& labels) {
  auto text = decompressTable(compressed);
  if (!text) return fail(text.error());
  CatalogBuilder builder(RegionCatalogInfo{
      .engine = "google",
      .hierarchy = true,
      .sourceUrl = std::string(kXMLRiverAddress) + "/files/geo.csv",
      .updatedAt = std::string(kUpdatedAt),
      .warning = {},
  });
  builder.reserve(lineCount(*text));
  auto st = readGoogleRows(*text, geography, labels,
                           [&](RegionOption o) { return builder.add(std::move(o)); });
  if (!st) return fail(st.error());
  return builder.finish();
}

// Expects id and name with no header: a first row of column titles would fail at the id. The rows
// carry no country or parent, so no geography is consulted and each region is marked selectable.
Status readYandexRows(std::string_view text, const RegionRow& row) {
  return readCSV(text, ';', [&](std::vector<std::string>& f) -> Status {
    if (f.size() != 2) return fail("неверная схема официального справочника Яндекса");
    auto id = parseInt(f[0]);
    if (!id) return fail("неверный ID в официальном справочнике Яндекса");
    RegionOption o;
    o.id = *id;
    o.name = std::move(f[1]);
    // readCSV has already dropped the CR of a CR LF ending; this removes one more, as left by
    // "name\r\r\n".
    if (o.name.ends_with('\r')) o.name.pop_back();
    o.canonicalName = o.name;
    o.status = "available";
    o.selectable = true;
    return row(std::move(o));
  });
}

// Without a hierarchy, finish leaves the child map empty and searchRegions refuses filters by
// country or by a parent other than 0.
talvex::Result<RegionCatalog> readYandexCatalog(std::string_view compressed) {
  auto text = decompressTable(compressed);
  if (!text) return fail(text.error());
  CatalogBuilder builder(RegionCatalogInfo{
      .engine = "yandex",
      .hierarchy = false,
      .sourceUrl = std::string(kXMLStockAddress) + "/geotargets-yandex.csv",
      .updatedAt = std::string(kUpdatedAt),
      .warning = "Источник содержит названия и ID. Иерархия и принадлежность странам не "
                 "опубликованы; доступен поиск по всему справочнику.",
  });
  builder.reserve(lineCount(*text));
  auto st = readYandexRows(*text, [&](RegionOption o) { return builder.add(std::move(o)); });
  if (!st) return fail(st.error());
  return builder.finish();
}

// One list's regions by id, with only what RegionEntry holds; the names share one text.
class RegionIndex {
public:
  // `read` hands every region of the list to its argument.
  template <typename Read> static talvex::Result<RegionIndex> build(std::size_t rows, Read read) {
    RegionIndex index;
    index.entries_.reserve(rows);
    std::unordered_set<std::int64_t> seen;
    seen.reserve(rows);
    auto st = read([&](RegionOption o) -> Status {
      if (auto checked = checkRegion(o, seen); !checked) return checked;
      // `nameAt` is the length of the shared text before this name is added, so the entry has to
      // be pushed before the append below: after the names "ab" and "cde" the next one starts at
      // 5. Offsets stay right when the text is reallocated as it grows, which views into it would
      // not.
      index.entries_.push_back(Entry{
          .id = o.id,
          .countryId = o.countryId.value_or(0),
          .nameAt = static_cast<std::uint32_t>(index.names_.size()),
          .nameSize = static_cast<std::uint32_t>(o.name.size()),
          .selectable = o.selectable,
      });
      index.names_ += o.name;
      return ok();
    });
    if (!st) return fail(st.error());
    // find searches by halving, so the entries must be in id order; checkRegion has already
    // excluded equal ids.
    std::sort(index.entries_.begin(), index.entries_.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // `rows` was only an upper bound, and the index stays for the life of its owner, so the spare
    // room is given back.
    index.entries_.shrink_to_fit();
    index.names_.shrink_to_fit();
    return index;
  }

  // Returns a copy with its own name string, rebuilt from offset and size; a stored country of 0
  // leaves the entry's country unset.
  std::optional<RegionEntry> find(std::int64_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, std::int64_t wanted) { return e.id < wanted; });
    if (it == entries_.end() || it->id != id) return std::nullopt;
    RegionEntry out;
    out.id = id;
    out.name = names_.substr(it->nameAt, it->nameSize);
    out.selectable = it->selectable;
    if (it->countryId != 0) out.countryId = it->countryId;
    return out;
  }

private:
  struct Entry {
    std::int64_t id = 0;
    std::int64_t countryId = 0;  // 0: none
    std::uint32_t nameAt = 0;
    std::uint32_t nameSize = 0;
    bool selectable = false;
  };
  std::vector<Entry> entries_;
  std::string names_;
};

// Copies the entry and adds what the catalogue does not store: the number of direct children and
// the path. The path is gathered from the region upwards and then reversed, so it starts at the
// topmost ancestor and ends with the region itself. A parent id missing from the list simply ends
// it.
RegionOption describe(const RegionCatalog& catalog, const CatalogRegion& entry) {
  RegionOption o = entry.option;
  if (auto it = catalog.children.find(o.id); it != catalog.children.end()) {
    o.childrenCount = static_cast<std::int64_t>(it->second.size());
  }
  // Without this set, regions that name each other as parents would keep the walk going forever.
  // For A under B and B under A, the path of A becomes B, A.
  std::unordered_set<std::int64_t> met;
  for (const CatalogRegion* e = &entry; e != nullptr;) {
    if (!met.insert(e->option.id).second) break;  // a loop in the parent ids
    o.path.push_back(RegionPathItem{e->option.id, e->option.name});
    e = e->option.parentId ? catalog.find(*e->option.parentId) : nullptr;
  }
  std::reverse(o.path.begin(), o.path.end());
  return o;
}

// The words are views into `text`, which has to outlive them. Runs of blanks give no empty words;
// such runs can appear after transliteration, which turns a lone soft sign into nothing.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Each word may occur anywhere, also inside a longer word and in any order: "обл моск" is found in
// "московская область".
bool containsAll(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words) {
    if (text.find(w) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Holds the tables and the two forms built from them: full catalogues for searching and a small
// index for findRegion, so that looking up an id does not force the catalogues to be built. The
// members are mutable because const methods build them on first use; each group is written only
// under its own once_flag.
struct RegionCatalogs::State {
  RegionTables tables;
  // Written only by the constructor, so later reads need no lock.
  GeographyMap geography;
  Status geographyStatus = ok();

  mutable std::once_flag loadOnce;
  mutable Status loadStatus = ok();
  mutable RegionCatalog yandex;
  mutable RegionCatalog google;
  // Read by searchCataloguesBuilt without passing through the once_flag, hence atomic.
  mutable std::atomic<bool> catalogsBuilt = false;

  mutable std::once_flag indexOnce;
  mutable Status indexStatus = ok();
  mutable std::optional<RegionIndex> yandexIndex;
  mutable std::optional<RegionIndex> googleIndex;
};

// A broken geography does not stop construction: its error is kept for geographyStatus and
// googleGeography, and the map stays empty. The Google list can still be read then, with no
// country ids and the unconfirmed reason on its regions.
RegionCatalogs::RegionCatalogs(RegionTables tables) : state_(std::make_unique<State>()) {
  state_->tables = tables;
  auto geography = readGeography(tables.googleGeography);
  if (geography) {
    state_->geography = std::move(*geography);
  } else {
    state_->geographyStatus = fail(geography.error());
  }
}

// Defined here, after State, because unique_ptr needs the complete type to delete it.
RegionCatalogs::~RegionCatalogs() = default;

Status RegionCatalogs::geographyStatus() const {
  return state_->geographyStatus;
}

// Callers that arrive during the first load wait for it. A failure is stored, not thrown, so the
// load counts as done and is not tried again; repeated calls return the same status.
Status RegionCatalogs::loadRegionCatalogs() const {
  std::call_once(state_->loadOnce, [this] {
    State& s = *state_;
    auto labels = readCountryLabels(s.tables.countryLabels);
    if (!labels) {
      s.loadStatus = fail(labels.error());
      return;
    }
    auto google = readGoogleCatalog(s.tables.googleRegions, s.geography, *labels);
    if (!google) {
      s.loadStatus = fail(google.error());
      return;
    }
    auto yandex = readYandexCatalog(s.tables.yandexRegions);
    if (!yandex) {
      s.loadStatus = fail(yandex.error());
      return;
    }
    // Stored only once both lists have been read, so a failure in the second does not leave the
    // first behind. The flag comes last: whoever sees it set can count on finished catalogues.
    s.google = std::move(*google);
    s.yandex = std::move(*yandex);
    s.catalogsBuilt = true;
  });
  return state_->loadStatus;
}

// Only reports and never starts a load; it stays false after a failed one.
bool RegionCatalogs::searchCataloguesBuilt() const {
  return state_->catalogsBuilt;
}

talvex::Result<RegionEntry> RegionCatalogs::findRegion(std::string_view engine,
                                                       std::int64_t id) const {
  std::string e = toLower(trimSpace(engine));
  // Checked before the index is touched, so a wrong engine name does not cost a build of it.
  if (e != "yandex" && e != "google") return fail("выберите справочник Яндекса или Google");
  std::call_once(state_->indexOnce, [this] {
    State& s = *state_;
    // The decompressed text lives only while its index is built.
    auto indexOf = [](std::string_view compressed, auto readRows) -> talvex::Result<RegionIndex> {
      auto text = decompressTable(compressed);
      if (!text) return fail(text.error());
      return RegionIndex::build(lineCount(*text),
                                [&](const RegionRow& row) { return readRows(*text, row); });
    };
    // The labels only name countries, but the catalogues refuse a damaged label table too.
    auto labels = readCountryLabels(s.tables.countryLabels);
    if (!labels) {
      s.indexStatus = fail(labels.error());
      return;
    }
    // The rows are read exactly as for the catalogue, labels included, although the index keeps
    // only id, country, name and selectability of each region.
    auto google = indexOf(s.tables.googleRegions, [&](std::string_view text, const RegionRow& row) {
      return readGoogleRows(text, s.geography, *labels, row);
    });
    if (!google) {
      s.indexStatus = fail(google.error());
      return;
    }
    auto yandex = indexOf(s.tables.yandexRegions, readYandexRows);
    if (!yandex) {
      s.indexStatus = fail(yandex.error());
      return;
    }
    s.googleIndex = std::move(*google);
    s.yandexIndex = std::move(*yandex);
  });
  if (!state_->indexStatus) return fail(state_->indexStatus.error());
  // An ok status means that both optionals were filled, so the dereference is valid; the check
  // above must stay before it.
  auto found = (e == "yandex" ? state_->yandexIndex : state_->googleIndex)->find(id);
  if (!found) return fail("регион отсутствует в официальном справочнике");
  return std::move(*found);
}

// The pointer leads into the state of this object and stays valid as long as the object lives. The
// first call with a known engine loads both catalogues, not just the one asked for.
talvex::Result<const RegionCatalog*> RegionCatalogs::catalogFor(std::string_view engine) const {
  std::string e = toLower(trimSpace(engine));
  if (e != "yandex" && e != "google") return fail("выберите справочник Яндекса или Google");
  if (auto st = loadRegionCatalogs(); !st) return fail(st.error());
  return e == "yandex" ? &state_->yandex : &state_->google;
}

talvex::Result<std::vector<RegionCatalogInfo>> RegionCatalogs::catalogInfos() const {
  if (auto st = loadRegionCatalogs(); !st) return fail(st.error());
  return std::vector<RegionCatalogInfo>{state_->yandex.info, state_->google.info};
}

talvex::Result<std::vector<RegionOption>>
RegionCatalogs::regionCountries(std::string_view engine) const {
  auto catalog = catalogFor(engine);
  if (!catalog) return fail(catalog.error());
  std::vector<RegionOption> out;
  for (std::size_t i : (*catalog)->countries)
    out.push_back(describe(**catalog, (*catalog)->ordered[i]));
  return out;
}

// Unlike findRegion, this needs the full catalogues and pays for their load, but the answer
// carries the path and the number of children.
talvex::Result<RegionOption> RegionCatalogs::lookupRegion(std::string_view engine,
                                                          std::int64_t id) const {
  auto catalog = catalogFor(engine);
  if (!catalog) return fail(catalog.error());
  const CatalogRegion* entry = (*catalog)->find(id);
  if (entry == nullptr) return fail("регион отсутствует в официальном справочнике");
  return describe(**catalog, *entry);
}

talvex::Result<RegionSearchResult>
RegionCatalogs::searchRegions(const RegionSearchRequest& request) const {
  return searchRegions(request.engine, request.query, request.countryId, request.parentId,
                       request.offset, request.limit);
}

talvex::Result<RegionSearchResult>
RegionCatalogs::searchRegions(std::string_view engine, std::string_view query,
                              std::int64_t countryId, std::optional<std::int64_t> parentId,
                              std::int64_t offset, std::int64_t limit) const {
  // The search goes from checking the filters to choosing the smallest ready list of candidates,
  // sorting the matches into three ranks and cutting out one page.
  auto found = catalogFor(engine);
  if (!found) return fail(found.error());
  const RegionCatalog& catalog = **found;
  const bool hierarchy = catalog.info.hierarchy;

  // The encoding is checked before the text is counted or normalized. The limit of 150 counts
  // characters, not bytes, so Cyrillic text is not cut to half of it.
  if (!isValidUTF8(query) || runeCount(query) > 150 || countryId < 0 || offset < 0 || limit < 0 ||
      limit > 100 || (parentId && *parentId < 0)) {
    return fail("неверные параметры поиска регионов");
  }
  const std::string q = normalizeRegionText(query);
  if (limit == 0) limit = 50;

  if (countryId != 0) {
    if (!hierarchy) {
      return fail("источник Яндекса не содержит связей со странами: используйте общий поиск");
    }
    // The filter takes only a selectable country from the list itself; the id of a city or of an
    // inactive country is refused instead of giving an empty result.
    const CatalogRegion* country = catalog.find(countryId);
    if (country == nullptr || country->option.targetType != "Country" ||
        !country->option.selectable) {
      return fail("страна отсутствует в активном справочнике Google");
    }
  }
  // Parent 0 asks for the top level and needs no entry of its own. In a list without a hierarchy
  // it passes here and is then ignored when the candidates are chosen.
  if (parentId && *parentId != 0) {
    if (!hierarchy) return fail("источник Яндекса не содержит дерева: используйте общий поиск");
    const CatalogRegion* parent = catalog.find(*parentId);
    // `countryId` of the parent is an optional, and an empty one compares unequal to any number,
    // so a parent without a known country is refused as soon as a country filter is set.
    if (parent == nullptr || (countryId != 0 && parent->option.countryId != countryId)) {
      return fail("родительский регион отсутствует или принадлежит другой стране");
    }
  }

  // Candidates, in catalogue order, as indices into `ordered`.
  static const std::vector<std::size_t> kNone;
  std::vector<std::size_t> all;
  // Points to a list the catalogue already holds, so nothing is copied; `all` is filled only when
  // no narrower list fits. A parent goes before a country, and a blank query without filters shows
  // just the countries, in their own order by localized name. An empty parent or country list is
  // answered with kNone.
  const std::vector<std::size_t>* candidates = nullptr;
  if (parentId && hierarchy) {
    auto it = catalog.children.find(*parentId);
    candidates = it == catalog.children.end() ? &kNone : &it->second;
  } else if (countryId != 0) {
    auto it = catalog.byCountry.find(countryId);
    candidates = it == catalog.byCountry.end() ? &kNone : &it->second;
  } else if (q.empty() && hierarchy) {
    candidates = &catalog.countries;
  } else {
    all.resize(catalog.ordered.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      all[i] = i;
    candidates = &all;
  }

  // Rank 0 holds exact names, id matches and all results of a blank query, rank 1 names that start
  // with the query, rank 2 the other matches. Within a rank the candidates keep their order.
  std::vector<std::size_t> buckets[3];
  const std::optional<std::int64_t> wantedID = parseInt(q);  // a query of digits asks for an id
  const std::string tq = transliterateRegionText(q);
  const auto words = splitWords(q);
  const auto twords = splitWords(tq);

  for (std::size_t i : *candidates) {
    const CatalogRegion& entry = catalog.ordered[i];
    const RegionOption& o = entry.option;
    // Has an effect when the candidates came from a parent: its children may belong to another
    // country or to none.
    if (countryId != 0 && o.countryId != countryId) continue;
    if (q.empty()) {
      buckets[0].push_back(i);
    } else if (wantedID) {
      if (o.id == *wantedID) buckets[0].push_back(i);
    } else if (containsAll(entry.searchText, words) || containsAll(entry.searchText, twords)) {
      if (entry.sortName == q || normalizeRegionText(o.localizedName) == q) {
        buckets[0].push_back(i);
      } else if (entry.sortName.starts_with(q) || entry.sortName.starts_with(tq)) {
        buckets[1].push_back(i);
      } else {
        buckets[2].push_back(i);
      }
    }
  }

  RegionSearchResult result;
  result.total =
      static_cast<std::int64_t>(buckets[0].size() + buckets[1].size() + buckets[2].size());
  std::int64_t skip = offset;
  std::int64_t taken = 0;
  // The three ranks are paged as one sequence. With 130 matches, offset 60 and limit 50, the first
  // 60 are skipped across ranks, 50 are returned, and 110 < 130 reports more. The break leaves
  // only the inner loop, but the following ranks then stop at their first entry.
  for (const auto& bucket : buckets) {
    for (std::size_t i : bucket) {
      if (taken >= limit) break;
      if (skip > 0) {
        --skip;
        continue;
      }
      // Paths and child counts are worked out only for the regions on the page, not for all
      // matches.
      result.items.push_back(describe(catalog, catalog.ordered[i]));
      ++taken;
    }
  }
  // offset < total first: a huge offset must not overflow the sum.
  result.hasMore = offset < result.total && offset + taken < result.total;
  return result;
}

// Checks a country and region pair against the geography alone, so it works without the catalogues
// being loaded. The result carries the confirmed country and a region of 0 when the whole country
// is meant.
talvex::Result<GoogleGeography> RegionCatalogs::googleGeography(std::int64_t countryId,
                                                                std::int64_t regionId) const {
  if (!state_->geographyStatus) return fail(state_->geographyStatus.error());
  const GeographyMap& map = state_->geography;
  std::int64_t country = countryId == 0 ? kRussia : countryId;
  // Only an id that maps to itself is a country; a city's id passed as the country is found in the
  // map but fails the second test.
  if (auto it = map.find(country); it == map.end() || it->second != country) {
    return fail("страна Google не подтверждена активным справочником: проверьте код страны");
  }
  if (regionId == 0 || regionId == country) return GoogleGeography{country, 0};
  // Ids from 2000 to 2999 are treated as countries. The chosen country has already been handled
  // above, so any other in this range is a mismatch and gets that message without a look into the
  // map.
  if (regionId >= 2000 && regionId <= 2999) {
    return fail("страна Google не совпадает с регионом: проверьте профиль проекта");
  }
  auto it = map.find(regionId);
  if (it == map.end()) {
    return fail("регион Google не подтверждён активным справочником: проверьте код региона");
  }
  if (it->second != country) {
    return fail("город или область Google принадлежат другой стране: проверьте профиль проекта");
  }
  return GoogleGeography{country, regionId};
}

bool RegionCatalogs::applyImportedRegionIds(model::ImportedProject& project, std::int64_t yandexId,
                                            std::int64_t googleId) const {
  // Set before any check, so each early return leaves the project marked for review with its
  // region fields untouched.
  project.regionNeedsReview = true;
  if (yandexId <= 0 || googleId <= 0) return false;
  auto yandex = findRegion("yandex", yandexId);
  auto google = findRegion("google", googleId);
  if (!yandex || !google || !yandex->selectable || !google->selectable || !google->countryId) {
    return false;
  }
  // The catalogue entry and the geography must agree on the pair before it is accepted; the error
  // text is not passed on, only false.
  if (!googleGeography(*google->countryId, googleId)) return false;
  // All fields are written together after the last check, so a project never ends up with one
  // engine's region but not the other's.
  project.yandexRegionId = yandexId;
  project.yandexRegion = yandex->name;
  project.googleRegionId = googleId;
  project.googleRegion = google->name;
  project.googleCountryId = *google->countryId;
  project.regionNeedsReview = false;
  return true;
}

// Brings names and queries to one form, so they can be compared byte by byte: lower case, single
// blanks, none at the ends, е for ё. "  Орёл   город " becomes "орел город".
std::string normalizeRegionText(std::string_view text) {
  std::string lower = toLower(text);
  std::string out;
  out.reserve(lower.size());
  bool pendingBlank = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t width = 1;
    char32_t c = decodeRune(lower, pos, width);
    pos += width;
    if (isSpace(c)) {
      // The blank is only noted here and written when another character follows, which drops
      // trailing white space; while `out` is empty nothing is noted, which drops leading white
      // space.
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    appendRune(out, c == U'ё' ? U'е' : c);
  }
  return out;
}

std::string transliterateRegionText(std::string_view text) {
  // а..я without ё (normalisation has turned it into е).
  static constexpr std::string_view kLatin[32] = {
      "a", "b", "v", "g", "d", "e",  "zh", "z",  "i",  "y",    "k", "l", "m", "n", "o",  "p",
      "r", "s", "t", "u", "f", "kh", "ts", "ch", "sh", "shch", "",  "y", "",  "e", "yu", "ya"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 1;
    char32_t c = decodeRune(text, pos, width);
    // The letters from а to я are consecutive in Unicode, so the distance from а is the index into
    // the table: "щука" becomes "shchuka". Capitals fall outside the range, so the text has to be
    // normalized first; all other characters are copied byte for byte.
    if (c >= U'а' && c <= U'я') {
      out.append(kLatin[c - U'а']);
    } else {
      out.append(text.substr(pos, width));
    }
    pos += width;
  }
  return out;
}

// Blank text or anything that is not a whole number reads as 0, which googleGeography takes as no
// region. A negative number is returned as it is, so callers have to test for it.
std::int64_t regionIdSetting(std::string_view value) {
  return parseInt(trimSpace(value)).value_or(0);
}

// Tables are matched by exact file name, so renaming an embedded file means changing it here too;
// files with other names are passed over.
RegionTables embeddedRegionTables() {
  RegionTables tables;
  for (std::size_t i = 0; i < embedded::regionTablesCount; ++i) {
    const auto& f = embedded::regionTables[i];
    std::string_view bytes(reinterpret_cast<const char*>(f.data), f.size);
    if (std::strcmp(f.name, "google-geography.csv.gz") == 0) tables.googleGeography = bytes;
    if (std::strcmp(f.name, "google-regions.csv.gz") == 0) tables.googleRegions = bytes;
    if (std::strcmp(f.name, "google-country-labels.csv.gz") == 0) tables.countryLabels = bytes;
    if (std::strcmp(f.name, "yandex-regions.csv.gz") == 0) tables.yandexRegions = bytes;
  }
  return tables;
}

// The shared instance is created by the first call, safely also when several threads make it at
// once. That call reads the geography; the larger lists wait until they are needed.
const RegionCatalogs& regionCatalogs() {
  static const RegionCatalogs catalogs(embeddedRegionTables());
  return catalogs;
}

// The first use creates the shared instance, and its constructor does the reading; afterwards this
// only returns the stored status.
Status loadGoogleGeography() {
  return regionCatalogs().geographyStatus();
}
Status loadRegionCatalogs() {
  return regionCatalogs().loadRegionCatalogs();
}
talvex::Result<std::vector<RegionCatalogInfo>> regionCatalogInfos() {
  return regionCatalogs().catalogInfos();
}
talvex::Result<std::vector<RegionOption>> regionCountries(std::string_view engine) {
  return regionCatalogs().regionCountries(engine);
}
talvex::Result<RegionOption> lookupRegion(std::string_view engine, std::int64_t id) {
  return regionCatalogs().lookupRegion(engine, id);
}
talvex::Result<RegionEntry> findRegion(std::string_view engine, std::int64_t id) {
  return regionCatalogs().findRegion(engine, id);
}
talvex::Result<RegionSearchResult> searchRegions(std::string_view engine, std::string_view query,
                                                 std::int64_t countryId,
                                                 std::optional<std::int64_t> parentId,
                                                 std::int64_t offset, std::int64_t limit) {
  return regionCatalogs().searchRegions(engine, query, countryId, parentId, offset, limit);
}
talvex::Result<GoogleGeography> googleGeography(std::int64_t countryId, std::int64_t regionId) {
  return regionCatalogs().googleGeography(countryId, regionId);
}

// JSON forms.

namespace {

// Gives null for a missing value, so the key stays present in the object instead of being left
// out.
Json optionalInt(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json toJson(const RegionPathItem& value) {
  Json j = Json::object();
  j["id"] = value.id;
  j["name"] = value.name;
  return j;
}

// Descriptive texts that are empty are left out, while the name, canonical name, status and both
// ids are written in any case, the ids as null when unknown.
Json toJson(const RegionOption& value) {
  Json j = Json::object();
  j["id"] = value.id;
  j["name"] = value.name;
  if (!value.localizedName.empty()) j["localizedName"] = value.localizedName;
  j["canonicalName"] = value.canonicalName;
  j["parentId"] = optionalInt(value.parentId);
  j["countryId"] = optionalInt(value.countryId);
  if (!value.countryName.empty()) j["countryName"] = value.countryName;
  if (!value.countryCode.empty()) j["countryCode"] = value.countryCode;
  if (!value.targetType.empty()) j["targetType"] = value.targetType;
  j["status"] = value.status;
  j["selectable"] = value.selectable;
  if (!value.reason.empty()) j["reason"] = value.reason;
  j["childrenCount"] = value.childrenCount;
  Json path = Json::array();
  for (const auto& item : value.path)
    path.push_back(toJson(item));
  j["path"] = std::move(path);
  return j;
}

// Zero values are left out, as regionSearchRequestFromJson reads a missing number as 0. The parent
// is written even when it is 0, because 0 asks for the top level while a missing parent sets no
// filter.
Json toJson(const RegionSearchRequest& value) {
  Json j = Json::object();
  j["engine"] = value.engine;
  j["query"] = value.query;
  if (value.countryId != 0) j["countryId"] = value.countryId;
  if (value.parentId) j["parentId"] = *value.parentId;
  if (value.offset != 0) j["offset"] = value.offset;
  if (value.limit != 0) j["limit"] = value.limit;
  return j;
}

Json toJson(const RegionSearchResult& value) {
  Json j = Json::object();
  Json items = Json::array();
  for (const auto& item : value.items)
    items.push_back(toJson(item));
  j["items"] = std::move(items);
  j["total"] = value.total;
  j["hasMore"] = value.hasMore;
  return j;
}

Json toJson(const RegionCatalogInfo& value) {
  Json j = Json::object();
  j["engine"] = value.engine;
  j["count"] = value.count;
  j["selectableCount"] = value.selectableCount;
  j["countryCount"] = value.countryCount;
  j["hierarchy"] = value.hierarchy;
  j["sourceUrl"] = value.sourceUrl;
  j["updatedAt"] = value.updatedAt;
  if (!value.warning.empty()) j["warning"] = value.warning;
  return j;
}

// Unknown keys are refused, and a missing or null key keeps the default. Only the types are
// checked here; the ranges are left to searchRegions.
talvex::Result<RegionSearchRequest> regionSearchRequestFromJson(const Json& value) {
  if (!value.is_object()) return fail("ожидается объект");
  if (auto st =
          checkKnownKeys(value, {"engine", "query", "countryId", "parentId", "offset", "limit"});
      !st) {
    return fail(st.error());
  }
  RegionSearchRequest out;
  auto text = [&](const char* key, std::string& field) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return ok();
    if (!it->is_string()) return fail(std::string("поле \"") + key + "\": ожидается текст");
    field = it->get<std::string>();
    return ok();
  };
  auto integer = [&](const char* key, std::optional<std::int64_t>& field) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return ok();
    if (it->is_number_integer()) {
      field = it->get<std::int64_t>();
      return ok();
    }
    if (it->is_number_float()) {
      double d = it->get<double>();
      // The range is tested before the cast, because converting a double outside the 64-bit range
      // is undefined; the bounds lie just inside it, and NaN fails both comparisons. The cast back
      // then lets through whole numbers only: 50.0 is read as 50, 50.5 is an error.
      if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
        field = static_cast<std::int64_t>(d);
        return ok();
      }
    }
    return fail(std::string("поле \"") + key + "\": ожидается целое число");
  };
  std::optional<std::int64_t> countryId, offset, limit;
  // The list is evaluated in full, left to right, before the loop starts, so all six fields are
  // read even after a failure, and the error returned is the first in this order.
  for (auto st :
       {text("engine", out.engine), text("query", out.query), integer("countryId", countryId),
        integer("parentId", out.parentId), integer("offset", offset), integer("limit", limit)}) {
    if (!st) return fail(st.error());
  }
  out.countryId = countryId.value_or(0);
  out.offset = offset.value_or(0);
  out.limit = limit.value_or(0);
  return out;
}

}  // namespace talvex::catalog

// The built-in region catalogues of Yandex and Google and the Google geography check.
//
// The program carries the services' published region lists as four gzip-compressed tables
// embedded in the executable: the Google geotarget list, the Google region-to-country table,
// the Russian names of Google countries and the Yandex region list. The geography table is read
// when the catalogues object is made (for the process-wide one: at start, loadGoogleGeography);
// the two catalogues are built on first use. A failed load is kept and returned by every later
// call; it is never retried.
//
// Thread contract: thread-safe. After loading everything is read without locks; the catalogue
// load runs once, and callers arriving during it wait for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "model/records.h"

namespace talvex::catalog {

struct RegionPathItem {
  std::int64_t id = 0;
  std::string name;  // the official name

  bool operator==(const RegionPathItem&) const = default;
};

// One region as the interface sees it.
struct RegionOption {
  std::int64_t id = 0;        // Yandex region id or Google criteria id
  std::string name;           // from the official list (Russian for Yandex, English for Google)
  std::string localizedName;  // the Russian name of a Google country; empty otherwise
  std::string canonicalName;  // Google: the name with its ancestors; Yandex: the name again
  std::optional<std::int64_t> parentId;   // Google only
  std::optional<std::int64_t> countryId;  // Google country of a confirmed Google region
  std::string countryName;                // the country's Russian name, else its official name
  std::string countryCode;                // two letters, from the Google list
  std::string targetType;   // Google: "Country", "Region", "City", ...; empty for Yandex
  std::string status;       // Google's status ("Active", ...); "available" for Yandex
  bool selectable = false;  // may be chosen for a project or a request
  std::string reason;       // why a Google region is not selectable
  std::int64_t childrenCount = 0;
  std::vector<RegionPathItem> path;  // top ancestor first, the region itself last

  bool operator==(const RegionOption&) const = default;
};

// The interface's search of a catalogue.
struct RegionSearchRequest {
  std::string engine;  // "yandex" or "google"
  std::string query;
  std::int64_t countryId = 0;
  std::optional<std::int64_t> parentId;  // 0 is a value: the top of the tree
  std::int64_t offset = 0;
  std::int64_t limit = 0;  // 0 means 50

  bool operator==(const RegionSearchRequest&) const = default;
};

struct RegionSearchResult {
  std::vector<RegionOption> items;
  std::int64_t total = 0;  // all matches
  bool hasMore = false;

  bool operator==(const RegionSearchResult&) const = default;
};

// The description of one catalogue.
struct RegionCatalogInfo {
  std::string engine;
  std::int64_t count = 0;
  std::int64_t selectableCount = 0;
  std::int64_t countryCount = 0;
  bool hierarchy = false;  // the catalogue has parents and countries
  std::string sourceUrl;   // where the list is published
  std::string updatedAt;   // the date of the list
  std::string warning;

  bool operator==(const RegionCatalogInfo&) const = default;
};

Json toJson(const RegionPathItem& value);
Json toJson(const RegionOption& value);
Json toJson(const RegionSearchRequest& value);
Json toJson(const RegionSearchResult& value);
Json toJson(const RegionCatalogInfo& value);
// Reads the interface's search; unknown keys and values of the wrong type are refused.
talvex::Result<RegionSearchRequest> regionSearchRequestFromJson(const Json& value);

// What the import and the settings' checks need of one region: far less than its description,
// so that confirming an id does not build the search catalogues.
struct RegionEntry {
  std::int64_t id = 0;
  std::string name;         // as in RegionOption
  bool selectable = false;  // as in RegionOption
  std::optional<std::int64_t> countryId;

  bool operator==(const RegionEntry&) const = default;
};

// The country and region a Google search uses; region 0 = the whole country.
struct GoogleGeography {
  std::int64_t countryId = 0;
  std::int64_t regionId = 0;

  bool operator==(const GoogleGeography&) const = default;
};

// The four tables, each gzip-compressed.
struct RegionTables {
  std::string_view googleGeography;  // "region id,country id" lines
  std::string_view googleRegions;    // Google's seven-column geotarget list with its header
  std::string_view countryLabels;    // "id","code","name" with a header
  std::string_view yandexRegions;    // "id;name" lines, CR LF
};

// The tables embedded in the executable.
RegionTables embeddedRegionTables();

// The lower-cased text with "ё" as "е" and white space collapsed to single blanks.
std::string normalizeRegionText(std::string_view text);
// Cyrillic lower-case letters spelt in Latin letters; every other character stays.
std::string transliterateRegionText(std::string_view text);

struct RegionCatalog;  // one built catalogue (internal)
const RegionCatalogInfo& catalogInfo(const RegionCatalog& catalog);

// The catalogues and the geography over one set of tables. The tables' bytes must outlive it.
class RegionCatalogs {
public:
  // Reads the geography table at once; its failure is kept (geographyStatus).
  explicit RegionCatalogs(RegionTables tables);
  ~RegionCatalogs();
  RegionCatalogs(const RegionCatalogs&) = delete;
  RegionCatalogs& operator=(const RegionCatalogs&) = delete;

  Status geographyStatus() const;
  // Builds the catalogues once; the first failure is kept and returned by every call.
  Status loadRegionCatalogs() const;

  // "yandex" or "google" (blanks and letter case ignored), loaded.
  talvex::Result<const RegionCatalog*> catalogFor(std::string_view engine) const;
  // The Yandex description, then the Google one.
  talvex::Result<std::vector<RegionCatalogInfo>> catalogInfos() const;
  // The selectable countries, described; empty for Yandex.
  talvex::Result<std::vector<RegionOption>> regionCountries(std::string_view engine) const;
  // One region, described, selectable or not; "регион отсутствует в официальном справочнике".
  talvex::Result<RegionOption> lookupRegion(std::string_view engine, std::int64_t id) const;
  // The same name, selectability and country as lookupRegion, from a compact id index (about 2 MB
  // for the shipped lists, where the search catalogues take some 32 MB): the import confirms its
  // projects' ids with it. Its table is read once; a damaged one fails as the catalogues would.
  talvex::Result<RegionEntry> findRegion(std::string_view engine, std::int64_t id) const;
  // Whether the search catalogues have been built (they are built on the first search or
  // description).
  bool searchCataloguesBuilt() const;
  // A page of the regions matching `query`: exact matches, then prefix matches, then the rest.
  talvex::Result<RegionSearchResult> searchRegions(std::string_view engine, std::string_view query,
                                                   std::int64_t countryId,
                                                   std::optional<std::int64_t> parentId,
                                                   std::int64_t offset, std::int64_t limit) const;
  talvex::Result<RegionSearchResult> searchRegions(const RegionSearchRequest& request) const;
  // Checks that a Google country (0 = Russia, 2643) and region fit together.
  talvex::Result<GoogleGeography> googleGeography(std::int64_t countryId,
                                                  std::int64_t regionId) const;
  // Marks the project for region review, then, when both ids are confirmed by the catalogues,
  // sets its Yandex and Google regions and Google country and clears the mark. True when set.
  bool applyImportedRegionIds(model::ImportedProject& project, std::int64_t yandexId,
                              std::int64_t googleId) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide catalogues over the embedded tables.
const RegionCatalogs& regionCatalogs();
// Reads the geography table (once; call at start); its kept failure.
Status loadGoogleGeography();
Status loadRegionCatalogs();
talvex::Result<std::vector<RegionCatalogInfo>> regionCatalogInfos();
talvex::Result<std::vector<RegionOption>> regionCountries(std::string_view engine);
talvex::Result<RegionOption> lookupRegion(std::string_view engine, std::int64_t id);
talvex::Result<RegionEntry> findRegion(std::string_view engine, std::int64_t id);
talvex::Result<RegionSearchResult> searchRegions(std::string_view engine, std::string_view query,
                                                 std::int64_t countryId,
                                                 std::optional<std::int64_t> parentId,
                                                 std::int64_t offset, std::int64_t limit);
talvex::Result<GoogleGeography> googleGeography(std::int64_t countryId, std::int64_t regionId);

// A region id from a snapshot setting: a decimal integer once surrounding white space is
// removed; 0 when missing or unreadable.
std::int64_t regionIdSetting(std::string_view value);
template <typename Map> std::int64_t regionIdSetting(const Map& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? 0 : regionIdSetting(it->second);
}

// Takes a project's regions from an imported snapshot of the other program when the catalogues
// confirm them. `Snapshot` has `format`, `columns` (each with `kind` and `settings`) and
// `settings`, the settings being maps from text to text. The Yandex column is kind 2, the Google
// column kind 3 (a later column replaces an earlier one); legacy text snapshots carry the ids in
// their own settings.
template <typename Snapshot>
bool applyImportedRegions(model::ImportedProject& project, const Snapshot& snapshot,
                          const RegionCatalogs& catalogs = regionCatalogs()) {
  std::int64_t yandexId = 0;
  std::int64_t googleId = 0;
  for (const auto& column : snapshot.columns) {
    if (column.kind == 2) yandexId = regionIdSetting(column.settings, "region_id");
    if (column.kind == 3) googleId = regionIdSetting(column.settings, "region_id");
  }
  if (snapshot.format == "Vantrel/legacy-text") {
    yandexId = regionIdSetting(snapshot.settings, "YandexRegion");
    googleId = regionIdSetting(snapshot.settings, "GoogleRegion");
  }
  return catalogs.applyImportedRegionIds(project, yandexId, googleId);
}

}  // namespace talvex::catalog

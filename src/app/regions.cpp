// Region look-ups: straight to the built-in catalogues, no store and no lock.
#include "catalog/regions.h"
#include "app/app.h"

namespace talvex::app {

// Forwards region queries to the catalogue module and returns its answers unfiltered; the
// catalogue listing alone makes an explicit load first, so a load error ends that call before the
// list is built.
Result<std::vector<catalog::RegionCatalogInfo>> App::getRegionCatalog() {
  if (auto st = catalog::loadRegionCatalogs(); !st) return fail(std::move(st.error()));
  return catalog::regionCatalogInfos();
}

Result<std::vector<catalog::RegionOption>> App::getRegionCountries(std::string_view engine) {
  return catalog::regionCountries(engine);
}

Result<catalog::RegionSearchResult>
App::searchRegions(const catalog::RegionSearchRequest& request) {
  // The request goes on whole, with no check or default applied here, so its rules belong to the
  // catalogue's search.
  return catalog::regionCatalogs().searchRegions(request);
}

Result<catalog::RegionOption> App::getRegion(std::string_view engine, std::int64_t regionId) {
  return catalog::lookupRegion(engine, regionId);
}

}  // namespace talvex::app

// Region look-ups: straight to the built-in catalogues, no store and no lock.
#include "provider/regions.h"
#include "app/app.h"

namespace talvex::app {

Result<std::vector<provider::RegionCatalogInfo>> App::getRegionCatalog() {
  if (auto st = provider::loadRegionCatalogs(); !st) return fail(std::move(st.error()));
  return provider::regionCatalogInfos();
}

Result<std::vector<provider::RegionOption>> App::getRegionCountries(std::string_view engine) {
  return provider::regionCountries(engine);
}

Result<provider::RegionSearchResult>
App::searchRegions(const provider::RegionSearchRequest& request) {
  return provider::regionCatalogs().searchRegions(request);
}

Result<provider::RegionOption> App::getRegion(std::string_view engine, std::int64_t regionId) {
  return provider::lookupRegion(engine, regionId);
}

}  // namespace talvex::app

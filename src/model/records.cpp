#include "model/records.h"

namespace talvex::model {

std::vector<std::string> CheckSources::forEngine(std::string_view engine) const {
  if (engine == kEngineYandex)
    return yandex;
  if (engine == kEngineGoogle)
    return google;
  if (engine == kEngineFrequency)
    return frequency;
  return {};
}

ProjectCheckSettings defaultProjectCheckSettings() {
  ProjectCheckSettings s;
  s.yandex = true;
  s.google = true;
  s.frequency = true;
  s.depth = 100;
  s.searchMode = "live";
  s.smartRetry = true;
  s.verifyNotFound = true;
  s.wordstat.mode = "basic";
  return s;
}

} // namespace talvex::model

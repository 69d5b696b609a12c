/*
 * Works on its own copy of the settings: fills in the default mode, then checks mode, regions and
 * devices in that order and returns at the first refusal, so a caller gets either fully normalised
 * settings or an error.
 */
#include "catalog/wordstat_settings.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace talvex::catalog {

talvex::Result<model::WordstatSettings>
normalizeWordstatSettings(model::WordstatSettings settings) {
  if (settings.mode.empty()) settings.mode = "basic";
  static const std::set<std::string> modes = {"basic", "phrase", "exact", "phrase_order",
                                              "exact_order"};
  if (!modes.contains(settings.mode)) return fail("выберите режим частотности Wordstat");
  if (settings.regionIds.size() >= 2) {
    return fail("для Wordstat выберите один регион: объединение регионов API пока не подтверждено");
  }
  for (auto id : settings.regionIds) {
    if (id < 0) return fail("укажите корректный регион Wordstat");
  }
  std::vector<std::string> devices;
  for (const auto& d : settings.devices) {
    if (d != "desktop" && d != "phone" && d != "tablet") {
      return fail("выберите поддерживаемые устройства Wordstat");
    }
    // Keeps the first occurrence, so the order survives: phone, desktop, phone becomes phone,
    // desktop. An empty list stays empty.
    if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
  }
  settings.devices = std::move(devices);
  return settings;
}

}  // namespace talvex::catalog

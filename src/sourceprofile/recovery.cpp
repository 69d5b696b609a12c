// Check settings and regions of an imported project, from a parsed snapshot or a stored archive.

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "catalog/regions.h"
#include "core/unicode.h"
#include "model/msgpack_detail.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/reader.h"

namespace talvex::sourceprofile {
namespace {

constexpr std::array<std::string_view, 5> kWordstatModes = {"basic", "phrase", "phrase_order",
                                                            "exact", "exact_order"};

std::string setting(const Settings& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t cut = text.find(',');
    out.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

// The depth both engines' profiles agree on, when every one that states a depth states the same
// allowed value.
std::int64_t agreedDepth(const model::SourceSnapshot& snapshot) {
  std::optional<std::int64_t> agreed;
  for (const auto& column : snapshot.columns) {
    if (column.kind != 2 && column.kind != 3) continue;
    auto it = column.settings.find("check_until");
    if (it == column.settings.end()) continue;
    auto depth = detail::parseDecimal(it->second);
    if (!depth) continue;
    if (*depth != 10 && *depth != 30 && *depth != 50 && *depth != 100) return 100;
    if (agreed && *agreed != *depth) return 100;
    agreed = *depth;
  }
  return agreed.value_or(100);
}

// The shape the region confirmation of the region catalogues reads.
struct RegionColumn {
  std::uint8_t kind = 0;
  Settings settings;
};
struct RegionSnapshot {
  std::string format;
  std::vector<RegionColumn> columns;
  Settings settings;
};

// The stored typed snapshot's view: unknown keys skipped.
Status readView(const msgpack::object& o, model::SourceSnapshotColumn& out) {
  return model::detail::readMap(o, out,
                                [](model::detail::MapReader& r, model::SourceSnapshotColumn& v) {
                                  r("kind", v.kind)("end", v.end)("enabled", v.enabled)(
                                      "enabled_known", v.enabledKnown)("settings", v.settings);
                                });
}

Status readView(const msgpack::object& o, model::SourceSnapshot& out) {
  auto reader = model::detail::MapReader::open(o);
  if (!reader) return fail(reader.error());
  model::SourceSnapshot v;
  (*reader)("format", v.format)("settings", v.settings);
  if (auto st = reader->status(); !st) return st;
  if (const msgpack::object* columns = reader->find("columns");
      columns != nullptr && columns->type != msgpack::type::NIL) {
    if (columns->type != msgpack::type::ARRAY) return fail("поле \"columns\": ожидается массив");
    v.columns.resize(columns->via.array.size);
    for (std::uint32_t i = 0; i < columns->via.array.size; ++i) {
      if (auto st = readView(columns->via.array.ptr[i], v.columns[i]); !st) return st;
    }
  }
  out = std::move(v);
  return ok();
}

}  // namespace

Result<model::SourceSnapshot> readStoredSnapshotView(std::string_view snapshotZstd) {
  auto bytes = decompressSource(snapshotZstd);
  if (!bytes) return fail(bytes.error());
  model::MsgpackLimits limits;
  limits.maxArray = static_cast<std::size_t>(detail::kMaxRows);
  auto handle = model::detail::unpackBounded(*bytes, limits);
  if (!handle) return fail(handle.error());
  model::SourceSnapshot view;
  if (auto st = readView(handle->get(), view); !st) return fail(st.error());
  return view;
}

bool applyCheckSettings(model::ImportedProject& project, std::string_view root,
                        const model::SourceSnapshot& snapshot,
                        const NormalizeCheckSettings& normalize) {
  const model::SourceSnapshotColumn* frequency = nullptr;
  for (const auto& column : snapshot.columns) {
    if (column.kind == 1) {
      frequency = &column;
      break;
    }
  }
  if (frequency == nullptr) return false;
  const std::string mode = setting(frequency->settings, "wordstat_mode");
  if (std::find(kWordstatModes.begin(), kWordstatModes.end(), mode) == kWordstatModes.end())
    return false;

  model::ProjectCheckSettings settings = model::defaultProjectCheckSettings();
  settings.wordstat.mode = mode;
  if (const std::string devices = setting(frequency->settings, "wordstat_devices");
      !devices.empty()) {
    settings.wordstat.devices = splitComma(devices);
  }

  const Settings file = readSourceSettings(project.sourcePath, root, {"WordstatRegions"});
  auto fromFile = file.find("WordstatRegions");
  std::string region = trimSpace(
      fromFile != file.end() ? fromFile->second : setting(frequency->settings, "region_id"));
  if (region.empty()) region = "0";
  auto regionId = detail::parseDecimal(region);
  if (!regionId || *regionId < 0) return false;
  if (*regionId > 0) {
    auto found = catalog::lookupRegion("yandex", *regionId);
    if (!found || !found->selectable) return false;
  }
  settings.wordstat.regionIds = {*regionId};

  for (const auto& column : snapshot.columns) {
    if (!column.enabledKnown) continue;
    if (column.kind == 1) settings.frequency = column.enabled;
    if (column.kind == 2) settings.yandex = column.enabled;
    if (column.kind == 3) settings.google = column.enabled;
  }
  settings.depth = agreedDepth(snapshot);

  auto normalized = normalize(settings);
  if (!normalized) return false;
  project.checkSettings = std::move(*normalized);
  return true;
}

bool applyRegions(model::ImportedProject& project, std::string_view root,
                  const model::SourceSnapshot& snapshot) {
  std::string yandex;
  std::string google;
  for (const auto& column : snapshot.columns) {
    if (column.kind == 2) yandex = setting(column.settings, "region_id");
    if (column.kind == 3) google = setting(column.settings, "region_id");
  }
  if (snapshot.format == "Vantrel/legacy-text") {
    yandex = setting(snapshot.settings, "YandexRegion");
    google = setting(snapshot.settings, "GoogleRegion");
  }
  const Settings file =
      readSourceSettings(project.sourcePath, root, {"YandexRegion", "GoogleRegion"});
  if (auto it = file.find("YandexRegion"); it != file.end()) yandex = it->second;
  if (auto it = file.find("GoogleRegion"); it != file.end()) google = it->second;

  RegionSnapshot regions;
  regions.columns.push_back({2, {{"region_id", yandex}}});
  regions.columns.push_back({3, {{"region_id", google}}});
  return catalog::applyImportedRegions(project, regions);
}

std::optional<model::ProjectCheckSettings>
recoverCheckSettings(std::string_view rawZstd, std::string_view snapshotZstd,
                     const model::ImportedProject& project,
                     const NormalizeCheckSettings& normalize) {
  auto view = readStoredSnapshotView(snapshotZstd);
  if (!view) return std::nullopt;
  auto raw = decompressSource(rawZstd);
  if (!raw) return std::nullopt;
  for (auto& column : view->columns) {
    if (column.kind != 1) continue;
    column.settings = parseWordstatProfile(*raw, view->format, column.end).value_or(Settings{});
  }
  model::ImportedProject copy = project;
  if (!applyCheckSettings(copy, "", *view, normalize)) return std::nullopt;
  return copy.checkSettings;
}

}  // namespace talvex::sourceprofile

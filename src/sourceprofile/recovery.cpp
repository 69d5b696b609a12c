// Check settings and regions of an imported project, from a parsed snapshot or a stored archive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/regions.h"
#include "core/unicode.h"
#include "model/msgpack_detail.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/msgpack_stream.h"
#include "sourceprofile/profile.h"
#include "sourceprofile/reader.h"

namespace talvex::sourceprofile {
namespace {

// These are the names parseWordstatProfile gives to its mode numbers. applyCheckSettings refuses
// any other mode, including the empty string that setting() returns for a missing key.
constexpr std::array<std::string_view, 5> kWordstatModes = {"basic", "phrase", "phrase_order",
                                                            "exact", "exact_order"};

// A missing key and a stored empty value look alike to the callers, so both end in the same
// fallback: an empty wordstat_mode is refused, an empty region_id becomes "0".
std::string setting(const Settings& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part
// rather than none. A caller that wants no parts for an empty text has to test for it first.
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
    // A depth that does not parse counts as not stated, so it does not break the agreement of the
    // others.
    if (!depth) continue;
    // 100 is both an allowed value and the fallback. Profiles with 30 and 30 give 30, while 30
    // with 50 gives 100, and a single 20 gives 100 at once whatever the other columns say.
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

// The view keys read straight from the MessagePack bytes: the keywords and the cells, nearly all
// of a large snapshot, are only stepped over, never built. What the tree reader would refuse is
// refused here too (a container where a value is expected, a key that is not a string, a repeated
// key, a value of the wrong type).
class ViewVisitor : public msgpack::null_visitor {
public:
  // The visitor writes straight into `out` while parsing, so `out` must outlive it, and after a
  // failed parse it may be half filled.
  explicit ViewVisitor(model::SourceSnapshot& out) : out_(out) {}

  bool visit_nil() { return value(Value{}); }
  bool visit_boolean(bool v) { return value(Value{Kind::flag, v, 0, 0, {}}); }
  bool visit_positive_integer(std::uint64_t v) {
    return value(Value{Kind::positive, false, v, 0, {}});
  }
  bool visit_negative_integer(std::int64_t v) {
    return value(Value{Kind::negative, false, 0, v, {}});
  }
  bool visit_float32(float) { return value(Value{Kind::other, false, 0, 0, {}}); }
  bool visit_float64(double) { return value(Value{Kind::other, false, 0, 0, {}}); }
  // The Value only borrows the bytes at `p`; key() and value() copy whatever is kept into a
  // std::string before they return.
  bool visit_str(const char* p, std::uint32_t n) {
    return value(Value{Kind::text, false, 0, 0, std::string_view(p, n)});
  }
  bool visit_bin(const char*, std::uint32_t) { return value(Value{Kind::other, false, 0, 0, {}}); }
  bool visit_ext(const char*, std::uint32_t) { return value(Value{Kind::other, false, 0, 0, {}}); }

  bool start_array(std::uint32_t) { return enter(false); }
  bool end_array() { return leave(); }
  bool start_map(std::uint32_t) { return enter(true); }
  // While inKey is set, value() sends a scalar to key(), and enter() refuses a container unless
  // the map is being skipped. The map's own frame is on top here, since start_map pushed it.
  bool start_map_key() {
    frames_.back().inKey = true;
    return true;
  }
  bool end_map_key() {
    frames_.back().inKey = false;
    return true;
  }
  bool end_map() { return leave(); }
  // setError keeps the first message, so a more exact one set by the visitor itself is not
  // replaced by this general one.
  void parse_error(std::size_t, std::size_t) {
    setError("неверный MessagePack: недопустимые данные");
  }
  void insufficient_bytes(std::size_t, std::size_t) {
    setError("неверный MessagePack: данные обрываются");
  }

  const std::optional<std::string>& error() const { return error_; }
  // Whether the next string is looked at: inside a value that is only stepped over it is not,
  // so its bytes need not be kept.
  bool wantsText() const { return frames_.empty() || frames_.back().role != Role::skip; }

private:
  // The place of an open container in the document; it decides what value() and enter() accept
  // inside it. A container whose parent has the role skip gets skip too, so a whole unread subtree
  // passes without checks.
  enum class Role { root, rootSettings, columns, column, columnSettings, skip };
  struct Frame {
    Role role;
    bool map = false;
    bool inKey = false;
    std::string key;  // the current key of a map read here
    // The keys met so far in this map, kept to refuse a repeat. It stays empty in a skipped map,
    // because key() returns before reaching it.
    std::set<std::string> keys;
  };
  // `other` covers floats, binary and extension data, which no field read here accepts; under an
  // unread key they pass unnoticed.
  enum class Kind { nil, flag, positive, negative, text, other };
  struct Value {
    Kind kind = Kind::nil;
    bool flag = false;
    std::uint64_t positive = 0;
    std::int64_t negative = 0;
    std::string_view text;
  };

  // Returning false lets a callback end with "return setError(...)", which tells the MessagePack
  // parser to stop.
  bool setError(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  // A string key of a map read here; a settings map also takes it as the entry's name.
  bool key(Frame& f, const Value& v) {
    if (f.role == Role::skip) return true;
    if (v.kind != Kind::text) return setError("неверный MessagePack: ожидается строковый ключ");
    f.key = std::string(v.text);
    if (!f.keys.insert(f.key).second)
      return setError("неверный MessagePack: повторяющийся ключ \"" + f.key + "\"");
    return true;
  }

  // Handles each scalar, as a key or as a value according to the top frame. With no frame open the
  // scalar is the top-level object itself, which has to be a map.
  bool value(const Value& v) {
    if (frames_.empty()) return setError("неверный MessagePack: ожидается словарь");
    Frame& f = frames_.back();
    if (f.map && f.inKey) return key(f, v);
    switch (f.role) {
    case Role::skip:
      return true;
    case Role::columns:
      return setError("неверный MessagePack: поле \"columns\": ожидается словарь");
    case Role::root:
      // A nil under a known root key counts as an absent key and leaves the default: "format" with
      // nil keeps the format empty. Inside a settings map, by contrast, nil is refused like any
      // other value that is not text.
      if (f.key == "format" && v.kind != Kind::nil) {
        if (v.kind != Kind::text)
          return setError("неверный MessagePack: поле \"format\": ожидается строка");
        out_.format = std::string(v.text);
      } else if ((f.key == "settings" || f.key == "columns") && v.kind != Kind::nil) {
        return setError("неверный MessagePack: поле \"" + f.key + "\": ожидается " +
                        (f.key == "columns" ? "массив" : "словарь"));
      }
      return true;
    case Role::rootSettings:
    case Role::columnSettings: {
      if (v.kind != Kind::text)
        return setError("неверный MessagePack: поле \"settings\": ожидается строка");
      // columns.back() is the column being read, since enter() appends it when its map opens and
      // the next column cannot open before this one closes.
      auto& settings = f.role == Role::rootSettings ? out_.settings : out_.columns.back().settings;
      settings[f.key] = std::string(v.text);
      return true;
    }
    case Role::column:
      return columnValue(f.key, v);
    }
    return true;
  }

  // Stores one scalar field of the column opened last. Nil leaves the field at its default, and
  // names not listed here are passed over, so extra fields do not fail the read.
  bool columnValue(const std::string& name, const Value& v) {
    if (v.kind == Kind::nil) return true;
    model::SourceSnapshotColumn& c = out_.columns.back();
    auto wrong = [&](const char* expected) {
      return setError("неверный MessagePack: поле \"" + name + "\": " + expected);
    };
    if (name == "kind") {
      // The bound keeps the cast to eight bits exact; without it 257 would turn into kind 1, a
      // frequency column.
      if (v.kind != Kind::positive || v.positive > 255) return wrong("ожидается число 0-255");
      c.kind = static_cast<std::uint8_t>(v.positive);
    } else if (name == "end") {
      if (v.kind == Kind::negative) {
        c.end = v.negative;
      } else if (v.kind == Kind::positive && v.positive <= static_cast<std::uint64_t>(INT64_MAX)) {
        c.end = static_cast<std::int64_t>(v.positive);
      } else {
        return wrong("ожидается целое число");
      }
    } else if (name == "enabled" || name == "enabled_known") {
      if (v.kind != Kind::flag) return wrong("ожидается логическое значение");
      (name == "enabled" ? c.enabled : c.enabledKnown) = v.flag;
    }
    return true;
  }

  // Chooses the role of a newly opened container from the parent's role and current key, then
  // pushes its frame. The role starts as skip, so a container under a key not named here is
  // stepped over with everything nested in it.
  bool enter(bool map) {
    Role role = Role::skip;
    if (frames_.empty()) {
      if (!map) return setError("неверный MessagePack: ожидается словарь");
      role = Role::root;
    } else {
      Frame& parent = frames_.back();
      // A container used as a map key is let through only in a skipped map, where keys are not
      // looked at.
      if (parent.map && parent.inKey) {
        if (parent.role != Role::skip)
          return setError("неверный MessagePack: ожидается строковый ключ");
      } else {
        switch (parent.role) {
        case Role::skip:
          break;
        case Role::root:
          if (parent.key == "settings") {
            if (!map) return setError("неверный MessagePack: поле \"settings\": ожидается словарь");
            role = Role::rootSettings;
          } else if (parent.key == "columns") {
            if (map) return setError("неверный MessagePack: поле \"columns\": ожидается массив");
            role = Role::columns;
          }
          break;
        case Role::columns:
          if (!map) return setError("неверный MessagePack: поле \"columns\": ожидается словарь");
          // The column is appended before its first field arrives, so columnValue() and the
          // settings branch of value() have a back() to write to. An empty map still yields a
          // column with default values.
          out_.columns.emplace_back();
          role = Role::column;
          break;
        case Role::column:
          if (parent.key == "settings") {
            if (!map) return setError("неверный MessagePack: поле \"settings\": ожидается словарь");
            role = Role::columnSettings;
          } else if (parent.key == "kind" || parent.key == "end" || parent.key == "enabled" ||
                     parent.key == "enabled_known") {
            return setError("неверный MessagePack: поле \"" + parent.key +
                            "\": ожидается значение");
          }
          break;
        case Role::rootSettings:
        case Role::columnSettings:
          return setError("неверный MessagePack: поле \"settings\": ожидается строка");
        }
      }
      if (parent.role == Role::root && parent.key == "format")
        return setError("неверный MessagePack: поле \"format\": ожидается строка");
    }
    // This push may move the frames in memory, so a reference to the parent frame must not be used
    // after it.
    frames_.push_back(Frame{role, map, false, {}, {}});
    return true;
  }

  bool leave() {
    frames_.pop_back();
    return true;
  }

  model::SourceSnapshot& out_;
  // The open containers, innermost last; empty before the top-level map opens and after it closes.
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

}  // namespace

// Unpacks and parses the stored blob as one stream, with ViewVisitor filling `view` on the way.
// The result has the format, settings and column fields but no keywords or cells, so it cannot
// stand in for a full snapshot. On an error the partly filled view is dropped.
Result<model::SourceSnapshot> readStoredSnapshotView(std::string_view snapshotZstd) {
  model::MsgpackLimits limits;
  limits.maxArray = static_cast<std::size_t>(detail::kMaxRows);
  model::SourceSnapshot view;
  ViewVisitor visitor(view);
  try {
    MsgpackStream stream(snapshotZstd, kMaxSourceBytes, limits, visitor);
    if (auto st = stream.read(); !st) return fail(st.error());
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  }
  return view;
}

// Builds complete settings from the defaults, the first frequency column, the settings file and
// the engine columns, then has `normalize` check them. The project is assigned only at the very
// end, so a false return leaves it as it was.
bool applyCheckSettings(model::ImportedProject& project, std::string_view root,
                        const model::SourceSnapshot& snapshot,
                        const NormalizeCheckSettings& normalize) {
  // The first column of kind 1 alone supplies the mode, devices and region; later ones can still
  // affect the enabled flag below.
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
  // With no device stored, the default devices stay; splitting the empty text would replace them
  // with one empty name.
  if (const std::string devices = setting(frequency->settings, "wordstat_devices");
      !devices.empty()) {
    settings.wordstat.devices = splitComma(devices);
  }

  const Settings file = readSourceSettings(project.sourcePath, root, {"WordstatRegions"});
  auto fromFile = file.find("WordstatRegions");
  // A key present in the file wins over the snapshot even when its value is empty, and an empty
  // value then means region 0. The "invalid" that readSourceSettings puts in for an unusable file
  // is not a number, so it ends in a false return instead of a silent fallback to the snapshot.
  std::string region = trimSpace(
      fromFile != file.end() ? fromFile->second : setting(frequency->settings, "region_id"));
  if (region.empty()) region = "0";
  auto regionId = detail::parseDecimal(region);
  if (!regionId || *regionId < 0) return false;
  // Region 0 stands for all regions and skips the catalogue; any other id must be found there and
  // be selectable.
  if (*regionId > 0) {
    auto found = catalog::findRegion("yandex", *regionId);
    if (!found || !found->selectable) return false;
  }
  settings.wordstat.regionIds = {*regionId};

  for (const auto& column : snapshot.columns) {
    // A column whose enabled state is unknown leaves the default in place. When several columns of
    // one kind state it, the last one wins.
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

// Gathers one region per engine from up to three sources, each overriding the one before: the
// engine columns, the snapshot's own settings for the legacy text format, and the settings file.
// The final pair goes to the region catalogue, whose answer is returned.
bool applyRegions(model::ImportedProject& project, std::string_view root,
                  const model::SourceSnapshot& snapshot) {
  std::string yandex;
  std::string google;
  for (const auto& column : snapshot.columns) {
    if (column.kind == 2) yandex = setting(column.settings, "region_id");
    if (column.kind == 3) google = setting(column.settings, "region_id");
  }
  // For this format the column values are replaced even when the snapshot lacks the key, which
  // leaves the region empty.
  if (snapshot.format == "Vantrel/legacy-text") {
    yandex = setting(snapshot.settings, "YandexRegion");
    google = setting(snapshot.settings, "GoogleRegion");
  }
  const Settings file =
      readSourceSettings(project.sourcePath, root, {"YandexRegion", "GoogleRegion"});
  // Only keys present in the file override. An "invalid" value does so too, so an unusable file is
  // not hidden behind the snapshot's region.
  if (auto it = file.find("YandexRegion"); it != file.end()) yandex = it->second;
  if (auto it = file.find("GoogleRegion"); it != file.end()) google = it->second;

  RegionSnapshot regions;
  // Both engines are passed even with an empty region, numbered 2 and 3 like the snapshot columns.
  regions.columns.push_back({2, {{"region_id", yandex}}});
  regions.columns.push_back({3, {{"region_id", google}}});
  return catalog::applyImportedRegions(project, regions);
}

// Works out the check settings again from the two stored blobs: the view gives the columns, and
// the raw source is searched once more for the Wordstat profile. Any failure gives nothing, and
// the caller's project is not changed.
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
    // The stored settings of a frequency column are replaced, not merged. When no single profile
    // is found they become empty, and if that is the first such column, applyCheckSettings then
    // fails on the missing mode.
    column.settings = parseWordstatProfile(*raw, view->format, column.end).value_or(Settings{});
  }
  model::ImportedProject copy = project;
  // The empty root makes readSourceSettings find the top folder from the project's source path, so
  // a settings file on disk still takes part in the recovery.
  if (!applyCheckSettings(copy, "", *view, normalize)) return std::nullopt;
  return copy.checkSettings;
}

}  // namespace talvex::sourceprofile

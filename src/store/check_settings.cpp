// Project check settings: `project_check_settings` (one compact JSON text per project).

#include "store/check_settings.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "catalog/regions.h"
#include "catalog/wordstat_settings.h"
#include "core/json.h"
#include "core/quote.h"
#include "model/json.h"
#include "sourceprofile/profile.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/migrate_steps.h"
#include "store/source/repairs.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

constexpr std::array<std::string_view, 3> kSearchModes = {"auto", "live", "search_api"};
constexpr std::array<std::string_view, 3> kYandexSources = {"xmlriver", "xmlstock", "xmlproxy"};
constexpr std::array<std::string_view, 2> kGoogleSources = {"xmlriver", "xmlstock"};
constexpr std::array<std::string_view, 1> kFrequencySources = {"xmlriver"};

// Compares exactly, letter case included, so "Auto" is not a search mode.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& allowed, std::string_view value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Keeps the first occurrence of each id in the given order: xmlstock, xmlriver, xmlstock becomes
// xmlstock, xmlriver. One id outside `allowed` fails the whole list, and an empty list stays
// empty.
template <std::size_t N>
Result<std::vector<std::string>> normalizeSources(const std::vector<std::string>& ids,
                                                  const std::array<std::string_view, N>& allowed) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!oneOf(allowed, id))
      return fail(std::string("источник ") + quote(id) + " " + errors::kSourceNotForColumn);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Whether any run of the project is running, read on the caller's connection.
bool projectRunning(SQLite::Database& db, std::string_view projectId) {
  // EXISTS gives exactly one row, so the result of executeStep() needs no test. SQLiteCpp throws
  // on a database error, which is why the caller wraps this function in attempt().
  SQLite::Statement q(db, "SELECT EXISTS(SELECT 1 FROM checks WHERE project_id = ? AND "
                          "status = 'running')");
  bindText(q, 1, projectId);
  q.executeStep();
  return q.getColumn(0).getInt() != 0;
}

// ---- decoding the stored text onto the defaults ----

struct DecodeError {};

template <typename T> void readField(const Json& object, const char* key, T& out);

// The readScalar overloads convert nothing: a value of another JSON type throws DecodeError, so
// neither 1 nor "true" is a bool. decodeStored() turns the throw into its error.
void readScalar(const Json& v, bool& out) {
  if (!v.is_boolean()) throw DecodeError{};
  out = v.get<bool>();
}
void readScalar(const Json& v, std::int64_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Converting a larger unsigned value would wrap to a negative number; 9223372036854775808, one
    // above INT64_MAX, is refused instead.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw DecodeError{};
    out = v.get<std::int64_t>();
    return;
  }
  throw DecodeError{};
}
void readScalar(const Json& v, std::string& out) {
  if (!v.is_string()) throw DecodeError{};
  out = v.get<std::string>();
}
// Elements go to a local list first, so `out` keeps its old value when one of them is bad. A null
// element fails, unlike a null field, because readField()'s test for null is not applied to
// elements. An empty array replaces the default with an empty list.
template <typename T> void readScalar(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) throw DecodeError{};
  std::vector<T> list;
  for (const auto& e : v) {
    T item{};
    readScalar(e, item);
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

// A key missing or null keeps the value it had (the default); unknown keys are never looked at.
template <typename T> void readField(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  readScalar(*it, out);
}

// Returns a null pointer for a missing or null group, so the caller leaves that group's defaults
// whole; another non-object value throws. The pointer refers into `object` and must not outlive
// it.
const Json* nestedObject(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw DecodeError{};
  return &*it;
}

// Lays the stored text over the default record: {"depth":50} yields the defaults with depth 50,
// while {"depth":"50"} fails. Types are checked here but not values, so a depth of 20 decodes and
// is refused later by normalizeProjectCheckSettings().
Result<model::ProjectCheckSettings> decodeStored(std::string_view text) {
  auto parsed = parseStrictJson(text);
  // Valid JSON that is not an object, such as a list, fails like broken text.
  if (!parsed || !parsed->is_object()) return fail(errors::kReadCheckSettings);
  model::ProjectCheckSettings s = model::defaultProjectCheckSettings();
  try {
    const Json& j = *parsed;
    readField(j, "yandex", s.yandex);
    readField(j, "google", s.google);
    readField(j, "frequency", s.frequency);
    readField(j, "depth", s.depth);
    readField(j, "searchMode", s.searchMode);
    readField(j, "smartRetry", s.smartRetry);
    readField(j, "verifyNotFound", s.verifyNotFound);
    if (const Json* w = nestedObject(j, "wordstat")) {
      readField(*w, "mode", s.wordstat.mode);
      readField(*w, "regionIds", s.wordstat.regionIds);
      readField(*w, "devices", s.wordstat.devices);
    }
    if (const Json* src = nestedObject(j, "sources")) {
      readField(*src, "yandex", s.sources.yandex);
      readField(*src, "google", s.sources.google);
      readField(*src, "frequency", s.sources.frequency);
    }
  } catch (const DecodeError&) {
    return fail(errors::kReadCheckSettings);
  } catch (const std::exception&) {
    return fail(errors::kReadCheckSettings);
  }
  return s;
}

Status checkWordstatRegions(const model::ProjectCheckSettings& s) {
  for (std::int64_t id : s.wordstat.regionIds) {
    // Id 0 needs no catalogue entry; an empty list passes too.
    if (id == 0) continue;
    auto region = catalog::findRegion("yandex", id);
    if (!region || !region->selectable) return fail(errors::kWordstatRegionUnconfirmed);
  }
  return ok();
}

Result<model::ProjectCheckSettings> readStored(SQLite::Database& db, const Context& ctx,
                                               std::string_view projectId) {
  // Three outcomes are kept apart: an error in the outer Result, an empty optional for no row, and
  // the text itself.
  auto text = attempt(ctx, [&]() -> std::optional<std::string> {
    SQLite::Statement q(db,
                        "SELECT settings_json FROM project_check_settings WHERE project_id = ?");
    bindText(q, 1, projectId);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  });
  if (!text) return fail(text.error());
  if (!*text) return model::defaultProjectCheckSettings();
  auto decoded = decodeStored(**text);
  if (!decoded) return decoded;
  // Stored text gets the same checks as new input, so a row with an unaccepted value fails the
  // read; an unconfirmed region is the exception, handled below.
  auto normalized = normalizeProjectCheckSettings(*decoded);
  if (!normalized) return normalized;
  // A region the catalogue stopped confirming would make every read fail, and with it every
  // check and edit of the project: read it as no region. Saving still validates.
  if (!checkWordstatRegions(*normalized)) normalized->wordstat.regionIds.clear();
  return normalized;
}

}  // namespace

Result<model::ProjectCheckSettings>
normalizeProjectCheckSettings(const model::ProjectCheckSettings& settings) {
  // Works on a copy, so the caller's record stays as it was. The checks stop at the first failure,
  // so their order decides which error is reported when several values are wrong.
  model::ProjectCheckSettings s = settings;
  if (s.depth != 10 && s.depth != 30 && s.depth != 50 && s.depth != 100)
    return fail(errors::kBadSettingsDepth);
  if (!oneOf(kSearchModes, s.searchMode)) return fail(errors::kBadSearchMode);
  // A stored record names its mode; only a frequency request may leave it to the default.
  if (s.wordstat.mode.empty()) return fail(errors::kBadWordstatMode);
  auto wordstat = catalog::normalizeWordstatSettings(s.wordstat);
  if (!wordstat) return fail(wordstat.error());
  s.wordstat = std::move(*wordstat);
  // The three lists have different allowed ids: xmlproxy is accepted for yandex and refused for
  // google.
  auto yandex = normalizeSources(settings.sources.yandex, kYandexSources);
  if (!yandex) return fail(yandex.error());
  auto google = normalizeSources(settings.sources.google, kGoogleSources);
  if (!google) return fail(google.error());
  auto frequency = normalizeSources(settings.sources.frequency, kFrequencySources);
  if (!frequency) return fail(frequency.error());
  s.sources.yandex = std::move(*yandex);
  s.sources.google = std::move(*google);
  s.sources.frequency = std::move(*frequency);
  return s;
}

Result<model::ProjectCheckSettings>
validateProjectCheckSettings(const model::ProjectCheckSettings& settings) {
  auto normalized = normalizeProjectCheckSettings(settings);
  if (!normalized) return normalized;
  if (auto st = checkWordstatRegions(*normalized); !st) return fail(st.error());
  return normalized;
}

// Also serves as the equality test in writeProjectCheckSettings(): both records are encoded here,
// so a stored row with another key order still compares equal.
std::string checkSettingsJson(const model::ProjectCheckSettings& settings) {
  return dumpJson(model::toJson(settings));
}

Result<model::ProjectCheckSettings> readProjectCheckSettings(Tx& tx, std::string_view projectId) {
  return readStored(tx.db(), tx.ctx(), projectId);
}

Result<model::ProjectCheckSettings> projectCheckSettings(Store& store, const Context& ctx,
                                                         std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<model::ProjectCheckSettings> {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
    return readProjectCheckSettings(tx, projectId);
  });
}

Status writeProjectCheckSettings(Tx& tx, std::string_view projectId,
                                 const std::optional<model::ProjectCheckSettings>& settings) {
  // No settings means that the row is left alone, not that it is reset to the defaults.
  if (!settings) return ok();
  auto normalized = validateProjectCheckSettings(*settings);
  if (!normalized) return fail(normalized.error());
  std::string text = checkSettingsJson(*normalized);
  // Read on the transaction's own connection, so it also sees a run that the caller has written
  // earlier in the same transaction.
  auto running = attempt(tx.ctx(), [&] { return projectRunning(tx.db(), projectId); });
  if (!running) return fail(running.error());
  if (*running) {
    // The stored side is decoded, normalised and encoded again instead of compared raw. A row that
    // lacks a key thus counts as holding its default, and with no row the defaults themselves pass
    // during a run.
    auto stored = readProjectCheckSettings(tx, projectId);
    if (!stored) return fail(stored.error());
    if (checkSettingsJson(*stored) != text) return fail(errors::kSettingsCheckRunning);
  }
  // The upsert replaces the whole text, so keys in the old row that the record does not know are
  // lost.
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "INSERT INTO project_check_settings(project_id, settings_json) "
                                 "VALUES (?, ?) ON CONFLICT(project_id) DO UPDATE SET "
                                 "settings_json = excluded.settings_json");
    bindText(q, 1, projectId);
    bindText(q, 2, text);
    q.exec();
  });
}

Status writeImportedProjectCheckSettings(Tx& tx, const model::ImportedProject& record) {
  // With no source path the existing row does not block the write, and record.checkSettings, when
  // present, replaces it.
  if (!record.sourcePath.empty()) {
    auto hasRow = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(), "SELECT EXISTS(SELECT 1 FROM project_check_settings WHERE "
                                   "project_id = ?)");
      bindText(q, 1, record.id);
      q.executeStep();
      return q.getColumn(0).getInt() != 0;
    });
    if (!hasRow) return fail(hasRow.error());
    if (*hasRow) return ok();
  }
  return writeProjectCheckSettings(tx, record.id, record.checkSettings);
}

Result<model::ProjectCheckSettings>
saveProjectCheckSettings(Store& store, const Context& ctx, std::string_view projectId,
                         const model::ProjectCheckSettings& settings) {
  // Validated before locking, so bad input neither waits for the trash lock nor holds up others.
  auto normalized = validateProjectCheckSettings(settings);
  if (!normalized) return normalized;
  // `hold` lives to the end of the function, past withWrite(), so the lock covers everything from
  // the visibility test to the commit.
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return fail(hold.error());
  return withWrite(store, ctx, [&](Tx& tx) -> Result<model::ProjectCheckSettings> {
    struct State {
      bool visible = false;
      bool running = false;
    };
    auto state = attempt(tx.ctx(), [&] {
      SQLite::Statement q(tx.db(), R"sql(
SELECT
  EXISTS(SELECT 1 FROM projects p WHERE p.id = ?1
         AND NOT EXISTS(SELECT 1 FROM archive_projects a WHERE a.project_id = p.id)),
  EXISTS(SELECT 1 FROM checks c WHERE c.project_id = ?1 AND c.status = 'running')
)sql");
      bindText(q, 1, projectId);
      q.executeStep();
      return State{q.getColumn(0).getInt() != 0, q.getColumn(1).getInt() != 0};
    });
    if (!state) return fail(state.error());
    // Visibility is tested first: a trashed project with a running run is reported as unavailable.
    if (!state->visible) return fail(errors::kProjectUnavailable);
    // This comes before writeProjectCheckSettings(), whose own test would let unchanged settings
    // through.
    if (state->running) return fail(errors::kSettingsCheckRunning);
    if (auto st = writeProjectCheckSettings(tx, projectId, *normalized); !st)
      return fail(st.error());
    return normalized;
  });
}

std::optional<model::ProjectCheckSettings>
recoverCheckSettings(std::string_view rawZstd, std::string_view snapshotZstd,
                     const model::ImportedProject& record) {
  // The normaliser passed on does not run checkWordstatRegions(), so
  // restoreImportedCheckSettings() validates the result again.
  return sourceprofile::recoverCheckSettings(rawZstd, snapshotZstd, record,
                                             normalizeProjectCheckSettings);
}

Status migrateProjectCheckSettings(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  // IF NOT EXISTS lets this run against a database that already has the table. The primary key is
  // what ON CONFLICT(project_id) and INSERT OR IGNORE act on, and the cascade drops the settings
  // with their project where foreign keys are enforced.
  return execSql(*lease, R"sql(
CREATE TABLE IF NOT EXISTS project_check_settings (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  settings_json TEXT NOT NULL
);
)sql");
}

Status restoreImportedCheckSettings(Store& store, const CheckSettingsRecovery& recover) {
  auto lease = store.acquire(Context::background());
  if (!lease) return fail(lease.error());
  struct Candidate {
    std::string id;
    std::string sourcePath;
  };
  // The candidates first, with the query closed before any write. A text-format snapshot states no
  // Wordstat profile, so its project is not tried (and its archive not unpacked) at every start.
  auto candidates = attempt(lease->ctx(), [&] {
    std::vector<Candidate> out;
    // The inner joins drop projects with no current snapshot, and the NOT EXISTS tests drop those
    // with settings or a running run.
    SQLite::Statement q(lease->db(), R"sql(
SELECT p.id, p.source_path FROM projects p
JOIN source_current sc ON sc.project_id = p.id
JOIN source_snapshots ss ON ss.check_id = sc.check_id
WHERE p.source_path <> ''
  AND ss.format <> 'Vantrel/legacy-text'
  AND NOT EXISTS(SELECT 1 FROM project_check_settings s WHERE s.project_id = p.id)
  AND NOT EXISTS(SELECT 1 FROM checks c WHERE c.project_id = p.id AND c.status = 'running')
  AND )sql" + repairNotTried(kRepairCheckSettings) +
                                         R"sql(
ORDER BY p.id
)sql");
    while (q.executeStep())
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  });
  if (!candidates) return fail(candidates.error());
  for (const auto& c : *candidates) {
    // Blobs are loaded one project at a time, so the archives of all candidates are not held in
    // memory together.
    struct Blobs {
      std::string raw;
      std::string snapshot;
    };
    auto blobs = attempt(lease->ctx(), [&] {
      SQLite::Statement q(lease->db(), R"sql(
SELECT ss.raw_zstd, ss.snapshot_zstd FROM source_current sc
JOIN source_snapshots ss ON ss.check_id = sc.check_id WHERE sc.project_id = ?
)sql");
      bindText(q, 1, c.id);
      Blobs b;
      if (q.executeStep()) {
        b.raw = q.getColumn(0).getString();
        b.snapshot = q.getColumn(1).getString();
      }
      return b;
    });
    if (!blobs) return fail(blobs.error());
    model::ImportedProject record;
    record.id = c.id;
    record.sourcePath = c.sourcePath;
    auto recovered = recover(blobs->raw, blobs->snapshot, record);
    // Drops this project's archives before the database writes; `recovered` is a record of its
    // own.
    blobs = Blobs{};
    // Tried over this snapshot, whatever came of it: a failure is not tried again until the
    // project is imported again or gets another current snapshot.
    if (auto st = recordRepairTried(*lease, c.id, kRepairCheckSettings); !st) return st;
    // A project that yields nothing or fails validation is skipped, already marked as tried, and
    // the loop goes on. A database error, by contrast, ends the repair.
    if (!recovered) continue;
    auto valid = validateProjectCheckSettings(*recovered);
    if (!valid) continue;
    auto st = attempt(lease->ctx(), [&] {
      // OR IGNORE keeps a row that appeared after the candidates were listed, so the repair does
      // not overwrite settings.
      SQLite::Statement q(lease->db(), "INSERT OR IGNORE INTO project_check_settings(project_id, "
                                       "settings_json) VALUES (?, ?)");
      bindText(q, 1, c.id);
      bindText(q, 2, checkSettingsJson(*valid));
      q.exec();
    });
    if (!st) return st;
  }
  return ok();
}

// Step 13 of the migration chain.
Status restoreImportedCheckSettings(Store& store) {
  // Delegates to the overload above; this form has the same signature as
  // migrateProjectCheckSettings().
  return restoreImportedCheckSettings(store, recoverCheckSettings);
}

}  // namespace talvex::store

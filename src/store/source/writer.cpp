// The source history writer: one save of one snapshot in one transaction.

#include "store/source/writer.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/ids.h"
#include "core/unicode.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/numbers.h"
#include "store/db.h"
#include "store/run_digests.h"
#include "store/source/archive.h"
#include "store/source/errors.h"
#include "store/store.h"

namespace talvex::store {
namespace {

constexpr std::uint8_t kFrequency = 1;
constexpr std::uint8_t kYandex = 2;
constexpr std::uint8_t kGoogle = 3;

// The longest run label the user may give, in characters.
constexpr std::size_t kMaxRunLabel = 120;
// A file of this size or more is a large save (the importer's own threshold).
constexpr std::size_t kLargeSaveBytes = std::size_t{4} << 20;

// A label taken from a file name, held to the rule of the labels the user gives (valid UTF-8, at
// most 120 characters): a longer one is cut, so that the run can still be labelled again and its
// label read by other devices.
std::string runLabel(std::string_view label) {
  return trimSpace(truncateRunes(toValidUTF8(label), kMaxRunLabel));
}

std::string contentSha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Exactly 32 bytes written as hexadecimal digits of either case.
bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Binds bytes as a BLOB; an empty one stays a zero-length blob (a null pointer would bind NULL).
// The bytes must outlive the statement's execution.
void bindBlob(SQLite::Statement& q, int index, std::string_view bytes) {
  static const char kEmpty = 0;
  q.bindNoCopy(index, bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data(),
               static_cast<int>(bytes.size()));
}

void bindAverage(SQLite::Statement& q, int index, std::optional<double> value) {
  if (value) {
    q.bind(index, *value);
  } else {
    q.bind(index);
  }
}

}  // namespace

// The statements of one transaction, each prepared at its first use and reused afterwards.
class SourceStatements {
public:
  explicit SourceStatements(SQLite::Database& db) : db_(db) {}

  // The statement for `sql`, reset with its bindings cleared.
  SQLite::Statement& get(std::string_view sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end()) {
      auto stmt = std::make_unique<SQLite::Statement>(db_, std::string(sql));
      it = kept_.emplace(sql, std::move(stmt)).first;
    } else {
      it->second->reset();
      it->second->clearBindings();
    }
    return *it->second;
  }

private:
  SQLite::Database& db_;
  std::unordered_map<std::string_view, std::unique_ptr<SQLite::Statement>> kept_;
};

namespace {

std::int64_t checkDepth(const model::SourceSnapshotColumn& column) {
  auto it = column.settings.find("check_until");
  if (it == column.settings.end()) return 0;
  return sourceprofile::parseDecimal(it->second).value_or(0);
}

// The connection settings of a bulk save while it lasts: no wait for the disk at each commit,
// the journal copied into the database every 8192 pages. The previous values come back when it
// ends, read before and written without the save's context (a cancelled save still restores).
class BulkSettings {
public:
  explicit BulkSettings(Lease& lease) : lease_(lease) {
    auto read = attempt(lease_.ctx(), [&] {
      SQLite::Statement sync(lease_.db(), "PRAGMA synchronous");
      SQLite::Statement checkpoint(lease_.db(), "PRAGMA wal_autocheckpoint");
      synchronous_ = sync.executeStep() ? sync.getColumn(0).getInt() : 2;
      autocheckpoint_ = checkpoint.executeStep() ? checkpoint.getColumn(0).getInt() : 1000;
    });
    if (read)
      changed_ = execSql(lease_, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 8192")
                     .has_value();
  }
  ~BulkSettings() {
    if (!changed_) return;
    const Context ctx = lease_.ctx();
    lease_.conn().unbindContext();
    (void)execSql(lease_, "PRAGMA synchronous = " + std::to_string(synchronous_) +
                              "; PRAGMA wal_autocheckpoint = " + std::to_string(autocheckpoint_));
    lease_.conn().bindContext(ctx);
  }
  BulkSettings(const BulkSettings&) = delete;
  BulkSettings& operator=(const BulkSettings&) = delete;

private:
  Lease& lease_;
  int synchronous_ = 2;
  int autocheckpoint_ = 1000;
  bool changed_ = false;
};

// The archive row of a check id, when there is one.
struct StoredArchive {
  std::string sha256;
  std::string projectId;
  std::string path;
  std::int64_t rawLength = 0;
};

Status materialise(SourceStatements& sql, std::string_view projectId, std::string_view checkId,
                   const model::SourceSnapshot& snapshot, const model::SourceColumnCells& cellsOf,
                   const std::vector<std::int64_t>& keywordIds) {
  {
    auto& q = sql.get("DELETE FROM source_current_corpus WHERE project_id = ?");
    bindText(q, 1, projectId);
    q.exec();
  }
  for (std::int64_t id : keywordIds) {
    auto& q = sql.get(
        "INSERT OR IGNORE INTO source_current_corpus(project_id, keyword_id) VALUES (?, ?)");
    bindText(q, 1, projectId);
    q.bind(2, static_cast<std::int64_t>(id));
    q.exec();
  }
  {
    auto& q = sql.get(R"sql(
UPDATE keywords SET active = 0
WHERE project_id = ?1
  AND id IN (SELECT l.keyword_id FROM source_keyword_links l WHERE l.project_id = ?1)
  AND id NOT IN (SELECT cc.keyword_id FROM source_current_corpus cc WHERE cc.project_id = ?1)
  AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = keywords.id)
  AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc
                  WHERE kc.keyword_id = keywords.id AND kc.active_changed = 1)
)sql");
    bindText(q, 1, projectId);
    q.exec();
  }
  {
    // The run's cells change: a digest of them no longer holds (run_digests.h).
    auto& q = sql.get(kForgetRunDigestSQL);
    bindText(q, 1, checkId);
    q.exec();
  }
  auto written = model::forEachColumnCells(
      snapshot, cellsOf,
      [&](const model::SourceSnapshotColumn& column,
          std::span<const model::SourceSnapshotCell> block, std::size_t first,
          std::size_t) -> Status {
        if (column.kind != kFrequency && column.kind != kYandex && column.kind != kGoogle)
          return ok();
        const std::int64_t depth = checkDepth(column);
        for (std::size_t j = 0; j < block.size(); ++j) {
          const std::size_t k = first + j;
          if (k >= keywordIds.size()) return fail(errors::kSourceColumnBeyondCorpus);
          const auto& cell = block[j];
          const std::string_view status = sourceCellStatus(cell, column.kind);
          const std::string error = sourceCellError(cell);
          const bool found = status == model::kStatusFound;
          if (column.kind == kFrequency) {
            auto& q = sql.get(R"sql(
INSERT INTO frequency_results(check_id, keyword_id, frequency, provider, error, result_status,
  source_checked_at)
VALUES (?, ?, ?, 'vantrel', ?, ?, ?)
ON CONFLICT(check_id, keyword_id) DO UPDATE SET frequency = excluded.frequency,
  error = excluded.error, result_status = excluded.result_status,
  source_checked_at = excluded.source_checked_at
)sql");
            bindText(q, 1, checkId);
            q.bind(2, static_cast<std::int64_t>(keywordIds[k]));
            bindOptional(q, 3, found ? std::optional<std::int64_t>(cell.frequency) : std::nullopt);
            bindText(q, 4, error);
            bindText(q, 5, status);
            q.bind(6, static_cast<std::int64_t>(cell.checkedAt));
            q.exec();
          } else {
            auto& q = sql.get(R"sql(
INSERT INTO positions(check_id, keyword_id, engine, position, url, provider, error, check_depth,
  result_status, source_checked_at)
VALUES (?, ?, ?, ?, ?, 'vantrel', ?, ?, ?, ?)
ON CONFLICT(check_id, keyword_id, engine) DO UPDATE SET position = excluded.position,
  url = excluded.url, error = excluded.error, check_depth = excluded.check_depth,
  result_status = excluded.result_status, source_checked_at = excluded.source_checked_at
)sql");
            bindText(q, 1, checkId);
            q.bind(2, static_cast<std::int64_t>(keywordIds[k]));
            bindText(q, 3, column.kind == kYandex ? model::kEngineYandex : model::kEngineGoogle);
            bindOptional(q, 4, found ? std::optional<std::int64_t>(cell.position) : std::nullopt);
            bindText(q, 5, cell.url);
            bindText(q, 6, error);
            q.bind(7, static_cast<std::int64_t>(depth));
            bindText(q, 8, status);
            q.bind(9, static_cast<std::int64_t>(cell.checkedAt));
            q.exec();
          }
        }
        return ok();
      });
  if (!written) return written;
  auto& q = sql.get("INSERT OR REPLACE INTO source_current(project_id, check_id) VALUES (?, ?)");
  bindText(q, 1, projectId);
  bindText(q, 2, checkId);
  q.exec();
  return ok();
}

// The content hash a save is checked against: the staged archive's or the transported one as
// declared (each must be well formed), the prepared one, or the file's own. Errors: the texts of
// source_errors.h.
Result<std::string> contentHash(const SourceSnapshotMetadata& meta, std::string_view fileBytes,
                                const SourceArchiveBlobs* staged,
                                const SourceSavePrepared* prepared) {
  std::string hash;
  if (staged != nullptr) {
    if (meta.transportOnly || staged->raw.empty() || staged->snapshot.empty())
      return fail(errors::kStagedArchiveIncomplete);
    if (!isSha256Hex(meta.sha256)) return fail(errors::kStagedArchiveChecksum);
    hash = meta.sha256;
  } else if (meta.transportOnly) {
    if (!fileBytes.empty()) return fail(errors::kTransportWithFile);
    if (!isSha256Hex(meta.sha256)) return fail(errors::kTransportChecksum);
    hash = meta.sha256;
  } else if (prepared != nullptr && !prepared->sha256.empty()) {
    hash = prepared->sha256;
  } else {
    hash = contentSha256Hex(fileBytes);
  }
  if (lowerHex(hash) != lowerHex(meta.sha256)) return fail(errors::kSourceChecksumMismatch);
  if (meta.transportOnly && meta.revisionNs < 1) return fail(errors::kTransportRevision);
  return lowerHex(hash);
}

// The archive already stored under the check id, after the checks that the id is this source's:
// an archive of another project or path, or a run of this program under the id, refuse the save.
Result<std::optional<StoredArchive>> ownArchive(Tx& tx, const SourceSnapshotMetadata& meta) {
  auto existing = attempt(tx.ctx(), [&] {
    std::optional<StoredArchive> out;
    SQLite::Statement q(tx.db(), "SELECT sha256, project_id, path, length(raw_zstd) "
                                 "FROM source_snapshots WHERE check_id = ?");
    bindText(q, 1, meta.checkId);
    if (q.executeStep()) {
      out = StoredArchive{q.getColumn(0).getString(), q.getColumn(1).getString(),
                          q.getColumn(2).getString(), q.getColumn(3).getInt64()};
    }
    return out;
  });
  if (!existing) return fail(existing.error());
  const std::optional<StoredArchive>& archive = *existing;
  if (archive && (archive->projectId != meta.projectId || archive->path != meta.path))
    return fail(errors::kSourceIdOfOtherSource);

  auto runProject = attempt(tx.ctx(), [&] {
    std::optional<std::string> out;
    SQLite::Statement q(tx.db(), "SELECT project_id FROM checks WHERE id = ?");
    bindText(q, 1, meta.checkId);
    if (q.executeStep()) out = q.getColumn(0).getString();
    return out;
  });
  if (!runProject) return fail(runProject.error());
  if (*runProject && (**runProject != meta.projectId || !archive))
    return fail(errors::kSourceIdTaken);
  return *existing;
}

// The two compressed blobs to store: the staged ones as they are, the prepared ones, or made
// here (no raw file for a transported snapshot).
struct ArchiveBlobs {
  std::string snapshot;
  std::string raw;
};
Result<ArchiveBlobs> archiveBlobs(const SourceSnapshotMetadata& meta,
                                  const model::SourceSnapshot& snapshot,
                                  const model::SourceColumnCells& cellsOf,
                                  std::string_view fileBytes, const SourceArchiveBlobs* staged,
                                  SourceSavePrepared* prepared) {
  if (staged != nullptr) return ArchiveBlobs{staged->snapshot, staged->raw};
  ArchiveBlobs out;
  const bool ready = prepared != nullptr && !meta.transportOnly;
  if (ready && !prepared->snapshotZstd.empty()) {
    out.snapshot = std::move(prepared->snapshotZstd);
  } else {
    // Refuses what the loader could not read back.
    auto encoded = encodeSourceSnapshot(snapshot, cellsOf);
    if (!encoded) return fail(encoded.error());
    out.snapshot = std::move(*encoded);
  }
  if (ready && !prepared->rawZstd.empty()) {
    out.raw = std::move(prepared->rawZstd);
  } else if (!meta.transportOnly) {
    out.raw = sourceprofile::compressSource(fileBytes);
  }
  return out;
}

// What one save writes besides the keywords and the current snapshot's cells.
struct ArchiveRows {
  const SourceSnapshotMetadata& meta;
  const model::SourceSnapshot& snapshot;
  const model::SourceColumnCells& cellsOf;
  const std::string& sha256;
  std::int64_t startedNs = 0;
  std::int64_t revisionNs = 0;
  const ArchiveBlobs& blobs;
  const SourceSummary& summary;
};

// The run, the archive with its keyword ids, the revision head, the summary and the label taken
// from the file name (a label the user gave the run stays).
Status writeArchiveRows(SourceStatements& sql, Tx& tx, const ArchiveRows& a,
                        const std::vector<std::int64_t>& keywordIds) {
  const SourceSnapshotMetadata& meta = a.meta;
  const std::string idsBlob = encodeSourceKeywordIds(keywordIds);
  {
    auto& q = sql.get(R"sql(
INSERT INTO checks(id, project_id, status, total_items, completed_items, started_at,
  completed_at, error)
VALUES (?, ?, 'completed', ?, ?, ?, ?, '')
ON CONFLICT(id) DO UPDATE SET total_items = excluded.total_items,
  completed_items = excluded.completed_items
)sql");
    const std::string started = formatUTCNano(*meta.startedAt);
    bindText(q, 1, meta.checkId);
    bindText(q, 2, meta.projectId);
    q.bind(3, static_cast<std::int64_t>(a.summary.cells));
    q.bind(4, static_cast<std::int64_t>(a.summary.checkedCells));
    bindText(q, 5, started);
    bindText(q, 6, started);
    q.exec();
  }
  {
    auto& q = sql.get(R"sql(
INSERT INTO source_snapshots(check_id, project_id, path, sha256, format, started_ns, raw_zstd,
  snapshot_zstd, keyword_ids_zstd, corpus_count, activity_known)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET sha256 = excluded.sha256, format = excluded.format,
  raw_zstd = excluded.raw_zstd, snapshot_zstd = excluded.snapshot_zstd,
  keyword_ids_zstd = excluded.keyword_ids_zstd, corpus_count = excluded.corpus_count,
  activity_known = excluded.activity_known
)sql");
    bindText(q, 1, meta.checkId);
    bindText(q, 2, meta.projectId);
    bindText(q, 3, meta.path);
    bindText(q, 4, a.sha256);
    bindText(q, 5, a.snapshot.format);
    q.bind(6, static_cast<std::int64_t>(a.startedNs));
    bindBlob(q, 7, meta.transportOnly ? std::string_view() : std::string_view(a.blobs.raw));
    bindBlob(q, 8, a.blobs.snapshot);
    bindBlob(q, 9, idsBlob);
    q.bind(10, static_cast<std::int64_t>(a.snapshot.keywords.size()));
    q.bind(11, a.snapshot.activityKnown ? 1 : 0);
    q.exec();
  }
  if (auto st = putSourceRevision(tx, meta.checkId, a.revisionNs, a.sha256); !st) return st;
  {
    auto& q = sql.get(R"sql(
INSERT INTO check_summaries(check_id, yandex_average, google_average, average, top10, top30,
  has_yandex, has_google, has_frequency)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(check_id) DO UPDATE SET yandex_average = excluded.yandex_average,
  google_average = excluded.google_average, average = excluded.average, top10 = excluded.top10,
  top30 = excluded.top30, has_yandex = excluded.has_yandex, has_google = excluded.has_google,
  has_frequency = excluded.has_frequency
)sql");
    bindText(q, 1, meta.checkId);
    bindAverage(q, 2, a.summary.yandexAverage);
    bindAverage(q, 3, a.summary.googleAverage);
    bindAverage(q, 4, a.summary.average);
    q.bind(5, static_cast<std::int64_t>(a.summary.top10));
    q.bind(6, static_cast<std::int64_t>(a.summary.top30));
    q.bind(7, a.summary.hasYandex ? 1 : 0);
    q.bind(8, a.summary.hasGoogle ? 1 : 0);
    q.bind(9, a.summary.hasFrequency ? 1 : 0);
    q.exec();
  }
  if (const std::string label = runLabel(meta.label); !label.empty()) {
    auto& q = sql.get(R"sql(
INSERT INTO check_annotations(check_id, project_id, label, note, revision_ns, event_id)
VALUES (?, ?, ?, '', ?, ?) ON CONFLICT(check_id) DO NOTHING
)sql");
    bindText(q, 1, meta.checkId);
    bindText(q, 2, meta.projectId);
    bindText(q, 3, label);
    q.bind(4, static_cast<std::int64_t>(a.startedNs));
    bindText(q, 5, "source-" + meta.checkId);
    q.exec();
  }
  return ok();
}

// Makes the snapshot the project's current one when it is the newest (start time, then check
// id) and the caller allows it.
Status makeCurrentWhenNewest(SourceStatements& sql, const ArchiveRows& a,
                             const std::vector<std::int64_t>& keywordIds,
                             std::optional<bool> mayBecomeCurrent) {
  const SourceSnapshotMetadata& meta = a.meta;
  std::optional<std::pair<std::string, std::int64_t>> currentSnapshot;
  {
    auto& q = sql.get(R"sql(
SELECT sc.check_id, ss.started_ns FROM source_current sc
JOIN source_snapshots ss ON ss.check_id = sc.check_id WHERE sc.project_id = ?
)sql");
    bindText(q, 1, meta.projectId);
    if (q.executeStep())
      currentSnapshot.emplace(q.getColumn(0).getString(), q.getColumn(1).getInt64());
  }
  const bool becomes =
      mayBecomeCurrent.value_or(true) &&
      (!currentSnapshot || currentSnapshot->second < a.startedNs ||
       (currentSnapshot->second == a.startedNs && meta.checkId >= currentSnapshot->first));
  if (!becomes) return ok();
  // The rows of the previous current check go, and always the check's own: a changed content
  // of the same check may have dropped keywords or whole columns.
  std::vector<std::string_view> cleared{meta.checkId};
  if (currentSnapshot && currentSnapshot->first != meta.checkId)
    cleared.push_back(currentSnapshot->first);
  for (std::string_view id : cleared) {
    auto& digest = sql.get(kForgetRunDigestSQL);
    bindText(digest, 1, id);
    digest.exec();
    auto& positions = sql.get("DELETE FROM positions WHERE check_id = ?");
    bindText(positions, 1, id);
    positions.exec();
    auto& frequency = sql.get("DELETE FROM frequency_results WHERE check_id = ?");
    bindText(frequency, 1, id);
    frequency.exec();
  }
  return materialise(sql, meta.projectId, meta.checkId, a.snapshot, a.cellsOf, keywordIds);
}

}  // namespace

std::string_view sourceCellStatus(const model::SourceSnapshotCell& cell, std::uint8_t kind) {
  if (cell.errorFlag != 0 || cell.errorCode != 0 || !cell.error.empty()) return model::kStatusError;
  if (kind == kFrequency) {
    if (cell.frequency < 0) return model::kStatusNotChecked;
    if (cell.valueKnown || cell.checkedAt != 0 || cell.checkingState != 0)
      return model::kStatusFound;
    return model::kStatusNotChecked;
  }
  if (cell.position == 0) return model::kStatusNotChecked;
  return cell.position < 0 ? model::kStatusNotFound : model::kStatusFound;
}

std::string sourceCellError(const model::SourceSnapshotCell& cell) {
  if (!cell.error.empty()) return cell.error.str();
  if (cell.errorCode != 0) return "Исходный съём: код ошибки " + std::to_string(cell.errorCode);
  if (cell.errorFlag != 0) return "Исходная ячейка содержит ошибку";
  return "";
}

SourceSummary summarizeSource(const model::SourceSnapshot& snapshot) {
  auto summary = summarizeSource(snapshot, {});
  return summary ? *summary : SourceSummary{};  // the snapshot's own cells are never read again
}

Result<SourceSummary> summarizeSource(const model::SourceSnapshot& snapshot,
                                      const model::SourceColumnCells& cellsOf) {
  SourceSummary out;
  double yandexSum = 0;
  double googleSum = 0;
  std::int64_t yandexCount = 0;
  std::int64_t googleCount = 0;
  std::vector<std::optional<std::int64_t>> best(snapshot.keywords.size());
  auto walked = model::forEachColumnCells(
      snapshot, cellsOf,
      [&](const model::SourceSnapshotColumn& column,
          std::span<const model::SourceSnapshotCell> block, std::size_t first, std::size_t) {
        if (column.kind == kFrequency) out.hasFrequency = true;
        if (column.kind == kYandex) out.hasYandex = true;
        if (column.kind == kGoogle) out.hasGoogle = true;
        for (std::size_t j = 0; j < block.size(); ++j) {
          const std::size_t i = first + j;
          const auto& cell = block[j];
          const std::string_view status = sourceCellStatus(cell, column.kind);
          ++out.cells;
          if (status != model::kStatusNotChecked) ++out.checkedCells;
          if ((column.kind != kYandex && column.kind != kGoogle) || status != model::kStatusFound)
            continue;
          if (i >= snapshot.keywords.size() || !snapshot.keywords[i].active) continue;
          if (column.kind == kYandex) {
            yandexSum += static_cast<double>(cell.position);
            ++yandexCount;
          } else {
            googleSum += static_cast<double>(cell.position);
            ++googleCount;
          }
          if (!best[i] || cell.position < *best[i]) best[i] = cell.position;
        }
        return ok();
      });
  if (!walked) return fail(walked.error());
  if (yandexCount > 0) out.yandexAverage = yandexSum / static_cast<double>(yandexCount);
  if (googleCount > 0) out.googleAverage = googleSum / static_cast<double>(googleCount);
  double bestSum = 0;
  std::int64_t bestCount = 0;
  for (const auto& b : best) {
    if (!b) continue;
    if (*b <= 10) ++out.top10;
    if (*b <= 30) ++out.top30;
    bestSum += static_cast<double>(*b);
    ++bestCount;
  }
  if (bestCount > 0) out.average = bestSum / static_cast<double>(bestCount);
  return out;
}

Status cacheSourceSnapshot(Tx& tx, std::string_view projectId, std::string_view checkId,
                           const model::SourceSnapshot& snapshot,
                           const std::vector<std::int64_t>& keywordIds) {
  return attempt(tx.ctx(), [&]() -> Status {
    SourceStatements sql(tx.db());
    return materialise(sql, projectId, checkId, snapshot, {}, keywordIds);
  });
}

SourceHistoryWriter::SourceHistoryWriter(Store& store, Durability durability)
    : store_(store), durability_(durability) {}
SourceHistoryWriter::~SourceHistoryWriter() = default;

Result<SourceImportCount> SourceHistoryWriter::save(const Context& ctx,
                                                    const SourceSnapshotMetadata& meta,
                                                    const model::SourceSnapshot& snapshot,
                                                    std::string_view fileBytes,
                                                    std::optional<bool> mayBecomeCurrent) {
  return saveWith(ctx, meta, snapshot, fileBytes, nullptr, nullptr, mayBecomeCurrent);
}

Result<SourceImportCount>
SourceHistoryWriter::save(const Context& ctx, const SourceSnapshotMetadata& meta,
                          const model::SourceSnapshot& snapshot, std::string_view fileBytes,
                          const SourceArchiveBlobs& staged, std::optional<bool> mayBecomeCurrent) {
  return saveWith(ctx, meta, snapshot, fileBytes, &staged, nullptr, mayBecomeCurrent);
}

Result<SourceImportCount>
SourceHistoryWriter::save(const Context& ctx, const SourceSnapshotMetadata& meta,
                          const model::SourceSnapshot& snapshot, std::string_view fileBytes,
                          SourceSavePrepared&& prepared, std::optional<bool> mayBecomeCurrent) {
  return saveWith(ctx, meta, snapshot, fileBytes, nullptr, &prepared, mayBecomeCurrent);
}

Result<SourceHistoryWriter::ProjectCorpus*>
SourceHistoryWriter::loadCorpusUsing(const Context& ctx, SQLite::Database& db,
                                     const std::string& projectId, bool phrases) {
  if (auto it = corpus_.find(projectId); it != corpus_.end()) return &it->second;
  auto loaded = attempt(ctx, [&] {
    ProjectCorpus c;
    c.phrasesLoaded = phrases;
    if (phrases) {
      SQLite::Statement q(db, R"sql(
SELECT count(*), total(length(CAST(phrase AS BLOB))) FROM keywords WHERE project_id = ?
)sql");
      bindText(q, 1, projectId);
      if (q.executeStep()) {
        c.phrases.reserve(static_cast<std::size_t>(q.getColumn(0).getInt64()),
                          static_cast<std::size_t>(q.getColumn(1).getDouble()));
      }
    }
    if (phrases) {
      SQLite::Statement q(db, "SELECT id, phrase FROM keywords WHERE project_id = ?");
      bindText(q, 1, projectId);
      while (q.executeStep()) {
        const SQLite::Column phrase = q.getColumn(1);
        const char* text = phrase.getText();
        c.phrases.insert(std::string_view(text, static_cast<std::size_t>(phrase.getBytes())),
                         q.getColumn(0).getInt64());
      }
    }
    {
      SQLite::Statement q(db, R"sql(
SELECT r.keyword_id, r.old_phrase, r.changed_ns FROM keyword_phrase_revisions r
JOIN keywords k ON k.id = r.keyword_id
WHERE k.project_id = ? ORDER BY r.changed_ns, r.id
)sql");
      bindText(q, 1, projectId);
      while (q.executeStep()) {
        c.revisions[q.getColumn(1).getString()].push_back(
            PhraseRevision{q.getColumn(0).getInt64(), q.getColumn(2).getInt64()});
      }
    }
    {
      SQLite::Statement q(db, "SELECT keyword_id FROM source_keyword_links WHERE project_id = ?");
      bindText(q, 1, projectId);
      while (q.executeStep())
        c.linked.push_back(q.getColumn(0).getInt64());
      std::sort(c.linked.begin(), c.linked.end());
      c.linked.erase(std::unique(c.linked.begin(), c.linked.end()), c.linked.end());
    }
    return c;
  });
  if (!loaded) return fail(loaded.error());
  return &corpus_.emplace(projectId, std::move(*loaded)).first->second;
}

Result<std::vector<std::int64_t>> SourceHistoryWriter::keywordIdsFor(
    SourceStatements& sql, Tx& tx, const ProjectCorpus& corpus, const SourceSnapshotMetadata& meta,
    const model::SourceSnapshot& snapshot, std::int64_t startedNs, CorpusAdditions& added) {
  const std::vector<std::int64_t> stored = corpus.phrasesLoaded
                                               ? std::vector<std::int64_t>()
                                               : storedKeywordIds(tx, meta.projectId, snapshot);
  std::vector<std::int64_t> keywordIds;
  keywordIds.reserve(snapshot.keywords.size());
  // A first save links every keyword: the list is given its size at once rather than doubled.
  if (corpus.linked.empty()) added.links.reserve(snapshot.keywords.size());
  for (std::size_t i = 0; i < snapshot.keywords.size(); ++i) {
    const model::ImportedKeyword& keyword = snapshot.keywords[i];
    const std::string& phrase = keyword.phrase;
    std::optional<std::int64_t> id;
    // A phrase the user edited after this snapshot was taken belongs to the edited keyword.
    if (auto r = corpus.revisions.find(phrase); r != corpus.revisions.end()) {
      for (const PhraseRevision& rev : r->second) {
        if (rev.changedNs > startedNs) {
          id = rev.id;
          break;
        }
      }
    }
    if (!id && corpus.phrasesLoaded) id = corpus.phrases.find(phrase);
    if (!id && !corpus.phrasesLoaded && stored[i] != 0) id = stored[i];
    if (!id) {
      if (auto p = added.phrases.find(phrase); p != added.phrases.end()) id = p->second;
    }
    if (!id) {
      auto& q = sql.get(R"sql(
INSERT INTO keywords(project_id, phrase, active, color, sort_order) VALUES (?, ?, 0, ?, ?)
ON CONFLICT(project_id, phrase) DO NOTHING
)sql");
      bindText(q, 1, meta.projectId);
      bindText(q, 2, phrase);
      bindText(q, 3, keyword.color);
      q.bind(4, static_cast<std::int64_t>(i));
      if (q.exec() == 1) {
        id = tx.db().getLastInsertRowid();
      } else {
        auto& found = sql.get("SELECT id FROM keywords WHERE project_id = ? AND phrase = ?");
        bindText(found, 1, meta.projectId);
        bindText(found, 2, phrase);
        if (!found.executeStep()) return fail(ErrNoRows);
        id = found.getColumn(0).getInt64();
      }
      added.phrases.emplace(phrase, *id);
    }
    keywordIds.push_back(*id);
    if (!std::binary_search(corpus.linked.begin(), corpus.linked.end(), *id)) {
      added.links.push_back(*id);
      auto& q = sql.get(
          "INSERT OR IGNORE INTO source_keyword_links(project_id, keyword_id) VALUES (?, ?)");
      bindText(q, 1, meta.projectId);
      q.bind(2, static_cast<std::int64_t>(*id));
      q.exec();
    }
  }
  return keywordIds;
}

std::vector<std::int64_t>
SourceHistoryWriter::storedKeywordIds(Tx& tx, const std::string& projectId,
                                      const model::SourceSnapshot& snapshot) {
  const auto& keywords = snapshot.keywords;
  std::vector<std::uint32_t> order(keywords.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::uint32_t>(i);
  // Byte order on both sides: the index's text collation compares as memcmp does.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(keywords[a].phrase) < std::string_view(keywords[b].phrase);
  });
  std::vector<std::int64_t> ids(keywords.size(), 0);
  SQLite::Statement q(tx.db(),
                      "SELECT id, phrase FROM keywords WHERE project_id = ? ORDER BY phrase");
  bindText(q, 1, projectId);
  std::size_t k = 0;
  while (k < order.size() && q.executeStep()) {
    const SQLite::Column column = q.getColumn(1);
    const std::string_view phrase(column.getText(), static_cast<std::size_t>(column.getBytes()));
    while (k < order.size() && std::string_view(keywords[order[k]].phrase) < phrase)
      ++k;
    // A phrase named twice in the snapshot gets the keyword at every place.
    while (k < order.size() && std::string_view(keywords[order[k]].phrase) == phrase)
      ids[order[k++]] = q.getColumn(0).getInt64();
  }
  return ids;
}

Result<SourceImportCount>
SourceHistoryWriter::saveWith(const Context& ctx, const SourceSnapshotMetadata& meta,
                              const model::SourceSnapshot& snapshot, std::string_view fileBytes,
                              const SourceArchiveBlobs* staged, SourceSavePrepared* prepared,
                              std::optional<bool> mayBecomeCurrent) {
  // Checks of the metadata and the content's hash, before the database is touched.
  if (meta.projectId.empty() || meta.checkId.empty() || meta.path.empty() || !meta.startedAt)
    return fail(errors::kSourceMetadataIncomplete);
  auto hash = contentHash(meta, fileBytes, staged, prepared);
  if (!hash) return fail(hash.error());
  const std::string& h = *hash;
  const std::int64_t startedNs = unixNanos(*meta.startedAt);

  auto lease = store_.acquire(ctx);
  if (!lease) return fail(lease.error());
  // A bulk save changes its pooled connection's settings for itself alone, and gives them back
  // after its transaction, whatever its outcome.
  std::optional<BulkSettings> bulk;
  if (durability_ == Durability::bulk) bulk.emplace(*lease);
  // Written at once: a deferred transaction that reads first could fail at its first write.
  auto tx = Tx::immediate(*lease);
  if (!tx) return fail(tx.error());

  auto existing = ownArchive(*tx, meta);
  if (!existing) return fail(existing.error());
  const std::optional<StoredArchive>& archive = *existing;

  SourceVersion current;
  if (archive) {
    auto version = ensureSourceRevision(*tx, meta.checkId);
    if (!version) return fail(version.error());
    current = *version;
    if (meta.transportOnly &&
        !sourceVersionAfter(meta.revisionNs, h, current.revisionNs, current.sha256)) {
      if (auto st = tx->commit(); !st) return fail(st.error());
      return SourceImportCount{0, 0, 1, 0, 0};
    }
  }

  const bool sameContent = archive && lowerHex(archive->sha256) == h;
  std::int64_t revision = current.revisionNs;
  if (meta.transportOnly) {
    revision = meta.revisionNs;
  } else if (!sameContent) {
    if (current.revisionNs == std::numeric_limits<std::int64_t>::max())
      return fail(errors::kSourceRevisionOverflow);
    revision = std::max(unixNanos(nowTime()), current.revisionNs + 1);
  }

  if (sameContent && (meta.transportOnly || archive->rawLength > 0)) {
    if (auto st = putSourceRevision(*tx, meta.checkId, revision, h); !st) return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
    return SourceImportCount{0, 0, 1, 0, 0};
  }

  SourceImportCount count;
  (archive ? count.updated : count.created) = 1;

  const bool large = fileBytes.size() >= kLargeSaveBytes;
  auto corpus = loadCorpusUsing(tx->ctx(), tx->db(), meta.projectId, !large);
  if (!corpus) return fail(corpus.error());

  // A snapshot read without its cells has them read again here, a block at a time.
  static const model::SourceColumnCells kOwnCells;
  const model::SourceColumnCells& cellsOf = prepared != nullptr ? prepared->cells : kOwnCells;
  auto made = archiveBlobs(meta, snapshot, cellsOf, fileBytes, staged, prepared);
  if (!made) return fail(made.error());
  ArchiveBlobs& blobs = *made;
  count.rawBytes = static_cast<std::int64_t>(fileBytes.size());
  count.archiveBytes = static_cast<std::int64_t>(blobs.snapshot.size()) +
                       (meta.transportOnly ? 0 : static_cast<std::int64_t>(blobs.raw.size()));
  auto summarized = summarizeSource(snapshot, cellsOf);
  if (!summarized) return fail(summarized.error());
  const SourceSummary& summary = *summarized;
  const ArchiveRows rows{meta, snapshot, cellsOf, h, startedNs, revision, blobs, summary};

  // A large file's save lets go of what it no longer needs as soon as it can: its project's
  // phrases once every keyword has its id (the project's next save reads them again), the blobs
  // once they are written, so neither is held beside the file through the write of its cells.
  bool corpusDropped = false;
  CorpusAdditions added;
  auto written = attempt(tx->ctx(), [&]() -> Status {
    SourceStatements sql(tx->db());
    auto keywordIds = keywordIdsFor(sql, *tx, **corpus, meta, snapshot, startedNs, added);
    if (!keywordIds) return fail(keywordIds.error());
    if (large) {
      corpus_.erase(meta.projectId);
      corpusDropped = true;
      added = CorpusAdditions{};
      // The phrases lay in small blocks that the allocator would keep: given back now, the
      // archive row's copy of the blobs takes their place instead of coming on top of them.
      ::malloc_trim(0);
    }
    if (auto st = writeArchiveRows(sql, *tx, rows, *keywordIds); !st) return st;
    if (large) {
      // Swapped, not assigned: an assigned empty string keeps its buffer.
      std::string().swap(blobs.raw);
      std::string().swap(blobs.snapshot);
    }
    return makeCurrentWhenNewest(sql, rows, *keywordIds, mayBecomeCurrent);
  });
  if (!written) return fail(written.error());
  if (auto st = tx->commit(); !st) return fail(st.error());
  if (corpusDropped) return count;

  // The cache learns the save's keywords only once they are committed. Without the memory for
  // them it is dropped, to be read again by the project's next save: the save itself is done.
  try {
    ProjectCorpus& c = **corpus;
    for (const auto& [phrase, id] : added.phrases)
      c.phrases.insert(phrase, id);
    if (!added.links.empty()) {
      std::sort(added.links.begin(), added.links.end());
      const std::size_t before = c.linked.size();
      c.linked.insert(c.linked.end(), added.links.begin(), added.links.end());
      std::inplace_merge(c.linked.begin(), c.linked.begin() + static_cast<std::ptrdiff_t>(before),
                         c.linked.end());
      c.linked.erase(std::unique(c.linked.begin(), c.linked.end()), c.linked.end());
    }
  } catch (const std::bad_alloc&) {
    corpus_.erase(meta.projectId);
  }
  return count;
}

void SourceHistoryWriter::PhraseIds::reserve(std::size_t phrases, std::size_t bytes) {
  texts_.reserve(bytes);
  entries_.reserve(phrases);
  // At most two thirds full, where linear probing still finds a phrase in a few steps.
  std::size_t n = 16;
  while (2 * n < 3 * phrases)
    n *= 2;
  if (n > slots_.size()) rehash(n);
}

std::size_t SourceHistoryWriter::PhraseIds::slotOf(const std::vector<std::uint32_t>& slots,
                                                   std::string_view phrase) const {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = std::hash<std::string_view>{}(phrase)&mask;
  while (slots[i] != 0 && textOf(entries_[slots[i] - 1]) != phrase)
    i = (i + 1) & mask;
  return i;
}

void SourceHistoryWriter::PhraseIds::rehash(std::size_t slotCount) {
  std::vector<std::uint32_t> slots(slotCount, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    slots[slotOf(slots, textOf(entries_[i]))] = static_cast<std::uint32_t>(i + 1);
  slots_ = std::move(slots);
}

void SourceHistoryWriter::PhraseIds::insert(std::string_view phrase, std::int64_t id) {
  constexpr std::size_t kMaxLength = (std::size_t{1} << 24) - 1;
  constexpr std::size_t kMaxTexts = std::size_t{1} << 40;
  if (phrase.size() > kMaxLength || texts_.size() + phrase.size() > kMaxTexts ||
      entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
    return;
  if (3 * (entries_.size() + 1) > 2 * slots_.size())
    rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t slot = slotOf(slots_, phrase);
  if (slots_[slot] != 0) return;
  // The text first: an entry never names bytes that are missing.
  const std::size_t at = texts_.size();
  texts_.append(phrase);
  Entry e{};
  e.at = at;
  e.length = phrase.size();
  e.id = id;
  entries_.push_back(e);
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
}

std::optional<std::int64_t> SourceHistoryWriter::PhraseIds::find(std::string_view phrase) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t e = slots_[slotOf(slots_, phrase)];
  if (e == 0) return std::nullopt;
  return entries_[e - 1].id;
}

}  // namespace talvex::store

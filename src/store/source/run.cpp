// A source check as a run package: its export with the sanitised payload and its applying on
// the receiving device.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/timefmt.h"
#include "store/carry.h"
#include "store/db.h"
#include "store/source/archive.h"
#include "store/source/errors.h"
#include "store/source/history.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/store.h"

namespace talvex::store {

namespace {

// The path of the package's snapshot, then the run that holds it.
constexpr const char* kSourcePathOfOtherRun =
    "исходный снимок {} уже хранится в другом съёме этого проекта ({})";

WorkspaceResult searchResult(const model::KeywordRow& row, const model::SearchCell& cell,
                             const char* engine) {
  WorkspaceResult r;
  r.phrase = row.phrase;
  r.engine = engine;
  r.provider = "vantrel";
  r.position = cell.position;
  r.url = cell.url;
  r.error = cell.error;
  if (cell.depth) r.checkDepth = *cell.depth;
  return r;
}

}  // namespace

Result<bool> exportSourceRun(Store& store, const Context& ctx, WorkspaceRun& run) {
  auto archive = sourceTransportArchive(store, ctx, run.projectId, run.checkId);
  if (!archive) return fail(archive.error());
  if (!archive->source) return false;
  if (!validSourceTransportPath(archive->run.path))
    return fail("некорректный относительный путь снимка");
  auto decoded = decodeSourceArchive(archive->snapshotZstd, archive->keywordIdsZstd);
  if (!decoded) return fail(decoded.error());
  // The archive's blobs are read; the decoded snapshot is this call's own and is sanitised where
  // it lies, with no copy beside it.
  archive->snapshotZstd = std::string();
  archive->keywordIdsZstd = std::string();
  model::SourceSnapshot& clean = decoded->snapshot;
  sanitizeSourceSnapshot(clean);
  auto payload = encodeSourceTransport(clean);
  if (!payload) return fail(payload.error());
  SourceRun source = archive->run;
  source.payloadSha256 = payload->sha256;
  source.typedSnapshotZstd = std::move(payload->bytes);
  // What every receiver would refuse is never published. The payload is this device's own
  // encoding of `clean`: its checks are made on `clean`, not on a second decoded copy.
  if (auto check = checkOutgoingSourceTransport(source.path, source.sha256, source.revisionNs,
                                                clean, source.typedSnapshotZstd);
      !check) {
    if (is(check.error(), ErrSourceTooLargeToTravel)) {
      return fail(Error::withIdentity(
          fmt::format("исходный снимок «{}» не передан на другие устройства: {}", source.path,
                      check.error().text()),
          ErrSourceTooLargeToTravel));
    }
    return fail(check.error());
  }

  // Three results a keyword, made row by row: the rows themselves are never all held.
  std::vector<WorkspaceResult> results;
  results.reserve(clean.keywords.size() * 3);
  forEachSourceKeywordRow(decoded->keywordIds, clean, nullptr, [&](model::KeywordRow& row) {
    results.push_back(searchResult(row, row.yandex, "yandex"));
    results.push_back(searchResult(row, row.google, "google"));
    WorkspaceResult f;
    f.phrase = std::move(row.phrase);
    f.engine = "frequency";
    f.provider = "vantrel";
    f.frequency = row.frequency.value;
    f.error = std::move(row.frequency.error);
    results.push_back(std::move(f));
  });
  run.version = 2;
  run.source = std::move(source);
  run.results = std::move(results);
  return true;
}

Result<bool> applySourceRun(Store& store, const Context& ctx, std::string_view packagePath,
                            const WorkspaceRun& run) {
  if (run.version != 2 || !run.source)
    return fail("исходный снимок требует вторую версию протокола");
  struct State {
    bool seen = false;
    bool otherProject = false;
    std::string pathHolder;  // another run of the project with the same snapshot path
  };
  auto state = withRead(store, ctx, [&](Tx& tx) -> Result<State> {
    State out;
    SQLite::Statement applied(tx.db(), "SELECT 1 FROM sync_items WHERE event_id = ?");
    bindText(applied, 1, run.eventId);
    out.seen = applied.executeStep();
    SQLite::Statement other(tx.db(), "SELECT 1 FROM checks WHERE id = ? AND project_id <> ?");
    bindText(other, 1, run.checkId);
    bindText(other, 2, run.projectId);
    out.otherProject = other.executeStep();
    SQLite::Statement holder(tx.db(), "SELECT check_id FROM source_snapshots WHERE project_id = ? "
                                      "AND path = ? AND check_id <> ? LIMIT 1");
    bindText(holder, 1, run.projectId);
    bindText(holder, 2, run.source->path);
    bindText(holder, 3, run.checkId);
    if (holder.executeStep()) out.pathHolder = holder.getColumn(0).getString();
    return out;
  });
  if (!state) return fail(state.error());
  if (state->seen) return false;
  auto started = parseRFC3339(run.startedAt);
  if (!started) return fail("некорректная дата исходного съёма");
  const SourceRun& source = *run.source;
  auto snapshot = decodeSourceTransport(source.path, source.sha256, source.revisionNs,
                                        source.payloadSha256, source.typedSnapshotZstd);
  if (!snapshot) return fail(snapshot.error());
  // A run id another project already uses would move or mix that project's run.
  if (state->otherProject) return fail(errors::kSourceIdOfOtherSource);
  // One snapshot file is one run of its project: a second run under the same path is refused in
  // words instead of by the table's constraint.
  if (!state->pathHolder.empty()) {
    return fail(
        fmt::format(fmt::runtime(kSourcePathOfOtherRun), quote(source.path), state->pathHolder));
  }

  SourceSnapshotMetadata meta;
  meta.projectId = run.projectId;
  meta.checkId = run.checkId;
  meta.path = source.path;
  meta.sha256 = source.sha256;
  meta.startedAt = *started;
  meta.transportOnly = true;
  meta.revisionNs = source.revisionNs;
  SourceHistoryWriter writer(store);
  if (auto saved = writer.save(ctx, meta, *snapshot, "", true); !saved) return fail(saved.error());

  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    SQLite::Statement q(tx.db(),
                        "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    bindText(q, 1, run.eventId);
    bindText(q, 2, packagePath);
    return q.exec() > 0;
  });
}

}  // namespace talvex::store

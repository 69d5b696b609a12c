// A source check as a run package: its export with the sanitised payload and its applying on
// the receiving device.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/timefmt.h"
#include "store/carry.h"
#include "store/db.h"
#include "store/source/archive.h"
#include "store/source/errors.h"
#include "store/source/history.h"
#include "store/source/stream.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "store/workspace_records.h"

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

namespace {

std::atomic<bool> gWholeExport{false};

// A size refusal as the publication says it: the path, then the reason.
Error travelRefusal(const SourceRun& source, const Error& error) {
  if (!is(error, ErrSourceTooLargeToTravel)) return error;
  return Error::withIdentity(fmt::format("исходный снимок «{}» не передан на другие устройства: {}",
                                         source.path, error.text()),
                             ErrSourceTooLargeToTravel);
}

// The three results of one row: Yandex, Google and frequency.
Status rowResults(model::KeywordRow& row,
                  const std::function<Status(const WorkspaceResult&)>& sink) {
  if (auto st = sink(searchResult(row, row.yandex, "yandex")); !st) return st;
  if (auto st = sink(searchResult(row, row.google, "google")); !st) return st;
  WorkspaceResult f;
  f.phrase = std::move(row.phrase);
  f.engine = "frequency";
  f.provider = "vantrel";
  f.frequency = row.frequency.value;
  f.error = std::move(row.frequency.error);
  return sink(f);
}

// The export as it once was: the stored snapshot decoded whole, the results all made at once.
Result<bool> exportWhole(SourceTransportArchive& archive, WorkspaceRun& run) {
  auto decoded = decodeSourceArchive(archive.snapshotZstd, archive.keywordIdsZstd);
  if (!decoded) return fail(decoded.error());
  archive.snapshotZstd = std::string();
  archive.keywordIdsZstd = std::string();
  model::SourceSnapshot& clean = decoded->snapshot;
  sanitizeSourceSnapshot(clean);
  auto payload = encodeSourceTransport(clean);
  if (!payload) return fail(payload.error());
  SourceRun source = archive.run;
  source.payloadSha256 = payload->sha256;
  source.typedSnapshotZstd = std::move(payload->bytes);
  if (auto check = checkOutgoingSourceTransport(source.path, source.sha256, source.revisionNs,
                                                clean, source.typedSnapshotZstd);
      !check)
    return fail(travelRefusal(source, check.error()));
  std::vector<WorkspaceResult> results;
  results.reserve(clean.keywords.size() * 3);
  const auto keep = [&](const WorkspaceResult& r) {
    results.push_back(r);
    return ok();
  };
  forEachSourceKeywordRow(decoded->keywordIds, clean, nullptr,
                          [&](model::KeywordRow& row) { (void)rowResults(row, keep); });
  run.version = 2;
  run.source = std::move(source);
  run.results = std::move(results);
  return true;
}

// What the streamed results read: the stored blob and the snapshot without its cells.
struct StreamedSource {
  std::string snapshotZstd;
  model::SourceSnapshot clean;  // sanitised, every column's cells left out
};

// Sanitised cells of the stored blob, read as model::forEachColumnCells walks them.
model::SourceColumnCells sanitisedCells(const std::shared_ptr<StreamedSource>& source) {
  auto reader =
      std::make_shared<StoredSnapshotCells>(source->snapshotZstd, source->clean.keywords.size());
  return [source, reader](std::size_t column, std::size_t first,
                          std::size_t count) -> Result<std::vector<model::SourceSnapshotCell>> {
    auto block = reader->read(column, first, count);
    if (!block) return block;
    for (auto& cell : *block)
      sanitizeSourceCell(cell);
    return block;
  };
}

// The results in the package's order, a block of keywords at a time: only the last column of
// each kind gives a row its cells (each column holds one cell per keyword), so each block reads
// those columns' cells and nothing else.
Status eachStreamedResult(const StreamedSource& source,
                          const std::function<Status(const WorkspaceResult&)>& sink) {
  const model::SourceSnapshot& clean = source.clean;
  std::vector<std::size_t> kept;
  for (std::uint8_t kind = 1; kind <= 3; ++kind) {
    for (std::size_t i = clean.columns.size(); i-- > 0;) {
      if (clean.columns[i].kind == kind) {
        kept.push_back(i);
        break;
      }
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::unique_ptr<StoredSnapshotCells>> readers;
  for (std::size_t i = 0; i < kept.size(); ++i)
    readers.push_back(
        std::make_unique<StoredSnapshotCells>(source.snapshotZstd, clean.keywords.size()));
  const std::vector<std::int64_t> noIds;
  const std::size_t rows = clean.keywords.size();
  for (std::size_t first = 0; first < rows; first += model::kSourceCellBlock) {
    const std::size_t count = std::min(model::kSourceCellBlock, rows - first);
    model::SourceSnapshot part;
    part.keywords.assign(clean.keywords.begin() + static_cast<std::ptrdiff_t>(first),
                         clean.keywords.begin() + static_cast<std::ptrdiff_t>(first + count));
    for (std::size_t r = 0; r < kept.size(); ++r) {
      auto cells = readers[r]->read(kept[r], first, count);
      if (!cells) return fail(cells.error());
      for (auto& cell : *cells)
        sanitizeSourceCell(cell);
      model::SourceSnapshotColumn column = clean.columns[kept[r]];
      column.cells = std::move(*cells);
      part.columns.push_back(std::move(column));
    }
    Status st = ok();
    forEachSourceKeywordRow(noIds, part, nullptr, [&](model::KeywordRow& row) {
      if (st) st = rowResults(row, sink);
    });
    if (!st) return st;
  }
  return ok();
}

}  // namespace

void detail::setWholeSourceExportForTesting(bool whole) {
  gWholeExport.store(whole);
}

Result<bool> exportSourceRunStreamed(Store& store, const Context& ctx, WorkspaceRun& run,
                                     WorkspaceRunResults& results) {
  auto archive = sourceTransportArchive(store, ctx, run.projectId, run.checkId);
  if (!archive) return fail(archive.error());
  if (!archive->source) return false;
  if (!validSourceTransportPath(archive->run.path))
    return fail("некорректный относительный путь снимка");
  const auto whole = [&]() -> Result<bool> {
    auto made = exportWhole(*archive, run);
    if (!made) return made;
    results = WorkspaceRunResults{};
    return true;
  };
  if (gWholeExport.load()) return whole();

  auto ids = decodeSourceKeywordIds(archive->keywordIdsZstd);
  if (!ids) return fail(ids.error());
  auto source = std::make_shared<StreamedSource>();
  model::SourceSnapshot& clean = source->clean;
  clean.keywords.reserve(ids->size());
  StoredSnapshotVisit visit;
  visit.keyword = [&](std::size_t, const model::ImportedKeyword& k) {
    clean.keywords.push_back(k);
  };
  auto outline = streamStoredSnapshot(archive->snapshotZstd, ids->size(), visit);
  if (!outline) return fail(outline.error());
  // A blob the stream does not take, or a column short of cells, is read whole: for its answer
  // or for its error, the same as before.
  bool fullColumns = outline->has_value();
  if (fullColumns) {
    for (std::size_t n : (*outline)->cellCounts)
      fullColumns = fullColumns && n == ids->size();
  }
  if (!fullColumns) {
    source.reset();
    return whole();
  }
  std::vector<std::int64_t>().swap(*ids);
  archive->keywordIdsZstd = std::string();
  clean.format = std::move((*outline)->format);
  clean.activityKnown = (*outline)->activityKnown;
  clean.keywordFlags = std::move((*outline)->keywordFlags);
  clean.columns = std::move((*outline)->columns);
  sanitizeSourceSnapshot(clean);
  source->snapshotZstd = std::move(archive->snapshotZstd);

  // Packed and compressed a block of cells at a time by the archive's own encoder, so that the
  // payload is byte for byte the one of the whole snapshot.
  auto packed = encodeSourceSnapshot(clean, sanitisedCells(source));
  if (!packed) return fail(packed.error());
  SourceRun out = archive->run;
  out.payloadSha256 = sourceTransportSha256(*packed);
  out.typedSnapshotZstd = std::move(*packed);
  if (auto check = checkOutgoingSourceTransportWithoutCells(out.path, out.sha256, out.revisionNs,
                                                            clean, out.typedSnapshotZstd);
      !check)
    return fail(travelRefusal(out, check.error()));
  run.version = 2;
  run.source = std::move(out);
  run.results.clear();
  results.count = clean.keywords.size() * 3;
  results.each = [source](const std::function<Status(const WorkspaceResult&)>& sink) {
    return eachStreamedResult(*source, sink);
  };
  return true;
}

Result<bool> exportSourceRun(Store& store, const Context& ctx, WorkspaceRun& run) {
  WorkspaceRunResults results;
  auto made = exportSourceRunStreamed(store, ctx, run, results);
  if (!made || !*made || !results.each) return made;
  std::vector<WorkspaceResult> all;
  all.reserve(results.count);
  if (auto st = results.each([&](const WorkspaceResult& r) {
        all.push_back(r);
        return ok();
      });
      !st)
    return fail(st.error());
  run.results = std::move(all);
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
  // Checked as it is decoded; its cells are read again from the payload a block at a time.
  auto snapshot = decodeSourceTransportWithoutCells(source.path, source.sha256, source.revisionNs,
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
  if (snapshot->whole) {
    if (auto saved = writer.save(ctx, meta, snapshot->snapshot, "", true); !saved)
      return fail(saved.error());
  } else {
    auto reader = std::make_shared<StoredSnapshotCells>(source.typedSnapshotZstd,
                                                        snapshot->snapshot.keywords.size());
    SourceSavePrepared prepared;
    prepared.cells = [reader](std::size_t column, std::size_t first, std::size_t count) {
      return reader->read(column, first, count);
    };
    if (auto saved = writer.save(ctx, meta, snapshot->snapshot, "", std::move(prepared), true);
        !saved)
      return fail(saved.error());
  }

  return withWrite(store, ctx, [&](Tx& tx) -> Result<bool> {
    SQLite::Statement q(tx.db(),
                        "INSERT OR IGNORE INTO sync_items(event_id, source_path) VALUES (?, ?)");
    bindText(q, 1, run.eventId);
    bindText(q, 2, packagePath);
    return q.exec() > 0;
  });
}

}  // namespace talvex::store

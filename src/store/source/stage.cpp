#include "store/source/stage.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "sourceprofile/paths.h"
#include "store/db.h"
#include "store/export.h"
#include "store/projects.h"
#include "store/source/archive.h"
#include "store/source/errors.h"
#include "store/source/writer.h"
#include "store/store.h"
#include "store/tree.h"

namespace talvex::store {
namespace {

namespace fs = std::filesystem;

// What the merge knows of one file on disk.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
};

// The file's state; a missing file is an error unless `missingOk`.
Result<FileState> fileState(const fs::path& path, bool missingOk) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (missingOk && code == ENOENT) return FileState{};
    return fail(
        wrap("прочитать сведения о файле " + path.string(),
             Error::withDetail(systemErrorText(code), std::make_shared<FileErrorDetail>(code))));
  }
  FileState out;
  out.exists = true;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

// The staging database as the change check sees it: the main file and its write-ahead log,
// where the writes of a connection in WAL mode land first.
struct StageFiles {
  FileState main;
  FileState wal;
};

Result<StageFiles> stageFiles(const fs::path& path, const FileState* main) {
  StageFiles out;
  if (main != nullptr) {
    out.main = *main;
  } else {
    auto st = fileState(path, false);
    if (!st) return fail(st.error());
    out.main = *st;
  }
  fs::path wal = path;
  wal += "-wal";
  auto st = fileState(wal, true);
  if (!st) return fail(st.error());
  out.wal = *st;
  return out;
}

// True when the staging database may hold other content than before. Opening it read-only makes
// an empty "-wal" when there was none, and a log can only be emptied again after a checkpoint has
// changed the main file, so a missing and an empty log count as the same.
bool stageChanged(const StageFiles& before, const StageFiles& after) {
  const FileState& a = before.main;
  const FileState& b = after.main;
  if (a.device != b.device || a.inode != b.inode || a.size != b.size || a.mtimeNs != b.mtimeNs)
    return true;
  if (before.wal.size != after.wal.size) return true;
  return before.wal.size > 0 && before.wal.mtimeNs != after.wal.mtimeNs;
}

// The first answer of SQLite's quick integrity check; anything but "ok" refuses the stage.
Status quickCheck(Tx& tx) {
  std::string answer;
  auto st = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "PRAGMA quick_check");
    if (q.executeStep()) answer = q.getColumn(0).getString();
  });
  if (!st && tx.ctx().done()) return fail(*tx.ctx().err());
  if (st && answer == "ok") return ok();
  std::string text = errors::kStageQuickCheck;
  if (!answer.empty()) text += " " + answer;
  if (!st) return fail(Error::withCause(text + " " + st.error().text(), st.error()));
  return fail(text);
}

Result<bool> anyRunRunning(Store& store, const Context& ctx) {
  return withRead(store, ctx, [](Tx& tx) {
    return tx.db()
               .execAndGet("SELECT EXISTS (SELECT 1 FROM checks WHERE status = 'running')")
               .getInt() != 0;
  });
}

// The source path of the store's project `projectId`; nothing when there is no such project.
Result<std::optional<std::string>> storedSourcePath(Store& store, const Context& ctx,
                                                    const std::string& projectId) {
  return withRead(store, ctx, [&](Tx& tx) {
    std::optional<std::string> out;
    SQLite::Statement q(tx.db(), "SELECT source_path FROM projects WHERE id = ?");
    bindText(q, 1, projectId);
    if (q.executeStep()) out = q.getColumn(0).getString();
    return out;
  });
}

void tell(const SourceStageProgressFn& progress, const char* phase, std::int64_t completed,
          std::int64_t total) {
  if (progress) progress(SourceStageProgress{phase, completed, total});
}

// The merge over the staging database, read through `tx` alone.
class StageMerge {
public:
  StageMerge(Store& target, const Context& ctx, const Store& staging, Tx& tx,
             const SourceStageProgressFn& progress, SourceStageReport& out)
      : target_(target), ctx_(ctx), staging_(staging), tx_(tx), progress_(progress), out_(out) {}

  Status run() {
    if (auto st = quickCheck(tx_); !st) return st;
    auto running = anyRunRunning(target_, ctx_);
    if (!running) return fail(running.error());
    if (*running) return fail(errors::kStageTargetRunning);
    if (auto st = mergeProjects(); !st) return st;
    if (auto st = mergeTree(); !st) return st;
    return mergeArchives();
  }

private:
  Status mergeProjects() {
    auto ids = attempt(tx_.ctx(), [&] {
      std::vector<std::string> out;
      SQLite::Statement q(tx_.db(),
                          "SELECT DISTINCT project_id FROM source_snapshots ORDER BY project_id");
      while (q.executeStep())
        out.push_back(q.getColumn(0).getString());
      return out;
    });
    if (!ids) return fail(ids.error());
    const auto total = static_cast<std::int64_t>(ids->size());
    for (const std::string& id : *ids) {
      if (ctx_.done()) return fail(*ctx_.err());
      auto keywords = mergeProject(id);
      if (!keywords) return fail(keywords.error());
      merged_.insert(id);
      out_.projects += 1;
      out_.keywords += *keywords;
      tell(progress_, "projects", out_.projects, total);
    }
    return ok();
  }

  // One staged project with the keywords of its current snapshot; gives their number.
  Result<std::int64_t> mergeProject(const std::string& id) {
    auto record = exportProject(staging_, tx_, id);
    if (!record) return fail(record.error());
    if (record->sourcePath.empty()) return fail(errors::kStagedProjectWithoutSource);
    auto stored = storedSourcePath(target_, ctx_, id);
    if (!stored) return fail(stored.error());
    if (*stored && ((*stored)->empty() || !sourceprofile::samePath(**stored, record->sourcePath))) {
      return fail(errors::kStagedProjectIdTaken);
    }
    auto current = attempt(tx_.ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(tx_.db(), "SELECT check_id FROM source_current WHERE project_id = ?");
      bindText(q, 1, id);
      if (!q.executeStep()) return fail(ErrNoRows);
      return q.getColumn(0).getString();
    });
    if (!current) return fail(current.error());
    auto snapshot = sourceSnapshot(tx_, id, *current);
    if (!snapshot) return fail(snapshot.error());
    record->keywords = snapshot->snapshot.keywords;
    if (auto st = mergeSourceProject(target_, ctx_, *record, &names_); !st) return fail(st.error());
    return static_cast<std::int64_t>(record->keywords.size());
  }

  // The nodes of the other program's folders and of the projects just merged.
  Status mergeTree() {
    auto nodes = listTreeNodes(staging_, tx_);
    if (!nodes) return fail(nodes.error());
    std::vector<model::TreeNode> keep;
    for (model::TreeNode& node : *nodes) {
      if (!node.id.starts_with("qx-")) continue;
      if (node.projectId.empty() || merged_.contains(node.projectId))
        keep.push_back(std::move(node));
    }
    if (keep.empty()) return ok();
    return mergeSourceTreeNodes(target_, ctx_, std::move(keep), &names_);
  }

  Status mergeArchives() {
    auto counted = attempt(tx_.ctx(), [&] {
      const std::int64_t total =
          tx_.db().execAndGet("SELECT COUNT(*) FROM source_snapshots").getInt64();
      // A file made before run labels existed has no annotation table.
      const bool labels = tx_.db()
                              .execAndGet("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE "
                                          "type = 'table' AND name = 'check_annotations')")
                              .getInt() != 0;
      return std::pair{total, labels};
    });
    if (!counted) return fail(counted.error());
    const auto [total, labels] = *counted;
    const std::string label = labels ? "COALESCE((SELECT a.label FROM check_annotations a "
                                       "WHERE a.check_id = s.check_id), '')"
                                     : "''";
    SourceHistoryWriter writer(target_);
    return attempt(tx_.ctx(), [&]() -> Status {
      // Current archives first, so that each project's current snapshot is in place before any
      // older one of any project is saved.
      SQLite::Statement q(tx_.db(), R"sql(
SELECT s.project_id, s.check_id, s.path, s.sha256, s.started_ns, s.raw_zstd, s.snapshot_zstd, )sql" +
                                        label + R"sql(,
       EXISTS (SELECT 1 FROM source_current c
               WHERE c.project_id = s.project_id AND c.check_id = s.check_id) AS current
FROM source_snapshots s
ORDER BY current DESC, s.project_id, s.started_ns, s.check_id
)sql");
      while (q.executeStep()) {
        if (ctx_.done()) return fail(*ctx_.err());
        SourceSnapshotMetadata meta;
        meta.projectId = q.getColumn(0).getString();
        meta.checkId = q.getColumn(1).getString();
        meta.path = q.getColumn(2).getString();
        meta.sha256 = q.getColumn(3).getString();
        meta.startedAt = fromUnixNanos(q.getColumn(4).getInt64());
        meta.label = q.getColumn(7).getString();
        SourceArchiveBlobs blobs{q.getColumn(5).getString(), q.getColumn(6).getString()};
        const bool current = q.getColumn(8).getInt() != 0;
        auto snapshot = decodeSourceSnapshot(blobs.snapshot);
        if (!snapshot) return fail(snapshot.error());
        auto saved = writer.save(ctx_, meta, *snapshot, {}, blobs, current);
        if (!saved) {
          return fail(
              wrap(std::string(errors::kStageMergeArchive) + " " + meta.path, saved.error()));
        }
        out_.snapshots += 1;
        out_.created += saved->created;
        out_.updated += saved->updated;
        out_.unchanged += saved->unchanged;
        out_.archiveBytes += saved->archiveBytes;
        if (out_.snapshots % 100 == 0 || out_.snapshots == total)
          tell(progress_, "snapshots", out_.snapshots, total);
      }
      return ok();
    });
  }

  Store& target_;
  const Context& ctx_;
  const Store& staging_;
  Tx& tx_;
  const SourceStageProgressFn& progress_;
  SourceStageReport& out_;
  std::set<std::string> merged_;
  SiblingNames names_;  // the target's tree names as this merge has seen and written them
};

}  // namespace

Status mergeSourceStage(Store& store, const Context& ctx, const fs::path& stagingPath,
                        const SourceStageProgressFn& progress, SourceStageReport& report) {
  report = SourceStageReport{};
  const auto started = std::chrono::steady_clock::now();

  // The same file under any name (another spelling, a hard link, a symbolic link) is refused
  // before it is opened: the merge would read the archives it is writing.
  auto stage = fileState(stagingPath, false);
  if (!stage) return fail(stage.error());
  auto own = fileState(store.path(), false);
  if (!own) return fail(own.error());
  if (stage->device == own->device && stage->inode == own->inode)
    return fail(errors::kStageIsTarget);
  auto before = stageFiles(stagingPath, &*stage);
  if (!before) return fail(before.error());

  // Declared in this order so that the transaction ends, then the connection goes back, then the
  // staging store closes, on every path.
  auto staging = Store::openReadOnly(stagingPath);
  if (!staging) return fail(staging.error());
  {
    auto lease = (*staging)->acquire(ctx);
    if (!lease) return fail(lease.error());
    auto tx = Tx::read(*lease);
    if (!tx) return fail(tx.error());
    StageMerge merge(store, ctx, **staging, *tx, progress, report);
    if (auto st = merge.run(); !st) return st;
  }
  (*staging)->close();

  auto after = stageFiles(stagingPath, nullptr);
  if (!after) return fail(after.error());
  if (stageChanged(*before, *after)) return fail(errors::kStageChanged);
  report.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  return ok();
}

}  // namespace talvex::store

// The full import run: inventory, projects, the folder tree, snapshots, done.

#include "importer/run.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/thread_annotations.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "importer/errors.h"
#include "importer/plan.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/paths.h"
#include "sourceprofile/profile.h"
#include "store/projects.h"
#include "store/source/archive.h"
#include "store/source/writer.h"
#include "store/tree.h"

namespace talvex::importer {
namespace {

// A manifest lists one entry per file of a data folder; far larger is not a manifest.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;
constexpr std::int64_t kProgressEvery = 50;

Result<std::map<std::string, std::string>> readManifest(const std::string& path) {
  auto text = readFileLimited(path, kMaxManifestBytes);
  if (!text) return fail(text.error());
  auto json = parseStrictJson(*text);
  if (!json) return fail(json.error());
  if (!json->is_array()) return fail(errors::kBadManifest);
  std::map<std::string, std::string> out;
  for (const Json& entry : *json) {
    if (!entry.is_object()) return fail(errors::kBadManifest);
    auto field = [&](const char* key) -> Result<std::string> {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return std::string();
      if (!it->is_string()) return fail(errors::kBadManifest);
      return it->get<std::string>();
    };
    auto file = field("path");
    auto sha = field("sha256");
    if (!file || !sha) return fail(errors::kBadManifest);
    out[*file] = *sha;  // a later entry for the same path wins
  }
  return out;
}

std::optional<TimePoint> modificationTime(const std::string& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(written);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(system);
}

// One planned snapshot as read from disk, before the run takes it: the guarded read, whether the
// manifest's hash had to be given up for it, and for a file that parsed the work of its save.
struct ReadSnapshot {
  Result<GuardedSnapshot> read = fail(Error(""));
  bool reread = false;
  store::SourceSavePrepared prepared;
};

// A file of this size or more is large: the save reads its cells from its bytes when it needs
// them and gives what it freed back to the system. A smaller file's cells are held: reading them
// again, texts decoded anew, would cost the save's thread more than the memory is worth.
constexpr std::uint64_t kLargeFileBytes = std::uint64_t{4} << 20;

// Reads one file checked against `expected` (when given); a file changed since the manifest was
// made is read once more unchecked. With `prepare` the save's hash is kept and, unless the file
// is the one already stored (`storedHash`), the save's two blobs are made as well; a file of
// `listedSize` kLargeFileBytes or more has its cells left in its bytes then. Without
// `prepare` (the merge, which needs no cells) they are always left there.
ReadSnapshot readSnapshot(const std::string& file, const std::string& expected, bool allowDraft,
                          bool prepare, const std::string& storedHash = {},
                          std::uint64_t listedSize = 0) {
  ReadSnapshot out;
  const SnapshotCells cells =
      !prepare || listedSize >= kLargeFileBytes ? SnapshotCells::leftInFile : SnapshotCells::held;
  out.read = readGuardedSnapshot(file, expected, allowDraft, cells);
  if (!out.read && out.read.error().text() == errors::kChecksumMismatch) {
    out.reread = true;
    out.read = readGuardedSnapshot(file, {}, allowDraft, cells);
  }
  if (prepare && out.read && !out.read->parseError) {
    out.prepared.sha256 = out.read->sha256;
    if (out.read->sha256 != storedHash) {
      out.prepared.rawZstd = sourceprofile::compressSource(out.read->bytes);
      auto encoded = store::encodeSourceSnapshot(out.read->snapshot, out.read->cells());
      if (encoded) {
        out.prepared.snapshotZstd = std::move(*encoded);
      } else {
        out.read->parseError = encoded.error();
      }
    }
  }
  return out;
}

// Reads the snapshots of the list ahead of their saves on a few threads of its own, so that
// reading, hashing, parsing and compressing overlap the database's work; the saves still take
// them one by one in list order. At most `window` files are read ahead, and no further file while
// those and the file being saved add up to `budget` bytes, so memory stays a few files' worth
// whatever their size: a large file is read only once the save before it has ended.
class Prefetcher {
public:
  struct Job {
    std::string file;
    std::string expected;
    bool allowDraft = false;
    std::string storedHash;  // of the file already stored for this check, if any
    std::uint64_t size = 0;  // as listed; for the budget and the way its cells are read
  };

  Prefetcher(std::vector<Job> jobs, std::size_t threads, std::size_t window, std::uint64_t budget)
      : jobs_(std::move(jobs)), window_(std::max<std::size_t>(window, 1)), budget_(budget) {
    threads = std::min(threads, jobs_.size());
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer readers are slower, not wrong; with none, each file is read when it is taken.
        break;
      }
    }
  }
  ~Prefetcher() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins: each thread finishes at most the file it holds
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // The file at `k`, taken in list order (k = 0, 1, ...) once the save of the one before has
  // ended: that file leaves the budget now, this one when the next is taken.
  ReadSnapshot take(std::size_t k) {
    if (threads_.empty()) return readJob(jobs_[k]);
    std::unique_lock lock(mu_);
    if (k > 0) aheadBytes_ -= jobs_[k - 1].size;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ready_.contains(k); });
    ReadSnapshot out = std::move(ready_.at(k));
    ready_.erase(k);
    taken_ = k + 1;
    lock.unlock();
    cv_.notify_all();
    return out;
  }

private:
  static ReadSnapshot readJob(const Job& job) {
    try {
      return readSnapshot(job.file, job.expected, job.allowDraft, true, job.storedHash, job.size);
    } catch (const std::bad_alloc&) {
      // What the file needed is freed again: the save of this file fails, not the program.
      ReadSnapshot failed;
      failed.read = fail(errors::kNoMemoryForSnapshot);
      return failed;
    }
  }

  void work() {
    pthread_setname_np(pthread_self(), "import-read");
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          if (stopped_ || next_ >= jobs_.size()) return true;
          if (next_ >= taken_ + window_) return false;
          return aheadBytes_ == 0 || aheadBytes_ + jobs_[next_].size <= budget_;
        });
        if (stopped_ || next_ >= jobs_.size()) return;
        k = next_++;
        aheadBytes_ += jobs_[k].size;
      }
      ReadSnapshot done = readJob(jobs_[k]);
      {
        std::lock_guard lock(mu_);
        ready_.emplace(k, std::move(done));
      }
      cv_.notify_all();
    }
  }

  // Constant after construction.
  const std::vector<Job> jobs_;
  const std::size_t window_;
  const std::uint64_t budget_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ GUARDED_BY(mu_) = 0;   // the next file to claim
  std::size_t taken_ GUARDED_BY(mu_) = 0;  // files handed to the saves
  // Listed sizes of the files claimed and not yet taken, and of the one being saved.
  std::uint64_t aheadBytes_ GUARDED_BY(mu_) = 0;
  std::map<std::size_t, ReadSnapshot> ready_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// The bytes of the files read ahead of the saves; one larger file is still read alone.
constexpr std::uint64_t kPrefetchBudget = std::uint64_t{32} << 20;

// Threads that read ahead: the save itself keeps one core busy.
std::size_t prefetchThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}

// Gives the memory freed so far back to the system. The allocator keeps freed blocks in the arena
// of the thread that used them: a large file parsed for the plan or the merge on this thread and
// parsed again on a read-ahead thread would otherwise count twice.
void releaseFreedMemory() {
  ::malloc_trim(0);
}

// Buffers of 4 MiB or more get pages of their own, returned to the system when freed. The
// allocator would otherwise raise this threshold after each large buffer freed (up to 32 MiB), so
// a large file's bytes, blobs and rows would land in a thread's arena and stay held there after
// their save: through the program the peak of a large import came to lie far above what it uses.
// A fixed threshold also keeps it from moving later. Set once, at the first import.
void keepLargeBuffersApart() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 4 << 20); });
}

// Whether a failed read concerns its file alone, which the run then leaves out: not so when the
// memory to read it was missing.
bool readAlone(const Error& err) {
  return err.text() != errors::kNoMemoryForSnapshot;
}

// The state of one run: nothing of it survives the call.
class Run {
public:
  Run(const Context& ctx, store::Store& store, const FullImportOptions& options,
      FullImportReport& report)
      : ctx_(ctx), store_(store), options_(options), report_(report) {}

  Status execute(std::string_view chosen) {
    const auto started = std::chrono::steady_clock::now();
    report_ = FullImportReport{};
    report_.sourceCutoff = formatLocalNano(nowTime());
    if (options_.projectLimit < 0 || options_.snapshotLimit < 0)
      return fail(errors::kNegativeLimit);

    progress("inventory", 0, 0);
    auto planned = VantrelFolder{}.planFull(ctx_, chosen);
    if (!planned) return fail(planned.error());
    plan_ = std::move(*planned);
    report_.warnings = plan_.warnings;
    // The merge takes each project's keywords from its newest snapshot as read then; the plan's
    // own would only be a second copy of every project's keywords for the whole run.
    for (auto& project : plan_.projects)
      std::vector<model::ImportedKeyword>().swap(project.keywords);

    if (!options_.manifestPath.empty()) {
      auto manifest = readManifest(options_.manifestPath);
      if (!manifest) return fail(manifest.error());
      manifest_ = std::move(*manifest);
      if (auto at = modificationTime(options_.manifestPath)) {
        report_.sourceCutoff = formatLocalNano(*at);
      }
    }

    std::size_t n = plan_.projects.size();
    if (options_.projectLimit > 0 && static_cast<std::size_t>(options_.projectLimit) < n)
      n = static_cast<std::size_t>(options_.projectLimit);
    for (std::size_t i = 0; i < n; ++i)
      selected_.insert(plan_.projects[i].id);

    if (auto st = orderSnapshots(); !st) return st;
    releaseFreedMemory();
    if (auto st = mergeProjects(n); !st) return st;
    releaseFreedMemory();

    // The run is continued by a new run over the same folder, so its saves need not wait for
    // the disk one by one (see SourceHistoryWriter::Durability).
    store::SourceHistoryWriter writer(store_, store::SourceHistoryWriter::Durability::bulk);
    if (options_.projectLimit == 0) {
      if (auto st = mergeTree(); !st) return st;
    }
    if (auto st = saveSnapshots(writer); !st) return st;

    const auto elapsed = std::chrono::steady_clock::now() - started;
    report_.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto m = static_cast<std::int64_t>(order_.size());
    progress("done", m, m);
    return ok();
  }

private:
  void progress(const char* phase, std::int64_t completed, std::int64_t total) {
    if (!options_.progress) return;
    options_.progress(
        ImportProgress{phase, completed, total, report_.projectCount, report_.snapshotCount});
  }

  std::string manifestKey(const SnapshotFile& s) const {
    return s.manifestPath.empty() ? "Projects/" + s.path : s.manifestPath;
  }

  std::string fileOnDisk(const SnapshotFile& s) const {
    const std::filesystem::path root = s.sourceRoot.empty() ? plan_.root : s.sourceRoot;
    return (root / std::filesystem::path(s.path).make_preferred()).string();
  }

  // The root the plan walked for the snapshot's project: drafts planned beside "Projects" have
  // their own.
  std::string projectsRoot(const SnapshotFile& s) const {
    if (s.sourceRoot.empty() || equalFold(sourceprofile::baseName(plan_.root), "Drafts"))
      return plan_.root;
    return sourceprofile::joinPath(s.sourceRoot, "Drafts");
  }

  std::string expectedHash(const SnapshotFile& s) const {
    auto it = manifest_.find(manifestKey(s));
    return it == manifest_.end() ? std::string() : it->second;
  }

  // Reads one planned snapshot while it stays unchanged, checked against the manifest.
  Result<GuardedSnapshot> read(const SnapshotFile& s) {
    return accept(s, readSnapshot(fileOnDisk(s), expectedHash(s), !s.manifestPath.empty(), false));
  }

  // The run's side of a read: a file that changed since the manifest was made is trusted from
  // then on with its new hash, and warned about once; so is a draft kept whole.
  Result<GuardedSnapshot> accept(const SnapshotFile& s, ReadSnapshot got) {
    if (got.reread && got.read) {
      manifest_[manifestKey(s)] = got.read->sha256;
      if (warnedChanged_.insert(s.path).second)
        report_.warnings.push_back(errors::kWarnChangedFile + s.path);
    }
    if (!got.read) return fail(got.read.error());
    if (got.read->parseError) return fail(*got.read->parseError);
    if (got.read->snapshot.format.find("/columns-unparsed") != std::string::npos &&
        warnedDrafts_.insert(s.path).second) {
      report_.warnings.push_back(errors::draftKeptWhole(s.path));
    }
    return std::move(got.read);
  }

  Status orderSnapshots() {
    std::vector<const SnapshotFile*> candidates;
    for (const SnapshotFile& s : plan_.snapshots) {
      if (!selected_.contains(s.projectId)) continue;
      if (!options_.manifestPath.empty()) {
        auto it = manifest_.find(manifestKey(s));
        if (it == manifest_.end() || it->second.empty()) {
          report_.warnings.push_back(errors::kWarnOutsideManifest + s.path);
          continue;
        }
      }
      candidates.push_back(&s);
      newest_[s.projectId] = &s;  // the plan lists each project's snapshots oldest first
    }
    for (const auto& project : plan_.projects) {
      if (!selected_.contains(project.id)) continue;
      if (auto it = newest_.find(project.id); it != newest_.end()) order_.push_back(it->second);
    }
    for (const SnapshotFile* s : candidates) {
      if (newest_.at(s->projectId) != s) order_.push_back(s);
    }
    if (options_.snapshotLimit > 0 &&
        static_cast<std::size_t>(options_.snapshotLimit) < order_.size())
      order_.resize(static_cast<std::size_t>(options_.snapshotLimit));
    report_.sourceSnapshots = static_cast<std::int64_t>(order_.size());

    if (options_.latestAndMissingOnly) {
      auto stored = store::sourceSnapshotCheckIDs(store_, ctx_);
      if (!stored) return fail(stored.error());
      std::vector<const SnapshotFile*> kept;
      for (const SnapshotFile* s : order_) {
        if (newest_.at(s->projectId) == s || !stored->contains(s->checkId)) {
          kept.push_back(s);
        } else {
          ++report_.skippedSnapshots;
        }
      }
      order_ = std::move(kept);
    }
    return ok();
  }

  Status mergeProjects(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto err = ctx_.err()) return fail(*err);
      model::ImportedProject project = plan_.projects[i];
      auto newest = newest_.find(project.id);
      if (newest == newest_.end()) {
        report_.warnings.push_back(errors::kWarnNoSnapshots + project.name);
        continue;
      }
      {
        auto read = this->read(*newest->second);
        if (!read && !readAlone(read.error())) {
          return fail(errors::projectProfile(project.name, read.error()));
        }
        if (!read) {
          leaveOut(project, errors::projectProfile(project.name, read.error()));
          continue;
        }
        applySnapshotProfile(project, read->snapshot);
        // The project folder's "_settings.ini" keeps the precedence it had in the plan, found
        // below the same root (a group folder's file counts whatever the chosen folder's name).
        sourceprofile::applyRegions(project, projectsRoot(*newest->second), read->snapshot);
        project.keywords = std::move(read->snapshot.keywords);
      }  // the file and its snapshot go before the merge
      auto merged = store::mergeSourceProject(store_, ctx_, project, &names_);
      noteRenames();
      if (!merged) return merged;
      merged_.insert(project.id);
      if (options_.afterProject) options_.afterProject(project.id);
      ++report_.projectCount;
      report_.keywordCount += static_cast<std::int64_t>(project.keywords.size());
      progress("projects", static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(n));
    }
    return ok();
  }

  // A project whose newest file cannot be read now is left out with its snapshots, by itself.
  void leaveOut(const model::ImportedProject& project, const Error& cause) {
    const auto mine = [&](const SnapshotFile* s) { return s->projectId == project.id; };
    const auto snapshots =
        static_cast<std::size_t>(std::count_if(order_.begin(), order_.end(), mine));
    std::erase_if(order_, mine);
    report_.warnings.push_back(errors::projectLeftOut(project.name, snapshots, cause));
  }

  // Folders, and the nodes of the projects this run merged: a project left out (no snapshot in
  // the manifest) has no row, and its node would fail the whole tree.
  Status mergeTree() {
    std::vector<model::TreeNode> nodes;
    nodes.reserve(plan_.treeNodes.size());
    for (const auto& node : plan_.treeNodes) {
      if (node.projectId.empty() || merged_.contains(node.projectId)) nodes.push_back(node);
    }
    auto merged = store::mergeSourceTreeNodes(store_, ctx_, std::move(nodes), &names_);
    noteRenames();
    return merged;
  }

  // Names the store gave in place of a sibling's, each node once: a folder is named again with
  // every project below it and in the tree's merge.
  void noteRenames() {
    for (const auto& r : names_.renames) {
      if (warnedRenamed_.insert(r.node).second)
        report_.warnings.push_back(errors::siblingNameTaken(r.planned, r.given));
    }
    names_.renames.clear();
  }

  Status saveSnapshots(store::SourceHistoryWriter& writer) {
    const auto m = static_cast<std::int64_t>(order_.size());
    // Each file is read once in this phase, so the hashes it is checked against are fixed now.
    // A file whose content is stored already needs no blobs: its save finds it unchanged.
    auto stored = store::storedSourceFileHashes(store_, ctx_);
    if (!stored) return fail(stored.error());
    std::vector<Prefetcher::Job> jobs;
    jobs.reserve(order_.size());
    for (const SnapshotFile* s : order_) {
      Prefetcher::Job job{fileOnDisk(*s), expectedHash(*s), !s->manifestPath.empty(), {}, 0};
      if (auto it = stored->find(s->checkId); it != stored->end()) job.storedHash = it->second;
      std::error_code ec;
      job.size = std::filesystem::file_size(job.file, ec);
      if (ec) job.size = 0;
      jobs.push_back(std::move(job));
    }
    const std::size_t threads = prefetchThreads();
    Prefetcher ahead(std::move(jobs), threads, threads, kPrefetchBudget);
    for (std::int64_t k = 1; k <= m; ++k) {
      if (auto err = ctx_.err()) return fail(*err);
      const SnapshotFile& s = *order_[static_cast<std::size_t>(k - 1)];
      ReadSnapshot got = ahead.take(static_cast<std::size_t>(k - 1));
      // What reading, parsing and compressing a large file freed on its reading thread goes back
      // before the save adds the writing of its cells.
      if (got.read && got.read->bytes.size() >= kLargeFileBytes) releaseFreedMemory();
      store::SourceSavePrepared prepared = std::move(got.prepared);
      auto read = accept(s, std::move(got));
      if (!read && !readAlone(read.error()))
        return fail(errors::snapshotArchive(s.path, read.error()));
      if (!read) {
        // One damaged or oversized file is left out; every other goes on, on every re-import.
        report_.warnings.push_back(errors::snapshotLeftOut(s.path, read.error()));
        if ((k - 1) % kProgressEvery == 0 || k == m) progress("snapshots", k, m);
        continue;
      }
      prepared.cells = read->cells();  // of the read where it now lies
      store::SourceSnapshotMetadata meta;
      meta.projectId = s.projectId;
      meta.checkId = s.checkId;
      meta.path = s.path;
      meta.sha256 = read->sha256;
      meta.label = s.label;
      meta.startedAt = s.startedAt;
      const bool newest = newest_.at(s.projectId) == &s;
      auto saved =
          writer.save(ctx_, meta, read->snapshot, read->bytes, std::move(prepared), newest);
      if (!saved) return fail(errors::snapshotSave(s.path, saved.error()));
      if (read->bytes.size() >= kLargeFileBytes) {
        read = fail(Error(""));  // the file and its snapshot go first
        releaseFreedMemory();
      }
      if (options_.afterSnapshot) options_.afterSnapshot(s.checkId);
      ++report_.snapshotCount;
      report_.createdSnapshots += saved->created;
      report_.updatedSnapshots += saved->updated;
      report_.unchangedSnapshots += saved->unchanged;
      report_.rawBytes += saved->rawBytes;
      report_.archiveBytes += saved->archiveBytes;
      if ((k - 1) % kProgressEvery == 0 || k == m) progress("snapshots", k, m);
    }
    return ok();
  }

  const Context& ctx_;
  store::Store& store_;
  const FullImportOptions& options_;
  FullImportReport& report_;

  FullImportPlan plan_;
  std::map<std::string, std::string> manifest_;  // manifest key to expected hash
  std::set<std::string> selected_;
  std::set<std::string> merged_;
  std::map<std::string, const SnapshotFile*> newest_;  // project id to its newest snapshot
  std::vector<const SnapshotFile*> order_;
  std::set<std::string> warnedChanged_;
  std::set<std::string> warnedDrafts_;
  store::SiblingNames names_;  // the tree's names as this run has seen and written them
  std::set<std::string> warnedRenamed_;
};

}  // namespace

Status VantrelFolder::importAll(const Context& ctx, std::string_view chosen, store::Store& store,
                                const FullImportOptions& options, FullImportReport& report) const {
  keepLargeBuffersApart();
  Run run(ctx, store, options, report);
  try {
    return run.execute(chosen);
  } catch (const std::bad_alloc&) {
    // Unwinding freed what the failed step held; what was committed before it stays.
    return fail(errors::kNoMemoryForImport);
  } catch (const std::system_error& e) {
    // Out of threads or another resource of the system: the same, the program goes on.
    return fail(wrap(errors::kImportSystemFailure, Error(systemErrorText(e.code().value()))));
  }
}

}  // namespace talvex::importer

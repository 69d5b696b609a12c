// The full import run: inventory, projects, the folder tree, snapshots, done.

#include "importer/run.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "importer/errors.h"
#include "importer/plan.h"
#include "sourceprofile/profile.h"
#include "store/projects.h"
#include "store/source_archive.h"
#include "store/source_writer.h"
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
    auto text = [&](const char* key) -> Result<std::string> {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return std::string();
      if (!it->is_string()) return fail(errors::kBadManifest);
      return it->get<std::string>();
    };
    auto file = text("path");
    auto sha = text("sha256");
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
    if (auto st = mergeProjects(n); !st) return st;

    store::SourceHistoryWriter writer(store_);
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

  // Reads one planned snapshot while it stays unchanged, checked against the manifest; a file
  // that changed since the manifest was made is read once more unchecked and trusted from then on.
  Result<GuardedSnapshot> read(const SnapshotFile& s) {
    const std::string key = manifestKey(s);
    const std::string file = fileOnDisk(s);
    const bool allowDraft = !s.manifestPath.empty();
    std::string expected;
    if (auto it = manifest_.find(key); it != manifest_.end()) expected = it->second;
    auto got = readGuardedSnapshot(file, expected, allowDraft);
    if (!got && got.error().text() == errors::kChecksumMismatch) {
      got = readGuardedSnapshot(file, {}, allowDraft);
      if (!got) return fail(got.error());
      manifest_[key] = got->sha256;
      if (warnedChanged_.insert(s.path).second)
        report_.warnings.push_back(errors::kWarnChangedFile + s.path);
    }
    if (!got) return fail(got.error());
    if (got->parseError) return fail(*got->parseError);
    if (got->snapshot.format.find("/columns-unparsed") != std::string::npos &&
        warnedDrafts_.insert(s.path).second) {
      report_.warnings.push_back(errors::draftKeptWhole(s.path));
    }
    return got;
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
    if (options_.snapshotLimit > 0 && static_cast<std::size_t>(options_.snapshotLimit) < order_.size())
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
      auto read = this->read(*newest->second);
      if (!read) return fail(errors::projectProfile(project.name, read.error()));
      project.keywords = read->snapshot.keywords;
      applySnapshotProfile(project, read->snapshot);
      // The project folder's "_settings.ini" keeps the precedence it had in the plan.
      sourceprofile::applyRegions(project, "", read->snapshot);
      if (auto st = store::mergeSourceProject(store_, ctx_, project); !st) return st;
      merged_.insert(project.id);
      if (options_.afterProject) options_.afterProject(project.id);
      ++report_.projectCount;
      report_.keywordCount += static_cast<std::int64_t>(project.keywords.size());
      progress("projects", static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(n));
    }
    return ok();
  }

  // Folders, and the nodes of the projects this run merged: a project left out (no snapshot in
  // the manifest) has no row, and its node would fail the whole tree.
  Status mergeTree() {
    std::vector<model::TreeNode> nodes;
    nodes.reserve(plan_.treeNodes.size());
    for (const auto& node : plan_.treeNodes) {
      if (node.projectId.empty() || merged_.contains(node.projectId)) nodes.push_back(node);
    }
    return store::mergeSourceTreeNodes(store_, ctx_, std::move(nodes));
  }

  Status saveSnapshots(store::SourceHistoryWriter& writer) {
    const auto m = static_cast<std::int64_t>(order_.size());
    for (std::int64_t k = 1; k <= m; ++k) {
      if (auto err = ctx_.err()) return fail(*err);
      const SnapshotFile& s = *order_[static_cast<std::size_t>(k - 1)];
      auto read = this->read(s);
      if (!read) return fail(errors::snapshotArchive(s.path, read.error()));
      store::SourceSnapshotMetadata meta;
      meta.projectId = s.projectId;
      meta.checkId = s.checkId;
      meta.path = s.path;
      meta.sha256 = read->sha256;
      meta.label = s.label;
      meta.startedAt = s.startedAt;
      const bool newest = newest_.at(s.projectId) == &s;
      auto saved = writer.save(ctx_, meta, read->snapshot, read->bytes, newest);
      if (!saved) return fail(errors::snapshotSave(s.path, saved.error()));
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
};

}  // namespace

Status VantrelFolder::importAll(const Context& ctx, std::string_view chosen, store::Store& store,
                                const FullImportOptions& options, FullImportReport& report) const {
  Run run(ctx, store, options, report);
  return run.execute(chosen);
}

}  // namespace talvex::importer

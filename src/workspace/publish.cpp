// Publishing: this device's projects, runs, labels and corrected cells as package files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/timefmt.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/export.h"
#include "store/source/archive.h"
#include "store/source/transport.h"
#include "store/sync.h"
#include "store/sync_own.h"
#include "store/trash.h"
#include "workspace/codec.h"
#include "workspace/layout.h"
#include "workspace/manager.h"
#include "workspace/manager_parts.h"
#include "workspace/package_file.h"

namespace talvex::workspace {

namespace {

namespace fs = std::filesystem;

// A run that may travel: completed, or failed or cancelled with a completion time and no source
// part.
bool finishedRun(const store::WorkspaceRun& run) {
  if (run.status == "completed") return true;
  return (run.status == "failed" || run.status == "cancelled") && !run.completedAt.empty() &&
         !run.source;
}

fs::path targetOf(const PackagePlace& place) {
  return place.file.has_parent_path() ? place.file : place.folder / place.file;
}

constexpr const char* kBadUnwrittenTime = "в ожидающем пакете проекта указана некорректная дата";

// Whether `file` names a place inside `root` (lexically: the folder a head was applied from).
bool liesUnder(const fs::path& file, const fs::path& root) {
  const fs::path relative = file.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The first four bytes of an existing file; nothing when it is missing or shorter.
Result<std::optional<std::string>> readMagic(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("прочитать файл {}: {}", path.string(), systemErrorText(errno)));
  }
  char magic[4];
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof magic)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(magic, sizeof magic));
}

// Whether the corrections package `id` is at `path` already, unchanged. Errors: "файл
// исправлений уже занят другим пакетом" for a file of another kind, "сохранённый пакет
// исправлений изменён" for one whose content no longer gives its id; read and decode failures.
Result<bool> existingCorrectionPackage(const fs::path& path, const std::string& id) {
  auto magic = readMagic(path);
  if (!magic) return fail(std::move(magic.error()));
  if (*magic && **magic != kCorrectionsMagic)
    return fail("файл исправлений уже занят другим пакетом");
  auto package = readPackage(path);
  if (!package) {
    if (isFileNotFound(package.error())) return false;
    return fail(std::move(package.error()));
  }
  auto stored = decodeReportCorrections(package->payload);
  if (!stored) return fail(std::move(stored.error()));
  auto recomputed = correctionEventID(*stored);
  if (!recomputed) return fail(std::move(recomputed.error()));
  if (*recomputed == id && stored->eventId == id) return true;
  return fail("сохранённый пакет исправлений изменён");
}

}  // namespace

void Manager::publishLater() {
  republish_.store(true);
  noteWaiting();
  // The background task may be asleep until the next rescan: the retry keeps its own schedule.
  watcher_->wake();
}

Status Manager::folderReadyToWrite(const fs::path& folder) {
  // Never under a bare mount point or a deleted folder: the other devices would not see it.
  if (auto st = requireRoot(); !st) {
    status_.setError(st.error());
    rootMissing_.store(true);
    publishLater();
    return st;
  }
  Status made = ensureDir(folder, kDataDirMode);
  if (!made) publishLater();
  return made;
}

Status Manager::writeChecked(const fs::path& folder, const fs::path& target, std::string_view magic,
                             std::string_view payload) {
  if (auto st = folderReadyToWrite(folder); !st) return st;
  // Known before the file appears: the watcher may see it before the write returns.
  addOwnFile(target);
  Status written = writePackage(target, magic, payload, safeName(deviceId_));
  if (!written) publishLater();
  return written;
}

Status Manager::writeChecked(
    const fs::path& folder, const fs::path& target, std::string_view magic,
    const std::function<Status(const std::function<void(std::string_view)>&)>& produce) {
  if (auto st = folderReadyToWrite(folder); !st) return st;
  addOwnFile(target);
  Status written = writePackageInPieces(target, magic, produce, safeName(deviceId_));
  if (!written) publishLater();
  return written;
}

Result<std::string> Manager::publishProject(const Context& ctx,
                                            const model::ImportedProject& project) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  ProjectTurn turn = takeTurn(project.id);
  return publishProjectInTurn(publication.ctx(), project);
}

Result<std::string> Manager::publishExportedProject(const Context& ctx,
                                                    const std::string& projectId,
                                                    const ProjectExport& exportRecord) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  ProjectTurn turn = takeTurn(projectId);
  auto record = exportRecord(publication.ctx());
  if (!record) return fail(std::move(record.error()));
  return publishProjectInTurn(publication.ctx(), std::move(*record));
}

Result<std::string> Manager::publishProjectInTurn(const Context& ctx,
                                                  model::ImportedProject project,
                                                  const std::optional<Stamp>& stamp) {
  auto hold = store::lockProjectPublication(store_, ctx, project.id);
  if (!hold) return fail(std::move(hold.error()));
  TimePoint now = nowTime();
  std::string eventId = newID();
  if (stamp) {
    now = stamp->at;
    if (!stamp->eventId.empty()) eventId = stamp->eventId;
  } else {
    // Stamped after the head this database holds, whatever the clocks say: a local edit always
    // supersedes what was applied before it, even a package dated ahead by another device's clock.
    auto head = store::projectHead(store_, ctx, project.id);
    if (!head) return fail(std::move(head.error()));
    if (*head) {
      if (auto headTime = parseRFC3339((*head)->createdAt); headTime && *headTime >= now) {
        now = *headTime + std::chrono::nanoseconds(1);
      }
    }
  }
  auto renames = store::keywordRenames(store_, ctx, project.id);
  if (!renames) return fail(std::move(renames.error()));
  store::WorkspaceProject package;
  package.version = 1;
  package.eventId = eventId;
  package.deviceId = deviceId_;
  package.createdAt = formatUTCNano(now);
  // Moved, not copied: a large project's keywords are held once while its package is made.
  package.project = std::move(project);
  package.keywordRenames = std::move(*renames);
  auto place = projectPackagePlace(root_, package.project.id, deviceId_, package.eventId, now);
  if (!place) return fail(std::move(place.error()));
  auto payload = encodeWorkspaceProject(package);
  if (!payload) return fail(std::move(payload.error()));
  const std::string path = targetOf(*place).string();
  Status written = writeChecked(place->folder, targetOf(*place), kProjectMagic, *payload);
  // A republication that failed leaves the head as it was; it is tried again later.
  if (!written && stamp && !stamp->eventId.empty()) return fail(std::move(written.error()));
  if (!written) {
    // Kept in the database: a quit before the folder takes it must not lose the edit.
    store::UnwrittenProject kept{package.eventId, package.project.id, package.createdAt, *payload};
    if (auto st = store::keepUnwrittenProject(store_, ctx, kept); !st) status_.setError(st.error());
  }
  addPublished(package.eventId);
  // Applying takes the trash lock exclusively.
  hold->release();
  // An edit the folder refused still becomes the head here, under the name it will be written
  // with: its republication then carries the time of the edit, not the time the folder took it.
  auto applied = store::applyWorkspaceProject(store_, ctx, path, package);
  if (!written) return fail(std::move(written.error()));
  if (!applied) {
    // The package is out; the database kept the change it carries, but not its head.
    status_.setError(applied.error());
    return path;
  }
  status_.touch();
  return path;
}

Result<std::string> Manager::publishRun(const Context& ctx, const std::string& checkId) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  std::lock_guard lock(runsMu_);
  return publishRunLocked(publication.ctx(), checkId);
}

Result<std::string> Manager::publishRunLocked(const Context& ctx, const std::string& checkId) {
  auto hold = store::lockVisibleCheck(store_, ctx, checkId);
  if (!hold) return fail(std::move(hold.error()));
  if (auto remembered = runPaths_.find(checkId); remembered != runPaths_.end()) {
    std::error_code ec;
    const bool present = fs::exists(remembered->second, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(
          fmt::format("проверить файл {}: {}", remembered->second.string(), systemErrorText(ec)));
    }
    if (!present) {
      runPaths_.erase(remembered);
      runVersions_.erase(checkId);
    } else {
      auto version = runVersions_.find(checkId);
      if (version == runVersions_.end()) return remembered->second.string();
      auto current = store::sourceRunVersion(store_, ctx, checkId);
      if (!current) return fail(std::move(current.error()));
      if (!current->source) return fail(fmt::format("исходный архив {} не найден", checkId));
      if (!store::sourceVersionAfter(current->revisionNs, current->sha256,
                                     version->second.revisionNs, version->second.sha256)) {
        return remembered->second.string();
      }
    }
  }
  const TimePoint now = nowTime();
  const std::string eventId = newID();
  // A source run's results are made as the package is written, never all held.
  auto streamed = store::exportRunStreamed(store_, ctx, checkId, eventId, deviceId_);
  if (!streamed && is(streamed.error(), store::ErrSourceTooLargeToTravel)) {
    // No later try carries it: the status says so for as long as the folder is open, and sync
    // itself is not in error.
    status_.noteStaysLocal(checkId, streamed.error().text());
  }
  if (!streamed) return fail(std::move(streamed.error()));
  const store::WorkspaceRun* run = &streamed->run;
  if (!(finishedRun(*run))) {
    return fail(fmt::format("проверка {} ещё не завершена", checkId));
  }
  if (run->source && run->source->revisionNs <= 0) {
    return fail(fmt::format("исходный архив {} не имеет достоверной редакции", checkId));
  }
  auto place = runPackagePlace(root_, run->projectId, deviceId_, eventId, now);
  if (!place) return fail(std::move(place.error()));
  const auto produce = [&](const std::function<void(std::string_view)>& take) {
    return encodeWorkspaceRunInPieces(*run, streamed->results, take);
  };
  if (auto st = writeChecked(place->folder, targetOf(*place), kRunMagic, produce); !st) {
    return fail(std::move(st.error()));
  }
  const fs::path path = targetOf(*place);
  // The database holds the run already: only the package is recorded. Applying it would take its
  // phrases as they were at the run, and a keyword renamed since would come back active.
  if (auto st = store::recordOwnPackage(store_, ctx, eventId, path.string()); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = rememberRunLocked(ctx, path, *run); !st) return fail(std::move(st.error()));
  addPublished(eventId);
  status_.touch();
  return path.string();
}

Status Manager::rememberRunLocked(const Context& ctx, const fs::path& path,
                                  const store::WorkspaceRun& run) {
  if (run.checkId.empty() || !(finishedRun(run))) return ok();
  if (run.source) {
    auto current = store::sourceRunVersion(store_, ctx, run.checkId);
    if (!current) return fail(std::move(current.error()));
    if (!current->source) {
      return fail(fmt::format("исходный архив {} не найден после синхронизации", run.checkId));
    }
    if (store::sourceVersionAfter(current->revisionNs, current->sha256, run.source->revisionNs,
                                  run.source->sha256)) {
      return ok();
    }
    if (auto known = runVersions_.find(run.checkId); known != runVersions_.end()) {
      if (store::sourceVersionAfter(known->second.revisionNs, known->second.sha256,
                                    run.source->revisionNs, run.source->sha256)) {
        return ok();
      }
    }
    store::SourceVersion version;
    version.revisionNs = run.source->revisionNs;
    version.sha256 = run.source->sha256;
    version.source = true;
    runVersions_[run.checkId] = std::move(version);
  } else if (runVersions_.contains(run.checkId)) {
    return ok();
  }
  runPaths_[run.checkId] = path;
  return ok();
}

Result<std::string> Manager::publishCheckAnnotation(const Context& ctx,
                                                    const std::string& projectId,
                                                    const std::string& checkId) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  auto label = store::checkAnnotation(store_, publication.ctx(), projectId, checkId);
  if (!label) return fail(std::move(label.error()));
  return publishAnnotation(publication.ctx(), *label);
}

Result<std::string> Manager::publishAnnotation(const Context& ctx,
                                               const store::CheckAnnotation& label) {
  std::lock_guard lock(annotationsMu_);
  auto hold = store::lockVisibleCheck(store_, ctx, label.checkId);
  if (!hold) return fail(std::move(hold.error()));
  auto place = annotationPackagePlace(root_, label.projectId, label.revisionNs, label.eventId);
  if (!place) return fail(std::move(place.error()));
  const fs::path path = targetOf(*place);
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("проверить файл {}: {}", path.string(), systemErrorText(ec)));
  }
  if (present) return path.string();
  AnnotationPackage package;
  package.version = 1;
  package.deviceId = deviceId_;
  package.annotation = label;
  auto payload = encodeAnnotationPackage(package);
  if (!payload) return fail(std::move(payload.error()));
  if (auto st = writeChecked(place->folder, path, kAnnotationMagic, *payload); !st) {
    return fail(std::move(st.error()));
  }
  addPublished(label.eventId);
  if (auto applied = store::applyCheckAnnotation(store_, ctx, path.string(), label); !applied) {
    return fail(std::move(applied.error()));
  }
  status_.touch();
  return path.string();
}

Result<std::string> Manager::publishReportCorrections(const Context& ctx,
                                                      const std::string& checkId) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  return publishCorrectionsOf(publication.ctx(), checkId);
}

Result<std::string> Manager::publishCorrectionsOf(const Context& ctx, const std::string& checkId) {
  std::lock_guard lock(correctionsMu_);
  auto hold = store::lockVisibleCheck(store_, ctx, checkId);
  if (!hold) return fail(std::move(hold.error()));
  auto package = store::exportReportCorrections(store_, ctx, checkId, "", deviceId_);
  if (!package) return fail(std::move(package.error()));
  if (package->cells.empty()) return std::string();
  auto id = correctionEventID(*package);
  if (!id) return fail(std::move(id.error()));
  package->eventId = *id;
  auto place = correctionsPackagePlace(root_, package->projectId, checkId, *id);
  if (!place) return fail(std::move(place.error()));
  const fs::path path = targetOf(*place);
  auto same = existingCorrectionPackage(path, *id);
  if (!same) return fail(std::move(same.error()));
  if (!*same) {
    auto payload = encodeReportCorrections(*package);
    if (!payload) return fail(std::move(payload.error()));
    if (auto st = writeChecked(place->folder, path, kCorrectionsMagic, *payload); !st) {
      // Another device may have written the same content under the same name meanwhile.
      auto now = existingCorrectionPackage(path, *id);
      if (!now || !*now) return fail(std::move(st.error()));
    }
  }
  addPublished(*id);
  status_.touch();
  return path.string();
}

Status Manager::publishAllProjects(const Context& ctx) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  // A folder chosen anew may hold another device's later edit: read it first, then publish only
  // what it lacks, each with the time of its edit, never a fresh stamp over that edit.
  if (auto st = waitFirstScan(publication.ctx()); !st) return st;
  if (auto st = writeUnwritten(publication.ctx()); !st) return st;
  return publishProjectsIn(publication.ctx());
}

Status Manager::publishAllRuns(const Context& ctx) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  return publishRunsIn(publication.ctx());
}

Status Manager::publishAllCheckAnnotations(const Context& ctx) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  return publishLabelsIn(publication.ctx());
}

Status Manager::publishAllReportCorrections(const Context& ctx) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  return publishCorrectionsIn(publication.ctx());
}

Status Manager::publishMissing(const Context& ctx) {
  Publication publication(*this, ctx);
  if (publication.refused()) return fail(*publication.refused());
  // Runs remembered by the scans and labels and corrections found by name are not written again.
  if (auto st = writeUnwritten(publication.ctx()); !st) return st;
  if (auto st = publishProjectsIn(publication.ctx()); !st) return st;
  if (auto st = publishRunsIn(publication.ctx()); !st) return st;
  if (auto st = publishLabelsIn(publication.ctx()); !st) return st;
  return publishCorrectionsIn(publication.ctx());
}

Status Manager::writeUnwritten(const Context& ctx) {
  auto pending = store::unwrittenProjects(store_, ctx);
  if (!pending) return fail(std::move(pending.error()));
  for (const store::UnwrittenProject& package : *pending) {
    if (auto err = ctx.err()) return fail(*err);
    // Under the current root with the time of its edit, whatever folder refused it.
    auto at = parseRFC3339(package.createdAt);
    auto place = at ? projectPackagePlace(root_, package.projectId, deviceId_, package.eventId, *at)
                    : Result<PackagePlace>(fail(kBadUnwrittenTime));
    if (place) {
      const fs::path target = targetOf(*place);
      std::error_code ec;
      if (!fs::exists(target, ec)) {
        if (auto st = writeChecked(place->folder, target, kProjectMagic, package.payload); !st) {
          return st;
        }
        status_.touch();
      }
    } else {
      // Never writable anywhere: reported once, not tried for ever.
      status_.setError(place.error());
    }
    if (auto st = store::dropUnwrittenProject(store_, ctx, package.eventId); !st) return st;
  }
  return ok();
}

Manager::HeadCheck Manager::checkHead(const Context& ctx, const model::ImportedProject& record) {
  HeadCheck out;
  auto head = store::projectHead(store_, ctx, record.id);
  if (!head || !*head) return out;
  auto at = parseRFC3339((*head)->createdAt);
  if (!at) return out;
  out.at = *at;
  out.eventId = (*head)->eventId;
  // The head's own file, or the one this device writes for it when that is gone. Only a file
  // under this root counts: a head applied from another sync folder (the one chosen before) is
  // in no package here, and the devices of this folder would never learn of the project.
  std::vector<fs::path> candidates;
  if (!(*head)->sourcePath.empty() && liesUnder((*head)->sourcePath, root_)) {
    candidates.emplace_back((*head)->sourcePath);
  }
  if (auto own = projectPackagePlace(root_, record.id, deviceId_, out.eventId, out.at)) {
    candidates.push_back(targetOf(*own));
  }
  for (const fs::path& file : candidates) {
    auto package = readPackage(file);
    if (!package) continue;
    auto decoded = decodeWorkspaceProject(package->payload);
    if (package->magic != kProjectMagic || !decoded || decoded->eventId != out.eventId) continue;
    // What the package leaves to the receiver is this database's own, and no edit: keywords it
    // does not name (phrases of runs, keywords it dropped), kept inactive beside it, and what the
    // receiver derives from what it states.
    model::ImportedProject mine = record;
    const model::ImportedProject stated = store::projectAsApplied(decoded->project, mine);
    std::set<std::string_view> named;
    for (const model::ImportedKeyword& k : stated.keywords)
      named.insert(k.phrase);
    std::erase_if(mine.keywords, [&](const model::ImportedKeyword& k) {
      return !k.active && !named.contains(k.phrase);
    });
    out.state = mine == stated ? HeadState::holds : HeadState::differs;
    return out;
  }
  out.state = HeadState::missing;
  return out;
}

Status Manager::waitFirstScan(const Context& ctx) {
  while (!firstScanDone_.load()) {
    if (auto st = ctx.sleepFor(std::chrono::milliseconds(10)); !st) return st;
  }
  return ok();
}

Status Manager::publishProjectsIn(const Context& ctx) {
  auto projects = store::exportProjects(store_, ctx);
  if (!projects) return fail(std::move(projects.error()));
  for (const model::ImportedProject& listed : *projects) {
    if (auto err = ctx.err()) return fail(*err);
    // Exported again inside the project's turn: a package applied since the list was read is
    // not overwritten by the older record.
    ProjectTurn turn = takeTurn(listed.id);
    auto record = store::exportProject(store_, ctx, listed.id);
    if (!record && (is(record.error(), ErrInTrash) || is(record.error(), ErrNoRows))) continue;
    if (!record) return fail(std::move(record.error()));
    // Nothing was edited since the head: the folder lacks at most the head's own package,
    // written again with its time. A state the head does not hold goes out just after it, so
    // that any later edit elsewhere still wins.
    std::optional<Stamp> stamp;
    const HeadCheck head = checkHead(ctx, *record);
    if (head.state == HeadState::holds) continue;
    if (head.state == HeadState::missing) stamp = Stamp{head.at, head.eventId};
    if (head.state == HeadState::differs) {
      stamp = Stamp{head.at + std::chrono::nanoseconds(1), std::string()};
    }
    if (auto path = publishProjectInTurn(ctx, std::move(*record), stamp); !path) {
      return fail(std::move(path.error()));
    }
  }
  return ok();
}

Status Manager::publishRunsIn(const Context& ctx) {
  if (auto st = waitFirstScan(ctx); !st) return st;
  auto ids = store::finalizedCheckIDs(store_, ctx);
  if (!ids) return fail(std::move(ids.error()));
  // A run no try can carry stays behind in the status's notice; the runs after it still go out.
  for (const std::string& id : *ids) {
    if (auto err = ctx.err()) return fail(*err);
    std::lock_guard lock(runsMu_);
    if (auto path = publishRunLocked(ctx, id);
        !path && !is(path.error(), store::ErrSourceTooLargeToTravel)) {
      return fail(std::move(path.error()));
    }
  }
  return ok();
}

Status Manager::publishLabelsIn(const Context& ctx) {
  auto labels = store::listCheckAnnotations(store_, ctx);
  if (!labels) return fail(std::move(labels.error()));
  for (const store::CheckAnnotation& label : *labels) {
    if (auto err = ctx.err()) return fail(*err);
    auto path = publishAnnotation(ctx, label);
    if (!path && !is(path.error(), ErrInTrash)) return fail(std::move(path.error()));
  }
  return ok();
}

Status Manager::publishCorrectionsIn(const Context& ctx) {
  auto ids = store::listCorrectionCheckIds(store_, ctx);
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) {
    if (auto err = ctx.err()) return fail(*err);
    auto path = publishCorrectionsOf(ctx, id);
    if (!path && !is(path.error(), ErrInTrash)) return fail(std::move(path.error()));
  }
  return ok();
}

}  // namespace talvex::workspace

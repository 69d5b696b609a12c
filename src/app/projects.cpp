// Project operations: report reads, creation, copies and edits of projects and their keywords,
// and the check settings, each over the store behind the App's guards.
//
// The guards run under jobsMu_, the store work never does: the store's trash lock is taken inside
// the store, and the folder and trash operations take jobsMu_ while holding that lock, so holding
// jobsMu_ across a store call could deadlock. The edits that are serialised with each other take
// projectEditsMu_ (before jobsMu_) for their whole duration instead.
//
// A stored change is never undone when only its publication to the sync folder fails; depending
// on the operation the failure is its error or only a "sync:event".
#include <chrono>

#include "app/app.h"
#include "core/ids.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "catalog/regions.h"
#include "store/check_settings.h"
#include "store/export.h"
#include "store/keywords.h"
#include "store/project_edits.h"
#include "store/project_list.h"
#include "store/projects.h"
#include "store/reports.h"

namespace talvex::app {

namespace {

constexpr auto kReservedEditTimeout = std::chrono::seconds(15);

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string normalizeDomain(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  std::string_view v = s;
  if (startsWith(v, "https://")) v.remove_prefix(8);
  if (startsWith(v, "http://")) v.remove_prefix(7);
  v = v.substr(0, v.find('/'));
  v = v.substr(0, v.find(':'));
  if (startsWith(v, "www.")) v.remove_prefix(4);
  return std::string(v);
}

std::vector<std::string> splitKeywordLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool App::projectJobRunningLocked(const std::string& projectId) const {
  for (const auto& [jobId, cancel] : jobs_) {
    auto info = jobInfos_.find(jobId);
    if (info != jobInfos_.end() && info->second.projectId == projectId) return true;
  }
  return false;
}

std::optional<App::PublishFailure> App::exportAndPublish(const Context& ctx,
                                                        SyncManager& manager,
                                                        const std::string& projectId) {
  auto record = store::exportProject(*store_, ctx, projectId);
  if (!record) return PublishFailure{true, std::move(record.error())};
  if (auto path = manager.publishProject(ctx, *record); !path) {
    return PublishFailure{false, std::move(path.error())};
  }
  return std::nullopt;
}

Status App::publishProjectWrapped(const Context& ctx, const std::string& projectId,
                                  std::string_view exportText, std::string_view publishText) {
  auto manager = workspaceManager();
  if (!manager) return ok();
  auto failure = exportAndPublish(ctx, *manager, projectId);
  if (!failure) return ok();
  return fail(wrap(std::string(failure->exporting ? exportText : publishText),
                   std::move(failure->error)));
}

Status App::publishManagedProject(const Context& ctx, const std::string& projectId) {
  return publishProjectWrapped(ctx, projectId, "проект сохранён, но не подготовлен к синхронизации",
                               "проект сохранён, но не синхронизирован");
}

void App::publishProjectReporting(const Context& ctx, const std::string& projectId,
                                  std::string_view prefix) {
  auto manager = workspaceManager();
  if (!manager) return;
  if (auto failure = exportAndPublish(ctx, *manager, projectId)) {
    emitSyncFailure(*manager, std::string(prefix) + failure->error.text());
  }
}

Result<model::ProjectDetail> App::getProject(std::string_view projectId) {
  return store::projectDetailAt(*store_, context(), trimSpace(projectId), "");
}

Result<model::ProjectDetail> App::getLatestProject(std::string_view projectId) {
  return store::latestProjectDetail(*store_, context(), trimSpace(projectId));
}

Result<model::ProjectDetail> App::getProjectCheck(std::string_view projectId,
                                                  std::string_view checkId) {
  return store::projectDetailAt(*store_, context(), trimSpace(projectId), trimSpace(checkId));
}

Result<model::ProjectSummary> App::createProject(const model::CreateProjectInput& input) {
  const std::string domain = normalizeDomain(input.domain);
  if (domain.empty() || domain.find('.') == std::string::npos) {
    return fail("укажите корректный домен проекта");
  }
  const std::string name = trimSpace(input.name);

  model::ImportedProject record;
  record.id = "manual-" + randomHex(12);
  record.name = name.empty() ? domain : name;
  record.domain = domain;
  record.yandexRegionId = input.yandexRegionId > 0 ? input.yandexRegionId : 225;
  // The id is looked up even when a name comes with it, so an unknown id is never stored.
  auto yandex = catalog::lookupRegion("yandex", record.yandexRegionId);
  if (!yandex) return fail(std::move(yandex.error()));
  record.yandexRegion = trimSpace(input.yandexRegion);
  if (record.yandexRegion.empty()) record.yandexRegion = yandex->name;

  record.googleCountryId = input.googleCountryId > 0 ? input.googleCountryId : 2643;
  record.googleRegionId = input.googleRegionId > 0 ? input.googleRegionId : record.googleCountryId;
  record.googleRegion = trimSpace(input.googleRegion);
  if (record.googleRegion.empty()) {
    auto google = catalog::lookupRegion("google", record.googleRegionId);
    if (!google) return fail(std::move(google.error()));
    record.googleRegion = google->name;
  }
  if (auto geo = catalog::googleGeography(record.googleCountryId, record.googleRegionId); !geo) {
    return fail(std::move(geo.error()));
  }
  record.includeSubdomains = input.includeSubdomains;

  const Context ctx = context();
  if (auto st = store::upsertImportedProject(*store_, ctx, record); !st) {
    return fail(std::move(st.error()));
  }
  if (auto manager = workspaceManager()) {
    if (auto path = manager->publishProject(ctx, record); !path) {
      return fail(wrap("проект создан, но не синхронизирован", std::move(path.error())));
    }
  }
  return store::project(*store_, ctx, record.id);
}

Result<model::ProjectSummary> App::cloneProject(std::string_view sourceId, std::string_view name) {
  const std::string newId = "manual-" + randomHex(12);
  const Context ctx = context();
  if (auto st = store::cloneProject(*store_, ctx, sourceId, newId, name); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = publishManagedProject(ctx, newId); !st) return fail(std::move(st.error()));
  return store::project(*store_, ctx, newId);
}

Result<std::int64_t> App::addKeywords(std::string_view projectIdIn, std::string_view text) {
  const std::string projectId = trimSpace(projectIdIn);
  std::lock_guard edits(projectEditsMu_);
  {
    std::lock_guard lock(jobsMu_);
    if (closing_ || importRunning_) {
      return fail("дождитесь завершения импорта перед изменением запросов");
    }
    if (trashChanges_.contains(projectId)) {
      return fail("дождитесь завершения изменения корзины проекта");
    }
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context ctx = context();
  auto count = store::addKeywords(*store_, ctx, projectId, splitKeywordLines(text));
  if (!count) return fail(wrap("добавить запросы", std::move(count.error())));
  // Only the changed project is exported: a project that has left the list meanwhile (trashed
  // or removed) is simply not published.
  if (auto manager = workspaceManager()) {
    auto failure = exportAndPublish(ctx, *manager, projectId);
    const bool gone = failure && failure->exporting &&
                      (is(failure->error, ErrInTrash) || is(failure->error, ErrNoRows));
    if (failure && !gone) {
      return fail(wrap("запросы добавлены, но синхронизация не выполнена",
                       std::move(failure->error)));
    }
  }
  return *count;
}

Result<model::KeywordRow> App::updateKeyword(const model::UpdateKeywordInput& inputIn) {
  model::UpdateKeywordInput input = inputIn;
  input.projectId = trimSpace(input.projectId);
  std::lock_guard edits(projectEditsMu_);
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
    if (importRunning_) return fail("дождитесь завершения импорта перед изменением запросов");
    if (trashChanges_.contains(input.projectId)) {
      return fail("дождитесь завершения изменения корзины проекта");
    }
    if (projectJobRunningLocked(input.projectId)) {
      return fail("дождитесь завершения проверки проекта перед изменением запроса");
    }
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context ctx = context();
  auto row = store::updateKeyword(*store_, ctx, input);
  if (!row) return row;
  if (auto st = publishManagedProject(ctx, input.projectId); !st) return fail(std::move(st.error()));
  return row;
}

Result<model::ProjectSummary> App::updateProjectMetadata(std::string_view projectIdIn,
                                                         std::string_view name,
                                                         std::string_view color) {
  const std::string projectId = trimSpace(projectIdIn);
  std::lock_guard edits(projectEditsMu_);
  {
    std::lock_guard lock(jobsMu_);
    if (closing_) return fail("программа закрывается");
    if (importRunning_) return fail("дождитесь завершения импорта перед изменением проекта");
    if (trashChanges_.contains(projectId)) {
      return fail("дождитесь завершения изменения корзины проекта");
    }
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context ctx = context();
  if (auto st = store::updateProjectMetadata(*store_, ctx, projectId, name, color); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = publishManagedProject(ctx, projectId); !st) return fail(std::move(st.error()));
  return store::project(*store_, ctx, projectId);
}

Result<model::ProjectSummary> App::updateProjectRegions(const model::ProjectRegionsInput& inputIn) {
  model::ProjectRegionsInput input = inputIn;
  input.projectId = trimSpace(input.projectId);
  std::lock_guard edits(projectEditsMu_);
  {
    std::lock_guard lock(jobsMu_);
    if (closing_ || importRunning_ || trashChanges_.contains(input.projectId)) {
      return fail("дождитесь завершения текущей операции перед изменением проекта");
    }
    runsWG_.add();
  }
  ScopeExit leave([this] { runsWG_.done(); });
  const Context ctx = context();
  auto summary = store::project(*store_, ctx, input.projectId);
  if (!summary) return fail("проект не найден");
  if (summary->running) return fail("дождитесь завершения проверки перед изменением региона");
  if (auto geo = catalog::googleGeography(input.googleCountryId, input.googleRegionId); !geo) {
    return fail(wrap("регион Google", std::move(geo.error())));
  }
  if (auto st = store::updateProjectRegions(*store_, ctx, input); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = publishProjectWrapped(ctx, input.projectId,
                                      "профиль сохранён, но не подготовлен к синхронизации",
                                      "профиль сохранён, но не синхронизирован");
      !st) {
    return fail(std::move(st.error()));
  }
  return store::project(*store_, ctx, input.projectId);
}

Status App::reserveProject(const std::string& projectId, std::string_view busyText,
                           std::string_view markerText, std::string_view runningText) {
  std::lock_guard lock(jobsMu_);
  if (closing_ || importRunning_) return fail(std::string(busyText));
  if (trashChanges_.contains(projectId)) return fail(std::string(markerText));
  if (projectJobRunningLocked(projectId)) return fail(std::string(runningText));
  trashChanges_.insert(projectId);
  runsWG_.add();
  return ok();
}

void App::releaseProject(const std::string& projectId) {
  {
    std::lock_guard lock(jobsMu_);
    trashChanges_.erase(projectId);
  }
  runsWG_.done();
}

Result<model::ProjectSummary> App::updateProjectProfile(const model::ProjectProfileInput& inputIn) {
  model::ProjectProfileInput input = inputIn;
  input.projectId = trimSpace(input.projectId);
  if (input.projectId.empty()) return fail("укажите проект");
  const std::string busy = "дождитесь завершения текущей операции перед изменением проекта";
  if (auto r = reserveProject(input.projectId, busy, busy,
                              "дождитесь завершения проверки проекта перед изменением доменов");
      !r) {
    return fail(std::move(r.error()));
  }
  auto [ctx, cancel] = Context::withTimeout(context(), kReservedEditTimeout);
  ScopeExit release([&, cancel = cancel] {
    cancel();
    releaseProject(input.projectId);
  });
  if (auto st = store::updateProjectProfile(*store_, ctx, input); !st) {
    return fail(std::move(st.error()));
  }
  auto summary = store::project(*store_, ctx, input.projectId);
  if (!summary) return summary;
  publishProjectReporting(ctx, input.projectId, "Профиль проекта сохранён, но не синхронизирован: ");
  return summary;
}

Result<model::ProjectCheckSettings> App::getProjectCheckSettings(std::string_view projectId) {
  return store::projectCheckSettings(*store_, context(), trimSpace(projectId));
}

Result<model::ProjectCheckSettings>
App::saveProjectCheckSettings(const model::SaveProjectCheckSettingsInput& input) {
  const std::string projectId = trimSpace(input.projectId);
  if (projectId.empty()) return fail("укажите проект");
  if (auto r = reserveProject(projectId, "дождитесь завершения импорта или закрытия программы",
                              "дождитесь завершения изменения проекта",
                              "дождитесь завершения проверки проекта перед изменением настроек");
      !r) {
    return fail(std::move(r.error()));
  }
  auto [ctx, cancel] = Context::withTimeout(context(), kReservedEditTimeout);
  ScopeExit release([&, cancel = cancel] {
    cancel();
    releaseProject(projectId);
  });
  auto saved = store::saveProjectCheckSettings(*store_, ctx, projectId, input.settings);
  if (!saved) return saved;
  // Reported in the settings' own words: this is no folder change.
  publishProjectReporting(ctx, projectId, "Настройки проверки сохранены, но не синхронизированы: ");
  return saved;
}

}  // namespace talvex::app

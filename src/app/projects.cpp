// Project operations: report reads, creation, copies and edits of projects and their keywords,
// and the check settings, each over the store behind the App's guards.
//
// Every edit enters through the admission with its own texts and marks its project until it
// returns, so no other edit, trash change or check start of the project runs meanwhile; the store
// work runs under no App lock (the store takes its trash lock inside, and code holding that lock
// may take the App's locks).
//
// A stored change is never undone when only its publication to the sync folder fails; depending
// on the operation the failure is its error or only a "sync:event".
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.h"
#include "app/errors.h"
#include "catalog/domains.h"
#include "catalog/regions.h"
#include "core/ids.h"
#include "core/scope_exit.h"
#include "core/unicode.h"
#include "store/check_settings.h"
#include "store/checks.h"
#include "store/errors.h"
#include "store/export.h"
#include "store/keywords.h"
#include "store/project_edits.h"
#include "store/project_list.h"
#include "store/projects.h"
#include "store/reports.h"
#include "store/trash.h"

namespace talvex::app {

namespace {

constexpr auto kReservedEditTimeout = std::chrono::seconds(15);
constexpr auto kRefusalReadTimeout = std::chrono::seconds(5);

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

Status checkKeywordLines(std::string_view projectId, std::string_view text) {
  constexpr std::size_t kNamedLines = 10;
  std::vector<std::string> refused;
  std::size_t unnamed = 0;
  std::size_t line = 1;
  for (std::size_t pos = 0; pos <= text.size(); ++line) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    const std::string_view piece =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    model::UpdateKeywordInput input;
    input.projectId = std::string(projectId);
    input.keywordId = 1;
    input.phrase = trimSpace(piece);
    // Blank lines are skipped by the store, as before.
    if (!input.phrase.empty()) {
      if (auto valid = store::validateKeywordInput(input); !valid) {
        if (refused.size() < kNamedLines) {
          refused.push_back(fmt::format("строка {}: {}", line, valid.error().text()));
        } else {
          ++unnamed;
        }
      }
    }
    if (end == std::string_view::npos) break;
    // A CR LF pair ends one line; every other CR or LF ends one.
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  if (refused.empty()) return ok();
  std::string detail = fmt::format("{}", fmt::join(refused, "; "));
  if (unnamed > 0) detail += fmt::format("; {} {}", errors::kMoreKeywordLinesRefused, unnamed);
  return fail(wrap(errors::kKeywordLinesRefused, Error(std::move(detail))));
}

Result<Admission::Ticket> App::admitEdit(const std::string& projectId,
                                         const AdmissionTexts& texts) {
  Admission::Entry entry;
  entry.mark = ProjectMark::edit;
  entry.ctx = context();
  return admission_.enter(projectId, texts, std::move(entry));
}

std::optional<App::PublishFailure> App::exportAndPublish(const Context& ctx, SyncManager& manager,
                                                         const std::string& projectId) {
  // The export runs inside the manager's turn for the project (SyncManager).
  bool exported = false;
  auto path = manager.publishExportedProject(
      ctx, projectId, [&](const Context& c) -> Result<model::ImportedProject> {
        auto record = store::exportProject(*store_, c, projectId);
        exported = record.has_value();
        return record;
      });
  if (!path) return PublishFailure{!exported, std::move(path.error())};
  return std::nullopt;
}

Status App::publishProjectWrapped(const Context& ctx, const std::string& projectId,
                                  std::string_view exportText, std::string_view publishText) {
  auto manager = workspaceManager();
  if (!manager) return ok();
  auto failure = exportAndPublish(ctx, *manager, projectId);
  if (!failure) return ok();
  return fail(
      wrap(std::string(failure->exporting ? exportText : publishText), std::move(failure->error)));
}

Status App::publishManagedProject(const Context& ctx, const std::string& projectId) {
  return publishProjectWrapped(ctx, projectId, errors::kProjectSavedNotExported,
                               errors::kProjectSavedNotSynced);
}

void App::publishProjectReporting(const Context& ctx, const std::string& projectId,
                                  std::string_view prefix) {
  auto manager = workspaceManager();
  if (!manager) return;
  if (auto failure = exportAndPublish(ctx, *manager, projectId)) {
    emitSyncFailure(*manager, std::string(prefix) + failure->error.text());
  }
}

Error App::projectRefusal(std::string_view projectId, Error err, bool lookUp) {
  if (!lookUp && !is(err, ErrNoRows) && !is(err, ErrInTrash)) return err;
  const std::string id = trimSpace(projectId);
  if (id.empty()) return err;  // the operation's own "укажите проект"
  auto [ctx, cancel] = Context::withTimeout(context(), kRefusalReadTimeout);
  ScopeExit release([c = cancel] { c(); });
  auto visible = store::requireVisibleProject(*store_, ctx, id);
  if (visible) return err;  // the run, keyword or node named was missing, not the project
  if (is(visible.error(), ErrInTrash)) return Error(ErrInTrash);
  if (is(visible.error(), ErrNoRows)) {
    return Error::withCause(errors::kProjectNotFound, std::move(err));
  }
  return err;
}

Error App::runRefusal(std::string_view projectIdIn, std::string_view checkIdIn, Error err,
                      std::string_view unfinished) {
  const std::string projectId = trimSpace(projectIdIn);
  const std::string checkId = trimSpace(checkIdIn);
  // Only the store's own "no such row": a worded refusal that wraps it stays as it is.
  if (err.identity() != &ErrNoRows || checkId.empty() || projectId.empty()) {
    return projectRefusal(projectIdIn, std::move(err));
  }
  auto [ctx, cancel] = Context::withTimeout(context(), kRefusalReadTimeout);
  ScopeExit release([c = cancel] { c(); });
  if (!store::requireVisibleProject(*store_, ctx, projectId)) {
    return projectRefusal(projectIdIn, std::move(err));
  }
  auto state = store::runState(*store_, ctx, projectId, checkId);
  if (!state) return err;
  if (*state == store::RunState::kUnknown) {
    return Error::withCause(errors::kRunNotFound, std::move(err));
  }
  if (*state == store::RunState::kUnfinished && !unfinished.empty()) {
    return Error::withCause(std::string(unfinished), std::move(err));
  }
  return err;
}

Result<model::ProjectDetail> App::getProject(std::string_view projectIdIn) {
  const std::string projectId = trimSpace(projectIdIn);
  return inWords(projectId, store::projectDetailAt(*store_, context(), projectId, ""));
}

Result<model::ProjectDetail> App::getLatestProject(std::string_view projectIdIn) {
  const std::string projectId = trimSpace(projectIdIn);
  return inWords(projectId, store::latestProjectDetail(*store_, context(), projectId));
}

Result<model::ProjectDetail> App::getProjectCheck(std::string_view projectIdIn,
                                                  std::string_view checkId) {
  const std::string projectId = trimSpace(projectIdIn);
  return inRunWords(projectId, checkId,
                    store::projectDetailAt(*store_, context(), projectId, trimSpace(checkId)),
                    store::errors::kWaitForReport);
}

Result<model::ProjectDetail> App::getProjectRows(std::string_view projectIdIn,
                                                 const ReportRowSink& each) {
  const std::string projectId = trimSpace(projectIdIn);
  return inWords(projectId, store::projectDetailAt(*store_, context(), projectId, "", each));
}

Result<model::ProjectDetail> App::getLatestProjectRows(std::string_view projectIdIn,
                                                       const ReportRowSink& each) {
  const std::string projectId = trimSpace(projectIdIn);
  return inWords(projectId, store::latestProjectDetail(*store_, context(), projectId, each));
}

Result<model::ProjectDetail> App::getProjectCheckRows(std::string_view projectIdIn,
                                                      std::string_view checkId,
                                                      const ReportRowSink& each) {
  const std::string projectId = trimSpace(projectIdIn);
  return inRunWords(projectId, checkId,
                    store::projectDetailAt(*store_, context(), projectId, trimSpace(checkId), each),
                    store::errors::kWaitForReport);
}

Result<model::ProjectSummary> App::createProject(const model::CreateProjectInput& input) {
  const std::string domain = normalizeDomain(input.domain);
  if (domain.empty() || domain.find('.') == std::string::npos) {
    return fail(errors::kBadProjectDomain);
  }
  // A new project meets the rules of the edits, so that what it stores can be edited later.
  auto domains = catalog::normalizeProjectDomains(domain);
  if (!domains) return fail(std::move(domains.error()));
  const std::string given = trimSpace(input.name);
  auto name = store::validateProjectName(given.empty() ? domain : given);
  if (!name) return fail(std::move(name.error()));

  model::ImportedProject record;
  record.id = "manual-" + randomHex(12);
  record.name = std::move(*name);
  record.domain = std::move(*domains);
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

  auto ticket = admission_.enter("", errors::kClosingAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  const Context ctx = context();
  if (auto st = store::upsertImportedProject(*store_, ctx, record); !st) {
    return fail(std::move(st.error()));
  }
  if (auto manager = workspaceManager()) {
    if (auto path = manager->publishProject(ctx, record); !path) {
      return fail(wrap(errors::kProjectCreatedNotSynced, std::move(path.error())));
    }
  }
  return store::project(*store_, ctx, record.id);
}

Result<model::ProjectSummary> App::cloneProject(std::string_view sourceId, std::string_view name) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(sourceId, [&]() -> Result<model::ProjectSummary> {
    auto ticket = admission_.enter("", errors::kClosingAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    const std::string newId = "manual-" + randomHex(12);
    const Context ctx = context();
    if (auto st = store::cloneProject(*store_, ctx, sourceId, newId, name); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = publishManagedProject(ctx, newId); !st) return fail(std::move(st.error()));
    return store::project(*store_, ctx, newId);
  }());
}

Result<std::int64_t> App::addKeywords(std::string_view projectIdIn, std::string_view text) {
  const std::string projectId = trimSpace(projectIdIn);
  auto ticket = admitEdit(projectId, errors::kAddKeywordsAdmission);
  if (!ticket) return fail(std::move(ticket.error()));
  if (!projectId.empty()) {
    if (auto st = checkKeywordLines(projectId, text); !st) return fail(std::move(st.error()));
  }
  const Context ctx = context();
  auto count = store::addKeywords(*store_, ctx, projectId, splitKeywordLines(text));
  if (!count) {
    return fail(projectRefusal(projectId, wrap(errors::kAddKeywords, std::move(count.error()))));
  }
  // Only the changed project is exported: a project that has left the list meanwhile (trashed
  // or removed) is simply not published.
  if (auto manager = workspaceManager()) {
    auto failure = exportAndPublish(ctx, *manager, projectId);
    const bool gone = failure && failure->exporting &&
                      (is(failure->error, ErrInTrash) || is(failure->error, ErrNoRows));
    if (failure && !gone) {
      return fail(wrap(errors::kKeywordsAddedNotSynced, std::move(failure->error)));
    }
  }
  return *count;
}

Result<model::KeywordRow> App::updateKeyword(const model::UpdateKeywordInput& inputIn) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(inputIn.projectId, [&]() -> Result<model::KeywordRow> {
    model::UpdateKeywordInput input = inputIn;
    input.projectId = trimSpace(input.projectId);
    if (input.projectId.empty()) return fail(errors::kProjectIdMissing);
    auto ticket = admitEdit(input.projectId, errors::kUpdateKeywordAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    const Context ctx = context();
    auto row = store::updateKeyword(*store_, ctx, input);
    if (!row) return row;
    if (auto st = publishManagedProject(ctx, input.projectId); !st)
      return fail(std::move(st.error()));
    return row;
  }());
}

Result<model::ProjectSummary> App::updateProjectMetadata(std::string_view projectIdIn,
                                                         std::string_view name,
                                                         std::string_view color) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectIdIn, [&]() -> Result<model::ProjectSummary> {
    const std::string projectId = trimSpace(projectIdIn);
    if (projectId.empty()) return fail(errors::kProjectIdMissing);
    auto ticket = admitEdit(projectId, errors::kUpdateMetadataAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    const Context ctx = context();
    if (auto st = store::updateProjectMetadata(*store_, ctx, projectId, name, color); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = publishManagedProject(ctx, projectId); !st) return fail(std::move(st.error()));
    return store::project(*store_, ctx, projectId);
  }());
}

Result<model::ProjectSummary> App::updateProjectRegions(const model::ProjectRegionsInput& inputIn) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(inputIn.projectId, [&]() -> Result<model::ProjectSummary> {
    model::ProjectRegionsInput input = inputIn;
    input.projectId = trimSpace(input.projectId);
    auto ticket = admitEdit(input.projectId, errors::kUpdateRegionsAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    const Context ctx = context();
    auto summary = store::project(*store_, ctx, input.projectId);
    if (!summary) return fail(std::move(summary.error()));  // worded by inWords around
    if (summary->running) return fail(errors::kRegionCheckRunning);
    if (auto geo = catalog::googleGeography(input.googleCountryId, input.googleRegionId); !geo) {
      return fail(wrap(errors::kGoogleRegion, std::move(geo.error())));
    }
    if (auto st = store::updateProjectRegions(*store_, ctx, input); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = publishProjectWrapped(ctx, input.projectId, errors::kProfileSavedNotExported,
                                        errors::kProfileSavedNotSynced);
        !st) {
      return fail(std::move(st.error()));
    }
    return store::project(*store_, ctx, input.projectId);
  }());
}

Result<model::ProjectSummary> App::updateProjectProfile(const model::ProjectProfileInput& inputIn) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(inputIn.projectId, [&]() -> Result<model::ProjectSummary> {
    model::ProjectProfileInput input = inputIn;
    input.projectId = trimSpace(input.projectId);
    if (input.projectId.empty()) return fail(errors::kProjectIdMissing);
    auto ticket = admitEdit(input.projectId, errors::kUpdateProfileAdmission);
    if (!ticket) return fail(std::move(ticket.error()));
    auto [ctx, cancel] = Context::withTimeout(context(), kReservedEditTimeout);
    ScopeExit release([cancel = cancel] { cancel(); });
    if (auto st = store::updateProjectProfile(*store_, ctx, input); !st) {
      return fail(std::move(st.error()));
    }
    auto summary = store::project(*store_, ctx, input.projectId);
    if (!summary) return summary;
    publishProjectReporting(ctx, input.projectId, errors::kSyncProfileNotSynced);
    return summary;
  }());
}

Result<model::ProjectCheckSettings> App::getProjectCheckSettings(std::string_view projectId) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectId, store::projectCheckSettings(*store_, context(), trimSpace(projectId)));
}

Result<model::ProjectCheckSettings>
App::saveProjectCheckSettings(const model::SaveProjectCheckSettingsInput& input) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(
      input.projectId,
      [&]() -> Result<model::ProjectCheckSettings> {
        const std::string projectId = trimSpace(input.projectId);
        if (projectId.empty()) return fail(errors::kProjectIdMissing);
        auto ticket = admitEdit(projectId, errors::kSaveCheckSettingsAdmission);
        if (!ticket) return fail(std::move(ticket.error()));
        auto [ctx, cancel] = Context::withTimeout(context(), kReservedEditTimeout);
        ScopeExit release([cancel = cancel] { cancel(); });
        auto saved = store::saveProjectCheckSettings(*store_, ctx, projectId, input.settings);
        if (!saved) return saved;
        // Reported in the settings' own words: this is no folder change.
        publishProjectReporting(ctx, projectId, errors::kSyncSettingsNotSynced);
        return saved;
      }(),
      true);
}

}  // namespace talvex::app

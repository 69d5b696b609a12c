/*
 * Runs an App operation chosen by name with arguments from a JSON array and returns its result as
 * JSON. A sorted table maps the name to a function; for most entries a template derives that
 * function from the member's signature, decoding each parameter by position, calling the member
 * and encoding what it returns. Operations whose JSON arguments or result do not match the
 * member's signature have small handwritten adapters. Decoding stops at the first bad argument,
 * before the App is touched, and errors are put into the user's wording on the way out.
 */
#include "app/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/errors.h"
#include "app/report_csv.h"
#include "catalog/regions.h"
#include "core/json.h"
#include "feedback/json.h"
#include "model/json.h"
#include "model/records.h"

namespace talvex::app {
namespace {

// These traits let answer() and encode() pick a branch at compile time from the returned type.
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<Result<T>> : std::true_type {};

// ---- arguments ----

// A JSON integer token that fits an int64. nlohmann keeps "1.0" and "1e2" as floating-point
// tokens, so they never pass.
bool isInt64Token(const Json& j) {
  // Tested first because nlohmann counts unsigned tokens as integers too. Without the bound
  // 9223372036854775808, one above the int64 maximum, would pass and turn negative when read.
  if (j.is_number_unsigned())
    return j.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return j.is_number_integer();
}

// The catalogue's own reader is strict (exact keys, no unknown ones, whole floats accepted):
// the argument is first rewritten to the reader's exact keys, unknown keys dropped, with the
// integer fields held to integer tokens.
Result<catalog::RegionSearchRequest> readRegionSearch(const Json& raw) {
  if (!raw.is_object()) return fail(errors::kExpectObject);
  static const std::string kTexts[] = {"engine", "query"};
  static const std::string kIntegers[] = {"countryId", "parentId", "offset", "limit"};
  // For example {"COUNTRYID": 5, "other": 1} becomes {"countryId": 5}. A key that is missing stays
  // missing, so the catalogue's reader decides what that means.
  Json exact = Json::object();
  for (const std::string& key : kTexts) {
    if (const Json* value = findKeyFold(raw, key)) exact[key] = *value;
  }
  for (const std::string& key : kIntegers) {
    const Json* value = findKeyFold(raw, key);
    if (value == nullptr) continue;
    // Null is let through unchanged and left to the catalogue's reader; a value such as 5.0 is
    // refused here, because that reader would accept it.
    if (!value->is_null() && !isInt64Token(*value))
      return fail("поле \"" + key + "\": " + errors::kExpectInteger);
    exact[key] = *value;
  }
  return catalog::regionSearchRequestFromJson(exact);
}

// Chooses the reader by the parameter's type. JSON null does not arrive here, since decodeArg
// answers it first. A type without a branch of its own goes to the model's lenient reader.
template <typename T> Result<T> decodeValue(const Json& raw) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!raw.is_string()) return fail(errors::kExpectString);
    return raw.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!isInt64Token(raw)) return fail(errors::kExpectInteger);
    return raw.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!raw.is_boolean()) return fail(errors::kExpectBool);
    return raw.get<bool>();
  } else if constexpr (std::is_same_v<T, catalog::RegionSearchRequest>) {
    return readRegionSearch(raw);
  } else if constexpr (std::is_same_v<T, DesktopSettings>) {
    return readDesktopSettings(raw);
  } else if constexpr (std::is_same_v<T, feedback::FeedbackInput>) {
    return feedback::readFeedbackInputArgument(raw);
  } else if constexpr (std::is_same_v<T, UpdateSettings>) {
    return readUpdateSettings(raw);
  } else {
    return model::readJson<T>(raw, model::JsonKeys::lenient);
  }
}

// ---- results ----

template <typename T> Json encode(const T& value) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return Json(value);
  } else if constexpr (IsVector<T>::value) {
    // Starting from an explicit array makes an empty vector come out as [] and not as null.
    // Elements go through encode again, so nested vectors work too.
    Json array = Json::array();
    for (const auto& e : value)
      array.push_back(encode(e));
    return array;
  } else {
    return toJson(value);  // the record's own form, found beside the record
  }
}

// An operation's return as the loopback answer: an error alone, null for a bare status, the
// value's JSON otherwise.
template <typename R> Result<Json> answer(R&& returned) {
  using T = std::decay_t<R>;
  // A bare status carries no value to encode, so success is reported as JSON null.
  if constexpr (std::is_same_v<T, Status>) {
    if (!returned) return fail(returned.error());
    return Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!returned) return fail(returned.error());
    return encode(*returned);
  } else {
    return encode(returned);
  }
}

// ---- binding ----

template <typename T>
bool decodeInto(const Json& args, std::size_t position, T& out, std::optional<Error>& error) {
  // Passes failure on as a plain bool, so the caller can chain the calls with &&, and leaves the
  // reason in `error`.
  auto decoded = decodeArg<T>(args, position);
  if (!decoded) {
    error = std::move(decoded.error());
    return false;
  }
  out = std::move(*decoded);
  return true;
}

// Decodes Params at positions 0, 1, ... in order, stopping at the first failure, then runs `run`
// with the values.
template <typename... Params, typename Run, std::size_t... I>
Result<Json> decodeThen([[maybe_unused]] const Json& args, Run&& run, std::index_sequence<I...>) {
  // The slots are default-constructed and then filled, so every parameter type needs a default
  // constructor.
  std::tuple<Params...> values;
  std::optional<Error> error;
  // The && fold runs from left to right and stops at the first false, so the error names the
  // earliest bad argument. Without parameters the fold is true and `args` is not looked at;
  // surplus arguments are ignored.
  if (!(decodeInto(args, I, std::get<I>(values), error) && ...)) return fail(std::move(*error));
  // The values are handed over as rvalues, but the tuple itself lives until the call has returned.
  return answer(std::apply(std::forward<Run>(run), std::move(values)));
}

template <typename... Params, typename Run> Result<Json> decodeThen(const Json& args, Run&& run) {
  // Adds the indices 0, 1, ... that pair each parameter type with its place in the array.
  return decodeThen<Params...>(args, std::forward<Run>(run), std::index_sequence_for<Params...>{});
}

// The decoded form of a parameter: texts are owned while the operation runs.
template <typename P>
using Decoded = std::conditional_t<std::is_same_v<std::decay_t<P>, std::string_view>, std::string,
                                   std::decay_t<P>>;

// Both the return type and the parameter list are deduced from the member pointer, so a changed
// App signature changes the expected arguments without an edit here.
template <typename R, typename... P>
Result<Json> callMember(App& app, const Json& args, R (App::*method)(P...)) {
  // The lambda takes references into decodeThen's tuple. A std::string_view parameter thus views a
  // string that stays alive for the whole call, and a parameter taken by value is moved into.
  return decodeThen<Decoded<P>...>(
      args, [&](Decoded<P>&&... values) { return (app.*method)(std::move(values)...); });
}

// Having the member as a template argument makes each instance a plain function with the signature
// of Operation::run, which the constexpr table can store.
template <auto Method> Result<Json> bound(App& app, std::string_view, const Json& args) {
  return callMember(app, args, Method);
}

Result<Json> cloneProject(App& app, std::string_view, const Json& args) {
  // The caller sends one object, while the App method takes its fields separately; the generic
  // binding would expect two positional arguments.
  return decodeThen<model::CloneProjectInput>(
      args, [&](model::CloneProjectInput in) { return app.cloneProject(in.sourceId, in.name); });
}

Result<Json> updateProjectMetadata(App& app, std::string_view, const Json& args) {
  return decodeThen<model::ProjectMetadataInput>(args, [&](model::ProjectMetadataInput in) {
    return app.updateProjectMetadata(in.projectId, in.name, in.color);
  });
}

// The import operations take the folder given on the command line.
Result<Json> importVantrelFolder(App& app, std::string_view source, const Json& args) {
  // The only argument read from JSON is the limit at position 0. The folder comes from `source`,
  // so a caller cannot name another one.
  return decodeThen<std::int64_t>(
      args, [&](std::int64_t limit) { return app.importVantrelPath(std::string(source), limit); });
}

Result<Json> startVantrelImport(App& app, std::string_view source, const Json& args) {
  return decodeThen<std::int64_t>(args, [&](std::int64_t limit) {
    return app.startVantrelImportPath(std::string(source), limit);
  });
}

Result<Json> getVantrelImport(App& app, std::string_view, const Json&) {
  auto job = app.getVantrelImport();
  // The absence of a job is an ordinary answer, JSON null, and not an error.
  if (!job) return Json(nullptr);
  return toJson(*job);
}

// ---- the table ----

struct Operation {
  // The lookup key, matched exactly and with regard to case.
  std::string_view name;
  // The App, the command-line folder of the other program, the raw arguments.
  Result<Json> (*run)(App&, std::string_view, const Json&);
  // Refused before any argument is read when no such folder was given.
  bool needsSourceFolder = false;
};

// Sorted by name. StartCheck takes no cells to re-check from outside: CheckOptions' JSON form
// has none.
constexpr Operation kOperations[] = {
    {"AddKeywords", &bound<&App::addKeywords>},
    {"AnnotateCheck", &bound<&App::annotateCheck>},
    {"ArchiveCheck", &bound<&App::archiveCheck>},
    {"ArchiveFolder", &bound<&App::archiveFolder>},
    {"ArchiveProject", &bound<&App::archiveProject>},
    {"Bootstrap", &bound<&App::bootstrap>},
    {"CancelCheck", &bound<&App::cancelCheck>},
    {"CancelVantrelImport", &bound<&App::cancelVantrelImport>},
    {"CheckForUpdates", &bound<&App::checkForUpdates>},
    {"CloneProject", &cloneProject},
    {"CloseDesktopWindow", &bound<&App::closeDesktopWindow>},
    {"ConfigureSyncFolder", &bound<&App::configureSyncFolder>},
    {"CreateFolder", &bound<&App::createFolder>},
    {"CreateProject", &bound<&App::createProject>},
    {"DownloadUpdate", &bound<&App::downloadUpdate>},
    {"ExportReportCSV", &bound<&App::exportReportCSV>},
    {"GetDesktopState", &bound<&App::getDesktopState>},
    {"GetFeedbackState", &bound<&App::getFeedbackState>},
    {"GetJob", &bound<&App::getJob>},
    {"GetJobs", &bound<&App::getJobs>},
    {"GetLatestProject", &bound<&App::getLatestProject>},
    {"GetProject", &bound<&App::getProject>},
    {"GetProjectCheck", &bound<&App::getProjectCheck>},
    {"GetProjectCheckSettings", &bound<&App::getProjectCheckSettings>},
    {"GetRegion", &bound<&App::getRegion>},
    {"GetRegionCatalog", &bound<&App::getRegionCatalog>},
    {"GetRegionCountries", &bound<&App::getRegionCountries>},
    {"GetTrash", &bound<&App::getTrash>},
    {"GetUpdateStatus", &bound<&App::getUpdateStatus>},
    {"GetVantrelImport", &getVantrelImport},
    {"ImportVantrelFolder", &importVantrelFolder, true},
    {"InstallUpdate", &bound<&App::installUpdate>},
    {"MoveProjectToFolder", &bound<&App::moveProjectToFolder>},
    {"PrepareFeedback", &bound<&App::prepareFeedback>},
    {"QuitDesktop", &bound<&App::quitDesktop>},
    {"RecheckErrors", &bound<&App::recheckErrors>},
    {"RefreshProviderStats", &bound<&App::refreshProviderStats>},
    {"RenameFolder", &bound<&App::renameFolder>},
    {"RestoreCheck", &bound<&App::restoreCheck>},
    {"RestoreFeedback", &bound<&App::restoreFeedback>},
    {"RestoreFolder", &bound<&App::restoreFolder>},
    {"RestoreProject", &bound<&App::restoreProject>},
    {"SaveDesktopSettings", &bound<&App::saveDesktopSettings>},
    {"SaveFeedbackDraft", &bound<&App::saveFeedbackDraft>},
    {"SaveProjectCheckSettings", &bound<&App::saveProjectCheckSettings>},
    {"SaveProvider", &bound<&App::saveProvider>},
    {"SaveUpdateSettings", &bound<&App::saveUpdateSettings>},
    {"SearchRegions", &bound<&App::searchRegions>},
    {"SendFeedback", &bound<&App::sendFeedback>},
    {"ShowDesktopWindow", &bound<&App::showDesktopWindow>},
    {"StartCheck", &bound<&App::startCheck>},
    {"StartVantrelImport", &startVantrelImport, true},
    {"TestDesktopNotification", &bound<&App::testDesktopNotification>},
    {"UpdateKeyword", &bound<&App::updateKeyword>},
    {"UpdateProjectMetadata", &updateProjectMetadata},
    {"UpdateProjectProfile", &bound<&App::updateProjectProfile>},
    {"UpdateProjectRegions", &bound<&App::updateProjectRegions>},
};
// The lookup is a binary search, so a misplaced entry would become unreachable; this stops the
// build instead. Equal names would still pass, and the search would find only the first.
static_assert(std::ranges::is_sorted(kOperations, {}, &Operation::name));

const Operation* findOperation(std::string_view name) {
  auto it = std::ranges::lower_bound(kOperations, name, {}, &Operation::name);
  // lower_bound gives the first name not less than the one sought, so the match must be confirmed:
  // "GetJo" lands on "GetJob" and is refused.
  if (it == std::end(kOperations) || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

template <typename T> Result<T> decodeArg(const Json& args, std::size_t position) {
  // Anything other than an array, or an array too short, counts as missing arguments.
  if (!args.is_array() || position >= args.size()) return fail(errors::kMissingArguments);
  const Json& raw = args[position];
  // An explicit null stands for the type's empty value: [null] gives 0 for an integer and "" for a
  // text, while [] is an error.
  if (raw.is_null()) return T{};
  auto value = decodeValue<T>(raw);
  // Positions in the message count from 1, so a failure at position 0 is reported as argument 1.
  // The reader's own error is kept as the cause.
  if (!value)
    return fail(Error::withCause(errors::kBadArgument + std::to_string(position + 1),
                                 std::move(value.error())));
  return value;
}

// The template's body is in this .cpp, so other translation units can link only against the types
// instantiated here. A new argument type used elsewhere needs a line in this list.
template Result<std::string> decodeArg<std::string>(const Json&, std::size_t);
template Result<std::int64_t> decodeArg<std::int64_t>(const Json&, std::size_t);
template Result<bool> decodeArg<bool>(const Json&, std::size_t);
template Result<model::CreateProjectInput> decodeArg<model::CreateProjectInput>(const Json&,
                                                                                std::size_t);
template Result<model::CloneProjectInput> decodeArg<model::CloneProjectInput>(const Json&,
                                                                              std::size_t);
template Result<model::ProjectMetadataInput> decodeArg<model::ProjectMetadataInput>(const Json&,
                                                                                    std::size_t);
template Result<model::ProjectProfileInput> decodeArg<model::ProjectProfileInput>(const Json&,
                                                                                  std::size_t);
template Result<model::ProjectRegionsInput> decodeArg<model::ProjectRegionsInput>(const Json&,
                                                                                  std::size_t);
template Result<model::UpdateKeywordInput> decodeArg<model::UpdateKeywordInput>(const Json&,
                                                                                std::size_t);
template Result<model::SaveProjectCheckSettingsInput>
decodeArg<model::SaveProjectCheckSettingsInput>(const Json&, std::size_t);
template Result<model::ProviderConfig> decodeArg<model::ProviderConfig>(const Json&, std::size_t);
template Result<model::CheckOptions> decodeArg<model::CheckOptions>(const Json&, std::size_t);
template Result<DesktopSettings> decodeArg<DesktopSettings>(const Json&, std::size_t);
template Result<feedback::FeedbackInput> decodeArg<feedback::FeedbackInput>(const Json&,
                                                                            std::size_t);
template Result<UpdateSettings> decodeArg<UpdateSettings>(const Json&, std::size_t);
template Result<catalog::RegionSearchRequest> decodeArg<catalog::RegionSearchRequest>(const Json&,
                                                                                      std::size_t);

std::vector<std::string_view> operationNames() {
  std::vector<std::string_view> names;
  // The names come out in table order, which is sorted, and view string literals, so they stay
  // valid after the vector is gone.
  for (const Operation& op : kOperations)
    names.push_back(op.name);
  return names;
}

Result<Json> invoke(App& app, std::string_view vantrelSource, std::string_view name,
                    const Json& args) {
  const Operation* op = findOperation(name);
  if (op == nullptr) return fail(errors::kMethodUnavailable);
  // The order of the checks fixes which error is seen: an unknown name first, then a missing
  // source folder, and only after that anything wrong with the arguments.
  if (op->needsSourceFolder && vantrelSource.empty()) return fail(errors::kImportNeedsSource);
  auto answered = op->run(app, vantrelSource, args);
  // Argument errors and the operation's own errors both pass through here, so they get the same
  // treatment.
  if (!answered) return fail(inUserWords(std::move(answered.error())));
  return answered;
}

Error inUserWords(Error err) {
  // A low-level cause never reaches the user in English.
  std::string text = userText(err.text());
  // Wraps only when the wording changed, keeping the original error as the cause. A text that
  // userText leaves as it is returns without an extra layer.
  if (text != err.text()) return Error::withCause(std::move(text), std::move(err));
  return err;
}

// The older entry point, without the other program's folder; callers move to invoke.
}  // namespace talvex::app

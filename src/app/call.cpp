// Operations by name with JSON arguments, for the loopback interface: each argument is decoded
// at its position with the ordinary, lenient decoding; the first bad one ends the call before the
// operation runs.
#include <fmt/format.h>

#include "app/app.h"
#include "core/json.h"
#include "model/json.h"

namespace talvex::app {

namespace {

// Reads the call's arguments by zero-based position. It keeps a reference, so the JSON passed in
// must outlive it. A position past the end is an error, while surplus arguments are ignored.
class Args {
public:
  explicit Args(const Json& args) : args_(args) {}

  // Numbers and booleans are not converted: 5 at position 0 is refused as argument 1, while null
  // becomes an empty string.
  Result<std::string> text(std::size_t at) const {
    auto raw = at_(at);
    if (!raw) return fail(raw.error());
    if ((*raw)->is_null()) return std::string();
    if (!(*raw)->is_string()) return fail(badArg(at));
    return (*raw)->get<std::string>();
  }

  // Null skips the decoding and gives a value-initialized T, so the operation receives the type's
  // defaults instead of an error.
  template <typename T> Result<T> record(std::size_t at) const {
    auto raw = at_(at);
    if (!raw) return fail(raw.error());
    if ((*raw)->is_null()) return T{};
    auto decoded = model::readJson<T>(**raw, model::JsonKeys::lenient);
    if (!decoded) return fail(badArg(at));
    return decoded;
  }

private:
  // Returns a pointer into the caller's JSON rather than a copy. With one argument, position 1
  // fails because 1 >= 1; a value that is not an array fails the same way.
  Result<const Json*> at_(std::size_t at) const {
    if (!args_.is_array() || at >= args_.size()) return fail("недостаточно аргументов");
    return &args_[at];
  }
  static Error badArg(std::size_t at) {
    return Error(fmt::format("неверный формат аргумента {}", at + 1));
  }
  const Json& args_;
};

template <typename T> Result<Json> asJson(Result<T> r) {
  if (!r) return fail(r.error());
  return model::toJson(*r);
}

// A success without a value becomes JSON null, so the caller still gets a result distinct from an
// error.
Result<Json> asNull(Status st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

// Compares the name exactly, case included, and a matching branch returns in every case, so the
// final error is reached only by a name that matched nothing.
Result<Json> App::call(std::string_view name, const Json& args) {
  const Args a(args);
  if (name == "Bootstrap") return asJson(bootstrap());
  // The list is converted element by element because asJson takes a single Result; with no jobs
  // the answer is an empty array, not null.
  if (name == "GetJobs") {
    Json out = Json::array();
    for (const model::JobInfo& job : getJobs())
      out.push_back(model::toJson(job));
    return out;
  }
  if (name == "RefreshProviderStats") {
    auto list = refreshProviderStats();
    if (!list) return fail(list.error());
    Json out = Json::array();
    for (const model::ProviderSummary& s : *list)
      out.push_back(model::toJson(s));
    return out;
  }
  // Both names share the decoding of one id. The last return serves whichever name has no test of
  // its own, so a name added to this condition needs its own test before that return.
  if (name == "GetJob" || name == "CancelCheck") {
    auto id = a.text(0);
    if (!id) return fail(id.error());
    if (name == "GetJob") return asJson(getJob(*id));
    return asNull(cancelCheck(*id));
  }
  if (name == "StartCheck") {
    auto project = a.text(0);
    if (!project) return fail(project.error());
    // The position must exist, but null is accepted and starts the check with default options.
    auto options = a.record<model::CheckOptions>(1);
    if (!options) return fail(options.error());
    options->cellTargets.clear();  // never taken from the interface
    return asJson(startCheck(*project, std::move(*options)));
  }
  if (name == "RecheckErrors") {
    auto project = a.text(0);
    if (!project) return fail(project.error());
    auto check = a.text(1);
    if (!check) return fail(check.error());
    return asJson(recheckErrors(*project, *check));
  }
  if (name == "SaveProvider") {
    auto config = a.record<model::ProviderConfig>(0);
    if (!config) return fail(config.error());
    return asNull(saveProvider(*config));
  }
  if (name == "AnnotateCheck") {
    std::string texts[4];
    // With three arguments the pass for i = 3 fails, so annotateCheck is not reached with a partly
    // filled array.
    for (std::size_t i = 0; i < 4; ++i) {
      auto t = a.text(i);
      if (!t) return fail(t.error());
      texts[i] = std::move(*t);
    }
    return asNull(annotateCheck(texts[0], texts[1], texts[2], texts[3]));
  }
  if (name == "GetProject" || name == "GetLatestProject" || name == "GetProjectCheckSettings") {
    auto id = a.text(0);
    if (!id) return fail(id.error());
    if (name == "GetProject") return asJson(getProject(*id));
    if (name == "GetLatestProject") return asJson(getLatestProject(*id));
    return asJson(getProjectCheckSettings(*id));
  }
  if (name == "GetProjectCheck" || name == "ExportReportCSV" || name == "AddKeywords") {
    auto first = a.text(0);
    if (!first) return fail(first.error());
    auto second = a.text(1);
    if (!second) return fail(second.error());
    if (name == "GetProjectCheck") return asJson(getProjectCheck(*first, *second));
    if (name == "AddKeywords") {
      // The answer is the bare number, not an object.
      auto count = addKeywords(*first, *second);
      if (!count) return fail(count.error());
      return Json(*count);
    }
    auto report = exportReportCSV(*first, *second);
    if (!report) return fail(report.error());
    return toJson(*report);
  }
  // From here on each branch takes one record at position 0 and answers with what the operation
  // returns.
  if (name == "CreateProject") {
    auto input = a.record<model::CreateProjectInput>(0);
    if (!input) return fail(input.error());
    return asJson(createProject(*input));
  }
  if (name == "UpdateProjectProfile") {
    auto input = a.record<model::ProjectProfileInput>(0);
    if (!input) return fail(input.error());
    return asJson(updateProjectProfile(*input));
  }
  if (name == "UpdateProjectRegions") {
    auto input = a.record<model::ProjectRegionsInput>(0);
    if (!input) return fail(input.error());
    return asJson(updateProjectRegions(*input));
  }
  if (name == "UpdateKeyword") {
    auto input = a.record<model::UpdateKeywordInput>(0);
    if (!input) return fail(input.error());
    return asJson(updateKeyword(*input));
  }
  if (name == "SaveProjectCheckSettings") {
    auto input = a.record<model::SaveProjectCheckSettingsInput>(0);
    if (!input) return fail(input.error());
    return asJson(saveProjectCheckSettings(*input));
  }
  return fail("метод недоступен");
}

}  // namespace talvex::app

// The loopback's and the window's answers of App calls. A report of a whole project (GetProject,
// GetLatestProject, GetProjectCheck) is written into the answer's text row by row as the store
// folds its records: neither the JSON tree of a project of 100,000 keywords nor its list of rows
// (each many times its text) is ever held. The same reports are read and written two at a time at
// most, in the whole process, since it is the process's memory they fill; other calls are not held
// up by them. The CSV export is answered the same way: its file's text is written into the
// answer's JSON text as the rows are read.
#include <malloc.h>

#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/report_places.h"
#include "core/json.h"
#include "loopback/loopback.h"
#include "model/json.h"

namespace talvex::app {

namespace {

// Answers this long leave the allocator holding the freed rows: worth handing back.
constexpr std::size_t kTrimAfter = 8u << 20;

// Room kept in front of the rows for the report's head (its summary), written after them.
constexpr std::size_t kHeadRoom = 64u << 10;

// A report call with its arguments, read as the dispatch reads them, in order.
struct ReportCall {
  std::string_view name;
  std::string projectId;
  std::string checkId;
};

// Nothing for a call that is not a whole project's report; the first bad argument's error.
std::optional<Result<ReportCall>> reportCall(std::string_view name, const Json& args) {
  const bool check = name == "GetProjectCheck";
  if (!check && name != "GetProject" && name != "GetLatestProject") return std::nullopt;
  ReportCall call{name, {}, {}};
  auto projectId = decodeArg<std::string>(args, 0);
  if (!projectId) return Result<ReportCall>(fail(std::move(projectId.error())));
  call.projectId = std::move(*projectId);
  if (check) {
    auto checkId = decodeArg<std::string>(args, 1);
    if (!checkId) return Result<ReportCall>(fail(std::move(checkId.error())));
    call.checkId = std::move(*checkId);
  }
  return Result<ReportCall>(std::move(call));
}

// The report's JSON text (as the tree's, page-safe) between `before` and `after`. The rows are
// written as they come; the head, which holds the figures of all of them, is put in front last,
// in the room kept for it.
Result<std::string> reportText(App& app, const ReportCall& call, std::string_view before,
                               std::string_view after) {
  ReportPlace place;
  std::string out;
  bool first = true;
  auto each = [&](model::KeywordRow& row, std::size_t keywords) {
    const std::size_t at = out.size();
    if (!first) out += ',';
    model::appendJsonText(out, row);
    // The text gets room at once, judged by the first row: a growing text would be copied into
    // ever larger blocks, each copy holding the old one beside it.
    if (first) out.reserve(kHeadRoom + (out.size() - at + 1) * (keywords * 5 / 4) + 4096);
    first = false;
  };
  auto detail = call.name == "GetProject" ? app.getProjectRows(call.projectId, each)
                : call.name == "GetLatestProject"
                    ? app.getLatestProjectRows(call.projectId, each)
                    : app.getProjectCheckRows(call.projectId, call.checkId, each);
  // The rows of a large report were many small blocks, now free but kept by the allocator's
  // arenas (one per thread that read a report): returned to the system, so that the process does
  // not stay at its peak after a few reports.
  const bool trim = out.capacity() >= kTrimAfter;
  if (!detail) {
    out = std::string();
    if (trim) ::malloc_trim(0);
    return fail(std::move(detail.error()));
  }
  std::string head(before);
  std::string tail;
  model::appendJsonTextAround(head, tail, std::move(*detail));
  tail += after;
  const std::size_t whole = head.size() + out.size() + tail.size();
  if (out.capacity() < whole) out.reserve(whole);
  out.insert(0, head);
  out += tail;
  if (trim) ::malloc_trim(0);
  return out;
}

// The arguments of ExportReportCSV as the dispatch reads them: nothing for another call.
std::optional<Result<std::pair<std::string, std::string>>> exportCall(std::string_view name,
                                                                      const Json& args) {
  using Call = std::pair<std::string, std::string>;
  if (name != "ExportReportCSV") return std::nullopt;
  auto projectId = decodeArg<std::string>(args, 0);
  if (!projectId) return Result<Call>(fail(std::move(projectId.error())));
  auto checkId = decodeArg<std::string>(args, 1);
  if (!checkId) return Result<Call>(fail(std::move(checkId.error())));
  return Result<Call>(Call{std::move(*projectId), std::move(*checkId)});
}

// The export's answer, written into its one text as the rows are read (the CSV file's text would
// otherwise be held as the report, its JSON value, the envelope's copy and two dumps at once).
Result<std::string> exportText(App& app, const std::pair<std::string, std::string>& call,
                               std::string_view before, std::string_view after, bool pageSafe) {
  auto text = app.exportReportCSVAnswer(call.first, call.second, before, after, pageSafe);
  if (!text) return fail(inUserWords(std::move(text.error())));
  if (text->capacity() >= kTrimAfter) ::malloc_trim(0);
  return text;
}

}  // namespace

APIReply answerAppCall(App& app, std::string_view vantrelSource, std::string_view name,
                       const Json& args) {
  if (auto exported = exportCall(name, args)) {
    if (!*exported) return writeAPI(fail(std::move(exported->error())));
    auto text = exportText(app, **exported, "{\"data\":", "}\n", true);
    if (!text) return writeAPI(fail(std::move(text.error())));
    APIReply reply;
    reply.body = std::move(*text);
    return reply;
  }
  auto call = reportCall(name, args);
  if (!call) return writeAPI(invoke(app, vantrelSource, name, args));
  if (!*call) return writeAPI(fail(std::move(call->error())));
  auto text = reportText(app, **call, "{\"data\":", "}\n");
  if (!text) return writeAPI(fail(std::move(text.error())));
  APIReply reply;
  reply.body = std::move(*text);
  return reply;
}

Result<std::string> answerAppCallText(App& app, std::string_view vantrelSource,
                                      std::string_view name, const Json& args) {
  if (auto exported = exportCall(name, args)) {
    if (!*exported) return fail(std::move(exported->error()));
    return exportText(app, **exported, "", "", false);
  }
  auto call = reportCall(name, args);
  if (!call) {
    auto value = invoke(app, vantrelSource, name, args);
    if (!value) return fail(std::move(value.error()));
    return dumpJson(*value);
  }
  if (!*call) return fail(std::move(call->error()));
  return reportText(app, **call, "", "");
}

}  // namespace talvex::app

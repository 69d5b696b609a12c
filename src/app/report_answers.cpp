// The loopback's answers of App calls. A report of a whole project (GetProject, GetLatestProject,
// GetProjectCheck) is written from its records straight into the answer's text: the JSON tree of
// a project of 100,000 keywords would take many times the answer's own tens of megabytes. The same
// reports are read and written two at a time at most, in the whole process, since it is the
// process's memory they fill; other calls are not held up by them.
#include <malloc.h>

#include <semaphore>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/loopback.h"
#include "core/json.h"
#include "model/json.h"

namespace talvex::app {

namespace {

constexpr std::ptrdiff_t kReportsAtOnce = 2;

std::counting_semaphore<kReportsAtOnce>& reportPlaces() {
  static std::counting_semaphore<kReportsAtOnce> places(kReportsAtOnce);
  return places;
}

// One place among the reports read and written at once, held for its scope.
class ReportPlace {
public:
  ReportPlace() { reportPlaces().acquire(); }
  ~ReportPlace() { reportPlaces().release(); }
  ReportPlace(const ReportPlace&) = delete;
  ReportPlace& operator=(const ReportPlace&) = delete;
};

// Answers this long leave the allocator holding the freed rows: worth handing back.
constexpr std::size_t kTrimAfter = 8u << 20;

APIReply writeReport(Result<model::ProjectDetail> detail) {
  if (!detail) return writeAPI(fail(std::move(detail.error())));
  APIReply reply;
  reply.body = "{\"data\":";
  model::appendJsonText(reply.body, std::move(*detail));
  reply.body += "}\n";
  // The rows of a large report were many small blocks, now free but kept by the allocator's
  // arenas (one per thread that read a report): returned to the system, so that the process does
  // not stay at its peak after a few reports.
  if (reply.body.size() >= kTrimAfter) ::malloc_trim(0);
  return reply;
}

}  // namespace

APIReply answerAppCall(App& app, std::string_view vantrelSource, std::string_view name,
                       const Json& args) {
  // The arguments are read as the dispatch reads them, in order, the first bad one answering.
  if (name == "GetProject" || name == "GetLatestProject") {
    auto projectId = decodeArg<std::string>(args, 0);
    if (!projectId) return writeAPI(fail(std::move(projectId.error())));
    ReportPlace place;
    return writeReport(name == "GetProject" ? app.getProject(*projectId)
                                            : app.getLatestProject(*projectId));
  }
  if (name == "GetProjectCheck") {
    auto projectId = decodeArg<std::string>(args, 0);
    if (!projectId) return writeAPI(fail(std::move(projectId.error())));
    auto checkId = decodeArg<std::string>(args, 1);
    if (!checkId) return writeAPI(fail(std::move(checkId.error())));
    ReportPlace place;
    return writeReport(app.getProjectCheck(*projectId, *checkId));
  }
  return writeAPI(invoke(app, vantrelSource, name, args));
}

}  // namespace talvex::app

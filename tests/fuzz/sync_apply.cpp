// Sync packages applied into a real database, as the manager applies another device's: a
// project first (made at start, so that runs, labels and corrections have one to land in), then
// whatever the input decodes to. A package is refused or applied whole; nothing crashes.
#include <unistd.h>

#include <filesystem>

#include "core/context.h"
#include "fuzz/hostile.h"
#include "fuzz/target.h"
#include "store/annotations.h"
#include "store/corrections.h"
#include "store/store.h"
#include "store/sync.h"

namespace talvex::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace workspace;

// Applies decoded packages to one database that lives as long as the process. The first input
// opens it and applies the project made here; each input is then offered to four decoders, and
// what decodes is applied to the same store. Changes therefore add up, and an outcome can depend
// on the inputs before it. The run, label and correction seeds use the same project id, "p", so
// that they refer to the project already there.
store::WorkspaceProject project() {
  store::WorkspaceProject p = forgedProjectHead("p");
  p.eventId = "aaaaaaaaaaaaaaaaaaaaaaa0";
  p.project.keywords.push_back({"окна", true, ""});
  p.project.keywords.push_back({"двери", true, ""});
  return p;
}

store::WorkspaceRun run() {
  store::WorkspaceRun r = forgedRunHead("p");
  r.checkId = "c1";
  for (const char* phrase : {"окна", "двери"}) {
    store::WorkspaceResult cell;
    cell.phrase = phrase;
    cell.engine = "yandex";
    cell.position = 3;
    cell.provider = "xmlriver";
    cell.checkDepth = 10;
    r.results.push_back(cell);
  }
  r.totalsKnown = true;
  // Both counts match the two results pushed above, one per phrase; change them together.
  r.total = r.completed = 2;
  return r;
}

store::Store& database() {
  static std::unique_ptr<store::Store> db = [] {
    const fs::path folder =
        fs::temp_directory_path() / ("talvex-fuzz-apply-" + std::to_string(::getpid()));
    // The process id keeps parallel runs apart, but ids are reused, so a folder left by an earlier
    // process is removed before the database is opened.
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto opened = store::Store::open(folder / "talvex.db");
    check(opened.has_value(), "the database does not open");
    auto applied =
        store::applyWorkspaceProject(**opened, Context::background(), "seed.tvp", project());
    check(applied.has_value(), "the seed project does not apply");
    return std::move(*opened);
  }();
  return *db;
}

}  // namespace

std::vector<std::string> seeds() {
  store::WorkspaceProject renamed = project();
  renamed.eventId = "aaaaaaaaaaaaaaaaaaaaaaa1";
  renamed.createdAt = "2026-12-02T10:00:00Z";
  // The rename entry and the new phrase in the keyword list belong together: one says where the
  // phrase came from, the other is the resulting keyword.
  renamed.keywordRenames.push_back({"двери", "двери входные"});
  renamed.project.keywords[1].phrase = "двери входные";
  return {*encodeWorkspaceRun(run()), *encodeAnnotationPackage(sampleLabel("p")),
          *encodeReportCorrections(sampleCorrections("p")), *encodeWorkspaceProject(renamed)};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  store::Store& db = fuzz::database();
  const Context ctx = Context::background();
  // The project goes first, so anything later in the call sees its changes. Apply results are
  // dropped because a refusal is an acceptable outcome here.
  if (auto p = workspace::decodeWorkspaceProject(input))
    (void)store::applyWorkspaceProject(db, ctx, "fuzz.tvp", *p);
  if (auto r = workspace::decodeWorkspaceRun(input))
    (void)store::applyWorkspaceRun(db, ctx, "fuzz.tvr", *r);
  if (auto a = workspace::decodeAnnotationPackage(input))
    (void)store::applyCheckAnnotation(db, ctx, "fuzz.tva", a->annotation);
  if (auto c = workspace::decodeReportCorrections(input))
    (void)store::applyReportCorrections(db, ctx, "fuzz.tvc", *c);
  return 0;
}

// Sync packages as another device's files: the package file read as the manager reads it (the
// stream decompressed as it is taken, a run decoded piece by piece), and the same bytes read as a
// bare payload by every decoder. Oracles: a decoded record encoded again reads back equal; the
// piece-by-piece run decoder agrees with the whole one; what a package costs stays within a
// budget of its size.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "fuzz/hostile.h"
#include "fuzz/target.h"
#include "testkit/allocations/allocations.h"
#include "testkit/temp_dir.h"

namespace talvex::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace workspace;

// What reading a package may hold beyond the file itself: every byte of the file can honestly
// stand for a result (about 300 bytes decoded, and its MessagePack objects) and no more.
constexpr std::size_t kBudgetBase = std::size_t{48} << 20;
constexpr std::size_t kBudgetPerByte = 16u << 10;

template <typename T, typename Encode, typename Decode>
void roundTrip(const T& value, Encode encode, Decode decode) {
  auto encoded = encode(value);
  // A record the writers would refuse (over a limit they check) is no fault of the reader's.
  if (!encoded) return;
  auto again = decode(*encoded);
  check(again.has_value(), "a record encoded again does not decode");
  check(*again == value, "a record encoded again reads back different");
}

void payload(std::string_view data) {
  if (auto run = decodeWorkspaceRun(data)) {
    roundTrip(*run, encodeWorkspaceRun, decodeWorkspaceRun);
    // The same payload in pieces of 7 bytes.
    std::size_t at = 0;
    auto pieces = decodeWorkspaceRunInPieces([&]() -> Result<std::string_view> {
      const std::string_view piece = data.substr(at, 7);
      at += piece.size();
      return piece;
    });
    check(pieces.has_value(), "the piece reader refuses a run the whole reader takes");
    store::WorkspaceRun whole = *run;
    if (whole.source) whole.results.clear();
    check(*pieces == whole, "the piece reader reads a run otherwise");
  } else {
    std::size_t at = 0;
    auto pieces = decodeWorkspaceRunInPieces([&]() -> Result<std::string_view> {
      const std::string_view piece = data.substr(at, 5);
      at += piece.size();
      return piece;
    });
    // Passing the results over it may take a run whose results the whole reader refuses.
    if (pieces)
      check(pieces->source.has_value(), "the piece reader takes a run the whole one refuses");
  }
  if (auto project = decodeWorkspaceProject(data))
    roundTrip(*project, encodeWorkspaceProject, decodeWorkspaceProject);
  if (auto label = decodeAnnotationPackage(data))
    roundTrip(*label, encodeAnnotationPackage, decodeAnnotationPackage);
  if (auto corrections = decodeReportCorrections(data)) {
    roundTrip(*corrections, encodeReportCorrections, decodeReportCorrections);
    (void)correctionEventID(*corrections);
  }
}

// The file read as the manager reads it.
void file(std::string_view data) {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("talvex-fuzz-" + std::to_string(::getpid()));
    return p;
  }();
  testkit::writeAll(path, data);
  auto reader = PackageReader::open(path);
  if (!reader) return;
  if ((*reader)->magic() == kRunMagic) {
    (void)decodeWorkspaceRunInPieces([&] { return (*reader)->next(); });
    return;
  }
  std::string whole;
  for (;;) {
    auto piece = (*reader)->next();
    if (!piece || piece->empty()) break;
    whole.append(*piece);
  }
  if ((*reader)->magic() == kProjectMagic) (void)decodeWorkspaceProject(whole);
  if ((*reader)->magic() == kAnnotationMagic) (void)decodeAnnotationPackage(whole);
  if ((*reader)->magic() == kCorrectionsMagic) (void)decodeReportCorrections(whole);
  auto package = readPackage(path);
  check(package.has_value() == !whole.empty() || !package, "the two package readers disagree");
  if (package) check(package->payload == whole, "the two package readers read otherwise");
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  store::WorkspaceRun run = forgedRunHead("p");
  for (int i = 0; i < 3; ++i) {
    store::WorkspaceResult cell;
    cell.phrase = "окна " + std::to_string(i);
    cell.engine = i == 2 ? "google" : "yandex";
    if (i != 1) cell.position = i + 1;
    cell.url = "https://example.com/";
    cell.provider = "xmlriver";
    cell.durationMs = 12;
    cell.checkDepth = i == 0 ? 10 : 0;
    cell.checkedAt = i == 1 ? "2026-12-01T13:00:00Z" : "";
    run.results.push_back(cell);
  }
  run.totalsKnown = true;
  run.total = 3;
  out.push_back(*encodeWorkspaceRun(run));
  store::WorkspaceRun source = run;
  source.version = 2;
  source.source = store::SourceRun{"Projects/site.vprj", std::string(64, 'a'), 17,
                                   std::string(64, 'b'), "\x28\xb5\x2f\xfd"};
  out.push_back(*encodeWorkspaceRun(source));
  store::WorkspaceProject project = forgedProjectHead("p");
  project.project.keywords.push_back({"окна", true, ""});
  project.project.keywords.push_back({"двери", false, "#ff0000"});
  project.keywordRenames.push_back({"окно", "окна"});
  out.push_back(*encodeWorkspaceProject(project));
  out.push_back(*encodeAnnotationPackage(sampleLabel("p")));
  out.push_back(*encodeReportCorrections(sampleCorrections("p")));
  // Each as a package file too, and the forged ones, kept small.
  const std::string_view magics[] = {kRunMagic, kRunMagic, kProjectMagic, kAnnotationMagic,
                                     kCorrectionsMagic};
  for (std::size_t i = 0; i < 5; ++i)
    out.push_back(forgedPackage(magics[i], out[i], {}, 0));
  out.push_back(forgedRunOfEmptyResults("p", 6'000'000));
  out.push_back(forgedProjectOfEmptyKeywords("q", 6'000'000));
  out.push_back(zeroBomb(kProjectMagic, std::size_t{64} << 20));
  return out;
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace allocations = talvex::testkit::allocations;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  allocations::startCounting();
  talvex::fuzz::file(input);
  talvex::fuzz::payload(input);
  allocations::stopCounting();
  talvex::fuzz::check(allocations::peakHeldCounted() <=
                          talvex::fuzz::kBudgetBase + size * talvex::fuzz::kBudgetPerByte,
                      "a package held more than its size can honestly stand for");
  return 0;
}

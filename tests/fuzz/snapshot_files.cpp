// The other tracker's snapshot files, binary and text, and the drafts kept by their keywords.
// Oracle: the reader that leaves the cells in the file and reads them back a block at a time
// agrees with the whole parse, on the outcome, the refusal's text and every cell.
#include <random>

#include "fuzz/target.h"
#include "sourceprofile/snapshot.h"
#include "testkit/vantrel_files.h"

namespace talvex::fuzz {
namespace {

namespace vantrel = testkit::vantrel;

Result<model::SourceSnapshot> readBack(std::string_view data, bool allowDraft) {
  auto skeleton = sourceprofile::parseSnapshotWithoutCells(data, allowDraft);
  if (!skeleton) return skeleton;
  const model::SourceColumnCells cells = sourceprofile::columnCellsReader(data, *skeleton);
  if (!cells) return skeleton;  // the text format holds its cells
  model::SourceSnapshot whole = *skeleton;
  const std::size_t rows = whole.keywords.size();
  for (std::size_t i = 0; i < whole.columns.size(); ++i) {
    check(whole.columns[i].cells.empty(), "a column kept its cells");
    for (std::size_t first = 0; first < rows; first += 5) {
      const std::size_t count = std::min<std::size_t>(5, rows - first);
      auto read = cells(i, first, count);
      if (!read) return fail(read.error());
      check(read->size() == count, "a block of cells has another length");
      whole.columns[i].cells.insert(whole.columns[i].cells.end(), read->begin(), read->end());
    }
  }
  return whole;
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (unsigned sub : {0u, 1u, 2u}) {
    for (bool colour : {true, false}) {
      std::mt19937_64 rng(9000 + sub * 3 + (colour ? 1 : 0));
      auto spec = vantrel::randomSnapshot(rng, sub, colour);
      spec.cesu8 = colour;
      out.push_back(vantrel::write(spec).bytes);
    }
  }
  vantrel::LegacySnapshot legacy;
  legacy.settings = {{"cbY", "1"}, {"YandexRegion", "213"}};
  legacy.relpages = {"https://site.ru/"};
  legacy.keywords = {{{{"w", "окна"}, {"f", "10"}, {"yp", "4"}, {"yt", "20240115103000"}}},
                     {{{"w", "двери"}, {"yp", "9"}}}};
  out.push_back(vantrel::legacyFile(legacy));
  return out;
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvex::fuzz::check;
  namespace sp = talvex::sourceprofile;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool allowDraft : {false, true}) {
    auto whole = allowDraft ? sp::parsePreservedDraftSnapshot(input) : sp::parseSnapshot(input);
    auto back = talvex::fuzz::readBack(input, allowDraft);
    check(whole.has_value() == back.has_value(), "the two snapshot readers disagree");
    if (!whole) {
      check(whole.error().text() == back.error().text(),
            "the two snapshot readers refuse otherwise");
      continue;
    }
    check(*whole == *back, "the cells read back differ from the whole parse");
  }
  (void)sp::decodeVantrelText(input);
  return 0;
}

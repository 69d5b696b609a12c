// Damaged files: generated snapshots of every sub-format and layout, legacy files and drafts, with
// bits flipped, number fields set to 0, 2^31 and 2^63-1, and cut short. Each must parse or fail
// with one of the listed texts, under the sanitizers without a finding.
//
// CI runs TALVEX_MUTATIONS cases (3000 by default); set it higher for a longer run by hand, and
// TALVEX_MUTATION_SEED to try other inputs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/msgpack.h"
#include "sourceprofile/listed_errors.h"
#include "sourceprofile/snapshot.h"
#include "testkit/vantrel_files.h"

namespace talvex::sourceprofile {
namespace {

namespace vantrel = testkit::vantrel;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Base {
  std::string bytes;
  std::vector<vantrel::Field> fields;
  unsigned subformat = 0;
  bool binary = true;
};

std::vector<Base> corpus() {
  std::vector<Base> out;
  for (unsigned sub : {0u, 1u, 2u}) {
    for (bool colour : {true, false}) {
      for (std::uint64_t seed = 0; seed < 4; ++seed) {
        std::mt19937_64 rng(9000 + seed * 7 + sub * 3 + (colour ? 1 : 0));
        auto spec = vantrel::randomSnapshot(rng, sub, colour);
        spec.cesu8 = seed % 2 == 0;
        auto generated = vantrel::write(spec);
        out.push_back({generated.bytes, generated.fields, sub, true});
      }
    }
  }
  vantrel::LegacySnapshot legacy;
  legacy.settings = {{"cbY", "1"}, {"YandexRegion", "213"}};
  legacy.relpages = {"https://site.ru/"};
  legacy.keywords = {{{{"w", "окна"},
                       {"f", "10"},
                       {"yp", "4"},
                       {"yt", "20240115103000"},
                       {"yrp", "0"},
                       {"gp", "-1"},
                       {"gerr", "x"}}},
                     {{{"w", "двери"}, {"yp", "9"}}}};
  out.push_back({vantrel::legacyFile(legacy), {}, 0, false});
  legacy.crlf = false;
  out.push_back({vantrel::legacyFile(legacy), {}, 0, false});
  return out;
}

void setField(std::string& data, const vantrel::Field& f, std::int64_t value, unsigned sub) {
  std::string encoded;
  if (sub == 2) {
    encoded = vantrel::varint(value, f.isSigned);
  } else {
    for (std::size_t i = 0; i < f.size; ++i)
      encoded.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
  data.replace(f.offset, f.size, encoded);
}

std::string mutate(const Base& base, std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  std::string data = base.bytes;
  if (base.binary && !base.fields.empty() && pick(2) == 0) {
    // Counts and lengths first: they are what a reader trusts most.
    std::vector<const vantrel::Field*> counts;
    for (const auto& f : base.fields)
      if (f.count || pick(4) == 0) counts.push_back(&f);
    if (!counts.empty()) {
      static constexpr std::int64_t kValues[] = {0, std::int64_t{1} << 31, INT64_MAX};
      setField(data, *counts[pick(counts.size())], kValues[pick(3)], base.subformat);
    }
  }
  const auto flips = pick(4);
  for (std::uint64_t i = 0; i < flips && !data.empty(); ++i)
    data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
  if (pick(3) == 0) data.resize(pick(data.size() + 1));
  return data;
}

TEST(SnapshotMutations, DamagedFilesParseOrGiveAListedError) {
  const std::uint64_t total = fromEnvironment("TALVEX_MUTATIONS", 3000);
  std::mt19937_64 rng(fromEnvironment("TALVEX_MUTATION_SEED", 20260101));
  const auto bases = corpus();
  std::uint64_t parsed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < total; ++i) {
    const Base& base = bases[rng() % bases.size()];
    const std::string data = mutate(base, rng);
    auto snapshot = parseSnapshot(data);
    if (snapshot) {
      ++parsed;
      ASSERT_EQ(model::sourceSnapshotFromMsgpack(model::toMsgpack(*snapshot)).value(), *snapshot);
    } else {
      ASSERT_TRUE(listed::isListedSnapshotError(snapshot.error().text()))
          << "case " << i << ": " << snapshot.error().text();
    }
    auto draft = parsePreservedDraftSnapshot(data);
    if (!draft) {
      ASSERT_TRUE(listed::isListedDraftError(draft.error().text()))
          << "case " << i << ": " << draft.error().text();
    }
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "mutated inputs: " << total << " clean (" << parsed << " parsed, " << total - parsed
            << " refused with a listed error) in " << seconds << " s" << std::endl;
}

// A snapshot read with its cells left in the file, its cells then read column by column, is the
// whole parse: the same snapshot or the same error, for damaged files as for sound ones, with and
// without the draft's fallback.
Result<model::SourceSnapshot> withCellsReadBack(std::string_view data, bool allowDraft) {
  auto skeleton = parseSnapshotWithoutCells(data, allowDraft);
  if (!skeleton) return skeleton;
  const model::SourceColumnCells cells = columnCellsReader(data, *skeleton);
  if (!cells) return skeleton;  // the text format holds its cells
  model::SourceSnapshot whole = *skeleton;
  const std::size_t rows = whole.keywords.size();
  for (std::size_t i = 0; i < whole.columns.size(); ++i) {
    EXPECT_TRUE(whole.columns[i].cells.empty()) << "column " << i << " kept its cells";
    // In blocks of 3 rows, the last block read again: where a read ends is where the next one
    // begins, and a block already passed is read from the column's start.
    for (std::size_t first = 0; first < rows; first += 3) {
      const std::size_t count = std::min<std::size_t>(3, rows - first);
      auto read = cells(i, first, count);
      if (!read) return fail(read.error());
      EXPECT_EQ(read->size(), count);
      if (first + count == rows && first > 0) {
        auto again = cells(i, first - 3, 3);
        if (!again) return fail(again.error());
        EXPECT_EQ(again->back(), whole.columns[i].cells.back());
      }
      whole.columns[i].cells.insert(whole.columns[i].cells.end(), read->begin(), read->end());
    }
  }
  return whole;
}

TEST(SnapshotMutations, CellsLeftInTheFileReadBackAsTheWholeParse) {
  const std::uint64_t total = fromEnvironment("TALVEX_MUTATIONS", 3000) / 3;
  std::mt19937_64 rng(fromEnvironment("TALVEX_MUTATION_SEED", 20260101) + 1);
  const auto bases = corpus();
  std::uint64_t withCells = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const Base& base = bases[rng() % bases.size()];
    const std::string data = i < bases.size() ? bases[i].bytes : mutate(base, rng);
    for (bool allowDraft : {false, true}) {
      auto whole = allowDraft ? parsePreservedDraftSnapshot(data) : parseSnapshot(data);
      auto readBack = withCellsReadBack(data, allowDraft);
      ASSERT_EQ(whole.has_value(), readBack.has_value())
          << "case " << i << ": " << (whole ? readBack.error().text() : whole.error().text());
      if (!whole) {
        ASSERT_EQ(readBack.error().text(), whole.error().text()) << "case " << i;
        continue;
      }
      ASSERT_EQ(*readBack, *whole) << "case " << i;
      for (const auto& column : whole->columns)
        withCells += column.cells.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(withCells, 0u);  // the corpus has columns with cells to read back
}

}  // namespace
}  // namespace talvex::sourceprofile

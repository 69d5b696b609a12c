/*
 * Maps engine words to a record's lists and cells, settles a cell's status word and builds the
 * default check settings. The mutable lookups go through the const ones, and the general lookup
 * handles frequency itself and leaves the rest to the search lookup.
 */
#include "model/records.h"

#include <utility>

namespace talvex::model {

// A snapshot holds a cell per keyword and column, millions in a large file: their size is most
// of an import's memory.
static_assert(sizeof(SourceSnapshotCell) <= 104);

// An unknown word gives the same empty list as an unrestricted column, so callers cannot tell them
// apart.
std::vector<std::string> CheckSources::forEngine(std::string_view engine) const {
  if (engine == kEngineYandex) return yandex;
  if (engine == kEngineGoogle) return google;
  if (engine == kEngineFrequency) return frequency;
  return {};
}

const SearchCell* KeywordRow::search(std::string_view engine) const {
  if (engine == kEngineYandex) return &yandex;
  if (engine == kEngineGoogle) return &google;
  return nullptr;
}

// std::as_const picks the const overload; without it this would call itself forever. Casting const
// away is sound because this row is not const.
SearchCell* KeywordRow::search(std::string_view engine) {
  return const_cast<SearchCell*>(std::as_const(*this).search(engine));
}

const RowCell* KeywordRow::cell(std::string_view engine) const {
  if (engine == kEngineFrequency) return &frequency;
  return search(engine);
}

RowCell* KeywordRow::cell(std::string_view engine) {
  return const_cast<RowCell*>(std::as_const(*this).cell(engine));
}

std::string_view cellStatus(std::string_view engine, const CellFacts& facts) {
  const bool frequency = engine == kEngineFrequency;
  std::string_view s = kStatusNotChecked;
  if (!facts.exists) {
    s = kStatusNotChecked;
  } else if (!facts.error.empty()) {
    s = kStatusError;
  } else if (facts.value) {
    s = kStatusFound;
  } else {
    s = frequency ? kStatusNotChecked : kStatusNotFound;
  }
  if (!facts.storedStatus.empty()) {
    const std::string_view stored = facts.storedStatus;
    const bool known = stored == kStatusFound || stored == kStatusError ||
                       stored == kStatusNotChecked || (!frequency && stored == kStatusNotFound);
    s = known ? stored : kStatusNotChecked;
  }
  // Repeated because a stored word, say "found", may have just replaced the error derived above.
  if (!facts.error.empty()) s = kStatusError;
  const std::int64_t least = frequency ? 0 : 1;
  // With no stored word, value 0 stays "found" for frequency but turns "not_checked" for Yandex,
  // where positions start at 1.
  if (s == kStatusFound && !(facts.value && *facts.value >= least)) s = kStatusNotChecked;
  // The constant words, never the caller's text: the result outlives `facts`.
  if (s == kStatusFound) return kStatusFound;
  if (s == kStatusNotFound) return kStatusNotFound;
  if (s == kStatusError) return kStatusError;
  return kStatusNotChecked;
}

ProjectCheckSettings defaultProjectCheckSettings() {
  ProjectCheckSettings s;
  s.yandex = true;
  s.google = true;
  s.frequency = true;
  s.depth = 100;
  s.searchMode = "live";
  s.smartRetry = true;
  s.verifyNotFound = true;
  s.wordstat.mode = "basic";
  return s;
}

}  // namespace talvex::model

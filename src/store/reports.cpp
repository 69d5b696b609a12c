/*
 * Builds the keyword rows, details and run history of a project report. One SQL statement first
 * lists the keywords and the runs, newest first, and then the stored cells, while CellFold folds
 * its rows into at most two cells per search column and one for frequency. The traffic goes both
 * ways: SQL functions inside the statement ask the fold, through a thread-local pointer, which
 * runs and keywords are still worth reading, so the stage rows have to come before the cells for
 * anything to be skipped. The folded cells become KeywordRow values, get the source history laid
 * over them, and are joined with summary, statistics and history into a ProjectDetail. Functions
 * that take a Tx run inside the caller's transaction; those that take a Context open a read of
 * their own.
 */
#include "store/reports.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "catalog/error_text.h"
#include "store/db.h"
#include "store/projects.h"
#include "store/source_history.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

using model::KeywordRow;

// SQL NULL and an empty string come out the same, so columns where the difference matters are
// tested with isNull by the caller.
std::string text(const SQLite::Column& c) {
  return c.isNull() ? std::string() : c.getString();
}

// ---- The cell fold ----
//
// The statement's rows, told apart by their first column: the stages (keywords, runs, the runs
// recorded for the revisions that open the keywords' eras, then a mark that the stages are
// complete), and the cells, read by run (tags from kRunArm) or by keyword (from kKeywordArm).
constexpr int kKeywordRow = 0;
constexpr int kRunRow = 1;
constexpr int kRecordedRow = 2;
constexpr int kStagesDone = 3;
constexpr int kCountRow = 4;
// The tag of a cell row is the arm's base plus its Source: 12 is kFrequencySource read by run, 23
// is kCarrySource read by keyword. The gap between the bases has to stay larger than kSources, or
// onRow would mix up the arms.
constexpr int kRunArm = 10;
constexpr int kKeywordArm = 20;

// The columns: Yandex, Google, frequency; how many cells each shows.
constexpr int kKinds = 3;
// A search column keeps the current cell and the one to compare it with; frequency has no
// comparison. No entry may exceed 2, the size of Pair::cells.
constexpr int kWanted[kKinds] = {2, 2, 1};
constexpr int kCellTexts = 6;

// The cell sources. Within one run and column the corrected cell wins, then the stored one, then
// the carried one.
enum Source { kOverlaySource, kPositionSource, kFrequencySource, kCarrySource, kSources };
// Bit masks over the kinds, bit n for kind n: 7 covers all three columns, 3 is Yandex and Google,
// 4 is frequency alone.
constexpr unsigned kSourceKinds[kSources] = {7u, 3u, 4u, 7u};
// A lower rank wins. Positions and frequency results can share rank 1 because their masks do not
// overlap, so they never compete for one column.
constexpr int kSourceRank[kSources] = {0, 1, 1, 2};

class CellFold;
// The fold the statement being stepped on this thread asks, through the SQL functions below,
// whether a run, or a keyword, of a source is still worth reading. SQLite calls them on the
// stepping thread; without a fold they answer "read it".
thread_local CellFold* tCurrentFold = nullptr;

// An unknown engine gives -1, which admit refuses before it uses the kind as a shift count.
int kindOf(std::string_view engine) {
  if (engine == "yandex") return 0;
  if (engine == "google") return 1;
  if (engine == "frequency") return 2;
  return -1;
}

// Holds the keywords, runs and kept cells of one statement. It is fed with onRow for each row,
// answers the SQL functions between rows, and is emptied once by finish. Entries refer to each
// other by index, since the vectors they live in may grow and move.
class CellFold {
public:
  // Without frequency, bit 2 is missing from the mask. Frequency cells are then refused by admit,
  // and frequency columns do not count as open when runWanted weighs what is left to read.
  explicit CellFold(bool frequency) : kindMask_(frequency ? 7u : 3u) {}

  void onRow(SQLite::Statement& q) {
    int tag = q.getColumn(0).getInt();
    // Tag 21 is at or above kKeywordArm, so byRun is false and the source is 1. Tags in the gaps
    // between the arms give a source out of range and are skipped.
    if (tag >= kRunArm) {
      bool byRun = tag < kKeywordArm;
      int source = tag - (byRun ? kRunArm : kKeywordArm);
      if (source < 0 || source >= kSources) return;
      const std::int64_t keywordId = q.getColumn(1).getInt64();
      const int kind = kindOf(q.getColumn(2).getText());
      // Cells read by run come run after run: the run of the last cell is tried first.
      auto checkColumn = q.getColumn(3);
      // The view points into SQLite's buffer for the current row, which is gone after the next
      // step. A cell that has to wait therefore takes its own copy of the id.
      const auto* checkBytes = static_cast<const char*>(checkColumn.getBlob());
      std::string_view checkId(checkBytes == nullptr ? "" : checkBytes,
                               static_cast<std::size_t>(checkColumn.getBytes()));
      StoredCell* cell = nullptr;
      if (!stagesDone_) {
        // Until the stages are complete, the keyword or the run of this cell may still be unknown,
        // so it waits in pending_. The pointer is used up before the next row can grow the vector.
        pending_.push_back(Pending{source, keywordId, kind, std::string(checkId), StoredCell{}});
        cell = &pending_.back().cell;
      } else {
        // Only a cell that enters its column is read out.
        cell = admit(source, keywordId, kind, checkId, byRun);
        if (cell == nullptr) return;
      }
      cell->id = q.getColumn(5).getInt64();
      // NULL is kept apart from 0 by the flag, so fill can leave the optional position unset
      // instead of reporting a zero.
      if (auto c = q.getColumn(6); !c.isNull()) {
        cell->hasPosition = true;
        cell->position = c.getInt64();
      }
      if (auto c = q.getColumn(7); !c.isNull()) {
        cell->hasDepth = true;
        cell->depth = c.getInt64();
      }
      cell->durationMs = q.getColumn(10).getInt64();
      // The start is noted before anything is appended; fill finds the later texts by adding up
      // the lengths. It is an offset and not a pointer, because text_ moves when it grows.
      cell->text = text_.size();
      // Column 10 is the duration and is left out. The order has to match the list of targets in
      // fill, since only lengths are stored and nothing marks which text is which.
      static const int kTextColumns[kCellTexts] = {8, 9, 11, 12, 13, 14};
      // Stored cells carry nothing and have no check time.
      const int texts =
          source == kPositionSource || source == kFrequencySource ? kCellTexts - 2 : kCellTexts;
      for (int i = 0; i < texts; ++i) {
        auto c = q.getColumn(kTextColumns[i]);
        const auto* bytes = static_cast<const char*>(c.getBlob());
        auto n = static_cast<std::size_t>(c.getBytes());
        if (bytes != nullptr) text_.append(bytes, n);
        cell->length[i] = bytes != nullptr ? n : 0;
      }
      return;
    }
    switch (tag) {
    case kCountRow:
      // The count only sizes the containers. If it came late or not at all, the keywords would
      // still be read correctly, with more reallocations.
      keywords_.reserve(static_cast<std::size_t>(q.getColumn(1).getInt64()));
      keywordIndex_.reserve(keywords_.capacity());
      break;
    case kKeywordRow: {
      Keyword& k = keywords_.emplace_back();
      k.id = q.getColumn(1).getInt64();
      k.projectId = text(q.getColumn(2));
      k.phrase = text(q.getColumn(3));
      k.sortOrder = q.getColumn(4).getInt64();
      k.active = q.getColumn(5).getInt64();
      k.color = text(q.getColumn(6));
      k.eraRev = q.getColumn(7).getInt64();
      k.eraNs = q.getColumn(8).getInt64();
      k.group = group(k.projectId);
      // The keyword was just appended, so its index is size() - 1; the group keeps the index
      // because keywords_ may still move.
      groups_[static_cast<std::size_t>(k.group)].keywords.push_back(keywords_.size() - 1);
      keywordIndex_.emplace(k.id, keywords_.size() - 1);
      break;
    }
    case kRunRow: {
      Run r;
      r.ord = q.getColumn(1).getInt();
      r.group = group(text(q.getColumn(2)));
      r.runNs = q.getColumn(4).getInt64();
      r.id = text(q.getColumn(3));
      // The reference is taken after group(), which may append to groups_ and would leave an
      // earlier reference dangling.
      auto& g = groups_[static_cast<std::size_t>(r.group)];
      // The highest run number of the group, which runWanted takes as the number of its runs when
      // it estimates the work left.
      g.runs = std::max(g.runs, r.ord);
      // size() is read before the push below, so it is the index the run is about to get.
      runIndex_.emplace(r.id, runs_.size());
      runs_.push_back(std::move(r));
      break;
    }
    case kRecordedRow:
      recorded_.insert(recordedKey(q.getColumn(1).getInt64(), text(q.getColumn(3))));
      break;
    case kStagesDone:
      stagesDone_ = true;
      // Room for the cells a row shows; what stays untouched costs nothing.
      cells_.reserve(keywords_.size() * 5);
      text_.reserve(keywords_.size() * 5 * 64);
      // Now keywords, runs and recorded pairs are known, so cells that came early can be placed
      // under the same rules as the later ones.
      flushPending();
      break;
    default:
      break;
    }
  }

  // Whether the cells of `source` in run `checkId` can still change a row.
  bool runWanted(int source, std::string_view checkId) {
    // Before the stages are complete nothing can be ruled out; the rows are read and wait in
    // pending_.
    if (!stagesDone_) return true;
    auto it = runIndex_.find(std::string(checkId));
    if (it == runIndex_.end()) return false;
    const Run& run = runs_[it->second];
    Group& g = groups_[static_cast<std::size_t>(run.group)];
    SourceState& st = g.sources[source];
    // lastOrd starts at 0, so the runs have to be asked as 1, 2, 3 without a gap or a repeat. One
    // departure clears inOrder for good, which costs only the chance to switch; the reading by run
    // stays correct.
    if (run.ord != st.lastOrd + 1) st.inOrder = false;
    st.lastOrd = run.ord;
    if (st.switched) return false;
    const unsigned kinds = kSourceKinds[source] & kindMask_;
    // Reading the run costs about its cells; reading an open column by keyword about one look-up
    // and its share of the source's cells over all runs. The switch to the keyword reads is only
    // sound while the runs came newest first and before any keyword read of the source.
    const bool canSwitch = st.inOrder && !keywordArmStarted_[source] && run.ord > 2;
    // Example: 50 keywords with two search columns make 100 columns; 100 runs, and 160 cells read
    // in the first 2 runs, give an average of 80. Then perRun is 1 + 80 = 81 and perColumn is 1 +
    // 80 * 100 / 100 = 81. At run 3, 98 runs remain, so runCost is 81 * 98 = 7938: with 98 or more
    // open columns the run is read, with 97 or fewer the source switches to reading by keyword.
    double perRun = 1.0;
    double perColumn = 1.0;
    std::size_t columns = 0;
    if (canSwitch) {
      for (int kind = 0; kind < kKinds; ++kind)
        if (kinds & (1u << kind)) columns += g.keywords.size();
      // runsRead can be 0 when the earlier runs were all declined; the lower bound of 1 avoids a
      // division by zero.
      double avg =
          static_cast<double>(st.cellsRead) / static_cast<double>(std::max(st.runsRead, 1));
      perRun += avg;
      perColumn += avg * static_cast<double>(g.runs) /
                   static_cast<double>(std::max<std::size_t>(columns, 1));
    }
    const double runCost = perRun * static_cast<double>(g.runs - run.ord + 1);
    std::size_t candidates = 0;
    for (std::size_t k : g.keywords) {
      Keyword& kw = keywords_[k];
      // admit refuses cells older than the phrase's era, so such a run offers this keyword nothing
      // and must not count as work.
      if (run.runNs < kw.eraNs) continue;
      for (int kind = 0; kind < kKinds; ++kind) {
        if (!(kinds & (1u << kind)) || !open(kw.pairs[kind], kind, run.ord)) continue;
        ++candidates;
        // Without the option to switch, one open column is reason enough to read the run. With it,
        // the count stops as soon as reading by keyword would cost as much as the remaining runs,
        // so the remaining keywords need not be looked at.
        if (!canSwitch || static_cast<double>(candidates) * perColumn >= runCost) {
          ++st.runsRead;
          return true;
        }
      }
    }
    // The run is declined without a switch. The columns stay closed for older runs too, and
    // lastOrd has already moved on, so the order check still holds for the next run.
    if (candidates == 0) return false;
    // Few open columns: they read their own cells by keyword, the runs stop here.
    for (std::size_t k : g.keywords) {
      // The marks are set from the same tests as the count above. The keyword read brings back
      // runs that were already read; admit drops those cells because the column holds the run at
      // an equal rank.
      Keyword& kw = keywords_[k];
      if (run.runNs < kw.eraNs) continue;
      for (int kind = 0; kind < kKinds; ++kind) {
        if ((kinds & (1u << kind)) && open(kw.pairs[kind], kind, run.ord))
          kw.pairs[kind].byKeyword |= 1u << source;
      }
    }
    // From here on the remaining runs of this source are declined for the group, and the marked
    // columns depend on the keyword arm for their older cells.
    st.switched = true;
    anySwitched_[source] = true;
    return false;
  }

  // Whether any keyword reads its cells of `source` by keyword.
  bool keywordArmWanted(int source) {
    if (!stagesDone_) return true;
    // Once the keyword arm has begun, runWanted may no longer switch this source: a mark set now
    // could belong to a keyword the arm has already passed, and its cells would be lost.
    keywordArmStarted_[source] = true;
    // If no group switched, the whole arm ends here without asking about each keyword.
    return anySwitched_[source];
  }

  bool keywordWanted(int source, std::int64_t keywordId) {
    if (!stagesDone_) return true;
    keywordArmStarted_[source] = true;
    auto it = keywordIndex_.find(keywordId);
    if (it == keywordIndex_.end()) return false;
    const Keyword& kw = keywords_[it->second];
    // One marked column is enough to read the keyword's cells of this source. Cells for its other
    // columns come along, and admit sorts them out.
    for (const auto& p : kw.pairs) {
      if (p.byKeyword & (1u << source)) return true;
    }
    return false;
  }

  // Sorts the keywords, hands one record per keyword to `each` together with the total, and
  // includes keywords without cells. The strings are moved out of keywords_, so it can run once
  // per fold.
  void finish(const std::function<void(ReportKeywordCells&, std::size_t)>& each) {
    // Covers a statement that ended without the kStagesDone row; otherwise pending_ is already
    // empty.
    flushPending();
    std::vector<std::size_t> order(keywords_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Sorts indexes, not keywords, so the indexes kept elsewhere stay valid. The index as last key
    // makes the order complete even for equal ids.
    std::sort(order.begin(), order.end(), [this](std::size_t x, std::size_t y) {
      const Keyword& a = keywords_[x];
      const Keyword& b = keywords_[y];
      if (a.projectId != b.projectId) return a.projectId < b.projectId;
      if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
      if (a.id != b.id) return a.id < b.id;
      return x < y;
    });
    for (std::size_t i : order) {
      Keyword& k = keywords_[i];
      ReportKeywordCells o;
      o.id = k.id;
      o.projectId = std::move(k.projectId);
      o.sortOrder = k.sortOrder;
      o.phrase = std::move(k.phrase);
      o.active = k.active;
      o.color = std::move(k.color);
      for (int kind = 0; kind < kKinds; ++kind) {
        const Pair& p = k.pairs[kind];
        // Cells are kept newest first, so n = 0 is the current cell and n = 1 the one before it.
        // Frequency keeps a single cell, so its target is written at most once.
        for (int n = 0; n < p.kept; ++n) {
          ReportCell& cell = kind == 0 ? o.yandex[n] : kind == 1 ? o.google[n] : o.frequency;
          fill(cell, p.cells[n]);
        }
      }
      each(o, order.size());
    }
  }

private:
  // A cell as read: its texts (url, provider, error, result_status, carried_from, checked_at)
  // lie one after another in text_ from `text`.
  struct StoredCell {
    std::int64_t id = 0;
    std::int64_t position = 0;
    std::int64_t depth = 0;
    std::int64_t durationMs = 0;
    // False means the stored value was NULL; position is then a meaningless 0.
    bool hasPosition = false;
    bool hasDepth = false;
    std::size_t text = 0;
    std::size_t length[kCellTexts] = {};
  };
  // A place in a column. ord is the run number, where a smaller number is a newer run, and rank is
  // the priority of the source the cell came from.
  struct Kept {
    int ord = 0;
    int rank = 0;
    std::size_t run = 0;   // in runs_
    std::size_t cell = 0;  // in cells_
  };
  // The first `kept` cells are in use, sorted by ascending ord, with at most one per run. open and
  // admit both rely on this order.
  struct Pair {
    int kept = 0;
    Kept cells[2];
    unsigned byKeyword = 0;  // sources whose cells this column reads by keyword
  };
  struct Keyword {
    std::int64_t id = 0;
    std::string projectId;
    std::int64_t sortOrder = 0;
    std::string phrase;
    std::int64_t active = 0;
    std::string color;
    // 0 means no revision opens the era. The projection stages then give the smallest 64-bit
    // integer as eraNs, so no run is too old.
    std::int64_t eraRev = 0;
    std::int64_t eraNs = 0;
    int group = 0;
    Pair pairs[kKinds];
  };
  struct Run {
    std::string id;
    int group = 0;
    int ord = 0;
    std::int64_t runNs = 0;
  };
  // The progress of one source within one group. It feeds the cost estimate in runWanted, and
  // inOrder and switched never go back to their first values.
  struct SourceState {
    int lastOrd = 0;
    bool inOrder = true;
    bool switched = false;
    int runsRead = 0;
    std::size_t cellsRead = 0;
  };
  struct Group {
    std::vector<std::size_t> keywords;
    int runs = 0;
    SourceState sources[kSources];
  };
  // A cell that came before the stages were complete. Its texts are already in text_, so placing
  // it later copies offsets and numbers, not strings.
  struct Pending {
    int source = 0;
    std::int64_t keywordId = 0;
    int kind = -1;
    std::string checkId;
    StoredCell cell;
  };

  // Whether a cell of run `ord` could still enter the column: it has fewer cells than it shows,
  // or one from that run or an older one.
  static bool open(const Pair& p, int kind, int ord) {
    // With runs 1 and 4 held in a two-cell column, runs 3 and 4 can still enter and run 5 cannot.
    // The first test also guards the index: an empty column is below its wanted count, so
    // cells[-1] is never read.
    return p.kept < kWanted[kind] || p.cells[p.kept - 1].ord >= ord;
  }

  // The revision is written in digits, so the first colon ends it and two different pairs cannot
  // give the same key.
  static std::string recordedKey(std::int64_t revision, std::string_view checkId) {
    return std::to_string(revision) + ":" + std::string(checkId);
  }

  // Finds or creates the group of a project. The new index is the size of groups_ before the
  // append, and creating a group may move the others.
  int group(const std::string& projectId) {
    if (auto it = groupIndex_.find(projectId); it != groupIndex_.end()) return it->second;
    groupIndex_.emplace(projectId, static_cast<int>(groups_.size()));
    groups_.emplace_back();
    return static_cast<int>(groups_.size()) - 1;
  }

  void flushPending() {
    for (auto& c : pending_) {
      // Passing false for byRun keeps these cells out of cellsRead, which measures the reads that
      // runWanted has approved.
      if (StoredCell* cell = admit(c.source, c.keywordId, c.kind, c.checkId, false)) *cell = c.cell;
    }
    pending_.clear();
  }

  void fill(ReportCell& out, const Kept& kept) const {
    const StoredCell& c = cells_[kept.cell];
    out.exists = true;
    out.id = c.id;
    if (c.hasPosition) out.position = c.position;
    if (c.hasDepth) out.depth = c.depth;
    out.durationMs = c.durationMs;
    out.checkId = runs_[kept.run].id;
    std::string* texts[kCellTexts] = {&out.url,          &out.provider,    &out.error,
                                      &out.resultStatus, &out.carriedFrom, &out.checkedAt};
    // The texts are cut from text_ by running offset: with a url of 20 bytes and a provider of 6,
    // the error begins at c.text + 26. A text that was not read has length 0 and comes out empty.
    std::size_t at = c.text;
    for (int i = 0; i < kCellTexts; ++i) {
      texts[i]->assign(text_, at, c.length[i]);
      at += c.length[i];
    }
  }

  // Places a cell of `source` for the keyword's column `kind` in run `checkId` and returns where
  // to write it, or nullptr when it cannot show.
  StoredCell* admit(int source, std::int64_t keywordId, int kind, std::string_view checkId,
                    bool byRun) {
    // kind is tested first, because shifting by -1 is undefined. The masks then refuse engines
    // that the source does not supply or the report does not show.
    if (kind < 0 || !(kSourceKinds[source] & kindMask_ & (1u << kind))) return nullptr;
    auto k = keywordIndex_.find(keywordId);
    if (k == keywordIndex_.end()) return nullptr;
    // lastRun_ is a hint and is checked against the id, so a wrong guess costs one look-up. With
    // no runs at all, the bounds test fails first and runs_ is not touched.
    std::size_t runAt = lastRun_;
    if (runAt >= runs_.size() || runs_[runAt].id != checkId) {
      auto r = runIndex_.find(std::string(checkId));
      if (r == runIndex_.end()) return nullptr;
      runAt = lastRun_ = r->second;
    }
    Keyword& kw = keywords_[k->second];
    const Run& run = runs_[runAt];
    // A cell that ties a keyword to a run of another project is dropped.
    if (run.group != kw.group) return nullptr;
    // Counted before the era and rank tests, since a cell refused there has been read all the same
    // and belongs in the average.
    if (byRun) ++groups_[static_cast<std::size_t>(run.group)].sources[source].cellsRead;
    // Only the era of the phrase counts: not before its start, not a run of the earlier phrase.
    if (run.runNs < kw.eraNs) return nullptr;
    if (kw.eraRev != 0 && recorded_.contains(recordedKey(kw.eraRev, run.id))) return nullptr;
    Pair& p = kw.pairs[kind];
    const int wanted = kWanted[kind];
    const int rank = kSourceRank[source];
    // One run fills at most one place in a column. If a stored cell (rank 1) is held for the run,
    // a corrected one (rank 0) takes over its place and a carried one (rank 2) is refused, so the
    // result does not depend on which source is read first.
    for (int i = 0; i < p.kept; ++i) {
      if (p.cells[i].ord == run.ord) {
        if (rank >= p.cells[i].rank) return nullptr;
        p.cells[i] = Kept{run.ord, rank, runAt, cells_.size()};
        return &cells_.emplace_back();
      }
    }
    // Walks back past older runs to the insertion point. Holding run 4 and adding run 3 gives at =
    // 0, moves run 4 to place 1 and keeps both; holding runs 1 and 4 gives at = 1, and run 3
    // overwrites run 4.
    int at = p.kept;
    while (at > 0 && p.cells[at - 1].ord > run.ord)
      --at;
    // The column is full of newer runs, so the cell is dropped before its texts are copied.
    if (at >= wanted) return nullptr;
    int last = std::min(p.kept, wanted - 1);
    for (int i = last; i > at; --i)
      p.cells[i] = p.cells[i - 1];
    // cells_.size() is the index of the cell appended below. The returned pointer holds until the
    // next append, so the caller has to fill the cell at once.
    p.cells[at] = Kept{run.ord, rank, runAt, cells_.size()};
    p.kept = std::min(p.kept + 1, wanted);
    return &cells_.emplace_back();
  }

  const unsigned kindMask_;
  bool stagesDone_ = false;
  std::vector<Keyword> keywords_;
  std::vector<StoredCell> cells_;
  std::string text_;  // the texts of cells_, one after another
  std::unordered_map<std::int64_t, std::size_t> keywordIndex_;
  std::vector<Run> runs_;
  // The index of the run matched last, used by admit as its first guess.
  std::size_t lastRun_ = 0;
  std::unordered_map<std::string, std::size_t> runIndex_;
  std::unordered_set<std::string> recorded_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, int> groupIndex_;
  std::vector<Pending> pending_;
  // Kept per source across the groups, because the keyword arm of a source is a single part of the
  // statement that serves them all.
  bool keywordArmStarted_[kSources] = {};
  bool anySwitched_[kSources] = {};
};

// The text has to be fetched before the byte count, as the conversion to UTF-8 can change the
// length. The view holds only during the SQL function call.
std::string_view textOf(sqlite3_value* v) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// A number outside the enum gives -1, for which answer replies 1, so an unexpected argument leads
// to extra reading and not to lost cells.
int sourceOf(sqlite3_value* v) {
  auto s = sqlite3_value_int(v);
  return s >= 0 && s < kSources ? s : -1;
}

// The answer of a fold question, 1 (read it) without a fold; nothing may throw through SQLite.
template <typename Ask> void answer(sqlite3_context* context, sqlite3_value* sourceArg, Ask ask) {
  // The pointer is read at each call, so the functions registered on a connection serve whichever
  // fold is current on the stepping thread. An exception from the question becomes an
  // out-of-memory error, which makes the statement fail.
  CellFold* fold = tCurrentFold;
  int source = sourceOf(sourceArg);
  try {
    sqlite3_result_int(context, fold == nullptr || source < 0 || ask(*fold, source) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

// talvex_report_run(source, run id).
void sqlRunWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0],
         [&](CellFold& f, int source) { return f.runWanted(source, textOf(argv[1])); });
}

// talvex_report_keywords(source, any row): whether the source is read by keyword at all.
void sqlKeywordArmWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0], [](CellFold& f, int source) { return f.keywordArmWanted(source); });
}

// talvex_report_keyword(source, keyword id).
void sqlKeywordWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0], [&](CellFold& f, int source) {
    return f.keywordWanted(source, sqlite3_value_int64(argv[1]));
  });
}

// The stages of the report query. Parameters: 1 project id, 2 run id ('' for the current view),
// 3 keyword id (0: all), 4 current-corpus flag.
std::string projectionStages() {
  // Picks the run first, then dates each phrase against it. With revisions 4 (changed at 100) and
  // 9 (changed at 200) and a chosen run at 150, the phrase is the old phrase of 9, and the era
  // opens with revision 4 at 100. A run recorded for a revision counts as before it, whatever its
  // time. Without a matching run, the keywords still come out, but check_order is empty and no
  // cell can be placed. The text ends in a comma because reportCellsSQL adds one more table.
  return R"sql(
params AS MATERIALIZED (SELECT ?1 AS project_id, ?2 AS run_id, ?3 AS keyword_id, ?4 AS corpus),
selected AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, params
  WHERE c.project_id = params.project_id AND (params.run_id = '' OR c.id = params.run_id)
    AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
  ORDER BY run_ns DESC, c.id DESC LIMIT 1
),
keyword_base AS MATERIALIZED (
  SELECT k.id AS id, k.project_id AS project_id, k.sort_order AS sort_order, k.active AS active,
    k.color AS color,
    CASE WHEN params.run_id = '' THEN k.phrase ELSE COALESCE((
      SELECT r.old_phrase FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id
        AND (EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                     WHERE rc.revision_id = r.id AND rc.check_id = s.id)
             OR r.changed_ns > s.run_ns)
      ORDER BY r.id LIMIT 1), k.phrase) END AS phrase,
    CASE WHEN params.run_id = '' THEN (
      SELECT r.id FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id
      ORDER BY r.id DESC LIMIT 1)
    ELSE (
      SELECT r.id FROM keyword_phrase_revisions r, selected s
      WHERE r.keyword_id = k.id AND r.changed_ns <= s.run_ns
        AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revision_checks rc
                        WHERE rc.revision_id = r.id AND rc.check_id = s.id)
      ORDER BY r.id DESC LIMIT 1) END AS era_rev
  FROM keywords k, params
  WHERE k.project_id = params.project_id
    AND (params.keyword_id = 0 OR k.id = params.keyword_id)
    AND (params.corpus = 0 OR NOT (
      EXISTS (SELECT 1 FROM source_keyword_links l
              WHERE l.project_id = k.project_id AND l.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM source_current_corpus cc
                      WHERE cc.project_id = k.project_id AND cc.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_phrase_revisions r WHERE r.keyword_id = k.id)
      AND NOT EXISTS (SELECT 1 FROM keyword_customizations kc
                      WHERE kc.keyword_id = k.id AND kc.active_changed = 1)))
),
keyword_state AS MATERIALIZED (
  SELECT kb.id, kb.project_id, kb.sort_order, kb.phrase, kb.active, kb.color,
    COALESCE(kb.era_rev, 0) AS era_rev,
    COALESCE((SELECT r.changed_ns FROM keyword_phrase_revisions r WHERE r.id = kb.era_rev),
             -9223372036854775807 - 1) AS era_ns
  FROM keyword_base kb
),
check_state AS MATERIALIZED (
  SELECT c.id AS id, c.project_id AS project_id, talvex_time_ns(c.started_at) AS run_ns
  FROM checks c, selected s
  WHERE c.project_id = s.project_id AND )sql" +
         finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") + R"sql(
),
-- The runs up to the selected one, newest first (number 1).
check_order AS MATERIALIZED (
  SELECT cs.id AS id, cs.project_id AS project_id, cs.run_ns AS run_ns,
    ROW_NUMBER() OVER (ORDER BY cs.run_ns DESC, cs.id DESC) AS ord
  FROM check_state cs CROSS JOIN selected s
  WHERE cs.run_ns < s.run_ns OR (cs.run_ns = s.run_ns AND cs.id <= s.id)
),
)sql";
}

std::string searchStatus(std::string_view engine, const ReportCell& c) {
  return std::string(model::cellStatus(
      engine,
      {.exists = c.exists, .value = c.position, .error = c.error, .storedStatus = c.resultStatus}));
}

// A search column: the current cell and the one before it. The status words read the stored
// error text; the row shows it cleaned.
model::SearchCell searchCell(std::string_view engine, const ReportCell& now,
                             const ReportCell& before) {
  // `now` and `before` may both be empty cells. The statuses are still computed for them, with
  // exists = false, so the row has a status in either case.
  model::SearchCell c;
  c.position = now.position;
  c.depth = now.depth;
  c.url = now.url;
  c.status = searchStatus(engine, now);
  c.error = catalog::sanitizeErrorMessage(now.error);
  c.checkId = now.checkId;
  c.carriedFromCheckId = now.carriedFrom;
  c.checkedAt = now.checkedAt;
  c.previous.status = searchStatus(engine, before);
  // The earlier position is passed on only when its status is found, so a failed or missing check
  // cannot serve as a rank to compare with.
  if (c.previous.status == model::kStatusFound) c.previous.position = before.position;
  c.previous.depth = before.depth;
  // If the earlier cell was itself carried, this names the run its value came from, not the run it
  // was shown in.
  c.previous.checkId = before.carriedFrom.empty() ? before.checkId : before.carriedFrom;
  return c;
}

// Turns folded cells into a report row. chosenRun and runId affect only the provider, duration and
// last error; the cells themselves may still come from older runs, which exactNativeCheckRows
// removes where that is not wanted.
KeywordRow rowFromCells(const ReportKeywordCells& k, bool chosenRun, std::string_view runId) {
  KeywordRow r;
  r.id = k.id;
  r.phrase = k.phrase;
  r.active = k.active == 1;
  r.color = k.color;
  r.yandex = searchCell(model::kEngineYandex, k.yandex[0], k.yandex[1]);
  r.google = searchCell(model::kEngineGoogle, k.google[0], k.google[1]);

  const ReportCell& fr = k.frequency;
  r.frequency.status =
      model::cellStatus(model::kEngineFrequency, {.exists = fr.exists,
                                                  .value = fr.position,
                                                  .error = fr.error,
                                                  .storedStatus = fr.resultStatus});
  // The value stays unset for other statuses, so a stored number next to an error is not shown as
  // a result.
  if (r.frequency.status == model::kStatusFound) r.frequency.value = fr.position;
  r.frequency.error = catalog::sanitizeErrorMessage(fr.error);
  r.frequency.checkId = fr.checkId;
  r.frequency.carriedFromCheckId = fr.carriedFrom;
  r.frequency.checkedAt = fr.checkedAt;

  // The service of the row: Yandex's cell first, else Google's; in a chosen run only a cell of
  // that run.
  const ReportCell& cy = k.yandex[0];
  const ReportCell& cg = k.google[0];
  if (cy.exists && (!chosenRun || r.yandex.checkId == runId)) {
    r.lastProvider = cy.provider;
    r.lastDurationMs = cy.durationMs;
    r.lastError = r.yandex.error;
  } else if (cg.exists && (!chosenRun || r.google.checkId == runId)) {
    r.lastProvider = cg.provider;
    r.lastDurationMs = cg.durationMs;
    r.lastError = r.google.error;
  }
  // Has to come after the search cells are filled, since it goes by their carriedFromCheckId.
  clearCarriedComparison(r);
  return r;
}

}  // namespace

// `stages` has to define keyword_state and check_order with the columns read below and end in a
// comma. `cellFilter` is added to the join condition of the run arms, so it starts with AND and
// names the cell table x. Each part of the UNION ALL has to give 15 columns, because onRow reads
// them by number. The caller binds whatever parameters the two texts use.
std::string reportCellsSQL(std::string_view stages, std::string_view cellFilter, bool views,
                           bool frequency) {
  // The columns of a cell row: tag, keyword_id, engine, check_id, ord, id, position,
  // check_depth, url, provider, duration_ms, error, result_status, carried_from, checked_at.
  struct Arm {
    Source source;
    const char* table;
    const char* engine;  // the engine column, or the constant of a one-column table
    const char* columns;
  };
  // The ids of the two view tables are made negative so that they cannot meet each other: row 5
  // becomes -10 here and -11 among the carried cells, even for one and odd for the other. The
  // check time is derived from revision_ns, which is divided down to seconds for strftime.
  static const char* const kOverlayColumns =
      "-2 * x.id, CASE WHEN x.engine = 'frequency' THEN x.frequency ELSE x.position END, "
      "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.check_depth END, "
      "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.url END, x.provider, x.duration_ms, "
      "x.error, x.result_status, '', "
      "strftime('%Y-%m-%dT%H:%M:%fZ', x.revision_ns / 1000000000.0, 'unixepoch')";
  // A carried cell has no error text of its own, so the column is a constant, and source_check_id
  // names the run the value was taken from.
  static const char* const kCarryColumns =
      "-2 * x.id - 1, CASE WHEN x.engine = 'frequency' THEN x.frequency ELSE x.position END, "
      "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.check_depth END, "
      "CASE WHEN x.engine = 'frequency' THEN NULL ELSE x.url END, x.provider, x.duration_ms, '', "
      "x.result_status, x.source_check_id, x.checked_at";
  // The order of the arms is the order in which the fold meets the sources. Corrected cells come
  // first, so stored and carried cells of the same run can mostly be refused without reading their
  // texts.
  std::vector<Arm> arms;
  if (views) arms.push_back({kOverlaySource, "report_cell_overlays", "x.engine", kOverlayColumns});
  arms.push_back({kPositionSource, "positions", "x.engine",
                  "x.id, x.position, x.check_depth, x.url, x.provider, x.duration_ms, x.error, "
                  "x.result_status, '', ''"});
  if (frequency) {
    arms.push_back({kFrequencySource, "frequency_results", "'frequency'",
                    "x.id, x.frequency, NULL, NULL, x.provider, x.duration_ms, x.error, "
                    "x.result_status, '', ''"});
  }
  if (views) arms.push_back({kCarrySource, "report_cell_carry", "x.engine", kCarryColumns});
  // This filter goes to the two view tables alone: they hold frequency next to the search engines,
  // while frequency results otherwise have a table of their own.
  const char* engines = frequency ? "" : " AND x.engine IN ('yandex', 'google')";

  std::string sql =
      "WITH\n" + std::string(stages) + R"sql(
fold_gate AS MATERIALIZED (SELECT 1 AS one)
SELECT )sql" +
      std::to_string(kCountRow) +
      R"sql(, COUNT(*), NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL
FROM keyword_state
UNION ALL
SELECT )sql" +
      std::to_string(kKeywordRow) +
      R"sql(, ks.id, ks.project_id, ks.phrase, ks.sort_order, ks.active, ks.color, ks.era_rev,
  ks.era_ns, NULL, NULL, NULL, NULL, NULL, NULL
FROM keyword_state ks
UNION ALL
SELECT )sql" +
      std::to_string(kRunRow) +
      R"sql(, co.ord, co.project_id, co.id, co.run_ns, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL
FROM check_order co
UNION ALL
SELECT )sql" +
      std::to_string(kRecordedRow) +
      R"sql(, rc.revision_id, NULL, rc.check_id, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL
FROM keyword_phrase_revision_checks rc
WHERE rc.revision_id IN (SELECT era_rev FROM keyword_state WHERE era_rev <> 0)
UNION ALL
SELECT )sql" +
      std::to_string(kStagesDone) +
      ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL";
  // The runs, newest first, for as long as the fold wants them (a run's cells by the run index).
  for (const auto& a : arms) {
    const std::string source = std::to_string(static_cast<int>(a.source));
    // CROSS JOIN makes SQLite keep check_order as the outer loop, so the fold is asked about a run
    // before its cells are looked up. No ORDER BY enforces newest first; the fold checks the order
    // itself and gives up switching if it differs.
    sql += "\nUNION ALL\nSELECT " + std::to_string(kRunArm + a.source) + ", x.keyword_id, " +
           a.engine + ", x.check_id, co.ord, " + a.columns + "\nFROM check_order co CROSS JOIN " +
           a.table + " x ON x.check_id = co.id" + std::string(cellFilter) +
           (a.source == kOverlaySource || a.source == kCarrySource ? engines : "") +
           "\nWHERE talvex_report_run(" + source + ", co.id)";
  }
  // Then the columns the fold left open, each keyword's cells by the keyword indexes.
  for (const auto& a : arms) {
    const std::string source = std::to_string(static_cast<int>(a.source));
    // fold_gate has one row and is the outermost loop, so the question about the whole source is
    // settled before the keywords are walked. ord is NULL here, as the fold finds the run by
    // check_id, and cellFilter is not needed because keyword_state is already narrowed.
    sql += "\nUNION ALL\nSELECT " + std::to_string(kKeywordArm + a.source) + ", x.keyword_id, " +
           a.engine + ", x.check_id, NULL, " + a.columns +
           "\nFROM fold_gate g CROSS JOIN keyword_state ks CROSS JOIN " + a.table +
           " x ON x.keyword_id = ks.id" +
           (a.source == kOverlaySource || a.source == kCarrySource ? engines : "") +
           "\nWHERE talvex_report_keywords(" + source + ", g.one) AND talvex_report_keyword(" +
           source + ", ks.id)";
  }
  return sql;
}

// Runs the statement through a fold and calls `each` once per keyword, after the last row has been
// read. A failing step throws before that, so `each` never sees a partial report.
void readReportCells(SQLite::Database& db, const std::string& sql,
                     const std::function<void(SQLite::Statement&)>& bind, bool frequency,
                     const std::function<void(ReportKeywordCells&, std::size_t)>& each) {
  // Registered before each read (again on a connection that has them): they keep no state of
  // their own and cannot be used from the schema.
  struct Fn {
    const char* name;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  static const Fn fns[] = {{"talvex_report_run", &sqlRunWanted},
                           {"talvex_report_keywords", &sqlKeywordArmWanted},
                           {"talvex_report_keyword", &sqlKeywordWanted}};
  for (const auto& f : fns) {
    int rc = sqlite3_create_function_v2(db.getHandle(), f.name, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                        nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
  }
  // Preparing resolves the function names, so the registration above has to come first.
  SQLite::Statement q(db, sql);
  bind(q);
  CellFold fold(frequency);
  // Makes the fold current for this thread and puts the former one back on every way out,
  // including exceptions. Without that, tCurrentFold would point to a destroyed fold, and a nested
  // read would leave the outer one without its own.
  struct Current {
    CellFold* saved;
    explicit Current(CellFold* f) : saved(tCurrentFold) { tCurrentFold = f; }
    ~Current() { tCurrentFold = saved; }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
  } current(&fold);
  while (q.executeStep())
    fold.onRow(q);
  fold.finish(each);
}

// A failed or cancelled run counts only once it has a completion time. The outer brackets let
// callers join the condition with AND, and the alias is pasted into the SQL as it stands, so it
// has to be a plain table alias.
std::string finalizedCheckSQL(std::string_view alias) {
  std::string a(alias);
  return "(" + a + ".status = 'completed' OR (" + a + ".status IN ('failed', 'cancelled') AND " +
         a + ".completed_at IS NOT NULL))";
}

// A carried value repeats an earlier run, so it gets no comparison; its previous cell is reset and
// marked as not checked. Running it again changes nothing, which lets callers repeat it after rows
// have been altered.
void clearCarriedComparison(KeywordRow& row) {
  for (model::SearchCell* c : {&row.yandex, &row.google}) {
    if (c->carriedFromCheckId.empty()) continue;
    c->previous = model::PreviousCell{};
    c->previous.status = model::kStatusNotChecked;
  }
}

Result<std::vector<KeywordRow>>
projectKeywordProjection(Store& store, const Context& ctx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus) {
  return withRead(store, ctx, [&](Tx& tx) {
    return projectKeywordProjection(store, tx, projectId, checkId, keywordId, currentCorpus);
  });
}

// An empty checkId asks for the current view, and keywordId 0 for all keywords of the project.
// SQLite exceptions are meant to stay inside attempt, so the caller gets a Result.
Result<std::vector<KeywordRow>>
projectKeywordProjection(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, std::int64_t keywordId, bool currentCorpus) {
  return attempt(tx.ctx(), [&] {
    // Decides whether the corrected and carried cells take part; without them the report rests on
    // positions and frequency results alone.
    const bool views = store.reportReadViews();
    // One keyword reads its cells of each run through the run and keyword key.
    const std::string sql = reportCellsSQL(
        projectionStages(), keywordId != 0 ? " AND x.keyword_id = ?3" : "", views, true);
    std::vector<KeywordRow> rows;
    readReportCells(
        tx.db(), sql,
        [&](SQLite::Statement& q) {
          // The numbers match ?1 to ?4 in projectionStages. The cell filter reuses ?3, so it needs
          // no binding of its own.
          bindText(q, 1, projectId);
          bindText(q, 2, checkId);
          q.bind(3, static_cast<std::int64_t>(keywordId));
          q.bind(4, currentCorpus ? 1 : 0);
        },
        true,
        [&](ReportKeywordCells& k, std::size_t total) {
          // The total comes with every call, so the first one can reserve the whole vector.
          if (rows.empty()) rows.reserve(total);
          rows.push_back(rowFromCells(k, !checkId.empty(), checkId));
        });
    return rows;
  });
}

// The full set of rows for a run, or for the current view when checkId is empty. The comparison is
// cleared again after the overlay, because the rows it returns may differ from those rowFromCells
// made. The corpus filter applies to the current view alone, so a chosen run keeps keywords that
// have since left the corpus.
Result<std::vector<KeywordRow>> projectKeywordsAt(const Store& store, Tx& tx,
                                                  std::string_view projectId,
                                                  std::string_view checkId) {
  auto rows = projectKeywordProjection(store, tx, projectId, checkId, 0, checkId.empty());
  if (!rows) return rows;
  auto overlaid = overlaySourceHistory(store, tx, projectId, checkId, std::move(*rows));
  if (!overlaid) return overlaid;
  for (auto& r : *overlaid)
    clearCarriedComparison(r);
  if (checkId.empty())
    return filterSourceCurrentCorpus(tx, projectId, std::move(*overlaid));
  return overlaid;
}

// Reduces rows to what the given run measured itself: a cell that the projection took from another
// run is blanked and marked as not checked.
std::vector<KeywordRow> exactNativeCheckRows(std::vector<KeywordRow> rows,
                                             std::string_view checkId) {
  for (auto& r : rows) {
    for (model::SearchCell* c : {&r.yandex, &r.google}) {
      if (c->checkId == checkId) continue;
      *c = model::SearchCell{};
      // Both statuses are set by hand, since a fresh SearchCell does not carry this status by
      // itself.
      c->status = model::kStatusNotChecked;
      c->previous.status = model::kStatusNotChecked;
    }
    if (r.frequency.checkId != checkId) {
      r.frequency = model::FrequencyCell{};
      r.frequency.status = model::kStatusNotChecked;
    }
    // Comes after the blanking, when an empty checkId on both sides means no search cell is left
    // that the provider, duration and error could describe.
    if (r.yandex.checkId.empty() && r.google.checkId.empty()) {
      r.lastProvider.clear();
      r.lastDurationMs = 0;
      r.lastError.clear();
    }
  }
  return rows;
}

Result<std::vector<model::HistoryPoint>> projectHistory(Store& store, const Context& ctx,
                                                        std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) { return projectHistory(tx, projectId); });
}

Result<std::vector<model::HistoryPoint>> projectHistory(Tx& tx, std::string_view projectId) {
  return attempt(tx.ctx(), [&] {
    // Runs come oldest first here, the reverse of the report query, with the id settling equal
    // times. The left joins keep runs that have no annotation or summary; they get empty texts,
    // zero counts and false flags.
    SQLite::Statement q(
        tx.db(),
        "SELECT c.id, c.started_at, c.status, c.error, c.completed_items, c.total_items, "
        "COALESCE(a.label, ''), COALESCE(a.note, ''), s.yandex_average, s.google_average, "
        "COALESCE(s.top10, 0), COALESCE(s.has_yandex, 0), COALESCE(s.has_google, 0), "
        "COALESCE(s.has_frequency, 0) FROM checks c "
        "LEFT JOIN check_annotations a ON a.check_id = c.id "
        "LEFT JOIN check_summaries s ON s.check_id = c.id "
        "WHERE c.project_id = ? AND " +
            finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
            " ORDER BY talvex_time_ns(c.started_at), c.id");
    bindText(q, 1, projectId);
    std::vector<model::HistoryPoint> out;
    while (q.executeStep()) {
      model::HistoryPoint h;
      h.checkId = q.getColumn(0).getString();
      h.checkedAt = q.getColumn(1).getString();
      h.status = q.getColumn(2).getString();
      h.error = catalog::sanitizeErrorMessage(q.getColumn(3).getString());
      h.completed = q.getColumn(4).getInt64();
      h.total = q.getColumn(5).getInt64();
      h.label = q.getColumn(6).getString();
      h.note = q.getColumn(7).getString();
      // An average stays unset when it is NULL, so a run without one is not mistaken for an
      // average of 0.
      if (!q.getColumn(8).isNull()) h.yandexAverage = q.getColumn(8).getDouble();
      if (!q.getColumn(9).isNull()) h.googleAverage = q.getColumn(9).getDouble();
      h.top10 = q.getColumn(10).getInt64();
      h.hasYandex = q.getColumn(11).getInt64() == 1;
      h.hasGoogle = q.getColumn(12).getInt64() == 1;
      h.hasFrequency = q.getColumn(13).getInt64() == 1;
      out.push_back(std::move(h));
    }
    return out;
  });
}

Result<model::ProjectDetail> projectDetailAt(Store& store, const Context& ctx,
                                             std::string_view projectId, std::string_view checkId) {
  if (projectId.empty()) return fail(ErrNoRows);
  return withRead(store, ctx,
                  [&](Tx& tx) { return projectDetailAt(store, tx, projectId, checkId); });
}

// Finds the project summary, then takes one of two ways: a chosen run may be answered entirely by
// the source history, otherwise the rows are projected from the stored cells. Each step works in
// the caller's transaction, and the first error ends it.
Result<model::ProjectDetail> projectDetailAt(const Store& store, Tx& tx,
                                             std::string_view projectId, std::string_view checkId) {
  if (projectId.empty()) return fail(ErrNoRows);
  auto index = listProjectIndex(store, tx, projectId);
  if (!index) return fail(index.error());
  const model::ProjectSummary* found = nullptr;
  for (const auto& s : *index) {
    if (s.id == projectId) found = &s;
  }
  if (found == nullptr) return fail(ErrNoRows);
  // A copy, because the last check time and the statistics are changed below.
  model::ProjectSummary summary = *found;

  if (!checkId.empty()) {
    if (auto st = requireVisibleCheck(tx, checkId); !st) return fail(st.error());
    auto source = sourceProjectDetailAt(store, tx, checkId, summary);
    if (!source) return fail(source.error());
    // When the second value is true, the source history has supplied the whole detail, and the
    // steps below are not needed.
    if (source->second) return std::move(source->first);
    // Confirms that the run is finished and belongs to this project; a run of another project ends
    // in ErrNoRows. Its start time then replaces the last check time in the summary.
    auto started = attempt(tx.ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(tx.db(), "SELECT c.started_at FROM checks c WHERE c.id = ? AND "
                                   "c.project_id = ? AND " +
                                       finalizedCheckSQL("c"));
      bindText(q, 1, checkId);
      bindText(q, 2, projectId);
      if (!q.executeStep()) return fail(ErrNoRows);
      return q.getColumn(0).getString();
    });
    if (!started) return fail(started.error());
    summary.lastCheckedAt = *started;
  }

  auto rows = projectKeywordsAt(store, tx, projectId, checkId);
  if (!rows) return fail(rows.error());
  // Has to come before the statistics, so that values taken from other runs do not count towards a
  // chosen run.
  if (!checkId.empty()) *rows = exactNativeCheckRows(std::move(*rows), checkId);
  // The rows are read here and moved into the detail further down, so the two steps cannot change
  // places.
  applyCurrentStats(summary, currentStatsFromKeywordRows(*rows));

  auto history = projectHistory(tx, projectId);
  if (!history) return fail(history.error());

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(summary);
  detail.keywords = std::move(*rows);
  detail.history = std::move(*history);
  return detail;
}

Result<model::ProjectDetail> projectDetail(Store& store, const Context& ctx,
                                           std::string_view projectId) {
  return projectDetailAt(store, ctx, projectId, "");
}

// Shows the newest visible finished run as a chosen run, so cells from older runs are blanked,
// while projectDetail keeps them as the current view. Picking the run and reading it share one
// transaction, so both see the same data.
Result<model::ProjectDetail> latestProjectDetail(Store& store, const Context& ctx,
                                                 std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<model::ProjectDetail> {
    auto latest = attempt(tx.ctx(), [&]() -> Result<std::string> {
      SQLite::Statement q(tx.db(), "SELECT c.id FROM checks c WHERE c.project_id = ? AND " +
                                       finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
                                       " ORDER BY talvex_time_ns(c.started_at) DESC, c.id "
                                       "DESC LIMIT 1");
      bindText(q, 1, projectId);
      // A project without such a run gives an empty id, which projectDetailAt takes as the current
      // view, so the call still returns the project.
      if (!q.executeStep()) return std::string();
      return q.getColumn(0).getString();
    });
    if (!latest) return fail(latest.error());
    return projectDetailAt(store, tx, projectId, *latest);
  });
}

// Checks first that the project is visible, so a hidden one gives an error and not a list of rows,
// then returns the current view.
Result<std::vector<KeywordRow>> keywordRankBaseline(Store& store, const Context& ctx,
                                                    std::string_view projectId) {
  return withRead(store, ctx, [&](Tx& tx) -> Result<std::vector<KeywordRow>> {
    if (auto st = requireVisibleProject(store, tx, projectId); !st) return fail(st.error());
    return projectKeywordsAt(store, tx, projectId, "");
  });
}

}  // namespace talvex::store

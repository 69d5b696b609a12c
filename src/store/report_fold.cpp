// The cell fold: steps the report statement and folds its cells into each keyword's shown cells,
// answering the statement, through SQL functions, which runs and keywords are still worth reading.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <SQLiteCpp/Exception.h>

#include "store/db.h"
#include "store/report_statement.h"
#include "store/reports.h"
#include "store/store.h"
#include "store/time_ns.h"

namespace talvex::store {
namespace {

class CellFold;
// The fold the statement being stepped on this thread asks, through the SQL functions below,
// whether a run, or a keyword, of a source is still worth reading. SQLite calls them on the
// stepping thread; without a fold they answer "read it".
thread_local CellFold* tCurrentFold = nullptr;
thread_local ReportReadCounts tReads;

// A column's bytes as SQLite holds them until the next step (empty for NULL).
std::string_view columnBytes(sqlite3_stmt* q, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(q, column));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(q, column)));
}

bool columnNull(sqlite3_stmt* q, int column) {
  return sqlite3_column_type(q, column) == SQLITE_NULL;
}

std::string_view valueBytes(sqlite3_value* v) {
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// Hash and equality that look up std::string keys by std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <typename V> using TextMap = std::unordered_map<std::string, V, TextHash, TextEqual>;

class CellFold {
public:
  CellFold(bool frequency, bool serviceTexts)
      : kindMask_(frequency ? 7u : 3u), serviceTexts_(serviceTexts) {}

  void onRow(sqlite3_stmt* q) {
    int tag = sqlite3_column_int(q, 0);
    if (tag >= kRunArm) {
      onCellRow(q, tag);
      return;
    }
    switch (tag) {
    case kKeywordRow: {
      const std::int64_t id = sqlite3_column_int64(q, 1);
      // One row per run recorded for the revision that opens the keyword's era, one after the
      // other.
      if (keywords_.empty() || keywords_.back().id != id) addKeyword(q, id);
      if (!columnNull(q, 9)) {
        recorded_.insert(recordedKey(eraRev(keywords_.back()), columnBytes(q, 9)));
      }
      break;
    }
    case kRunRow:
      onRunRow(q);
      break;
    case kStagesDone:
      stagesDone_ = true;
      indexKeywords();
      // Room for the texts of the cells a row shows; what stays untouched costs nothing.
      text_.reserve(keywords_.size() * 3 * 40);
      flushPending();
      break;
    default:
      break;
    }
  }

  // Whether the cells of `source` in run `checkId` can still change a row.
  bool runWanted(int source, std::string_view checkId) {
    if (!stagesDone_) return true;
    auto it = runIndex_.find(checkId);
    if (it == runIndex_.end()) return false;
    // The kinds first: decideRun prices the run by them.
    const unsigned kinds = kindsToRead(source, it->second);
    const bool wanted = !replacedWhole(source, it->second) && decideRun(source, it->second);
    const bool readHere = wanted && (closedByTwoNewer(source, it->second) ||
                                     readOpenCells(source, it->second, kinds));
    if (wanted) noteRead(source, it->second);
    if (wanted) {
      ++tReads.runsRead;
      for (int kind = 0; kind < kKinds; ++kind)
        tReads.kindsSkipped += (kSourceKinds[source] & kindMask_ & ~kinds) >> kind & 1u;
    }
    auto& decided = decided_[source];
    if (decided.size() < runs_.size()) decided.resize(runs_.size(), kUndecided);
    decided[it->second] =
        static_cast<std::int8_t>(wanted ? kinds | (readHere ? kReadByFold : 0u) : 0u);
    return wanted && !readHere;
  }

  // Lets the fold read, itself, a run whose cells mostly fall in columns closed already
  // (readOpenCells); `db` is the connection the report's statement steps on.
  void readOpenCellsOn(sqlite3* db) { db_ = db; }

  // Whether the cell of `keywordId` and `engine` of the run readOpenCells is reading could still
  // enter its column; every other cell is told apart from its index entry alone.
  bool cellOpen(std::int64_t keywordId, std::string_view engine) {
    if (!scanning_) return true;
    const int kind = engine == "yandex" ? 0 : engine == "google" ? 1 : -1;
    if (kind < 0 || !(scan_.kinds & (1u << kind))) return false;
    ++tReads.cellsLookedAt;
    ++scan_.scanned;
    ++scan_.kindScanned[kind];
    const std::size_t at = findKeyword(keywordId);
    if (at == kNoKeyword) return false;
    const Run& run = runs_[scan_.run];
    const Keyword& kw = keywords_[at];
    if (kw.group != run.group || run.runNs < kw.eraNs) return false;
    return open(pairs_[at][kind], kind, run.ord);
  }

  // Ends the fold's own reads before the rows go out.
  void closeOpenCells() { openCells_.reset(); }

  // Whether the cells of `source` in run `checkId` are read in column `kind`: the run is read and
  // a column of the kind could still take one of its cells; a run never decided on is read.
  bool runKindWanted(int source, int kind, std::string_view checkId) const {
    if (!stagesDone_) return true;
    auto it = runIndex_.find(checkId);
    if (it == runIndex_.end() || kind < 0 || kind >= kKinds) return false;
    const auto& decided = decided_[source];
    if (it->second >= decided.size() || decided[it->second] == kUndecided) return true;
    return (decided[it->second] & (1 << kind)) != 0;
  }

  // What runWanted answered for the run, for a second statement arm that reads some of the
  // runs the first one decided on; a run never decided on is read, one the fold read itself is
  // not.
  bool runDecided(int source, std::string_view checkId) const {
    if (!stagesDone_) return true;
    auto it = runIndex_.find(checkId);
    if (it == runIndex_.end()) return false;
    const auto& decided = decided_[source];
    if (it->second >= decided.size()) return true;
    return decided[it->second] != 0 && (decided[it->second] & kReadByFold) == 0;
  }

private:
  // A cell row: the cell goes into its column, or waits for the stages to complete.
  void onCellRow(sqlite3_stmt* q, int tag) {
    bool byRun = tag < kKeywordArm;
    ++(byRun ? cellsByRun_ : cellsByKeyword_);
    int source = tag - (byRun ? kRunArm : kKeywordArm);
    if (source < 0 || source >= kSources) return;
    const std::int64_t keywordId = sqlite3_column_int64(q, 1);
    const int kind = sqlite3_column_int(q, 2);  // the column: 0 Yandex, 1 Google, 2 frequency
    // Cells read by run come run after run: the run of the last cell is tried first.
    const std::string_view checkId = columnBytes(q, 3);
    StoredCell* cell = nullptr;
    // A cell that enters its column behind another one is a previous cell, and stays one: it
    // is compared with, and its service, URL, duration and check time are never shown.
    bool current = true;
    if (!stagesDone_) {
      pending_.push_back(Pending{source, keywordId, kind, std::string(checkId), StoredCell{}});
      cell = &pending_.back().cell;
    } else {
      // Only a cell that enters its column is read out.
      cell = admit(source, keywordId, kind, checkId, byRun, current);
      if (cell == nullptr) return;
    }
    // The column values are read through SQLite's value interface, one call per column; the
    // connection is only ever used on this thread.
    cell->text = static_cast<std::uint32_t>(text_.size());
    if (sqlite3_value* v = sqlite3_column_value(q, 6); sqlite3_value_type(v) != SQLITE_NULL) {
      cell->has |= kHasPosition;
      cell->position = sqlite3_value_int64(v);
    }
    if (sqlite3_value* v = sqlite3_column_value(q, 7); sqlite3_value_type(v) != SQLITE_NULL) {
      cell->has |= kHasDepth;
      appendNumber(sqlite3_value_int64(v));
    }
    const bool service = current && serviceTexts_;
    if (service) {
      if (const std::int64_t ms = sqlite3_column_int64(q, 10); ms != 0) {
        cell->has |= kHasDuration;
        appendNumber(ms);
      }
    }
    static const int kTextColumns[kCellTexts] = {8, 9, 11, 12, 13, 14};
    // Stored cells carry nothing and have no check time.
    const int texts =
        source == kPositionSource || source == kFrequencySource ? kCellTexts - 2 : kCellTexts;
    for (int i = 0; i < texts; ++i) {
      if (!service && (i == 0 || i == 1 || i == 5)) continue;
      const std::string_view t = i == 5 && source == kOverlaySource
                                     ? correctionTime(sqlite3_column_int64(q, kTextColumns[i]))
                                     : valueBytes(sqlite3_column_value(q, kTextColumns[i]));
      if (t.empty()) continue;
      if (i == kCommonTexts[0] || i == kCommonTexts[1]) {
        const int c = i == kCommonTexts[0] ? 0 : 1;
        if (const std::uint8_t at = common(c, t); at != 0) {
          cell->common[c] = at;
          continue;
        }
      }
      cell->texts |= static_cast<std::uint8_t>(1u << i);
      appendLength(t.size());
      text_.append(t);
    }
  }

  // A run row of the stages.
  void onRunRow(sqlite3_stmt* q) {
    Run r;
    r.ord = sqlite3_column_int(q, 1);
    r.group = group(columnBytes(q, 2));
    r.runNs = sqlite3_column_int64(q, 4);
    r.id = std::string(columnBytes(q, 3));
    auto& g = groups_[static_cast<std::size_t>(r.group)];
    g.runs = std::max(g.runs, r.ord);
    r.planned = static_cast<std::size_t>(std::max<std::int64_t>(sqlite3_column_int64(q, 5), 0));
    if (!columnNull(q, 6)) {
      r.digest = {sqlite3_column_int64(q, 6), sqlite3_column_int64(q, 7),
                  sqlite3_column_int64(q, 8)};
    }
    g.planned += r.planned;
    runIndex_.emplace(r.id, runs_.size());
    runs_.push_back(std::move(r));
  }

  // A correction's check time: its revision instant as the stored file's views write it (their
  // strftime, which the statement leaves out: it would cost more than the rest of every row read,
  // for the few cells that show it). The corrections of one event share the instant.
  std::string_view correctionTime(std::int64_t ns) {
    if (!timeFormatted_ || timeNs_ != ns) {
      timeText_ = sqliteMillisText(ns);
      timeNs_ = ns;
      timeFormatted_ = true;
    }
    return timeText_;
  }

  // The column kinds a run of `source` chosen for reading is read in. The corrections of a run
  // are read by column kind (their run and engine index): a kind whose columns newer cells have
  // all closed costs one look-up, not the reading of its cells. Columns only ever close, and the
  // older the run the fewer are open to it, so once no column of a kind is open at a run, none is
  // at an older one.
  unsigned kindsToRead(int source, std::size_t runAt) {
    const unsigned kinds = kSourceKinds[source] & kindMask_;
    if (source != kOverlaySource) return kinds;
    const Run& run = runs_[runAt];
    Group& g = groups_[static_cast<std::size_t>(run.group)];
    SourceState& st = g.sources[source];
    unsigned out = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      if (!(kinds & (1u << kind))) continue;
      if (st.closedFrom[kind] != 0 && run.ord >= st.closedFrom[kind]) continue;
      // The column found open for the last run is tried first: it is the likeliest to be still.
      const std::size_t n = g.keywords.size();
      bool found = false;
      for (std::size_t i = 0; i < n && !found; ++i) {
        const std::size_t at = (st.openHint[kind] + i) % n;
        const std::size_t k = g.keywords[at];
        if (run.runNs < keywords_[k].eraNs || !open(pairs_[k][kind], kind, run.ord)) continue;
        st.openHint[kind] = at;
        found = true;
      }
      if (found) {
        out |= 1u << kind;
        continue;
      }
      if (st.closedFrom[kind] == 0 || run.ord < st.closedFrom[kind]) st.closedFrom[kind] = run.ord;
    }
    st.kindsToRead = out;
    return out;
  }

  // The cells read so far by run of the kinds the source's next run is read in: a run of
  // corrections read in fewer kinds costs their share only.
  static std::size_t cellsOfKindsRead(int source, const auto& st) {
    if (source != kOverlaySource) return st.cellsRead;
    std::size_t cells = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      if (st.kindsToRead & (1u << kind)) cells += st.kindCells[kind];
    }
    return cells;
  }

  // Whether every column a stored run could fill holds a correction of that run already (read
  // before the stored cells for the newest two runs): the stored run is then not read at all. It
  // counts as decided in order, as decideRun would have.
  bool replacedWhole(int source, std::size_t runAt) {
    if (source != kPositionSource && source != kFrequencySource) return false;
    const Run& run = runs_[runAt];
    Group& g = groups_[static_cast<std::size_t>(run.group)];
    const unsigned kinds = kSourceKinds[source] & kindMask_;
    bool any = false;
    for (std::size_t k : g.keywords) {
      if (run.runNs < keywords_[k].eraNs) continue;
      for (int kind = 0; kind < kKinds; ++kind) {
        if (!(kinds & (1u << kind))) continue;
        const Pair& p = pairs_[k][kind];
        bool replaced = false;
        for (int i = 0; i < p.kept && !replaced; ++i)
          replaced = ordOf(p.cells[i]) == run.ord && p.rank[i] < kSourceRank[source];
        if (!replaced) return false;
        any = true;
      }
    }
    if (!any) return false;
    SourceState& st = g.sources[source];
    if (run.ord != st.lastOrd + 1) st.inOrder = false;
    st.lastOrd = run.ord;
    ++tReads.runsReplaced;
    return true;
  }

  // Whether two newer runs read stored search cells of exactly the keywords and engines of the
  // run's (their digests agree): each of its cells' columns holds those runs' two cells, newer
  // than its own, so none of its cells can show and the run is not read. A selection re-checked
  // again and again gives run after run of the same cells. The runs an era revision leaves out
  // break it (a newer run of the earlier phrase fills no column), so it waits for none there.
  bool closedByTwoNewer(int source, std::size_t runAt) {
    if (source != kPositionSource) return false;
    const Run& run = runs_[runAt];
    Group& g = groups_[static_cast<std::size_t>(run.group)];
    if (run.digest[0] < 0 || g.eras) return false;
    auto it = g.readDigests.find(run.digest);
    if (it == g.readDigests.end() || it->second[1] >= run.ord) return false;
    // Priced as a run read whole, as the statement would have.
    SourceState& st = g.sources[source];
    const auto cells = static_cast<std::size_t>(run.digest[0]);
    st.cellsRead += cells;
    st.kindCells[0] += cells / 2;
    st.kindCells[1] += cells - cells / 2;
    ++tReads.runsKnownClosed;
    return true;
  }

  void noteRead(int source, std::size_t runAt) {
    const Run& run = runs_[runAt];
    if (source != kPositionSource || run.digest[0] < 0) return;
    auto& ords = groups_[static_cast<std::size_t>(run.group)]
                     .readDigests.try_emplace(run.digest, std::array<int, 2>{INT_MAX, INT_MAX})
                     .first->second;
    if (run.ord < ords[0]) {
      ords[1] = ords[0];
      ords[0] = run.ord;
    } else if (run.ord < ords[1]) {
      ords[1] = run.ord;
    }
  }

  // Reads the search cells of a run older than the newest two through the run's index, only
  // those whose column is still open (cellOpen, on the index entry: a closed cell's row is never
  // touched). A selection checked again and again leaves run after run whose every cell falls in
  // a column that newer runs closed; reading such a run by its row ids costs a row per cell. When
  // the first cells show that most of the run is open, reading it by its row ids is cheaper: the
  // fold stops and leaves it to the statement (the cells it took come again and are taken once).
  // False when the statement is to read the run.
  bool readOpenCells(int source, std::size_t runAt, unsigned kinds) {
    if (source != kPositionSource || db_ == nullptr || runs_[runAt].ord <= 2) return false;
    if (!openCells_) {
      if (openCellsRefused_) return false;
      const std::string sql = openCellsSQL();
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
          SQLITE_OK) {
        // A file without the run index by that name: the statement reads every run.
        sqlite3_finalize(raw);
        openCellsRefused_ = true;
        return false;
      }
      openCells_.reset(raw);
    }
    sqlite3_stmt* q = openCells_.get();
    const std::string& id = runs_[runAt].id;
    if (sqlite3_bind_text(q, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC) != SQLITE_OK)
      return false;
    scan_ = Scan{};
    scan_.run = runAt;
    scan_.kinds = kinds;
    scanning_ = true;
    struct Done {
      CellFold& f;
      sqlite3_stmt* q;
      ~Done() {
        f.scanning_ = false;
        tReads.steps +=
            static_cast<std::uint64_t>(sqlite3_stmt_status(q, SQLITE_STMTSTATUS_VM_STEP, 1));
        sqlite3_reset(q);
        sqlite3_clear_bindings(q);
      }
    } done{*this, q};
    std::size_t taken = 0;
    for (;;) {
      const int rc = sqlite3_step(q);
      // A failure is the statement's to meet again and report, on the same run.
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) return false;
        break;
      }
      onRow(q);
      ++taken;
      if (taken >= kOpenProbe && taken * 4 > scan_.scanned) {
        ++tReads.runsGivenBack;
        return false;
      }
    }
    // Priced as the cells of a run read whole, as the statement would have.
    SourceState& st = groups_[static_cast<std::size_t>(runs_[runAt].group)].sources[source];
    st.cellsRead += scan_.scanned;
    for (int kind = 0; kind < kKinds; ++kind)
      st.kindCells[kind] += scan_.kindScanned[kind];
    ++tReads.runsReadByFold;
    return true;
  }

  bool decideRun(int source, std::size_t runAt) {
    const Run& run = runs_[runAt];
    Group& g = groups_[static_cast<std::size_t>(run.group)];
    SourceState& st = g.sources[source];
    if (run.ord != st.lastOrd + 1) st.inOrder = false;
    st.lastOrd = run.ord;
    if (st.switched) return false;
    // While a source's runs come newest first, only its own cells enter the columns meanwhile,
    // and they only close columns: once no column was open for a run, none is for an older one.
    if (st.exhausted && st.inOrder) return false;
    const unsigned kinds = kSourceKinds[source] & kindMask_;
    // Reading the run costs about its cells; reading an open column by keyword about one look-up
    // and its share of the source's cells over all runs. The switch to the keyword reads is only
    // sound while the runs came newest first and before any keyword read of the source.
    const bool canSwitch = st.inOrder && !keywordArmStarted_[source] && run.ord > 2;
    auto read = [&] {
      ++st.runsRead;
      for (int kind = 0; kind < kKinds; ++kind)
        st.missingAtRead[kind] = g.missing[kind];
      st.cellsAtRead = st.cellsRead;
      return true;
    };
    double perRun = 1.0;
    // Priced per column kind: a kind the source holds few cells of (corrections of positions
    // only, an engine never checked) is cheap to read by keyword, whatever the other kinds cost.
    double perColumn[kKinds] = {1.0, 1.0, 1.0};
    if (canSwitch) {
      const double runsRead = static_cast<double>(std::max(st.runsRead, 1));
      perRun += static_cast<double>(cellsOfKindsRead(source, st)) / runsRead;
      const double keywords = static_cast<double>(std::max<std::size_t>(g.keywords.size(), 1));
      for (int kind = 0; kind < kKinds; ++kind) {
        if (!(kinds & (1u << kind))) continue;
        // A column read by keyword reads its cells of every run, the newest ones read already
        // included. The runs' planned cells (a third for each column kind) price that better
        // than the runs read so far, which may be the few that checked a selection.
        double all = static_cast<double>(st.kindCells[kind]) / runsRead * g.runs;
        if (source == kPositionSource || source == kFrequencySource)
          all = std::max(all, static_cast<double>(g.planned) / 3.0);
        perColumn[kind] += all / keywords;
      }
      // The last run read filled a share of the missing cells; the next one is worth reading
      // while the columns it is likely to close would cost more read by keyword. Sparse newest
      // runs close few columns each but keep filling them, and one run of a dense history closes
      // nearly all; columns no run fills (an engine never checked) stop it after one run.
      if (st.cellsRead > st.cellsAtRead) {
        double gain = 0;
        for (int kind = 0; kind < kKinds; ++kind) {
          const std::size_t before = st.missingAtRead[kind];
          if (!(kinds & (1u << kind)) || before == 0 || g.missing[kind] > before) continue;
          const double filled =
              static_cast<double>(before - g.missing[kind]) / static_cast<double>(before);
          gain += filled * static_cast<double>(g.lacking[kind]) * perColumn[kind];
        }
        if (gain >= perRun) return read();
      }
    }
    const double runCost = perRun * static_cast<double>(g.runs - run.ord + 1);
    std::size_t candidates = 0;
    double keywordCost = 0;
    for (std::size_t k : g.keywords) {
      const Keyword& kw = keywords_[k];
      if (run.runNs < kw.eraNs) continue;
      for (int kind = 0; kind < kKinds; ++kind) {
        if (!(kinds & (1u << kind)) || !open(pairs_[k][kind], kind, run.ord)) continue;
        ++candidates;
        keywordCost += perColumn[kind];
        if (!canSwitch || keywordCost >= runCost) return read();
      }
    }
    if (candidates == 0) {
      st.exhausted = true;
      return false;
    }
    if (closedAhead(source, g, run, candidates, keywordCost)) return read();
    // Few open columns: they read their own cells by keyword, the runs stop here.
    switchToKeywords(source, g, run, kinds);
    st.switched = true;
    return false;
  }

public:
  // Whether any keyword reads its cells of `source` in column `kind` by keyword.
  bool keywordArmWanted(int source, int kind) {
    if (!stagesDone_) return true;
    keywordArmStarted_[source] = true;
    return kind >= 0 && kind < kKinds && anySwitched_[source][kind];
  }

  bool keywordWanted(int source, std::int64_t keywordId, int kind) {
    if (!stagesDone_) return true;
    keywordArmStarted_[source] = true;
    const std::size_t at = findKeyword(keywordId);
    if (at == kNoKeyword || kind < 0 || kind >= kKinds) return false;
    if ((pairs_[at][kind].byKeyword & (1u << source)) == 0) return false;
    ++tReads.keywordsRead;
    return true;
  }

  void finish(const std::function<void(ReportKeywordCells&, std::size_t)>& each) {
    flushPending();
    tReads.cellsByRun += cellsByRun_;
    tReads.cellsByKeyword += cellsByKeyword_;
    auto before = [this](std::size_t x, std::size_t y) {
      const Keyword& a = keywords_[x];
      const Keyword& b = keywords_[y];
      if (a.group != b.group) {
        const std::string& pa = groups_[static_cast<std::size_t>(a.group)].projectId;
        const std::string& pb = groups_[static_cast<std::size_t>(b.group)].projectId;
        if (pa != pb) return pa < pb;
      }
      if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
      if (a.id != b.id) return a.id < b.id;
      return x < y;
    };
    // The keyword index gives them in this order already, project by project: the order is only
    // made (an index as large as the keywords' own records) when it does not.
    const std::size_t count = keywords_.size();
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i)
      sorted = !before(i, i - 1);
    std::vector<std::uint32_t> order;
    if (!sorted) {
      order.resize(count);
      for (std::size_t i = 0; i < count; ++i)
        order[i] = static_cast<std::uint32_t>(i);
      std::sort(order.begin(), order.end(), before);
    }
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = sorted ? n : order[n];
      Keyword& k = keywords_[i];
      const Pairs& pairs = pairs_[i];
      ReportKeywordCells o;
      o.id = k.id;
      o.projectId = groups_[static_cast<std::size_t>(k.group)].projectId;
      o.sortOrder = k.sortOrder;
      o.phrase.assign(keywordText_, k.textAt, k.phraseLength);
      o.active = active(k);
      o.color.assign(keywordText_, k.textAt + k.phraseLength, k.colorLength);
      for (int kind = 0; kind < kKinds; ++kind) {
        const Pair& p = pairs[kind];
        for (int n = 0; n < p.kept; ++n) {
          ReportCell& cell = kind == 0 ? o.yandex[n] : kind == 1 ? o.google[n] : o.frequency;
          fill(cell, p.cells[n]);
        }
      }
      each(o, count);
    }
  }

private:
  // A cell as read: its check depth and its duration when it has them, then its non-empty texts
  // (of url, provider, error, result_status, carried_from, checked_at: bit i of `texts` for each)
  // lie one after another in text_ from `text`, the numbers as appendNumber writes them, each text
  // after its length (appendLength). Most cells have no duration, and a depth of one byte or two:
  // a field for each would make every cell half as large again.
  //
  // The fold's state is kept small: a large report is read often, and memory it touches for the
  // first time costs more than the reading.
  //
  // The provider and the result status are each one of a few texts: their number in common_
  // (from 1; 0: kept in text_ like the others when it has a bit in `texts`) stands for them.
  struct StoredCell {
    std::int64_t position = 0;
    std::uint32_t text = 0;
    std::uint8_t texts = 0;
    std::uint8_t has = 0;         // kHasPosition, kHasDepth, kHasDuration
    std::uint8_t common[2] = {};  // the provider's and the result status's
  };
  static constexpr std::uint8_t kHasPosition = 1;
  static constexpr std::uint8_t kHasDepth = 2;
  static constexpr std::uint8_t kHasDuration = 4;
  // The texts common_ may hold, by their bit in `texts`, in StoredCell::common's order.
  static constexpr int kCommonTexts[2] = {1, 3};
  static_assert(sizeof(StoredCell) == 16);

  // A text's length in text_, seven bits a byte, low bits first: most take one byte.
  void appendLength(std::size_t n) {
    while (n >= 0x80) {
      text_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    text_.push_back(static_cast<char>(n));
  }
  std::size_t readLength(std::size_t& at) const {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(text_[at++]);
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return n;
    }
  }
  // A number in text_: its sign in the lowest bit, so that a small negative one stays short.
  void appendNumber(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    std::uint64_t n = (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : std::uint64_t{0});
    while (n >= 0x80) {
      text_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    text_.push_back(static_cast<char>(n));
  }
  std::int64_t readNumber(std::size_t& at) const {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(text_[at++]);
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));
  }
  // The number of `t` among the common texts of kind `n` (from 1), added when there is room; 0
  // when there is none. A cell's provider, or status, is mostly the one of the cell before.
  std::uint8_t common(int n, std::string_view t) {
    auto& texts = common_[n];
    std::uint8_t& last = lastCommon_[n];
    if (last != 0 && texts[last - 1] == t) return last;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == t) return last = static_cast<std::uint8_t>(i + 1);
    }
    if (texts.size() >= kMaxCommon) return 0;
    texts.emplace_back(t);
    return last = static_cast<std::uint8_t>(texts.size());
  }
  static constexpr std::size_t kMaxCommon = 32;

  // A cell in its column: which run (its ord is the run's) and where it is stored (in cells_).
  struct Kept {
    std::uint32_t run = 0;  // in runs_
    std::uint32_t cell = 0;
  };
  // A keyword's column; there is one for each kind of each keyword, so it is kept to 20 bytes.
  struct Pair {
    Kept cells[2];
    std::int8_t rank[2] = {};  // the source's rank of each cell
    std::uint8_t kept = 0;
    std::uint8_t byKeyword = 0;  // sources whose cells this column reads by keyword
  };
  static_assert(sizeof(Pair) == 20);
  // One per keyword read, so it is kept to 48 bytes: the few keywords with an era revision or an
  // activity other than 0 or 1 keep them in rare_.
  struct Keyword {
    std::int64_t id = 0;
    std::int64_t sortOrder = 0;
    std::int64_t eraNs = 0;
    // Its phrase and then its colour in keywordText_ from textAt: a string each would cost more
    // than the record itself.
    std::uint32_t textAt = 0;
    std::uint32_t phraseLength = 0;
    std::uint32_t colorLength = 0;
    int group = 0;           // its project: groups_[group].projectId
    std::uint32_t rare = 0;  // its entry in rare_ from 1; 0: era revision 0, activity `active`
    std::int8_t active = 0;
  };
  static_assert(sizeof(Keyword) == 48);
  struct RareKeyword {
    std::int64_t eraRev = 0;
    std::int64_t active = 0;
  };
  // The columns of a keyword, apart from the keyword so that the keywords read before the cells
  // stay small.
  using Pairs = std::array<Pair, kKinds>;
  static constexpr std::size_t kNoKeyword = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kNoDense = static_cast<std::uint32_t>(-1);
  // A run's count of stored search cells and two sums of their mixed keys and engines
  // (run_digests.cpp); a count of -1 when unknown.
  using Digest = std::array<std::int64_t, 3>;
  struct Run {
    Digest digest = {-1, 0, 0};
    std::size_t planned = 0;  // total_items
    std::string id;
    int group = 0;
    int ord = 0;
    std::int64_t runNs = 0;
  };
  struct SourceState {
    int lastOrd = 0;
    bool inOrder = true;
    bool switched = false;
    bool exhausted = false;  // no column was open for the last run read in order
    int runsRead = 0;
    std::size_t cellsRead = 0;
    std::size_t kindCells[kKinds] = {};  // the cells read by run, per column kind
    // When the last run was chosen to be read: the cells each kind's columns lacked, the cells
    // read.
    std::size_t missingAtRead[kKinds] = {};
    std::size_t cellsAtRead = 0;
    // Per column kind: the ord from which no column of the kind is open (0: not known), and the
    // keyword (in the group's keywords) whose column was last found open.
    int closedFrom[kKinds] = {};
    std::size_t openHint[kKinds] = {};
    unsigned kindsToRead = 0;  // of the run being decided
  };
  struct Group {
    std::string projectId;
    std::vector<std::uint32_t> keywords;
    int runs = 0;
    std::size_t planned = 0;         // the runs' planned cells (total_items)
    std::vector<std::size_t> byOrd;  // the runs (in runs_) by ord - 1, once a plan needs them
    // Per column kind: the cells its columns lack to show all they show, the columns lacking any
    // (eras aside: an estimate for the read plan only).
    std::size_t missing[kKinds] = {};
    std::size_t lacking[kKinds] = {};
    SourceState sources[kSources];
    bool eras = false;  // a keyword's era starts at a revision (whose runs it leaves out)
    // Per digest of the stored search runs read: the ords of the newest two.
    std::map<Digest, std::array<int, 2>> readDigests;
  };
  struct Pending {
    int source = 0;
    std::int64_t keywordId = 0;
    int kind = -1;
    std::string checkId;
    StoredCell cell;
  };

  // The group's runs by ord; an ord without a run points past runs_.
  void indexRuns(Group& g, int group) {
    g.byOrd.assign(static_cast<std::size_t>(std::max(g.runs, 0)), runs_.size());
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].group == group && runs_[i].ord >= 1 && runs_[i].ord <= g.runs)
        g.byOrd[static_cast<std::size_t>(runs_[i].ord - 1)] = i;
    }
  }

  // A selection re-checked again and again leaves the same columns open run after run; an older
  // run planned to hold about as many cells as they are closes them. Reading the runs up to it is
  // worth it while their planned cells cost less than the keyword reads: whether `run` is.
  bool closedAhead(int source, Group& g, const Run& run, std::size_t candidates,
                   double keywordCost) {
    if (source == kPositionSource || source == kFrequencySource) {
      const double share = source == kPositionSource ? 2.0 / 3.0 : 1.0 / 3.0;
      if (g.byOrd.empty()) indexRuns(g, run.group);
      double ahead = 0;
      for (int ord = run.ord; ord <= g.runs && ahead < keywordCost; ++ord) {
        const std::size_t at = g.byOrd[static_cast<std::size_t>(ord - 1)];
        const double planned = at < runs_.size() ? static_cast<double>(runs_[at].planned) : 0.0;
        ahead += 1.0 + planned * share;
        if (planned * share >= static_cast<double>(candidates)) {
          if (ahead < keywordCost) return true;
          break;
        }
      }
    }
    return false;
  }

  // The columns of kinds `kinds` still open at `run` read their cells of `source` by keyword.
  void switchToKeywords(int source, const Group& g, const Run& run, unsigned kinds) {
    for (std::size_t k : g.keywords) {
      const Keyword& kw = keywords_[k];
      if (run.runNs < kw.eraNs) continue;
      for (int kind = 0; kind < kKinds; ++kind) {
        if ((kinds & (1u << kind)) && open(pairs_[k][kind], kind, run.ord)) {
          pairs_[k][kind].byKeyword |= 1u << source;
          anySwitched_[source][kind] = true;
        }
      }
    }
  }

  // Whether a cell of run `ord` could still enter the column: it has fewer cells than it shows,
  // or one from that run or an older one.
  bool open(const Pair& p, int kind, int ord) const {
    return p.kept < kWanted[kind] || ordOf(p.cells[p.kept - 1]) >= ord;
  }

  int ordOf(const Kept& kept) const { return runs_[kept.run].ord; }

  std::int64_t eraRev(const Keyword& k) const { return k.rare == 0 ? 0 : rare_[k.rare - 1].eraRev; }
  std::int64_t active(const Keyword& k) const {
    return k.rare == 0 ? k.active : rare_[k.rare - 1].active;
  }

  static std::string recordedKey(std::int64_t revision, std::string_view checkId) {
    return std::to_string(revision) + ":" + std::string(checkId);
  }

  int group(std::string_view projectId) {
    // Keywords and runs come project after project: the last project is looked at first.
    if (lastGroup_ >= 0 && groups_[static_cast<std::size_t>(lastGroup_)].projectId == projectId) {
      return lastGroup_;
    }
    if (auto it = groupIndex_.find(projectId); it != groupIndex_.end()) {
      return lastGroup_ = it->second;
    }
    groupIndex_.emplace(std::string(projectId), static_cast<int>(groups_.size()));
    groups_.emplace_back().projectId = std::string(projectId);
    lastGroup_ = static_cast<int>(groups_.size()) - 1;
    return static_cast<int>(groups_.size()) - 1;
  }

  void flushPending() {
    for (auto& c : pending_) {
      bool current = true;
      if (StoredCell* cell = admit(c.source, c.keywordId, c.kind, c.checkId, false, current)) {
        *cell = c.cell;
      }
    }
    pending_.clear();
  }

  std::uint32_t newCell() {
    cells_.emplace_back();
    return static_cast<std::uint32_t>(cells_.size() - 1);
  }

  void addKeyword(sqlite3_stmt* q, std::int64_t id) {
    Keyword& k = keywords_.emplace_back();
    k.id = id;
    k.group = group(columnBytes(q, 2));
    const std::string_view phrase = columnBytes(q, 3);
    const std::string_view color = columnBytes(q, 6);
    // The texts are named by 32-bit offsets and lengths.
    if (keywordText_.size() + phrase.size() + color.size() > UINT32_MAX ||
        keywords_.size() > UINT32_MAX)
      throw std::length_error("report keywords too large");
    k.textAt = static_cast<std::uint32_t>(keywordText_.size());
    keywordText_.append(phrase);
    k.phraseLength = static_cast<std::uint32_t>(phrase.size());
    k.sortOrder = sqlite3_column_int64(q, 4);
    const std::int64_t active = sqlite3_column_int64(q, 5);
    keywordText_.append(color);
    k.colorLength = static_cast<std::uint32_t>(color.size());
    const std::int64_t eraRev = sqlite3_column_int64(q, 7);
    k.eraNs = sqlite3_column_int64(q, 8);
    if (eraRev != 0) groups_[static_cast<std::size_t>(k.group)].eras = true;
    if (eraRev != 0 || (active != 0 && active != 1)) {
      rare_.push_back(RareKeyword{eraRev, active});
      k.rare = static_cast<std::uint32_t>(rare_.size());
    } else {
      k.active = static_cast<std::int8_t>(active);
    }
    groups_[static_cast<std::size_t>(k.group)].keywords.push_back(
        static_cast<std::uint32_t>(keywords_.size() - 1));
  }

  // Once every keyword is read: their columns, and the index from keyword id to keyword, a plain
  // table over the ids when they lie close together (as the ids of one database's keywords do).
  void indexKeywords() {
    pairs_.assign(keywords_.size(), Pairs{});
    for (const Keyword& k : keywords_) {
      Group& g = groups_[static_cast<std::size_t>(k.group)];
      for (int kind = 0; kind < kKinds; ++kind) {
        if (!(kindMask_ & (1u << kind))) continue;
        g.missing[kind] += static_cast<std::size_t>(kWanted[kind]);
        ++g.lacking[kind];
      }
    }
    // Room for a current and a previous cell of each search column.
    cells_.reserve(keywords_.size() * 4);
    if (keywords_.empty()) return;
    auto [lo, hi] =
        std::minmax_element(keywords_.begin(), keywords_.end(),
                            [](const Keyword& a, const Keyword& b) { return a.id < b.id; });
    const auto span = static_cast<std::uint64_t>(hi->id) - static_cast<std::uint64_t>(lo->id);
    if (span < 4 * static_cast<std::uint64_t>(keywords_.size()) + 1024) {
      firstId_ = lo->id;
      dense_.assign(static_cast<std::size_t>(span) + 1, kNoDense);
      for (std::size_t i = 0; i < keywords_.size(); ++i)
        dense_[static_cast<std::size_t>(keywords_[i].id - firstId_)] =
            static_cast<std::uint32_t>(i);
      return;
    }
    sparse_.reserve(keywords_.size());
    for (std::size_t i = 0; i < keywords_.size(); ++i)
      sparse_.emplace(keywords_[i].id, i);
  }

  std::size_t findKeyword(std::int64_t id) const {
    if (!dense_.empty()) {
      if (id < firstId_) return kNoKeyword;
      const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(firstId_);
      if (at >= dense_.size()) return kNoKeyword;
      const std::uint32_t found = dense_[static_cast<std::size_t>(at)];
      return found == kNoDense ? kNoKeyword : found;
    }
    auto it = sparse_.find(id);
    return it == sparse_.end() ? kNoKeyword : it->second;
  }

  void fill(ReportCell& out, const Kept& kept) const {
    const StoredCell& c = cells_[kept.cell];
    out.exists = true;
    std::size_t at = c.text;
    if (c.has & kHasPosition) out.position = c.position;
    if (c.has & kHasDepth) out.depth = readNumber(at);
    out.durationMs = c.has & kHasDuration ? readNumber(at) : 0;
    out.checkId = runs_[kept.run].id;
    std::string* texts[kCellTexts] = {&out.url,          &out.provider,    &out.error,
                                      &out.resultStatus, &out.carriedFrom, &out.checkedAt};
    // `out` is fresh: its texts are empty already.
    for (int n = 0; n < 2; ++n) {
      if (c.common[n] != 0) *texts[kCommonTexts[n]] = common_[n][c.common[n] - 1];
    }
    for (int i = 0; i < kCellTexts; ++i) {
      if (!(c.texts & (1u << i))) continue;
      const std::size_t n = readLength(at);
      texts[i]->assign(text_, at, n);
      at += n;
    }
  }

  // Places a cell of `source` for the keyword's column `kind` in run `checkId` and returns where
  // to write it, or nullptr when it cannot show.
  StoredCell* admit(int source, std::int64_t keywordId, int kind, std::string_view checkId,
                    bool byRun, bool& current) {
    if (kind < 0 || !(kSourceKinds[source] & kindMask_ & (1u << kind))) return nullptr;
    const std::size_t keywordAt = findKeyword(keywordId);
    if (keywordAt == kNoKeyword) return nullptr;
    std::size_t runAt = lastRun_;
    if (runAt >= runs_.size() || runs_[runAt].id != checkId) {
      auto r = runIndex_.find(checkId);
      if (r == runIndex_.end()) return nullptr;
      runAt = lastRun_ = r->second;
    }
    const Keyword& kw = keywords_[keywordAt];
    const Run& run = runs_[runAt];
    if (run.group != kw.group) return nullptr;
    if (byRun && !scanning_) {
      SourceState& st = groups_[static_cast<std::size_t>(run.group)].sources[source];
      ++st.cellsRead;
      ++st.kindCells[kind];
    }
    // Only the era of the phrase counts: not before its start, not a run of the earlier phrase.
    if (run.runNs < kw.eraNs) return nullptr;
    if (const std::int64_t rev = eraRev(kw);
        rev != 0 && recorded_.contains(recordedKey(rev, run.id)))
      return nullptr;
    Pair& p = pairs_[keywordAt][kind];
    const int wanted = kWanted[kind];
    const int rank = kSourceRank[source];
    for (int i = 0; i < p.kept; ++i) {
      if (ordOf(p.cells[i]) == run.ord) {
        if (rank >= p.rank[i]) return nullptr;
        p.cells[i] = Kept{static_cast<std::uint32_t>(runAt), newCell()};
        p.rank[i] = static_cast<std::int8_t>(rank);
        current = i == 0;
        return &cells_.back();
      }
    }
    int at = p.kept;
    while (at > 0 && ordOf(p.cells[at - 1]) > run.ord)
      --at;
    if (at >= wanted) return nullptr;
    int last = std::min(static_cast<int>(p.kept), wanted - 1);
    for (int i = last; i > at; --i) {
      p.cells[i] = p.cells[i - 1];
      p.rank[i] = p.rank[i - 1];
    }
    p.cells[at] = Kept{static_cast<std::uint32_t>(runAt), newCell()};
    p.rank[at] = static_cast<std::int8_t>(rank);
    if (p.kept < wanted) {
      Group& g = groups_[static_cast<std::size_t>(kw.group)];
      --g.missing[kind];
      if (p.kept + 1 == wanted) --g.lacking[kind];
    }
    p.kept = static_cast<std::uint8_t>(std::min(p.kept + 1, wanted));
    current = at == 0;
    return &cells_.back();
  }

  const unsigned kindMask_;
  const bool serviceTexts_;
  bool timeFormatted_ = false;
  std::int64_t timeNs_ = 0;
  std::string timeText_;  // correctionTime's last answer
  std::uint64_t cellsByRun_ = 0;
  std::uint64_t cellsByKeyword_ = 0;  // the service, URL, duration and check time of current cells
  bool stagesDone_ = false;
  std::vector<Keyword> keywords_;
  std::vector<RareKeyword> rare_;
  std::string keywordText_;             // the keywords' phrases and colours, one after another
  std::vector<Pairs> pairs_;            // per keyword, from the end of the stages
  std::vector<StoredCell> cells_;       // the cells that entered a column
  std::string text_;                    // the texts of the kept cells, one after another
  std::vector<std::string> common_[2];  // the providers and result statuses named by number
  std::uint8_t lastCommon_[2] = {};
  std::int64_t firstId_ = 0;
  std::vector<std::uint32_t> dense_;  // keyword id - firstId_ to keyword, when the ids lie close
  std::unordered_map<std::int64_t, std::size_t> sparse_;  // otherwise
  std::vector<Run> runs_;
  std::size_t lastRun_ = 0;
  TextMap<std::size_t> runIndex_;
  std::unordered_set<std::string> recorded_;
  std::vector<Group> groups_;
  TextMap<int> groupIndex_;
  int lastGroup_ = -1;
  std::vector<Pending> pending_;
  bool keywordArmStarted_[kSources] = {};
  static constexpr std::int8_t kUndecided = -1;
  static constexpr unsigned kReadByFold = 0x40;  // with the kinds: readOpenCells read the run
  // Per run: runWanted's answer, 0 or the column kinds it reads (bit 1 << kind).
  std::vector<std::int8_t> decided_[kSources];
  // The open cells readOpenCells takes before it may give a run up: each costs a look-up in the
  // table, where a run read by its row ids costs about a fourth of that a cell.
  static constexpr std::size_t kOpenProbe = 16;
  // readOpenCells: the run it is reading, the connection and its statement.
  struct Scan {
    std::size_t run = 0;
    unsigned kinds = 0;
    std::size_t scanned = 0;
    std::size_t kindScanned[kKinds] = {};
  };
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> openCells_{nullptr, &sqlite3_finalize};
  bool openCellsRefused_ = false;
  bool scanning_ = false;
  Scan scan_;
  bool anySwitched_[kSources][kKinds] = {};
};

std::string_view textOf(sqlite3_value* v) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

int sourceOf(sqlite3_value* v) {
  auto s = sqlite3_value_int(v);
  return s >= 0 && s < kSources ? s : -1;
}

// The answer of a fold question, 1 (read it) without a fold; nothing may throw through SQLite.
template <typename Ask> void answer(sqlite3_context* context, sqlite3_value* sourceArg, Ask ask) {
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

// talvex_report_decided(source, run id): what talvex_report_run answered for the run.
void sqlRunDecided(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0],
         [&](CellFold& f, int source) { return f.runDecided(source, textOf(argv[1])); });
}

// talvex_report_kind(source, kind, run id): whether the run's cells of the column kind are read.
void sqlRunKindWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0], [&](CellFold& f, int source) {
    return f.runKindWanted(source, sqlite3_value_int(argv[1]), textOf(argv[2]));
  });
}

// talvex_report_open(keyword id, engine): whether the fold's own read of a run takes the cell.
void sqlCellOpen(sqlite3_context* context, int, sqlite3_value** argv) {
  CellFold* fold = tCurrentFold;
  sqlite3_result_int(
      context,
      fold == nullptr || fold->cellOpen(sqlite3_value_int64(argv[0]), textOf(argv[1])) ? 1 : 0);
}

// talvex_report_keywords(source, kind): whether the source's column kind is read by keyword at
// all.
void sqlKeywordArmWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0], [&](CellFold& f, int source) {
    return f.keywordArmWanted(source, sqlite3_value_int(argv[1]));
  });
}

// talvex_report_keyword(source, kind, keyword id).
void sqlKeywordWanted(sqlite3_context* context, int, sqlite3_value** argv) {
  answer(context, argv[0], [&](CellFold& f, int source) {
    return f.keywordWanted(source, sqlite3_value_int64(argv[2]), sqlite3_value_int(argv[1]));
  });
}

}  // namespace

ReportReadCounts& reportReadsForTesting() {
  return tReads;
}

void readReportCells(SQLite::Database& db, const std::string& sql,
                     const std::vector<ReportParam>& params, bool frequency, bool serviceTexts,
                     const std::function<void(ReportKeywordCells&, std::size_t)>& each,
                     bool openCellsOnly) {
  sqlite3* handle = db.getHandle();
  // Registered before each read (again on a connection that has them): they keep no state of
  // their own and cannot be used from the schema.
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  static const Fn fns[] = {{"talvex_report_run", 2, &sqlRunWanted},
                           {"talvex_report_decided", 2, &sqlRunDecided},
                           {"talvex_report_kind", 3, &sqlRunKindWanted},
                           {"talvex_report_keywords", 2, &sqlKeywordArmWanted},
                           {"talvex_report_keyword", 3, &sqlKeywordWanted},
                           {"talvex_report_open", 2, &sqlCellOpen}};
  for (const auto& f : fns) {
    int rc = sqlite3_create_function_v2(handle, f.name, f.args, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                        nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  }
  // The statement is stepped through SQLite's own interface: the cells are many, and each of
  // their columns is read once.
  sqlite3_stmt* raw = nullptr;
  if (int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
      rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw SQLite::Exception(handle, rc);
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q(raw, &sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      rc = sqlite3_bind_text(q.get(), index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_int64(q.get(), index, std::get<std::int64_t>(params[i]));
    }
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  }
  CellFold fold(frequency, serviceTexts);
  if (openCellsOnly) fold.readOpenCellsOn(handle);
  struct Current {
    CellFold* saved;
    explicit Current(CellFold* f) : saved(tCurrentFold) { tCurrentFold = f; }
    ~Current() { tCurrentFold = saved; }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
  } current(&fold);
  const ReportReadCounts before = tReads;
  for (;;) {
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw SQLite::Exception(handle, rc);
    fold.onRow(q.get());
  }
  if (tReads.runsRead > before.runsRead && tReads.keywordsRead > before.keywordsRead)
    ++tReads.switchedReads;
  tReads.steps +=
      static_cast<std::uint64_t>(sqlite3_stmt_status(q.get(), SQLITE_STMTSTATUS_VM_STEP, 0));
  // Finished before the rows go out: `each` may read the database on this connection.
  q.reset();
  fold.closeOpenCells();
  fold.finish(each);
}

}  // namespace talvex::store

// Imported history in the reports: snapshot rows, their overlay on the program's own rows, the
// as-of corpus filter and the report of an imported run.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/error_text.h"
#include "store/carry.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/reports.h"
#include "store/source/archive.h"
#include "store/source/errors.h"
#include "store/source/history.h"
#include "store/source/stream.h"
#include "store/source/transport.h"
#include "store/source/writer.h"
#include "store/stats.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

using model::KeywordRow;

constexpr const char* kVantrel = "vantrel";

// A run's moment: start time in Unix nanoseconds, then check id in byte order.
struct Moment {
  std::int64_t ns = 0;
  std::string id;
};

bool newer(const Moment& a, const Moment& b) {
  return std::tie(a.ns, a.id) > std::tie(b.ns, b.id);
}

// The integer of a column's "check_until", 0 when missing or not a number.
std::int64_t columnDepth(const model::SourceSnapshotColumn& column) {
  auto it = column.settings.find("check_until");
  if (it == column.settings.end()) return 0;
  std::int64_t v = 0;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

bool hasKind(const model::SourceSnapshot& snapshot, std::uint8_t kind) {
  for (const auto& c : snapshot.columns) {
    if (c.kind == kind) return true;
  }
  return false;
}

// Names `checkId` as the run of every engine the snapshot has a column for.
void setSnapshotRuns(std::vector<KeywordRow>& rows, const model::SourceSnapshot& snapshot,
                     std::string_view checkId) {
  bool freq = hasKind(snapshot, 1);
  bool yandex = hasKind(snapshot, 2);
  bool google = hasKind(snapshot, 3);
  for (auto& r : rows) {
    if (freq) r.frequency.checkId = std::string(checkId);
    if (yandex) r.yandex.checkId = std::string(checkId);
    if (google) r.google.checkId = std::string(checkId);
  }
}

// The rows of a stored snapshot with its own check as the runs and its corrections applied.
Result<std::vector<KeywordRow>> storedSnapshotRows(const Store& store, Tx& tx,
                                                   const StoredSourceSnapshot& stored,
                                                   std::string_view checkId,
                                                   const model::SourceSnapshot* previous) {
  auto rows = sourceKeywordRows(stored.keywordIds, stored.snapshot, previous);
  setSnapshotRuns(rows, stored.snapshot, checkId);
  return overlaySourceReportCells(store, tx, checkId, std::move(rows));
}

// The newest visible snapshot of the project at or before (inclusive) or strictly before the
// moment; an empty id when there is none.
Result<Moment> snapshotBefore(Tx& tx, std::string_view projectId, const Moment& at,
                              bool inclusive) {
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), std::string("SELECT s.check_id, s.started_ns FROM "
                                             "source_snapshots s WHERE s.project_id = ?1 AND ") +
                                     visibleSourceSQL("s") +
                                     " AND (s.started_ns < ?2 OR (s.started_ns = ?2 AND "
                                     "s.check_id " +
                                     (inclusive ? "<=" : "<") +
                                     " ?3)) ORDER BY s.started_ns DESC, s.check_id DESC LIMIT 1");
    bindText(q, 1, projectId);
    q.bind(2, static_cast<std::int64_t>(at.ns));
    bindText(q, 3, at.id);
    Moment m;
    if (q.executeStep()) {
      m.id = q.getColumn(0).getString();
      m.ns = q.getColumn(1).getInt64();
    }
    return m;
  });
}

// The newest visible snapshot stored strictly before the run's own; an empty id when there is
// none. ErrNoRows when the run has no snapshot.
Result<Moment> snapshotBeforeRun(Tx& tx, std::string_view projectId, std::string_view checkId) {
  auto at = attempt(tx.ctx(), [&]() -> Result<Moment> {
    SQLite::Statement q(tx.db(), "SELECT started_ns FROM source_snapshots WHERE project_id = ? AND "
                                 "check_id = ?");
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return Moment{q.getColumn(0).getInt64(), std::string(checkId)};
  });
  if (!at) return fail(at.error());
  return snapshotBefore(tx, projectId, *at, false);
}

// Reads every stored snapshot whole, as the views did before they read them as they are decoded:
// the test seam that compares the two.
std::atomic<bool> gWholeSnapshotReads{false};

// A stored archive's two blobs, as read from the database.
struct StoredBlobs {
  std::string snapshot;
  std::string ids;
};

Result<StoredBlobs> storedBlobs(Tx& tx, std::string_view projectId, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> Result<StoredBlobs> {
    SQLite::Statement q(tx.db(), "SELECT snapshot_zstd, keyword_ids_zstd FROM source_snapshots "
                                 "WHERE project_id = ? AND check_id = ?");
    bindText(q, 1, projectId);
    bindText(q, 2, checkId);
    if (!q.executeStep()) return fail(ErrNoRows);
    return StoredBlobs{q.getColumn(0).getString(), q.getColumn(1).getString()};
  });
}

// The archive decoded whole, with sourceSnapshot's errors in its order.
Result<StoredSourceSnapshot> wholeArchive(const StoredBlobs& blobs) {
  StoredSourceSnapshot out;
  auto snapshot = decodeSourceSnapshot(blobs.snapshot);
  if (!snapshot) return fail(snapshot.error());
  out.snapshot = std::move(*snapshot);
  auto ids = decodeSourceKeywordIds(blobs.ids);
  if (!ids) return fail(ids.error());
  out.keywordIds = std::move(*ids);
  if (out.keywordIds.size() != out.snapshot.keywords.size())
    return fail(errors::kSourceCorpusDamaged);
  return out;
}

// Whether the run has corrected cells that the views show.
Result<bool> correctedRun(const Store& store, Tx& tx, std::string_view checkId) {
  if (!store.reportReadViews()) return false;
  return attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT 1 FROM report_cell_overlays WHERE check_id = ? LIMIT 1");
    bindText(q, 1, checkId);
    return q.executeStep();
  });
}

// What a snapshot's rows are read for.
enum class RowsFor {
  report,    // every cell
  previous,  // the previous cells of a later report: Yandex and Google status, position, depth
};

// One stored snapshot's report rows (storedSnapshotRows), kept small: per keyword its id, texts
// and, per column kind, the cell's value, status, texts and column, from which a row is made when
// it is asked for. The cells' texts are kept once each in one block. The few rows with corrected
// cells are kept made. A snapshot that cannot be read as it is decoded is read whole, and its rows
// are kept made. Rows read for the previous cells hold only those (a row made of them is right in
// its previous cells' four fields only).
class SnapshotRows {
public:
  // Errors: those of sourceSnapshot, of the corrections' overlay, database errors.
  static Result<SnapshotRows> load(const Store& store, Tx& tx, std::string_view projectId,
                                   std::string_view checkId, RowsFor use) {
    auto blobs = storedBlobs(tx, projectId, checkId);
    if (!blobs) return fail(blobs.error());
    return load(store, tx, *blobs, checkId, use);
  }

  static Result<SnapshotRows> load(const Store& store, Tx& tx, const StoredBlobs& blobs,
                                   std::string_view checkId, RowsFor use) {
    auto decoded = decode(blobs, checkId, use, {});
    if (!decoded) return fail(decoded.error());
    return std::move(*decoded).finish(store, tx, blobs);
  }

  // The part of load that reads no database: the blobs decoded as they are and the rows indexed,
  // or the rows marked as ones to read whole (finish does). A stop asked through `stop` ends the
  // decoding early, its rows to be dropped. Thread-safe (pure).
  static Result<SnapshotRows> decode(const StoredBlobs& blobs, std::string_view checkId,
                                     RowsFor use, std::stop_token stop) {
    SnapshotRows out;
    out.checkId_ = std::string(checkId);
    out.use_ = use;
    auto streamed = out.stream(blobs, stop);
    if (!streamed) return fail(streamed.error());
    out.streamed_ = *streamed;
    if (*streamed) out.index();
    return out;
  }

  // Whether decode read the snapshot: false when finish is to read it whole.
  bool streamed() const { return streamed_; }

  // The rest of load, on the caller's transaction: the rows of a snapshot decode left to be read
  // whole made from `blobs` (the same blobs), or the run's corrections laid over the rows.
  Result<SnapshotRows> finish(const Store& store, Tx& tx, const StoredBlobs& blobs) && {
    if (streamed_) {
      if (auto st = correct(store, tx); !st) return fail(st.error());
      return std::move(*this);
    }
    auto whole = wholeArchive(blobs);
    if (!whole) return fail(whole.error());
    SnapshotRows out;
    out.checkId_ = std::move(checkId_);
    auto rows = storedSnapshotRows(store, tx, *whole, out.checkId_, nullptr);
    if (!rows) return fail(rows.error());
    out.made_ = std::move(*rows);
    out.wholeMode_ = true;
    out.outline_.format = whole->snapshot.format;
    out.outline_.activityKnown = whole->snapshot.activityKnown;
    out.outline_.keywords = whole->snapshot.keywords.size();
    for (auto& column : whole->snapshot.columns) {
      out.outline_.cellCounts.push_back(column.cells.size());
      column.cells = {};
      out.outline_.columns.push_back(std::move(column));
    }
    out.index();
    return out;
  }

  std::size_t size() const {
    return wholeMode_ ? made_.size() : previousOnly() ? previous_.size() : rows_.size();
  }
  std::int64_t id(std::size_t i) const {
    return wholeMode_ ? made_[i].id : previousOnly() ? previous_[i].id : rows_[i].id;
  }
  std::string_view phrase(std::size_t i) const {
    return wholeMode_       ? std::string_view(made_[i].phrase)
           : previousOnly() ? text(previous_[i].phrase)
                            : text(rows_[i].phrase);
  }
  const StoredSnapshotOutline& outline() const { return outline_; }

  // Row i as storedSnapshotRows makes it.
  KeywordRow row(std::size_t i) const {
    if (wholeMode_) return made_[i];
    if (auto it = corrected_.find(i); it != corrected_.end()) return it->second;
    return make(i);
  }

  // What a later row's previous cell takes of row i's Yandex (kind 2) or Google (kind 3) cell,
  // as row(i) has it, without making the row: the views point into these rows.
  struct EarlierCell {
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> depth;
    std::string_view status;
    std::string_view checkId;  // empty: the snapshot has no cell of the kind
  };
  EarlierCell earlier(std::size_t i, std::size_t kind) const {
    const KeywordRow* made = nullptr;
    if (wholeMode_) {
      made = &made_[i];
    } else if (auto it = corrected_.find(i); it != corrected_.end()) {
      made = &it->second;
    }
    if (made != nullptr) {
      const model::SearchCell& c = kind == 2 ? made->yandex : made->google;
      return EarlierCell{c.position, c.depth, c.status, c.checkId};
    }
    const PreviousCell& c =
        previousOnly() ? previous_[i].cells[kind - 2] : rows_[i].cells[kind - 1];
    EarlierCell out;
    out.status = model::kStatusNotChecked;
    if (c.set) {
      out.status = statuses_[c.status];
      if (out.status == model::kStatusFound) out.position = c.value();
      out.depth = depths_[c.column];
    }
    if (hasKind_[kind - 1]) out.checkId = checkId_;
    return out;
  }

  // The row whose keyword id is `id` as a map of the rows by id holds it (the last such row), or
  // nothing.
  std::optional<std::size_t> lastOfId(std::int64_t id) const {
    if (ascending_) return ascendingAt(id);
    auto hi = std::upper_bound(byId_.begin(), byId_.end(), id,
                               [](std::int64_t v, const IdAt& e) { return v < e.id; });
    if (hi == byId_.begin() || std::prev(hi)->id != id) return std::nullopt;
    return std::prev(hi)->at;
  }

  // The first row of the keyword id `id`, or nothing.
  std::optional<std::size_t> firstOfId(std::int64_t id) const {
    if (ascending_) return ascendingAt(id);
    auto lo = std::lower_bound(byId_.begin(), byId_.end(), id,
                               [](const IdAt& e, std::int64_t v) { return e.id < v; });
    if (lo == byId_.end() || lo->id != id) return std::nullopt;
    return lo->at;
  }

  // The rows by phrase, for lastOfPhrase: an open-addressed table of row numbers (from 1; 0 is
  // an empty slot) with at least twice as many slots as rows, each phrase's slot holding its last
  // row. Sorting the rows by phrase instead cost more than decoding the snapshot.
  void indexPhrases() {
    const std::size_t n = size();
    std::size_t slots = 16;
    while (slots < 2 * n)
      slots *= 2;
    byPhrase_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view p = phrase(i);
      for (std::size_t at = phraseSlot(p, mask);; at = (at + 1) & mask) {
        std::uint32_t& slot = byPhrase_[at];
        if (slot == 0 || phrase(slot - 1) == p) {
          slot = static_cast<std::uint32_t>(i + 1);
          break;
        }
      }
    }
    phrasesIndexed_ = true;
  }

  bool phrasesIndexed() const { return phrasesIndexed_; }

  // The last row of `phrase`, or nothing; indexPhrases first.
  std::optional<std::size_t> lastOfPhrase(std::string_view phrase) const {
    if (byPhrase_.empty()) return std::nullopt;
    const std::size_t mask = byPhrase_.size() - 1;
    for (std::size_t at = phraseSlot(phrase, mask);; at = (at + 1) & mask) {
      const std::uint32_t slot = byPhrase_[at];
      if (slot == 0) return std::nullopt;
      if (this->phrase(slot - 1) == phrase) return slot - 1;
    }
  }

private:
  static std::size_t phraseSlot(std::string_view phrase, std::size_t mask) {
    const std::size_t hash = std::hash<std::string_view>{}(phrase);
    return hash & mask;
  }

  // A text's place in the blocks: 0 for the empty text, else one past the length's offset.
  using TextRef = std::uint32_t;

  // What a previous cell takes of a cell.
  struct PreviousCell {
    // The position or frequency, in halves: an int64_t would pad each of a row's cells.
    std::uint32_t valueHalves[2] = {};
    std::uint16_t column = 0;
    std::uint8_t status = 0;
    bool set = false;

    std::int64_t value() const {
      std::int64_t v = 0;
      std::memcpy(&v, valueHalves, sizeof v);
      return v;
    }
    void setValue(std::int64_t v) { std::memcpy(valueHalves, &v, sizeof v); }
  };
  struct Cell : PreviousCell {
    TextRef url = 0;
    TextRef error = 0;
  };
  static_assert(sizeof(Cell) == 20);
  struct Row {
    std::int64_t id = 0;
    TextRef phrase = 0;
    TextRef color = 0;
    bool active = false;
    std::uint8_t lastSearch = 0;  // the kind of the search column read last for it, 0 none
    std::array<Cell, 3> cells{};  // frequency, Yandex, Google
  };
  // A row read for the previous cells (RowsFor::previous): half a Row.
  struct PreviousRow {
    std::int64_t id = 0;
    TextRef phrase = 0;
    bool active = false;
    std::array<PreviousCell, 2> cells{};  // Yandex, Google
  };
  static_assert(sizeof(PreviousRow) == 40);
  struct IdAt {
    std::int64_t id;
    std::uint32_t at;
  };

  // The texts lie in blocks, each text after its length within one block (one longer than a
  // block has a block of its own, standing for as many places), so that they are never moved as
  // they grow: one buffer grown by doubling leaves its smaller selves behind, and on a decoding
  // thread's heap nothing else takes that memory again. A block is small next to a large
  // snapshot's texts, and not larger than what the reading of a small one holds otherwise.
  static constexpr std::size_t kTextBlock = std::size_t{256} << 10;

  TextRef addText(std::string_view t) {
    if (t.empty()) return 0;
    const std::size_t need = sizeof(std::uint32_t) + t.size();
    std::size_t at = textEnd_;
    if (at / kTextBlock == textBlocks_.size() || at % kTextBlock + need > kTextBlock) {
      if (at % kTextBlock != 0) at += kTextBlock - at % kTextBlock;
      const std::size_t blocks = (need + kTextBlock - 1) / kTextBlock;
      // Texts past 4 GiB cannot be named here: the snapshot is then read whole.
      if (at + blocks * kTextBlock >= UINT32_MAX) {
        textsFull_ = true;
        return 0;
      }
      textBlocks_.push_back(std::make_unique_for_overwrite<char[]>(blocks * kTextBlock));
      textBlocks_.resize(textBlocks_.size() + blocks - 1);
      textEnd_ = blocks > 1 ? at + blocks * kTextBlock : at;
    }
    char* p = textBlocks_[at / kTextBlock].get() + at % kTextBlock;
    const auto n = static_cast<std::uint32_t>(t.size());
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, t.data(), t.size());
    if (textEnd_ == at) textEnd_ = at + need;
    return static_cast<TextRef>(at + 1);
  }
  std::string_view text(TextRef ref) const {
    if (ref == 0) return {};
    const std::size_t at = ref - 1;
    const char* p = textBlocks_[at / kTextBlock].get() + at % kTextBlock;
    std::uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    return std::string_view(p + sizeof n, n);
  }

  std::uint8_t statusIndex(std::string_view status) {
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      if (statuses_[i] == status) return static_cast<std::uint8_t>(i);
    }
    statuses_.emplace_back(status);
    return static_cast<std::uint8_t>(statuses_.size() - 1);
  }

  // False when the snapshot is to be read whole (or the decoding was stopped).
  Result<bool> stream(const StoredBlobs& blobs, const std::stop_token& stop) {
    if (gWholeSnapshotReads.load()) return false;
    auto ids = decodeSourceKeywordIds(blobs.ids);
    if (!ids) {
      if (is(ids.error(), ErrNoMemory)) return fail(ids.error());
      return false;
    }
    statuses_ = {std::string(model::kStatusNotChecked), std::string(model::kStatusFound),
                 std::string(model::kStatusNotFound), std::string(model::kStatusError)};
    const bool report = use_ == RowsFor::report;
    if (report) {
      rows_.resize(ids->size());
      for (std::size_t i = 0; i < ids->size(); ++i)
        rows_[i].id = (*ids)[i];
    } else {
      previous_.resize(ids->size());
      for (std::size_t i = 0; i < ids->size(); ++i)
        previous_[i].id = (*ids)[i];
    }
    const std::size_t n = ids->size();
    bool tooMany = false;
    StoredSnapshotVisit visit;
    TextRef lastColor = 0;
    visit.keyword = [&](std::size_t i, const model::ImportedKeyword& k) {
      if (stop.stop_requested()) throw Stopped();
      if (i >= n) return;
      if (!report) {
        previous_[i].phrase = addText(k.phrase);
        previous_[i].active = k.active;
        return;
      }
      rows_[i].phrase = addText(k.phrase);
      rows_[i].active = k.active;
      // Most keywords share a colour or have none: one text serves them all.
      if (lastColor == 0 || text(lastColor) != k.color) lastColor = addText(k.color);
      rows_[i].color = k.color.empty() ? 0 : lastColor;
    };
    visit.cell = [&](std::size_t column, std::uint8_t kind, std::size_t j,
                     const model::SourceSnapshotCell& cell) {
      if (stop.stop_requested()) throw Stopped();
      if (kind < 1 || kind > 3 || j >= n) return;
      if (!report && kind == 1) return;
      if (column > UINT16_MAX) {
        tooMany = true;
        return;
      }
      PreviousCell& p = report ? rows_[j].cells[kind - 1] : previous_[j].cells[kind - 2];
      const std::string_view status = sourceCellStatus(cell, kind);
      p.set = true;
      p.column = static_cast<std::uint16_t>(column);
      p.status = statusIndex(status);
      p.setValue(kind == 1 ? cell.frequency : cell.position);
      if (!report) return;
      Row& row = rows_[j];
      Cell& c = row.cells[kind - 1];
      c.error = addText(catalog::sanitizeErrorMessage(sourceCellError(cell)));
      c.url = kind == 1 ? 0 : addText(cell.url);
      if (kind != 1) row.lastSearch = kind;
    };
    auto outline = streamStoredSnapshot(blobs.snapshot, n, visit);
    if (!outline) return fail(outline.error());
    // A stored snapshot holds at most 256 MiB, so its texts never come near 4 GiB.
    if (!*outline || tooMany || textsFull_) return false;
    outline_ = std::move(**outline);
    for (const auto& column : outline_.columns) {
      depths_.push_back(columnDepth(column));
      if (column.kind >= 1 && column.kind <= 3) hasKind_[column.kind - 1] = true;
    }
    return true;
  }

  // Thrown from the visitor to end a decoding whose rows nobody takes: the stream takes it for a
  // blob it cannot read.
  struct Stopped : std::exception {};

  bool previousOnly() const { return use_ == RowsFor::previous; }

  // A previous row as the Row it stands for: no colour, texts or frequency.
  Row widened(const PreviousRow& p) const {
    Row r;
    r.id = p.id;
    r.phrase = p.phrase;
    r.active = p.active;
    for (std::size_t k = 0; k < 2; ++k)
      static_cast<PreviousCell&>(r.cells[k + 1]) = p.cells[k];
    return r;
  }

  KeywordRow make(std::size_t i) const {
    Row wide;
    if (previousOnly()) wide = widened(previous_[i]);
    const Row& r = previousOnly() ? wide : rows_[i];
    KeywordRow out;
    out.id = r.id;
    out.phrase = std::string(text(r.phrase));
    out.active = r.active;
    out.color = std::string(text(r.color));
    out.frequency.status = model::kStatusNotChecked;
    for (model::SearchCell* c : {&out.yandex, &out.google}) {
      c->status = model::kStatusNotChecked;
      c->previous.status = model::kStatusNotChecked;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const Cell& c = r.cells[k];
      if (!c.set) continue;
      const std::string& status = statuses_[c.status];
      const bool found = status == model::kStatusFound;
      const std::optional<std::int64_t> value =
          found ? std::optional<std::int64_t>(c.value()) : std::nullopt;
      if (k == 0) {
        out.frequency.status = status;
        out.frequency.error = std::string(text(c.error));
        out.frequency.value = value;
        continue;
      }
      model::SearchCell& search = k == 1 ? out.yandex : out.google;
      search.depth = depths_[c.column];
      search.position = value;
      search.url = std::string(text(c.url));
      search.status = status;
      search.error = std::string(text(c.error));
    }
    if (r.lastSearch != 0) {
      out.lastProvider = kVantrel;
      out.lastError = std::string(text(r.cells[r.lastSearch - 1].error));
    }
    if (hasKind_[0]) out.frequency.checkId = checkId_;
    if (hasKind_[1]) out.yandex.checkId = checkId_;
    if (hasKind_[2]) out.google.checkId = checkId_;
    return out;
  }

  // The rows by keyword id: an imported snapshot's ids ascend (its keywords were made in its
  // order) and need no index of their own.
  void index() {
    const std::size_t n = size();
    ascending_ = true;
    for (std::size_t i = 1; i < n && ascending_; ++i)
      ascending_ = id(i - 1) < id(i);
    if (ascending_) return;
    byId_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      byId_[i] = IdAt{id(i), static_cast<std::uint32_t>(i)};
    std::stable_sort(byId_.begin(), byId_.end(),
                     [](const IdAt& a, const IdAt& b) { return a.id < b.id; });
  }

  std::optional<std::size_t> ascendingAt(std::int64_t keywordId) const {
    std::size_t lo = 0;
    std::size_t hi = size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (id(mid) < keywordId) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == size() || id(lo) != keywordId) return std::nullopt;
    return lo;
  }

  // The run's corrections over the rows they name (overlaySourceReportCells: the first row of
  // each keyword), kept made.
  Status correct(const Store& store, Tx& tx) {
    auto corrected = correctedRun(store, tx, checkId_);
    if (!corrected) return fail(corrected.error());
    if (!*corrected) return ok();
    auto ids = attempt(tx.ctx(), [&] {
      std::vector<std::int64_t> out;
      SQLite::Statement q(tx.db(), "SELECT DISTINCT keyword_id FROM report_cell_overlays WHERE "
                                   "check_id = ?");
      bindText(q, 1, checkId_);
      while (q.executeStep())
        out.push_back(q.getColumn(0).getInt64());
      return out;
    });
    if (!ids) return fail(ids.error());
    std::vector<std::size_t> at;
    std::vector<KeywordRow> rows;
    for (std::int64_t id : *ids) {
      auto first = firstOfId(id);
      if (!first) return fail(errors::kCorrectionNotInArchive);
      at.push_back(*first);
      rows.push_back(make(*first));
    }
    auto overlaid = overlaySourceReportCells(store, tx, checkId_, std::move(rows));
    if (!overlaid) return fail(overlaid.error());
    for (std::size_t k = 0; k < at.size(); ++k)
      corrected_.insert_or_assign(at[k], std::move((*overlaid)[k]));
    return ok();
  }

  std::string checkId_;
  RowsFor use_ = RowsFor::report;
  bool ascending_ = false;  // the rows' ids ascend: byId_ stays empty
  StoredSnapshotOutline outline_;
  std::vector<Row> rows_;                            // read for the report
  std::vector<PreviousRow> previous_;                // read for the previous cells
  std::vector<std::unique_ptr<char[]>> textBlocks_;  // null: a place of the long text before
  std::size_t textEnd_ = 0;                          // where the next text may go
  bool textsFull_ = false;
  std::vector<std::string> statuses_;
  std::vector<std::optional<std::int64_t>> depths_;  // per column
  std::array<bool, 3> hasKind_{};
  std::unordered_map<std::size_t, KeywordRow> corrected_;
  std::vector<IdAt> byId_;
  std::vector<std::uint32_t> byPhrase_;
  bool phrasesIndexed_ = false;
  bool wholeMode_ = false;
  std::vector<KeywordRow> made_;  // whole mode: the rows made
  bool streamed_ = false;         // decode read the snapshot as it is decoded
};

// How many snapshots were decoded beside their reader (SnapshotDecoding), and how many of those
// threads are not joined yet: the test seams.
std::atomic<int> gDecodedAside{0};
std::atomic<int> gDecodingThreads{0};

// A snapshot's rows decoded on a thread of their own (SnapshotRows::decode) from the blobs the
// caller read in its transaction, while the caller reads on: that thread never touches the
// database. take() joins it and does the rest of the load on the caller's transaction, so that
// the rows, and any refusal, are the ones SnapshotRows::load gives; dropping the decoding stops
// it and joins. No thread outlives its owner. When no thread can be started, take() decodes on
// the caller. Thread-compatible: used from one thread.
class SnapshotDecoding {
public:
  static std::unique_ptr<SnapshotDecoding> start(StoredBlobs blobs, std::string_view checkId,
                                                 RowsFor use, bool phrases) {
    auto out = std::unique_ptr<SnapshotDecoding>(
        new SnapshotDecoding(std::move(blobs), checkId, use, phrases));
    try {
      out->thread_ = std::jthread([d = out.get()](std::stop_token stop) { d->run(stop); });
    } catch (const std::system_error&) {
      out->pending_ = true;
      return out;
    }
    ++gDecodedAside;
    ++gDecodingThreads;
    return out;
  }

  // A decoding nobody took is stopped, and waited for.
  ~SnapshotDecoding() {
    thread_.request_stop();
    join();
  }
  SnapshotDecoding(const SnapshotDecoding&) = delete;
  SnapshotDecoding& operator=(const SnapshotDecoding&) = delete;

  const std::string& checkId() const { return checkId_; }
  RowsFor use() const { return use_; }

  // The rows as SnapshotRows::load gives them, their phrases indexed when asked; an exception
  // the decoding met is thrown here. Once only.
  Result<SnapshotRows> take(const Store& store, Tx& tx) {
    join();
    if (pending_) run({});
    if (thrown_) std::rethrow_exception(thrown_);
    if (!decoded_) return fail(decoded_.error());
    auto rows = std::move(*decoded_).finish(store, tx, blobs_);
    blobs_ = StoredBlobs{};
    if (!rows) return fail(rows.error());
    if (phrases_ && !rows->phrasesIndexed()) rows->indexPhrases();
    return rows;
  }

private:
  SnapshotDecoding(StoredBlobs blobs, std::string_view checkId, RowsFor use, bool phrases)
      : checkId_(checkId), use_(use), phrases_(phrases), blobs_(std::move(blobs)) {}

  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    --gDecodingThreads;
  }

  void run(const std::stop_token& stop) {
    try {
      decoded_ = SnapshotRows::decode(blobs_, checkId_, use_, stop);
      if (decoded_ && decoded_->streamed()) {
        if (phrases_) decoded_->indexPhrases();
        // Read as they are decoded: the blobs are not needed again.
        blobs_ = StoredBlobs{};
      }
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }

  // Constant after construction.
  const std::string checkId_;
  const RowsFor use_;
  const bool phrases_;
  // The thread's until it ends, the owner's after the join.
  StoredBlobs blobs_;
  Result<SnapshotRows> decoded_ = fail(ErrNoRows);
  std::exception_ptr thrown_;
  bool pending_ = false;  // no thread: take() decodes
  std::jthread thread_;
};

// One snapshot's rows as of a moment.
struct SourceRows {
  Moment moment;
  SnapshotRows rows;
};

// Snapshots as of a run's moment, each looked up once per run and moment rule, and loaded once
// per overlay however many runs it stands for.
class SnapshotMemo {
public:
  SnapshotMemo(const Store& store, Tx& tx, std::string_view projectId)
      : store_(store), tx_(tx), projectId_(projectId) {}

  // The snapshot in force at the moment (inclusive) or before it, unread; an empty id when there
  // is none.
  Result<Moment> lookUp(const Moment& at, bool inclusive) {
    auto key = std::make_pair(at.id, inclusive);
    auto it = found_.find(key);
    if (it == found_.end()) {
      auto found = snapshotBefore(tx_, projectId_, at, inclusive);
      if (!found) return fail(found.error());
      it = found_.emplace(std::move(key), std::move(*found)).first;
    }
    return it->second;
  }

  // Null when there is no such snapshot.
  Result<const SourceRows*> asOf(const Moment& at, bool inclusive) {
    auto looked = lookUp(at, inclusive);
    if (!looked) return fail(looked.error());
    const Moment& found = *looked;
    if (found.id.empty()) return nullptr;
    // The snapshot in force at a run gives its cells; one before a run only its previous cells.
    const RowsFor use = inclusive ? RowsFor::report : RowsFor::previous;
    if (auto loaded = rows_.find(found.id); loaded != rows_.end()) return &loaded->second;
    auto& kept = use == RowsFor::report ? rows_ : previousRows_;
    if (auto loaded = kept.find(found.id); loaded != kept.end()) return &loaded->second;
    // Rows decoded ahead for every cell serve the previous cells too, as rows_ do.
    if (ahead_ && ahead_->checkId() == found.id &&
        (ahead_->use() == use || ahead_->use() == RowsFor::report)) {
      auto& into = ahead_->use() == RowsFor::report ? rows_ : kept;
      auto decoding = std::move(ahead_);
      auto rows = decoding->take(store_, tx_);
      if (!rows) return fail(rows.error());
      return &into.emplace(found.id, SourceRows{found, std::move(*rows)}).first->second;
    }
    auto rows = SnapshotRows::load(store_, tx_, projectId_, found.id, use);
    if (!rows) return fail(rows.error());
    // Map nodes stay put: the pointer holds for the overlay's life.
    return &kept.emplace(found.id, SourceRows{found, std::move(*rows)}).first->second;
  }

  // Starts decoding, beside the caller, the snapshot before the run at `run`: the one its rows
  // take their previous cells from, read whole (for the run's cells too) when it is also the one
  // in force at the run. Its blobs are read now; asOf takes the rows from there. Nothing when
  // there is no such snapshot, or it cannot be looked up or read: asOf then does as ever, and
  // gives any refusal when it is asked.
  void decodeAhead(const Moment& run) {
    auto before = lookUp(run, false);
    if (!before || before->id.empty() || ahead_) return;
    auto inForce = lookUp(run, true);
    if (!inForce) return;
    const RowsFor use = inForce->id == before->id ? RowsFor::report : RowsFor::previous;
    auto blobs = storedBlobs(tx_, projectId_, before->id);
    if (!blobs) return;
    ahead_ = SnapshotDecoding::start(std::move(*blobs), before->id, use, false);
  }

private:
  const Store& store_;
  Tx& tx_;
  std::string projectId_;
  std::map<std::pair<std::string, bool>, Moment> found_;
  std::map<std::string, SourceRows, std::less<>> rows_;          // read for their cells
  std::map<std::string, SourceRows, std::less<>> previousRows_;  // for previous cells only
  std::unique_ptr<SnapshotDecoding> ahead_;                      // decodeAhead's
};

// Where the snapshot holds the keyword's row when its phrase is the row's.
std::optional<std::size_t> matching(const SourceRows& source, const KeywordRow& row) {
  auto at = source.rows.lastOfId(row.id);
  if (!at || source.rows.phrase(*at) != row.phrase) return std::nullopt;
  return at;
}

// A run of the project and, once asked, the snapshot before it: looked up once per run, not once
// per cell.
struct RunEntry {
  Moment moment;
  bool beforeKnown = false;
  const SourceRows* before = nullptr;
};
using Runs = std::map<std::string, RunEntry, std::less<>>;

const Moment& momentOf(const Runs& runs, std::string_view id) {
  static const Moment none;
  auto it = runs.find(id);
  if (it == runs.end()) return none;
  return it->second.moment;
}

void copySearch(model::SearchCell& to, const model::SearchCell& from) {
  to.position = from.position;
  to.depth = from.depth;
  to.url = from.url;
  to.status = from.status;
  to.error = from.error;
  to.checkId = from.checkId;
  to.checkedAt = from.checkedAt;
}

void copyPrevious(model::SearchCell& to, const model::SearchCell& from) {
  to.previous.position = from.position;
  to.previous.checkId = from.checkId;
  to.previous.status = from.status;
  to.previous.depth = from.depth;
}

void copyPrevious(model::SearchCell& to, const SnapshotRows::EarlierCell& from) {
  to.previous.position = from.position;
  to.previous.checkId = from.checkId;
  to.previous.status = from.status;
  to.previous.depth = from.depth;
}

}  // namespace

void forEachSourceKeywordRow(const std::vector<std::int64_t>& keywordIds,
                             const model::SourceSnapshot& snapshot,
                             const model::SourceSnapshot* previous,
                             const std::function<void(KeywordRow& row)>& each) {
  const std::size_t count = snapshot.keywords.size();
  struct PreviousCell {
    const model::SourceSnapshotCell* cell = nullptr;
    std::int64_t depth = 0;
  };
  std::map<std::pair<std::string_view, std::uint8_t>, PreviousCell> before;
  if (previous != nullptr) {
    for (const auto& column : previous->columns) {
      std::int64_t depth = columnDepth(column);
      for (std::size_t j = 0; j < column.cells.size() && j < previous->keywords.size(); ++j) {
        before.insert_or_assign({previous->keywords[j].phrase, column.kind},
                                PreviousCell{&column.cells[j], depth});
      }
    }
  }
  std::vector<std::int64_t> depths;
  depths.reserve(snapshot.columns.size());
  for (const auto& column : snapshot.columns)
    depths.push_back(columnDepth(column));

  // Row by row, each column's cell in column order: a later column of a kind overrides an
  // earlier one, as the writer's rule has it.
  for (std::size_t j = 0; j < count; ++j) {
    KeywordRow row;
    const auto& k = snapshot.keywords[j];
    row.id = j < keywordIds.size() ? keywordIds[j] : 0;
    row.phrase = k.phrase;
    row.active = k.active;
    row.color = k.color;
    row.frequency.status = model::kStatusNotChecked;
    for (model::SearchCell* c : {&row.yandex, &row.google}) {
      c->status = model::kStatusNotChecked;
      c->previous.status = model::kStatusNotChecked;
    }
    for (std::size_t ci = 0; ci < snapshot.columns.size(); ++ci) {
      const auto& column = snapshot.columns[ci];
      if (column.kind < 1 || column.kind > 3 || j >= column.cells.size()) continue;
      const std::int64_t depth = depths[ci];
      const auto& cell = column.cells[j];
      // The writer's rule, so that a view and the stored cells never disagree.
      std::string status(sourceCellStatus(cell, column.kind));
      std::string error = catalog::sanitizeErrorMessage(sourceCellError(cell));
      const bool found = status == model::kStatusFound;
      if (column.kind == 1) {
        row.frequency.status = status;
        row.frequency.error = error;
        row.frequency.value = found ? std::optional<std::int64_t>(cell.frequency) : std::nullopt;
        continue;
      }
      model::SearchCell& search = column.kind == 2 ? row.yandex : row.google;
      search.depth = depth;
      search.position = found ? std::optional<std::int64_t>(cell.position) : std::nullopt;
      search.url = cell.url;
      search.status = status;
      search.error = error;
      search.previous = model::PreviousCell{};
      search.previous.status = model::kStatusNotChecked;
      if (auto it = before.find({row.phrase, column.kind}); it != before.end()) {
        std::string was(sourceCellStatus(*it->second.cell, column.kind));
        search.previous.depth = it->second.depth;
        if (was == model::kStatusFound) search.previous.position = it->second.cell->position;
        search.previous.status = std::move(was);
      }
      row.lastProvider = kVantrel;
      row.lastError = error;
    }
    each(row);
  }
}

std::vector<KeywordRow> sourceKeywordRows(const std::vector<std::int64_t>& keywordIds,
                                          const model::SourceSnapshot& snapshot,
                                          const model::SourceSnapshot* previous) {
  std::vector<KeywordRow> rows;
  rows.reserve(snapshot.keywords.size());
  forEachSourceKeywordRow(keywordIds, snapshot, previous,
                          [&rows](KeywordRow& row) { rows.push_back(std::move(row)); });
  return rows;
}

namespace {

// `inSnapshot` tells whether a keyword id is in the snapshot in force at the run.
template <typename InSnapshot>
bool keptAsOf(const KeywordRow& r, std::string_view checkId,
              const std::set<std::int64_t>& candidates, const InSnapshot& inSnapshot) {
  bool ownRun =
      r.yandex.checkId == checkId || r.google.checkId == checkId || r.frequency.checkId == checkId;
  return !(candidates.contains(r.id) && !inSnapshot(r.id) && !ownRun);
}

}  // namespace

struct SourceHistoryOverlay::State {
  State(const Store& store, Tx& tx, std::string_view projectId) : memo(store, tx, projectId) {}
  SnapshotMemo memo;
  Runs runs;
  const SourceRows* ref = nullptr;
  // The current view reads the snapshot in force at its newest run only for a row with a cell
  // older than that snapshot: the snapshot's own cells are stored as the run's, and a view of a
  // freshly imported history would otherwise decode it for nothing.
  Moment reference;  // the newest run
  Moment refAt;      // the snapshot in force at it
  bool refPending = false;
  // With a run: the as-of corpus filter.
  std::string checkId;
  std::set<std::int64_t> candidates;
};

SourceHistoryOverlay::SourceHistoryOverlay() = default;
SourceHistoryOverlay::SourceHistoryOverlay(SourceHistoryOverlay&&) noexcept = default;
SourceHistoryOverlay& SourceHistoryOverlay::operator=(SourceHistoryOverlay&&) noexcept = default;
SourceHistoryOverlay::~SourceHistoryOverlay() = default;

Result<SourceHistoryOverlay> SourceHistoryOverlay::prepare(const Store& store, Tx& tx,
                                                           std::string_view projectId,
                                                           std::string_view checkId) {
  SourceHistoryOverlay overlay;
  auto sourced = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT 1 FROM source_snapshots WHERE project_id = ? LIMIT 1");
    bindText(q, 1, projectId);
    return q.executeStep();
  });
  if (!sourced) return fail(sourced.error());
  if (!*sourced) return overlay;

  auto reference = attempt(tx.ctx(), [&]() -> Result<std::optional<Moment>> {
    std::string sql = "SELECT c.id, coalesce(talvex_time_ns(c.started_at), 0) FROM checks c "
                      "WHERE c.project_id = ?1 AND ";
    if (checkId.empty()) {
      sql += finalizedCheckSQL("c") + " AND " + visibleCheckSQL("c") +
             " ORDER BY talvex_time_ns(c.started_at) DESC, c.id DESC LIMIT 1";
    } else {
      sql += "c.id = ?2";
    }
    SQLite::Statement q(tx.db(), sql);
    bindText(q, 1, projectId);
    if (!checkId.empty()) bindText(q, 2, checkId);
    if (!q.executeStep()) {
      if (checkId.empty()) return std::optional<Moment>();
      return fail(ErrNoRows);
    }
    return std::optional<Moment>(Moment{q.getColumn(1).getInt64(), q.getColumn(0).getString()});
  });
  if (!reference) return fail(reference.error());
  if (!*reference) return overlay;

  auto state = std::make_unique<State>(store, tx, projectId);
  auto runs = attempt(tx.ctx(), [&] {
    Runs out;
    SQLite::Statement q(tx.db(), "SELECT c.id, coalesce(talvex_time_ns(c.started_at), 0) FROM "
                                 "checks c WHERE c.project_id = ? AND " +
                                     visibleCheckSQL("c"));
    bindText(q, 1, projectId);
    while (q.executeStep()) {
      std::string id = q.getColumn(0).getString();
      out.emplace(id, RunEntry{Moment{q.getColumn(1).getInt64(), id}});
    }
    return out;
  });
  if (!runs) return fail(runs.error());
  state->runs = std::move(*runs);
  // The rows of the newest run take their previous cells from the snapshot before it: decoded
  // while the report is read.
  state->memo.decodeAhead(**reference);

  if (checkId.empty()) {
    auto refAt = state->memo.lookUp(**reference, true);
    if (!refAt) return fail(refAt.error());
    state->reference = **reference;
    state->refAt = std::move(*refAt);
    state->refPending = !state->refAt.id.empty();
  } else {
    // The as-of corpus filter asks the snapshot about every row.
    auto refSnapshot = state->memo.asOf(**reference, true);
    if (!refSnapshot) return fail(refSnapshot.error());
    state->ref = *refSnapshot;
  }

  if (!checkId.empty()) {
    auto candidates = sourceLinkedUncustomised(tx, projectId);
    if (!candidates) return fail(candidates.error());
    state->checkId = std::string(checkId);
    state->candidates = std::move(*candidates);
  }
  overlay.state_ = std::move(state);
  return overlay;
}

Result<bool> SourceHistoryOverlay::apply(KeywordRow& row) {
  if (!state_) return true;
  State& st = *state_;
  if (st.refPending) {
    // Its cells go only where a row's cell is older than it (or missing).
    auto older = [&](const std::string& run) {
      return run.empty() || newer(st.refAt, momentOf(st.runs, run));
    };
    if (older(row.yandex.checkId) || older(row.google.checkId) || older(row.frequency.checkId)) {
      auto loaded = st.memo.asOf(st.reference, true);
      if (!loaded) return fail(loaded.error());
      st.ref = *loaded;
      st.refPending = false;
    }
  }
  const SourceRows* ref = st.ref;
  if (ref != nullptr) {
    auto older = [&](const std::string& run) {
      return run.empty() || newer(ref->moment, momentOf(st.runs, run));
    };
    const bool yandexOlder = older(row.yandex.checkId);
    const bool googleOlder = older(row.google.checkId);
    const bool frequencyOlder = older(row.frequency.checkId);
    // The snapshot's row is made only when one of its cells can go in.
    const auto at =
        yandexOlder || googleOlder || frequencyOlder ? matching(*ref, row) : std::nullopt;
    if (at) {
      const KeywordRow s = ref->rows.row(*at);
      if (!s.yandex.checkId.empty() && yandexOlder) copySearch(row.yandex, s.yandex);
      if (!s.google.checkId.empty() && googleOlder) copySearch(row.google, s.google);
      if (!s.frequency.checkId.empty() && frequencyOlder) {
        row.frequency.value = s.frequency.value;
        row.frequency.status = s.frequency.status;
        row.frequency.error = s.frequency.error;
        row.frequency.checkId = s.frequency.checkId;
        row.frequency.checkedAt = s.frequency.checkedAt;
      }
    }
  }
  // Both engines' cells are usually of one run: its snapshot's row is found once.
  const SourceRows* matched = nullptr;
  std::optional<std::size_t> matchedAt;
  for (bool yandex : {true, false}) {
    model::SearchCell& cell = yandex ? row.yandex : row.google;
    if (cell.checkId.empty()) continue;
    auto run = st.runs.find(cell.checkId);
    if (run == st.runs.end()) continue;
    RunEntry& entry = run->second;
    if (!entry.beforeKnown) {
      auto before = st.memo.asOf(entry.moment, false);
      if (!before) return fail(before.error());
      entry.before = *before;
      entry.beforeKnown = true;
    }
    if (entry.before == nullptr) continue;
    const SourceRows& prev = *entry.before;
    if (!cell.previous.checkId.empty() &&
        !newer(prev.moment, momentOf(st.runs, cell.previous.checkId)))
      continue;
    if (matched != &prev) {
      matched = &prev;
      matchedAt = matching(prev, row);
    }
    if (!matchedAt) continue;
    const auto from = prev.rows.earlier(*matchedAt, yandex ? 2 : 3);
    if (from.checkId.empty()) continue;
    copyPrevious(cell, from);
  }
  if (st.checkId.empty()) return true;
  return keptAsOf(row, st.checkId, st.candidates, [&](std::int64_t id) {
    return ref != nullptr && ref->rows.lastOfId(id).has_value();
  });
}

Result<std::vector<KeywordRow>> overlaySourceHistory(const Store& store, Tx& tx,
                                                     std::string_view projectId,
                                                     std::string_view checkId,
                                                     std::vector<KeywordRow> rows) {
  auto overlay = SourceHistoryOverlay::prepare(store, tx, projectId, checkId);
  if (!overlay) return fail(overlay.error());
  std::size_t at = 0;
  for (auto& row : rows) {
    auto stays = overlay->apply(row);
    if (!stays) return fail(stays.error());
    if (!*stays) continue;
    // Kept rows move forward in place: the list is never held twice.
    if (&rows[at] != &row) rows[at] = std::move(row);
    ++at;
  }
  rows.resize(at);
  return rows;
}

Result<std::vector<KeywordRow>> filterSourceAsOfCorpus(Tx& tx, std::string_view projectId,
                                                       std::string_view checkId,
                                                       const std::set<std::int64_t>& keywordIds,
                                                       std::vector<KeywordRow> rows) {
  auto candidates = sourceLinkedUncustomised(tx, projectId);
  if (!candidates) return fail(candidates.error());
  std::vector<KeywordRow> kept;
  kept.reserve(rows.size());
  for (auto& r : rows) {
    if (keptAsOf(r, checkId, *candidates, [&](std::int64_t id) { return keywordIds.contains(id); }))
      kept.push_back(std::move(r));
  }
  return kept;
}

namespace {

// The figures of a run's summary row that the project list shows.
struct RunFigures {
  std::string startedAt;
  std::int64_t top10 = 0;
  std::int64_t top30 = 0;
  std::optional<double> average;
};
Result<RunFigures> runFigures(Tx& tx, std::string_view projectId, std::string_view checkId) {
  return attempt(tx.ctx(), [&]() -> Result<RunFigures> {
    SQLite::Statement q(tx.db(), "SELECT c.started_at, s.top10, s.top30, s.average FROM checks c "
                                 "JOIN check_summaries s ON s.check_id = c.id WHERE c.id = ? AND "
                                 "c.project_id = ?");
    bindText(q, 1, checkId);
    bindText(q, 2, projectId);
    if (!q.executeStep()) return fail(ErrNoRows);
    RunFigures f;
    f.startedAt = q.getColumn(0).getString();
    f.top10 = q.getColumn(1).getInt64();
    f.top30 = q.getColumn(2).getInt64();
    if (!q.getColumn(3).isNull()) f.average = q.getColumn(3).getDouble();
    return f;
  });
}

// The project as the run shows it: its keyword count, the run's figures, and the change of the
// average since the run `previousId` (none when it is empty).
Result<model::ProjectSummary> runSummary(Tx& tx, const model::ProjectSummary& summary,
                                         std::string_view checkId, std::size_t keywords,
                                         std::string_view previousId) {
  const std::string& projectId = summary.id;
  auto figures = runFigures(tx, projectId, checkId);
  if (!figures) return fail(figures.error());
  model::ProjectSummary project = summary;
  project.keywordCount = static_cast<std::int64_t>(keywords);
  project.lastCheckedAt = figures->startedAt;
  project.top10 = figures->top10;
  project.top30 = figures->top30;
  project.average = figures->average;
  project.delta.reset();
  project.statsLoaded = true;
  if (!previousId.empty()) {
    auto before = runFigures(tx, projectId, previousId);
    if (!before) return fail(before.error());
    if (before->average && project.average) project.delta = *before->average - *project.average;
  }
  return project;
}

// A run with corrected cells compares them with the previous finished report rather than with
// the previous snapshot, and its figures come from its rows.
Status correctedPrevious(const Store& store, Tx& tx, std::string_view projectId,
                         std::string_view checkId, std::vector<KeywordRow>& rows,
                         model::ProjectSummary& project) {
  auto corrected = attempt(tx.ctx(), [&] {
    SQLite::Statement q(tx.db(), "SELECT 1 FROM report_cell_overlays WHERE check_id = ? LIMIT 1");
    bindText(q, 1, checkId);
    return q.executeStep();
  });
  if (!corrected) return fail(corrected.error());
  if (!*corrected) return ok();
  auto previousRows = reportPreviousRows(store, tx, projectId, checkId);
  if (!previousRows) return fail(previousRows.error());
  std::unordered_map<std::string, const KeywordRow*> byPhrase;
  for (const auto& r : *previousRows)
    byPhrase.insert_or_assign(r.phrase, &r);
  for (auto& r : rows) {
    auto it = byPhrase.find(r.phrase);
    for (bool yandex : {true, false}) {
      model::SearchCell& cell = yandex ? r.yandex : r.google;
      if (cell.checkedAt.empty()) continue;
      if (it == byPhrase.end()) {
        cell.previous = model::PreviousCell{};
      } else {
        copyPrevious(cell, yandex ? it->second->yandex : it->second->google);
      }
    }
  }
  applyCurrentStats(project, currentStatsFromKeywordRows(rows));
  return ok();
}

// The snapshot's columns as the report names them, their settings made safe to show.
std::vector<model::SourceColumnInfo> sourceColumnInfo(const StoredSnapshotOutline& snapshot) {
  std::vector<model::SourceColumnInfo> out;
  for (std::size_t i = 0; i < snapshot.columns.size(); ++i) {
    const auto& column = snapshot.columns[i];
    model::SourceColumnInfo info;
    info.tag = column.tag;
    info.name = column.name;
    info.enabled = column.enabled;
    info.rowCount = static_cast<std::int64_t>(snapshot.cellCounts[i]);
    if (auto kept = sanitizedSourceProfile(column.settings)) info.settings = std::move(*kept);
    out.push_back(std::move(info));
  }
  return out;
}

// The report of an imported run from its snapshots decoded whole: the way of a run with corrected
// cells, which compares them with the previous finished report.
Result<std::pair<model::ProjectDetail, bool>>
wholeSourceProjectDetailAt(const Store& store, Tx& tx, std::string_view checkId,
                           const model::ProjectSummary& summary) {
  using Answer = std::pair<model::ProjectDetail, bool>;
  const std::string& projectId = summary.id;
  auto stored = sourceSnapshot(tx, projectId, checkId);
  if (!stored) {
    if (is(stored.error(), ErrNoRows)) return Answer{model::ProjectDetail{}, false};
    return fail(stored.error());
  }

  auto prevFound = snapshotBeforeRun(tx, projectId, checkId);
  if (!prevFound) return fail(prevFound.error());
  std::optional<StoredSourceSnapshot> prev;
  if (!prevFound->id.empty()) {
    auto loaded = sourceSnapshot(tx, projectId, prevFound->id);
    if (!loaded) return fail(loaded.error());
    prev = std::move(*loaded);
  }

  auto rows = storedSnapshotRows(store, tx, *stored, checkId, prev ? &prev->snapshot : nullptr);
  if (!rows) return fail(rows.error());

  if (prev) {
    auto prevRows = storedSnapshotRows(store, tx, *prev, prevFound->id, nullptr);
    if (!prevRows) return fail(prevRows.error());
    std::unordered_map<std::string, const KeywordRow*> byPhrase;
    for (const auto& r : *prevRows)
      byPhrase.insert_or_assign(r.phrase, &r);
    for (auto& r : *rows) {
      auto it = byPhrase.find(r.phrase);
      if (it == byPhrase.end()) continue;
      copyPrevious(r.yandex, it->second->yandex);
      copyPrevious(r.google, it->second->google);
    }
  }

  auto history = projectHistory(tx, projectId);
  if (!history) return fail(history.error());

  auto runProject = runSummary(tx, summary, checkId, stored->snapshot.keywords.size(),
                               prev ? prevFound->id : std::string_view{});
  if (!runProject) return fail(runProject.error());
  model::ProjectSummary project = std::move(*runProject);

  if (store.reportReadViews()) {
    if (auto st = correctedPrevious(store, tx, projectId, checkId, *rows, project); !st)
      return fail(st.error());
  }

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(project);
  StoredSnapshotOutline outline;
  for (const auto& column : stored->snapshot.columns) {
    outline.columns.push_back(column);
    outline.columns.back().cells = {};
    outline.cellCounts.push_back(column.cells.size());
  }
  detail.sourceColumns = sourceColumnInfo(outline);
  detail.keywords = std::move(*rows);
  detail.history = std::move(*history);
  detail.sourceFormat = stored->snapshot.format;
  detail.sourceActivityKnown = stored->snapshot.activityKnown;
  return Answer{std::move(detail), true};
}

}  // namespace

Result<std::pair<model::ProjectDetail, bool>>
sourceProjectDetailAt(const Store& store, Tx& tx, std::string_view checkId,
                      const model::ProjectSummary& summary, const SourceRowSink* each) {
  using Answer = std::pair<model::ProjectDetail, bool>;
  const std::string& projectId = summary.id;
  auto blobs = storedBlobs(tx, projectId, checkId);
  if (!blobs) {
    if (is(blobs.error(), ErrNoRows)) return Answer{model::ProjectDetail{}, false};
    return fail(blobs.error());
  }
  auto corrected = correctedRun(store, tx, checkId);
  if (!corrected) return fail(corrected.error());
  if (*corrected || gWholeSnapshotReads.load()) {
    blobs = StoredBlobs{};
    auto whole = wholeSourceProjectDetailAt(store, tx, checkId, summary);
    if (!whole || each == nullptr) return whole;
    std::vector<KeywordRow> rows = std::move(whole->first.keywords);
    for (auto& row : rows) {
      (*each)(row, rows.size());
      row = KeywordRow{};
    }
    return whole;
  }

  // The snapshots are read as they are decoded: of the run's, its rows kept small; of the one
  // before it, only what the previous cells take. No row is made before it goes out. The one
  // before is decoded on a thread of its own while this one decodes the run's; what fails in
  // finding or reading it is told after the run's own snapshot, as when they were read in turn.
  auto prevFound = snapshotBeforeRun(tx, projectId, checkId);
  std::optional<Error> prevFailed;
  std::unique_ptr<SnapshotDecoding> prevDecoding;
  if (!prevFound) {
    prevFailed = prevFound.error();
  } else if (!prevFound->id.empty()) {
    auto prevBlobs = storedBlobs(tx, projectId, prevFound->id);
    if (!prevBlobs) {
      prevFailed = prevBlobs.error();
    } else {
      prevDecoding =
          SnapshotDecoding::start(std::move(*prevBlobs), prevFound->id, RowsFor::previous, true);
    }
  }
  auto current = SnapshotRows::load(store, tx, *blobs, checkId, RowsFor::report);
  if (!current) return fail(current.error());
  blobs = StoredBlobs{};
  if (prevFailed) return fail(std::move(*prevFailed));
  std::optional<SnapshotRows> prev;
  if (!prevFound->id.empty()) {
    auto loaded = prevDecoding->take(store, tx);
    prevDecoding.reset();
    if (!loaded) return fail(loaded.error());
    prev = std::move(*loaded);
    if (!prev->phrasesIndexed()) prev->indexPhrases();
  }

  auto history = projectHistory(tx, projectId);
  if (!history) return fail(history.error());

  auto runProject = runSummary(tx, summary, checkId, current->outline().keywords,
                               prev ? prevFound->id : std::string_view{});
  if (!runProject) return fail(runProject.error());
  model::ProjectSummary project = std::move(*runProject);

  model::ProjectDetail detail;
  detail.selectedCheckId = std::string(checkId);
  detail.project = std::move(project);
  detail.sourceColumns = sourceColumnInfo(current->outline());
  detail.history = std::move(*history);
  detail.sourceFormat = current->outline().format;
  detail.sourceActivityKnown = current->outline().activityKnown;

  const std::size_t count = current->size();
  if (each == nullptr) detail.keywords.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    KeywordRow row = current->row(i);
    // The previous cells come by phrase from the snapshot before, the last of a phrase winning.
    if (prev) {
      if (auto at = prev->lastOfPhrase(row.phrase)) {
        copyPrevious(row.yandex, prev->earlier(*at, 2));
        copyPrevious(row.google, prev->earlier(*at, 3));
      }
    }
    if (each != nullptr) {
      (*each)(row, count);
    } else {
      detail.keywords.push_back(std::move(row));
    }
  }
  return Answer{std::move(detail), true};
}

namespace detail {
void setWholeSnapshotReadsForTesting(bool whole) {
  gWholeSnapshotReads.store(whole);
}

int snapshotsDecodedAsideForTesting() {
  return gDecodedAside.load();
}

int snapshotDecodingThreadsForTesting() {
  return gDecodingThreads.load();
}
}  // namespace detail

}  // namespace talvex::store

// The source history writer: turns one parsed snapshot of the other program into a source check
// of the store, all in one transaction: the run row, the archive with its revision head, the
// keywords it names and their links, the run's summary and label, and, when the snapshot becomes
// its project's current source snapshot, its cells as result rows in `positions` and
// `frequency_results`.
//
// Thread contract: thread-compatible. One writer serves one task (an import run, an applied run
// package, a merge); its per-project cache of phrases, phrase revisions and links is filled once
// per project and changes only after a commit. The transaction is its only serialisation against
// other writers of the database; it takes no store lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace SQLite {
class Database;
}

namespace talvex::store {

class SourceStatements;
class Store;
class Tx;

// What a save needs beside the snapshot.
struct SourceSnapshotMetadata {
  std::string projectId;
  std::string checkId;
  std::string path;    // relative to the import root, "/"-separated
  std::string sha256;  // hexadecimal SHA-256 of the file's bytes (any letter case)
  std::string label;   // the run label to give the check; may be empty
  std::optional<TimePoint> startedAt;
  bool transportOnly = false;   // came from another device, without the file
  std::int64_t revisionNs = 0;  // the sender's revision; only with transportOnly
};

// The result of one save: exactly one of the first three is 1.
struct SourceImportCount {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t rawBytes = 0;      // the file bytes given; 0 when nothing was stored
  std::int64_t archiveBytes = 0;  // stored compressed snapshot, plus the file unless transported
  bool operator==(const SourceImportCount&) const = default;
};

// Two compressed blobs taken whole from another database's archive.
struct SourceArchiveBlobs {
  std::string raw;
  std::string snapshot;
};

// Work of a local save done beforehand, on another thread: the hash of the file's bytes and the
// two blobs, each exactly what the save would compute from the same bytes and snapshot. A part
// left empty is done by the save.
struct SourceSavePrepared {
  std::string sha256;        // lower-case SHA-256 of the file's bytes
  std::string rawZstd;       // sourceprofile::compressSource of the file's bytes
  std::string snapshotZstd;  // encodeSourceSnapshot of the snapshot
  // For a snapshot read without its cells: their reader (model/source_cells.h), used by the save
  // for whatever it does with the cells.
  model::SourceColumnCells cells;
};

// The summary of a snapshot as the run history shows it.
struct SourceSummary {
  std::optional<double> yandexAverage;
  std::optional<double> googleAverage;
  std::optional<double> average;
  std::int64_t top10 = 0;
  std::int64_t top30 = 0;
  bool hasYandex = false;
  bool hasGoogle = false;
  bool hasFrequency = false;
  std::int64_t cells = 0;
  std::int64_t checkedCells = 0;
  bool operator==(const SourceSummary&) const = default;
};

// The status word of a cell in a column of `kind` (1 frequency, 2 Yandex, 3 Google, 4 Mail):
// "error" for an error flag, code or text; in a frequency column "not_checked" for a frequency
// below 0, else "found" when its value is known, it has a check time or a checking state, else
// "not_checked"; in the others by position: 0 "not_checked", below 0 "not_found", else "found".
std::string_view sourceCellStatus(const model::SourceSnapshotCell& cell, std::uint8_t kind);
// The cell's error text: its own, else "Исходный съём: код ошибки %d", else "Исходная ячейка
// содержит ошибку" for the flag, else empty.
std::string sourceCellError(const model::SourceSnapshotCell& cell);
// Averages over active keywords' found positions, top-10/30 of each keyword's best position, the
// presence of each column kind, and the checked share of all cells.
SourceSummary summarizeSource(const model::SourceSnapshot& snapshot);
// The same with the columns' cells read by `cellsOf` when given; its errors.
[[nodiscard]] Result<SourceSummary> summarizeSource(const model::SourceSnapshot& snapshot,
                                                    const model::SourceColumnCells& cellsOf);

// Materialises `snapshot` as the project's current one inside `tx`: the current corpus, the
// deactivation of linked keywords that left it (unless renamed or switched by the user), the
// cells of its frequency, Yandex and Google columns, and `source_current`. Errors: "столбец не
// соответствует корпусу" when a column has more cells than `keywordIds`; database errors.
[[nodiscard]] Status cacheSourceSnapshot(Tx& tx, std::string_view projectId,
                                         std::string_view checkId,
                                         const model::SourceSnapshot& snapshot,
                                         const std::vector<std::int64_t>& keywordIds);

class SourceHistoryWriter {
public:
  // How a save reaches the disk.
  enum class Durability {
    // Each commit waits for the disk (the store's setting).
    full,
    // For a bulk import that a new run continues: commits do not wait for the disk and the
    // journal is copied into the database every 32 MiB (synchronous NORMAL): a power cut may
    // lose the last saves, never the database's consistency.
    bulk,
  };

  explicit SourceHistoryWriter(Store& store, Durability durability = Durability::full);
  ~SourceHistoryWriter();
  SourceHistoryWriter(const SourceHistoryWriter&) = delete;
  SourceHistoryWriter& operator=(const SourceHistoryWriter&) = delete;

  // Stores `snapshot` with its file's bytes (`fileBytes`, empty when transported) as source
  // check `meta.checkId`. `mayBecomeCurrent` (absent: true) lets it become the project's current
  // source snapshot when it is the project's newest. Content already stored gives `unchanged`
  // and writes at most the revision head. Errors: the texts of source_errors.h; database,
  // encoding and compression errors unchanged. Nothing is written on error.
  [[nodiscard]] Result<SourceImportCount> save(const Context& ctx,
                                               const SourceSnapshotMetadata& meta,
                                               const model::SourceSnapshot& snapshot,
                                               std::string_view fileBytes,
                                               std::optional<bool> mayBecomeCurrent = {});
  // The same with the two compressed blobs taken from another database's archive (`fileBytes`
  // empty): they are stored as they are.
  [[nodiscard]] Result<SourceImportCount>
  save(const Context& ctx, const SourceSnapshotMetadata& meta,
       const model::SourceSnapshot& snapshot, std::string_view fileBytes,
       const SourceArchiveBlobs& staged, std::optional<bool> mayBecomeCurrent = {});

  // A local save (no staged blobs) with work done beforehand; the prepared blobs are taken
  // over. A transported save takes only the prepared cells (its hash is the metadata's, its blob
  // is made here).
  [[nodiscard]] Result<SourceImportCount>
  save(const Context& ctx, const SourceSnapshotMetadata& meta,
       const model::SourceSnapshot& snapshot, std::string_view fileBytes,
       SourceSavePrepared&& prepared, std::optional<bool> mayBecomeCurrent = {});

private:
  struct PhraseRevision {
    std::int64_t id = 0;
    std::int64_t changedNs = 0;
  };
  // The keyword id of each phrase of a project, compact: a large project's first save caches
  // hundreds of thousands of phrases beside its snapshot's own keywords, and a map of strings
  // spent about 85 bytes on each one besides its text. Here the texts lie back to back in one
  // block and each phrase takes 16 bytes of entry and at most 8 of index. A phrase it cannot hold
  // (16 MiB or more) is simply not cached: a phrase missing from the cache is looked up in the
  // database.
  class PhraseIds {
  public:
    void reserve(std::size_t phrases, std::size_t bytes);
    // Keeps the id given first for a phrase.
    void insert(std::string_view phrase, std::int64_t id);
    std::optional<std::int64_t> find(std::string_view phrase) const;
    std::size_t size() const noexcept { return entries_.size(); }

  private:
    struct Entry {
      std::uint64_t at : 40;
      std::uint64_t length : 24;
      std::int64_t id;
    };
    std::string_view textOf(const Entry& e) const { return {texts_.data() + e.at, e.length}; }
    // The slot of `phrase` in `slots`: its entry's, or the empty one where it would go.
    std::size_t slotOf(const std::vector<std::uint32_t>& slots, std::string_view phrase) const;
    void rehash(std::size_t slotCount);

    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // 0 empty, else an entry's index + 1; a power of two
  };

  // One project's cache.
  struct ProjectCorpus {
    // Not read for a large file's save, which finds its phrases' keywords in the database
    // instead: held beside the file, they would cost the import its peak.
    bool phrasesLoaded = true;
    PhraseIds phrases;
    std::unordered_map<std::string, std::vector<PhraseRevision>> revisions;
    // Sorted: 8 bytes a keyword where a set of them took about 40.
    std::vector<std::int64_t> linked;
  };

  // Keywords a save added to a project, kept out of the cache until its commit; the phrases are
  // those of the snapshot being saved.
  struct CorpusAdditions {
    std::unordered_map<std::string_view, std::int64_t> phrases;
    // A list, not a set: a large snapshot's first save links every keyword, and a keyword named
    // twice is only linked twice (the link is inserted or ignored).
    std::vector<std::int64_t> links;
  };

  // The project's keyword id of every keyword of `snapshot`, in its order: the keyword a later
  // rename gave the phrase, the keyword of the phrase, or a new inactive one; each linked to the
  // source. Errors: database errors.
  static Result<std::vector<std::int64_t>>
  keywordIdsFor(SourceStatements& sql, Tx& tx, const ProjectCorpus& corpus,
                const SourceSnapshotMetadata& meta, const model::SourceSnapshot& snapshot,
                std::int64_t startedNs, CorpusAdditions& added);
  Result<SourceImportCount> saveWith(const Context& ctx, const SourceSnapshotMetadata& meta,
                                     const model::SourceSnapshot& snapshot,
                                     std::string_view fileBytes, const SourceArchiveBlobs* staged,
                                     SourceSavePrepared* prepared,
                                     std::optional<bool> mayBecomeCurrent);
  // The project's cache, read through `db` the first time; without `phrases` (when not cached
  // yet) its phrases are left out.
  Result<ProjectCorpus*> loadCorpusUsing(const Context& ctx, SQLite::Database& db,
                                         const std::string& projectId, bool phrases = true);
  // The id of the project's keyword of each phrase of `snapshot`, 0 where it has none, by one
  // walk over the project's keywords in phrase order.
  static std::vector<std::int64_t> storedKeywordIds(Tx& tx, const std::string& projectId,
                                                    const model::SourceSnapshot& snapshot);

  Store& store_;
  const Durability durability_;
  std::unordered_map<std::string, ProjectCorpus> corpus_;
};

}  // namespace talvex::store

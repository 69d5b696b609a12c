// Group commit of a run's results: the cells that many workers fetch go to one writer thread,
// which stores them in batches of one transaction each, so a commit (and its flush to disk) is
// shared by every cell that arrived meanwhile instead of paid per cell. The database's
// durability is unchanged: a cell counts as saved, and its owner hears of it, only once its
// batch has committed. A batch that fails is rolled back and its cells are written again one by
// one, each exactly as savePosition, saveFrequency or saveReportCorrection writes it (and the
// progress after it as setCheckProgress), so that one bad cell fails alone.
//
// Thread contract: submit() and flush() are thread-safe; the callbacks run one at a time on the
// writer's thread, in the order the cells were submitted, and must not call flush() or close().
// close() (also the destructor) writes what is queued before it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/thread_annotations.h"
#include "model/records.h"

namespace talvex::store {

class Store;

// A search cell of a new run (savePosition's arguments).
struct PositionCell {
  std::string checkId;
  std::int64_t keywordId = 0;
  std::string engine;
  std::optional<std::int64_t> position;
  std::string url;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
  std::vector<std::int64_t> depths;
};

// A frequency cell of a new run (saveFrequency's arguments).
struct FrequencyCell {
  std::string checkId;
  std::int64_t keywordId = 0;
  std::optional<std::int64_t> frequency;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
};

// A corrected cell of a finished report (saveReportCorrection's arguments).
struct CorrectionCell {
  std::string projectId;
  std::string checkId;
  model::ReportCellCorrection cell;
};

using CellWrite = std::variant<PositionCell, FrequencyCell, CorrectionCell>;

// What became of one submitted cell.
struct CellSaved {
  // The cell's own write: success, or the error its single save gives (the same texts).
  Status cell;
  // The progress written with it (success when the writer keeps none or the cell failed).
  Status progress;
  // Cells this writer has saved so far, this one included when it was saved.
  std::int64_t saved = 0;
};
using CellDone = std::function<void(const CellSaved&)>;

class CellWriter {
public:
  struct Options {
    // When not empty, every commit also raises this run's completed_items to the number of
    // cells saved so far, in the same transaction.
    std::string progressCheckId;
    // Cells per transaction at most.
    std::size_t maxBatch = 64;
    // Cells waiting at most; submit() waits while that many do.
    std::size_t capacity = 256;
    // The time limit of each transaction, counted on its own (no parent context).
    std::chrono::milliseconds writeTimeout{5000};
  };

  // Starts the writer's thread. `store` must outlive the writer.
  CellWriter(Store& store, Options options);
  explicit CellWriter(Store& store);
  ~CellWriter();
  CellWriter(const CellWriter&) = delete;
  CellWriter& operator=(const CellWriter&) = delete;

  // Queues one cell; `done` is called once it has been written or refused. Waits while the
  // queue is full. After close(): false, and `done` is never called.
  bool submit(CellWrite cell, CellDone done);
  // Returns once every cell submitted before the call has been written or refused and its
  // callback has returned.
  void flush();
  // Takes no more cells, writes every queued one, then ends the thread. A second call waits
  // for the first to finish.
  void close();

private:
  struct Item {
    CellWrite cell;
    CellDone done;
  };
  void run();
  void write(std::vector<Item>& batch);
  bool writeTogether(std::vector<Item>& batch, const std::vector<std::size_t>& cells,
                     std::vector<CellSaved>& out);
  void writeAlone(Item& item, CellSaved& out);

  // Constant after construction.
  Store& store_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::uint64_t submitted_ GUARDED_BY(mu_) = 0;
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;  // cells whose callbacks have returned

  // The writer's thread alone.
  std::int64_t saved_ = 0;

  std::mutex closeMu_;  // serialises close()
  std::thread thread_;
};

}  // namespace talvex::store

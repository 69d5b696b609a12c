// Run ends the disk refused: a run whose closing write failed (a full, failing or read-only disk)
// is kept here with the status, text and time its job ended with, and written the moment a write
// of the store succeeds again: before the next write operation of the store, by a retry every
// second, and at the latest by the next open of the store, which reads them back from a small
// file beside the database ("<database>-ends"). The file's blocks are written when the store
// opens, so that noting an end there later needs no new room on the disk.
//
// Thread contract: thread-safe. A write of the ends runs on one thread at a time; the others do
// not wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"

namespace talvex::store {

class Store;

// The end of one run as its job reported it.
struct RunEnd {
  std::string checkId;
  std::string projectId;
  std::string status;       // "completed", "failed" or "cancelled"
  std::string error;        // the run's final text
  std::string completedAt;  // when the job ended: local RFC 3339 with nanoseconds
};

class RunEnds {
public:
  RunEnds(Store& store, std::filesystem::path file);
  ~RunEnds();
  RunEnds(const RunEnds&) = delete;
  RunEnds& operator=(const RunEnds&) = delete;

  // Keeps `end` until it is written (a later end of the same run replaces it), notes it in the
  // file and starts the retries.
  void defer(RunEnd end);

  // Whether an end of a run of the project waits to be written.
  bool waitingFor(std::string_view projectId);
  bool waitingForCheck(std::string_view checkId);
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // Writes the waiting ends now, unless another thread is writing them. Each one written stops
  // waiting; the file is emptied once none waits. Errors: the first failed write's.
  Status write(const Context& ctx);

  // One last write of the waiting ends, then no more retries. The file keeps those that stay.
  void stop();

  // Told of each end once it is written, on the retries' thread (never inside a write of the
  // store, so it may write itself); none are told after stop(). Replaces the earlier one.
  using OnWritten = std::function<void(const RunEnd&)>;
  void setOnWritten(OnWritten onWritten);

private:
  void stopRetries();  // ends the retries and joins their thread
  void retryLoop();
  void noteInFile() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  Store& store_;
  const std::filesystem::path file_;

  std::atomic<bool> writing_{false};   // one writer of the ends at a time; never waited for
  std::atomic<std::size_t> count_{0};  // how many wait: tested before every write of the store

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunEnd> waiting_ GUARDED_BY(mu_);
  std::vector<RunEnd> written_ GUARDED_BY(mu_);  // still to be told
  OnWritten onWritten_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread retries_ GUARDED_BY(mu_);  // started by the first defer, joined by stop()
};

// The file's blocks written, so that a later note fits on a full disk. Never fails.
void reserveRunEndsFile(const std::filesystem::path& file);

// The ends noted in the file by an earlier process (malformed lines skipped).
std::vector<RunEnd> readRunEndsFile(const std::filesystem::path& file);

// Empties the file, keeping its blocks. Never fails.
void clearRunEndsFile(const std::filesystem::path& file);

// The file beside the database at `databasePath`.
std::filesystem::path runEndsFile(std::string_view databasePath);

// The store's RunEnds (a read-only store keeps none: both do nothing there).
void deferRunEnd(Store& store, RunEnd end);
bool runEndWaiting(const Store& store, std::string_view projectId);
// Whether the end of the run `checkId` waits to be written.
bool runEndOfCheckWaiting(const Store& store, std::string_view checkId);
// RunEnds::setOnWritten of the store's RunEnds.
void onRunEndWritten(Store& store, RunEnds::OnWritten onWritten);

}  // namespace talvex::store

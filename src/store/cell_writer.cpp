/*
 * Stores report cells on one background thread, committing many of them per transaction. submit()
 * puts a cell in a bounded queue; run() takes a batch off it, and write() checks the cells, tries
 * them together in writeTogether() and, if that fails, gives each to writeAlone(). mu_ guards the
 * queue and its counters, and the single cv_ wakes submitters, flushers and the writer alike.
 * saved_ has no lock because it belongs to the writer's thread. close() lets the queue drain
 * before it joins the thread.
 */
#include "store/cell_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "store/checks.h"
#include "store/corrections.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {
namespace {

// Merges the lambdas given to std::visit into one callable, so overload resolution picks the
// branch for the alternative the cell holds.
template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

// The cell's own rules, tested before any transaction, as its single save tests them.
Status validate(const CellWrite& cell) {
  if (const auto* p = std::get_if<PositionCell>(&cell)) {
    auto depth = positionDepth(p->depths);
    if (!depth) return fail(depth.error());
  }
  if (const auto* c = std::get_if<CorrectionCell>(&cell)) return validateReportCell(c->cell);
  // A FrequencyCell has no rule here and passes.
  return ok();
}

// A failure no cell can escape (the store closed, the database locked for the whole time
// limit): the rest of the batch gets it without waiting out a try of its own.
bool storeWide(const Error& err) {
  if (err.text() == errors::kStoreClosed) return true;
  const auto* sqlite = findDetail<SqliteErrorDetail>(err);
  return sqlite != nullptr && (sqlite->code == SQLITE_BUSY || sqlite->code == SQLITE_LOCKED);
}

}  // namespace

CellWriter::CellWriter(Store& store) : CellWriter(store, Options{}) {}

// thread_ is the last member declared, so the mutexes, queue and counters that run() uses exist
// before the thread starts.
CellWriter::CellWriter(Store& store, Options options)
    : store_(store), options_(std::move(options)), thread_([this] { run(); }) {}

CellWriter::~CellWriter() {
  close();
}

bool CellWriter::submit(CellWrite cell, CellDone done) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || queue_.size() < options_.capacity; });
    if (closed_) return false;
    queue_.push_back(Item{std::move(cell), std::move(done)});
    ++submitted_;
  }
  // Waiters with different conditions share cv_, so notify_one could wake a submitter while the
  // writer slept on.
  cv_.notify_all();
  return true;
}

void CellWriter::flush() {
  std::unique_lock lock(mu_);
  // The target is fixed here, so cells submitted during the wait do not prolong it.
  const std::uint64_t target = submitted_;
  cv_.wait(lock, [&] { return finished_ >= target; });
}

void CellWriter::close() {
  // A second caller blocks here until the first has joined, then finds the thread no longer
  // joinable.
  std::lock_guard serial(closeMu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CellWriter::run() {
  for (;;) {
    std::vector<Item> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed, and everything written
      // Whatever arrived while the last batch was committed goes into this one.
      const std::size_t n = std::min(queue_.size(), std::max<std::size_t>(options_.maxBatch, 1));
      // n is at least 1 even when maxBatch is 0. With 100 cells queued, maxBatch 64 and no new
      // arrivals, the batches are 64 and then 36.
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    cv_.notify_all();  // room for the submitters
    write(batch);
    {
      std::lock_guard lock(mu_);
      // Counted after write() has run the callbacks, which is what flush() waits for.
      finished_ += batch.size();
    }
    cv_.notify_all();
  }
}

void CellWriter::write(std::vector<Item>& batch) {
  std::vector<CellSaved> out(batch.size());
  std::vector<std::size_t> cells;  // the ones that passed their own rules
  for (std::size_t i = 0; i < batch.size(); ++i) {
    out[i].cell = validate(batch[i].cell);
    if (out[i].cell) cells.push_back(i);
  }
  // Both write paths advance saved_, so the per-cell counts restart from this value. From 10, a
  // batch of three whose second cell fails reports 11, 11 and 12.
  const std::int64_t before = saved_;
  if (!cells.empty() && !writeTogether(batch, cells, out)) {
    std::optional<Error> wide;
    for (std::size_t i : cells) {
      if (wide) {
        out[i].cell = fail(*wide);
        continue;
      }
      writeAlone(batch[i], out[i]);
      if (!out[i].cell && storeWide(out[i].cell.error())) wide = out[i].cell.error();
    }
  }
  std::int64_t running = before;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (out[i].cell) ++running;
    out[i].saved = running;
  }
  for (std::size_t i = 0; i < batch.size(); ++i)
    batch[i].done(out[i]);
}

bool CellWriter::writeTogether(std::vector<Item>& batch, const std::vector<std::size_t>& cells,
                               std::vector<CellSaved>& out) {
  auto [ctx, end] = Context::detached(options_.writeTimeout);
  const bool corrections = std::any_of(cells.begin(), cells.end(), [&](std::size_t i) {
    return std::holds_alternative<CorrectionCell>(batch[i].cell);
  });
  // Corrections test the run's visibility, so they hold the trash lock shared, as one does.
  TrashHold hold;
  if (corrections) {
    auto h = lockTrashState(store_, ctx, false);
    if (!h) {
      end();
      return false;
    }
    hold = std::move(*h);
  }
  // Assumes that every cell succeeds; saved_ takes this value after the commit, so a failed batch
  // leaves the count alone.
  const auto after = saved_ + static_cast<std::int64_t>(cells.size());
  Status st = withWrite(store_, ctx, [&](Tx& tx) -> Status {
    CellStatements statements(tx);
    for (std::size_t i : cells) {
      Status written = std::visit(
          Overloaded{
              [&](const PositionCell& c) -> Status {
                // The dereference relies on validate(): a cell whose depths positionDepth()
                // refuses does not get into `cells`.
                statements.position(c.checkId, c.keywordId, c.engine, c.position, c.url, c.provider,
                                    c.durationMs, c.error, *positionDepth(c.depths));
                return ok();
              },
              [&](const FrequencyCell& c) -> Status {
                statements.frequency(c.checkId, c.keywordId, c.frequency, c.provider, c.durationMs,
                                     c.error);
                return ok();
              },
              [&](const CorrectionCell& c) -> Status {
                return writeLocalCorrection(tx, c.projectId, c.checkId, c.cell);
              },
          },
          batch[i].cell);
      // One refused cell fails the whole transaction, and write() then tries the cells singly.
      if (!written) return written;
    }
    if (!options_.progressCheckId.empty()) statements.progress(options_.progressCheckId, after);
    return ok();
  });
  // Held until withWrite() has returned, so the lock covers both the visibility tests and the
  // commit.
  hold.release();
  end();
  if (!st) return false;
  for (std::size_t i : cells)
    out[i].cell = ok();
  saved_ = after;
  return true;
}

void CellWriter::writeAlone(Item& item, CellSaved& out) {
  {
    auto [ctx, end] = Context::detached(options_.writeTimeout);
    out.cell = std::visit(
        Overloaded{
            [&](const PositionCell& c) {
              return savePosition(store_, ctx, c.checkId, c.keywordId, c.engine, c.position, c.url,
                                  c.provider, c.durationMs, c.error, c.depths);
            },
            [&](const FrequencyCell& c) {
              return saveFrequency(store_, ctx, c.checkId, c.keywordId, c.frequency, c.provider,
                                   c.durationMs, c.error);
            },
            [&](const CorrectionCell& c) {
              return saveReportCorrection(store_, ctx, c.projectId, c.checkId, c.cell);
            },
        },
        item.cell);
    end();
  }
  if (!out.cell) return;
  ++saved_;
  if (options_.progressCheckId.empty()) return;
  // The progress write gets a time limit of its own. Its failure goes to out.progress alone: the
  // cell stays saved and counted.
  auto [ctx, end] = Context::detached(options_.writeTimeout);
  out.progress = setCheckProgress(store_, ctx, options_.progressCheckId, saved_);
  end();
}

}  // namespace talvex::store

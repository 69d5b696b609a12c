/*
 * Holds the ends of runs that still have to reach the database and tries to write them until they
 * get there. An end handed to deferRunEnd joins a waiting list that is mirrored in a file beside
 * the database, from which readRunEndsFile can give the ends back. RunEnds::write passes the
 * waiting ends to writeRunEnd, called by a retry thread, by writeWaitingRunEnds or by stop, and
 * drops those that succeed from list and file. The retry thread also tells the listener of written
 * ends. mu_ guards the lists, the listener, the stop flag and the file's rewriting; writing_
 * admits one writer at a time.
 */
#include "store/run_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "store/checks.h"
#include "store/db.h"
#include "store/store.h"

namespace talvex::store {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPeriod = 1s;
constexpr auto kWriteTimeout = 5s;
// Room for some hundred ends with their texts; a note that outgrows it still tries to grow it.
constexpr std::size_t kReservedBytes = 64 * 1024;
// Lines with another first field are skipped on reading, so a change in the order or number of
// fields needs a new tag.
constexpr std::string_view kLineTag = "end1";

// A field of one line: tabs and line breaks would split it.
std::string field(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == 0; },
      ' ');
  return out;
}

// Overwrites the file from its start with `bytes` and a NUL that ends them, and syncs it.
void overwrite(const std::filesystem::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string data = bytes;
  data.push_back('\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)::fdatasync(fd);
  (void)::close(fd);
}

}  // namespace

std::filesystem::path runEndsFile(std::string_view databasePath) {
  return std::filesystem::path(std::string(databasePath) + "-ends");
}

void reserveRunEndsFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size >= kReservedBytes) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Written blocks, not a hole: overwriting them later needs no room the disk may not have.
  const std::string zeros(kReservedBytes, '\0');
  // Filling starts at the present end, so ends already noted survive: a file of 1000 bytes keeps
  // them and gets 64536 zeros after them.
  const off_t from = ec ? 0 : static_cast<off_t>(size);
  (void)::pwrite(fd, zeros.data() + from, kReservedBytes - static_cast<std::size_t>(from), from);
  (void)::fdatasync(fd);
  (void)::close(fd);
}

std::vector<RunEnd> readRunEndsFile(const std::filesystem::path& file) {
  std::vector<RunEnd> out;
  std::string bytes;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return out;
    char block[8192];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n <= 0) break;
      bytes.append(block, static_cast<std::size_t>(n));
      // Only the text up to the first NUL counts, and a damaged file is not read without end.
      if (bytes.find('\0') != std::string::npos || bytes.size() > 16 * kReservedBytes) break;
    }
    (void)::close(fd);
  }
  // Without a NUL find gives npos, and min then keeps the whole text.
  bytes.resize(std::min(bytes.find('\0'), bytes.size()));
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', at);
      parts.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // A line cut short has fewer than six fields and is dropped; an empty error still counts,
    // since the tab before it yields an empty sixth part.
    if (parts.size() != 6 || parts[0] != kLineTag || parts[1].empty()) continue;
    const std::string& status = parts[3];
    if (status != "completed" && status != "failed" && status != "cancelled") continue;
    if (!validateCheckTime(parts[4])) continue;
    // The line holds the completion time before the error, RunEnd the other way round, hence 5
    // before 4.
    out.push_back(RunEnd{parts[1], parts[2], status, parts[5], parts[4]});
  }
  return out;
}

void clearRunEndsFile(const std::filesystem::path& file) {
  std::error_code ec;
  // Opening for the overwrite would create the file, so a missing one is left alone.
  if (!std::filesystem::exists(file, ec)) return;
  overwrite(file, "");
}

void deferRunEnd(Store& store, RunEnd end) {
  if (RunEnds* ends = store.runEnds()) ends->defer(std::move(end));
}

bool runEndWaiting(const Store& store, std::string_view projectId) {
  RunEnds* ends = store.runEnds();
  return ends != nullptr && ends->waitingFor(projectId);
}

bool runEndOfCheckWaiting(const Store& store, std::string_view checkId) {
  RunEnds* ends = store.runEnds();
  return ends != nullptr && ends->waitingForCheck(checkId);
}

void onRunEndWritten(Store& store, RunEnds::OnWritten onWritten) {
  if (RunEnds* ends = store.runEnds()) ends->setOnWritten(std::move(onWritten));
}

namespace detail {
// A failure is ignored here because the ends stay in the list for the next attempt.
void writeWaitingRunEnds(Store& store, const Context& ctx) {
  RunEnds* ends = store.runEnds();
  if (ends != nullptr && !ends->empty()) (void)ends->write(ctx);
}
}  // namespace detail

RunEnds::RunEnds(Store& store, std::filesystem::path file)
    : store_(store), file_(std::move(file)) {}

RunEnds::~RunEnds() {
  stopRetries();
}

void RunEnds::stopRetries() {
  std::thread retries;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The thread is taken out under the lock but joined outside it, as the loop needs mu_ to see
    // stopped_. A second call finds nothing to join. The listener must not call this: it runs on
    // the thread being joined.
    retries.swap(retries_);
    cv_.notify_all();
  }
  if (retries.joinable()) retries.join();
}

void RunEnds::defer(RunEnd end) {
  std::lock_guard lock(mu_);
  // A run has at most one waiting end; a later one replaces it and goes to the back.
  std::erase_if(waiting_, [&](const RunEnd& e) { return e.checkId == end.checkId; });
  waiting_.push_back(std::move(end));
  count_.store(waiting_.size(), std::memory_order_release);
  noteInFile();
  // The thread starts with the first deferred end. After a stop, an end is still listed and noted
  // in the file, but no thread retries it.
  if (!stopped_ && !retries_.joinable()) retries_ = std::thread([this] { retryLoop(); });
  cv_.notify_all();
}

bool RunEnds::waitingFor(std::string_view projectId) {
  std::lock_guard lock(mu_);
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const RunEnd& e) { return e.projectId == projectId; });
}

bool RunEnds::waitingForCheck(std::string_view checkId) {
  std::lock_guard lock(mu_);
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const RunEnd& e) { return e.checkId == checkId; });
}

void RunEnds::setOnWritten(OnWritten onWritten) {
  std::lock_guard lock(mu_);
  onWritten_ = std::move(onWritten);
}

Status RunEnds::write(const Context& ctx) {
  // One writer; a write operation of the store that meets one under way (its own, on this very
  // thread, included) goes on without it.
  if (writing_.exchange(true, std::memory_order_acq_rel)) return ok();
  std::vector<RunEnd> ends;
  {
    std::lock_guard lock(mu_);
    // Working on a copy leaves mu_ free during the database writes, so defer and the waiting
    // checks need not wait for them.
    ends = waiting_;
  }
  Status first = ok();
  for (const RunEnd& e : ends) {
    auto st = writeRunEnd(store_, ctx, e.checkId, e.status, e.error, e.completedAt);
    if (!st) {
      // The first error is the one returned; the remaining ends are still tried.
      if (first) first = fail(st.error());
      continue;
    }
    std::lock_guard lock(mu_);
    // The completion time is compared too: if defer replaced this run's end during the write, the
    // newer one has another time and stays waiting.
    std::erase_if(waiting_, [&](const RunEnd& w) {
      return w.checkId == e.checkId && w.completedAt == e.completedAt;
    });
    count_.store(waiting_.size(), std::memory_order_release);
    if (waiting_.empty()) {
      clearRunEndsFile(file_);
    } else {
      noteInFile();
    }
    if (onWritten_) {
      written_.push_back(e);
      cv_.notify_all();
    }
  }
  writing_.store(false, std::memory_order_release);
  return first;
}

void RunEnds::stop() {
  stopRetries();
  if (empty()) return;
  // One last attempt, with one time limit for all ends together; those that fail remain noted in
  // the file.
  auto [ctx, done] = Context::detached(kWriteTimeout);
  (void)write(ctx);
  done();
}

void RunEnds::retryLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // With nothing waiting or to be told, the thread sleeps without polling.
    cv_.wait(lock, [&] { return stopped_ || !waiting_.empty() || !written_.empty(); });
    if (stopped_) break;
    if (!written_.empty()) {
      // Told here, on this thread: a write operation whose hook wrote the end holds its caller's
      // locks, which the listener may need.
      std::vector<RunEnd> written;
      written.swap(written_);
      OnWritten told = onWritten_;
      lock.unlock();
      for (const RunEnd& e : written)
        if (told) told(e);
      lock.lock();
      continue;
    }
    // Only a stop cuts this pause short; ends written meanwhile by others are told after the next
    // attempt.
    cv_.wait_for(lock, kRetryPeriod, [&] { return stopped_; });
    if (stopped_) break;
    lock.unlock();
    auto [ctx, done] = Context::detached(kWriteTimeout);
    (void)write(ctx);
    done();
    lock.lock();
  }
}

// Called with mu_ held. Rewrites the whole list each time, so the file matches waiting_ and not a
// log of changes.
void RunEnds::noteInFile() {
  std::string bytes;
  for (const RunEnd& e : waiting_) {
    bytes += std::string(kLineTag) + '\t' + field(e.checkId) + '\t' + field(e.projectId) + '\t' +
             field(e.status) + '\t' + field(e.completedAt) + '\t' + field(e.error) + '\n';
  }
  overwrite(file_, bytes);
}

}  // namespace talvex::store

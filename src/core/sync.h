// WaitGroup and a bounded Channel, the two coordination tools the workers use.
//
// Thread contract: thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talvex {

// Counts work in progress; wait() returns once the count is back to zero.
class WaitGroup {
public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
};

// One thread per task, for callers that must not run a task on their own thread. A finished
// thread is joined at the next start, so threads (and their stacks) last only as long as their
// tasks; close() refuses later starts and joins the rest. Never closed from one of its own tasks.
class TaskThreads {
public:
  TaskThreads() = default;
  ~TaskThreads() { close(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // False (nothing runs) after close().
  bool start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::erase_if(threads_, [](const Entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::jthread([task = std::move(task), done] {
                               task();
                               done->store(true);
                             }),
                             done});
    return true;
  }
  // Harmless when called again.
  void close() {
    std::vector<Entry> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }

private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// A bounded first-in first-out queue. send() blocks while full, receive() while empty; close()
// wakes everyone: later sends fail, receives drain what is left and then report the end.
template <typename T> class Channel {
public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Fails with "канал закрыт" after close(), or with the context's error when it has ended
  // (also when there would be room: cancelled work queues nothing more).
  Status send(const Context& ctx, T value) {
    OnDoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.done(); });
    if (closed_) return fail("канал закрыт");
    if (auto err = ctx.err()) return fail(std::move(*err));
    items_.push_back(std::move(value));
    cv_.notify_all();
    return ok();
  }

  // The next value; nothing once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // As receive(), but also nothing when the context ends first.
  std::optional<T> receive(const Context& ctx) {
    OnDoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.done(); });
    return popLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace talvex

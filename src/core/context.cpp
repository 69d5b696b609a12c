#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace talvex {
namespace detail {

struct ContextState {
  // Constant after construction.
  bool neverDone = false;
  std::shared_ptr<ContextState> parent;
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;          // done became true
  std::condition_variable callbackCv;  // a callback finished running
  bool done GUARDED_BY(mu) = false;
  const ErrorIdentity* reason GUARDED_BY(mu) = nullptr;
  // Registered and not yet taken by cancel().
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Taken by cancel() and not yet started; removeOnDone may still drop them.
  std::map<std::uint64_t, std::function<void()>> firing GUARDED_BY(mu);
  std::uint64_t runningId GUARDED_BY(mu) = 0;  // the callback running now, or 0
  std::thread::id firingThread GUARDED_BY(mu);
  std::uint64_t nextId GUARDED_BY(mu) = 1;
  std::uint64_t parentCallbackId GUARDED_BY(mu) = 0;

  ~ContextState() {
    // A child dropped without being cancelled takes its forwarder out of the parent, so a
    // long-lived parent does not collect one per finished child.
    if (parent && parentCallbackId != 0) removeCallback(*parent, parentCallbackId);
  }

  void cancel(const ErrorIdentity& why) {
    std::uint64_t parentId = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      firing.swap(callbacks);
      firingThread = std::this_thread::get_id();
      parentId = parentCallbackId;
      parentCallbackId = 0;
      cv.notify_all();
    }
    // Callbacks run one by one outside the lock: they may touch this context again.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (firing.empty()) break;
        auto it = firing.begin();
        runningId = it->first;
        fn = std::move(it->second);
        firing.erase(it);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        runningId = 0;
      }
      callbackCv.notify_all();
    }
    if (parent && parentId != 0) removeCallback(*parent, parentId);
  }

  // Unregisters callback `id` of `s`. When cancel() runs it on another thread at this moment,
  // waits until it has returned, so its captures may be freed once this returns. From inside
  // the callback itself (same thread) it does not wait.
  static void removeCallback(ContextState& s, std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::unique_lock lock(s.mu);
    if (auto it = s.callbacks.find(id); it != s.callbacks.end()) {
      dropped = std::move(it->second);
      s.callbacks.erase(it);
      return;
    }
    if (auto it = s.firing.find(id); it != s.firing.end()) {
      dropped = std::move(it->second);
      s.firing.erase(it);
      return;
    }
    if (s.runningId == id && s.firingThread != std::this_thread::get_id()) {
      s.callbackCv.wait(lock, [&] { return s.runningId != id; });
    }
  }
};

namespace {

// The one thread that fires every deadline.
class DeadlineTimer {
public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void schedule(Context::Clock::time_point at, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    bool earliest = queue_.empty() || at < queue_.top().at;
    queue_.push(Entry{at, std::move(state)});
    if (earliest) cv_.notify_all();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;  // guarded by mu_
  bool stop_ = false;                                                     // guarded by mu_
  std::thread thread_;
};

const std::shared_ptr<ContextState>& backgroundState() {
  static const auto state = [] {
    auto s = std::make_shared<ContextState>();
    s->neverDone = true;
    return s;
  }();
  return state;
}

std::pair<Context, CancelFunc> makeChild(const std::shared_ptr<ContextState>& parentState,
                                         std::optional<Context::Clock::time_point> deadline);

}  // namespace
}  // namespace detail

namespace {
using detail::ContextState;
}

// Contexts are built here, where the private constructor is reachable.
struct ContextFactory {
  static Context make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

namespace detail {
namespace {

std::pair<Context, CancelFunc> makeChild(const std::shared_ptr<ContextState>& parentState,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<ContextState>();
  if (parentState->deadline && (!deadline || *parentState->deadline < *deadline)) {
    deadline = parentState->deadline;
  }
  child->deadline = deadline;
  if (!parentState->neverDone) {
    child->parent = parentState;
    std::weak_ptr<ContextState> weak = child;
    std::weak_ptr<ContextState> weakParent = parentState;
    auto forward = [weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (!c || !p) return;
      const ErrorIdentity* why;
      {
        std::lock_guard lock(p->mu);
        why = p->reason;
      }
      c->cancel(why ? *why : ErrCanceled);
    };
    bool parentDone;
    {
      std::lock_guard lock(parentState->mu);
      parentDone = parentState->done;
      if (!parentDone) {
        std::uint64_t id = parentState->nextId++;
        parentState->callbacks.emplace(id, forward);
        std::lock_guard childLock(child->mu);
        child->parentCallbackId = id;
      }
    }
    if (parentDone) forward();
  }
  if (deadline) {
    if (Context::Clock::now() >= *deadline) {
      child->cancel(ErrDeadline);
    } else {
      DeadlineTimer::instance().schedule(*deadline, child);
    }
  }
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(ErrCanceled);
  };
  return {ContextFactory::make(std::move(child)), std::move(cancel)};
}

}  // namespace
}  // namespace detail

namespace {
// Longer waits and time-outs are cut to this, so adding them to the clock's now cannot overflow
// ("sleep until cancelled" passes Duration::max()).
constexpr Context::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);
}  // namespace

Context::Context() : state_(detail::backgroundState()) {}

Context Context::background() {
  return Context(detail::backgroundState());
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  return detail::makeChild(parent.state_, std::nullopt);
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Duration timeout) {
  return detail::makeChild(parent.state_, Clock::now() + std::min(timeout, kLongestWait));
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point at) {
  return detail::makeChild(parent.state_, at);
}

std::pair<Context, CancelFunc> Context::detached(Duration timeout) {
  return detail::makeChild(detail::backgroundState(),
                           Clock::now() + std::min(timeout, kLongestWait));
}

bool Context::done() const {
  if (state_->neverDone) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (state_->neverDone) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error(*state_->reason);
}

Status Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return ok();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

bool Context::waitFor(Duration d) const {
  // wait_for adds `d` to the clock's now.
  d = std::min(d, kLongestWait);
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

Status Context::sleepFor(Duration d) const {
  if (d <= Duration::zero()) return check();
  if (waitFor(d)) return check();
  return ok();
}

std::uint64_t Context::onDone(std::function<void()> callback) const {
  if (state_->neverDone) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::removeOnDone(std::uint64_t id) const {
  if (id == 0) return;
  detail::ContextState::removeCallback(*state_, id);
}

}  // namespace talvex

// The threads that run the server's io_context and the admission of calls to the App: how many
// run at once, of which kinds, and in which order the waiting ones are taken. Internal to the
// loopback library.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/log.h"
#include "app/report_places.h"
#include "loopback/serving.h"

namespace talvex::app::serving {

// Calls that wait on the network or on a long task (service accounts, a check's start, the sync
// folder, updates, feedback, an import waited for): they may hold a runner for many seconds.
inline bool waitsLong(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "CheckForUpdates",      "ConfigureSyncFolder", "DownloadUpdate",
      "ImportVantrelFolder",  "InstallUpdate",       "RecheckErrors",
      "RefreshProviderStats", "SendFeedback",        "StartCheck"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The App's reports of a whole project, the CSV export among them: each is read and written with
// at most one other at once in the process (a report place), and its answer may be tens of
// megabytes.
inline bool isReport(std::string_view name) {
  return name == "GetProject" || name == "GetLatestProject" || name == "GetProjectCheck" ||
         name == "ExportReportCSV";
}

// What a call is to the runners: quick, waiting long, or a report.
enum class CallKind : std::uint8_t { quick, slow, report };

inline CallKind kindOf(std::string_view name) {
  if (isReport(name)) return CallKind::report;
  return waitsLong(name) ? CallKind::slow : CallKind::quick;
}

// Reports read and written at once over the loopback: as many as have a place in the process.
constexpr auto kReportsServedAtOnce = static_cast<std::size_t>(kReportsAtOnce);

// The threads that run the io_context. One runs it always; a call runs inside its connection's
// handler on whichever thread took it, so its answer goes out with no hand-over between threads.
// When every running thread has been inside a call for a moment, a helper thread joins in (made,
// or woken from those parked), and goes back to waiting once more threads than needed run: an
// idle or slow client never waits for a long call of another, and a quick call costs no thread
// switch. Thread-safe.
class Runners {
public:
  Runners(net::io_context& ioc, std::size_t maxCalls, std::size_t maxAnswerBytes,
          std::function<void(std::string_view)> waits)
      : ioc_(ioc), maxCalls_(std::max<std::size_t>(1, maxCalls)),
        maxSlow_(std::max<std::size_t>(1, maxCalls_ - std::max<std::size_t>(1, maxCalls_ / 4))),
        maxAnswerBytes_(maxAnswerBytes), waits_(std::move(waits)) {}
  ~Runners() { join(); }
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // The first thread and the watcher; false when they could not be made.
  bool start() {
    std::lock_guard lock(mu_);
    try {
      threads_.emplace_back([this] { runAlways(); });
      running_ = 1;
      threads_.emplace_back([this] { watch(); });
    } catch (const std::system_error&) {
      return !threads_.empty();
    }
    return true;
  }

  // A handler is about to run a call: true (and counted) when it may run now. Otherwise it waits
  // its turn behind the calls that came before it, and `resume` is called, the call counted, from
  // the thread that ended the call before (with `owner` held meanwhile); when `owner` is gone by
  // then the turn passes on. A call that waits long takes at most its share of the runners, so
  // that a quick call never waits behind those. A report waits without a runner for one of the
  // report places, and while the answers being written hold the most bytes: neither the reports
  // nor their readers keep a quick call waiting, and the answers held for slow readers stay
  // bounded.
  bool enterCall(CallKind kind, std::string_view name, std::weak_ptr<void> owner,
                 std::function<void()> resume) {
    {
      std::lock_guard lock(mu_);
      if (!fits(kind)) {
        waiting_.push_back({kind, std::move(owner), std::move(resume)});
        if (waits_) waits_(name);
        return false;
      }
      take(kind);
      if (!watcherIdle_ || inCalls_ < running_) return true;
    }
    watchCv_.notify_one();
    return true;
  }
  // The call ended; its answer, of `answerBytes`, is being written until releaseAnswer.
  void leaveCall(CallKind kind, std::size_t answerBytes) {
    std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> granted;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      --inCalls_;
      if (kind == CallKind::slow) --inSlow_;
      if (kind == CallKind::report) --inReports_;
      answerBytes_ += answerBytes;
      ++callsEnded_;
      grant(granted);
      wake = !granted.empty() && watcherIdle_ && inCalls_ >= running_;
    }
    if (wake) watchCv_.notify_one();
    for (auto& g : granted)
      g.second();
  }
  // An answer counted by leaveCall is written, or its connection closed.
  void releaseAnswer(std::size_t answerBytes) {
    if (answerBytes == 0) return;
    std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> granted;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      answerBytes_ -= std::min(answerBytes_, answerBytes);
      grant(granted);
      wake = !granted.empty() && watcherIdle_ && inCalls_ >= running_;
    }
    if (wake) watchCv_.notify_one();
    for (auto& g : granted)
      g.second();
  }

  // Once the io_context has no more work: waits for every thread to end.
  void join() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    watchCv_.notify_all();
    helperCv_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads = std::move(threads_);
      threads_.clear();
    }
    for (auto& t : threads)
      t.join();
  }

private:
  // How long every running thread may be inside calls before a helper joins in.
  static constexpr milliseconds kBusyFor{2};

  struct Waiting {
    CallKind kind;
    std::weak_ptr<void> owner;
    std::function<void()> resume;
  };

  // Under mu_.
  bool fits(CallKind kind) const {
    if (inCalls_ >= maxCalls_) return false;
    if (kind == CallKind::slow) return inSlow_ < maxSlow_;
    if (kind == CallKind::report)
      return inReports_ < kReportsServedAtOnce && answerBytes_ < maxAnswerBytes_;
    return true;
  }
  void take(CallKind kind) {
    ++inCalls_;
    if (kind == CallKind::slow) ++inSlow_;
    if (kind == CallKind::report) ++inReports_;
  }
  // The earliest waiting calls that may run now, in their order of arrival, counted.
  void grant(std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>>& granted) {
    for (auto it = waiting_.begin(); it != waiting_.end() && inCalls_ < maxCalls_;) {
      if (!fits(it->kind)) {
        ++it;
        continue;
      }
      if (auto owner = it->owner.lock()) {
        take(it->kind);
        granted.emplace_back(std::move(owner), std::move(it->resume));
      }
      it = waiting_.erase(it);
    }
  }

  void runOnce(bool always) {
    try {
      if (always) {
        ioc_.run();
      } else {
        ioc_.run_one_for(milliseconds(20));
      }
    } catch (const std::exception& e) {
      logLine(fmt::format("Локальный API: {}", e.what()));
    }
  }

  void runAlways() {
    while (!ioc_.stopped())
      runOnce(true);
  }

  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (inCalls_ < running_) {
        // A running thread is free: nothing to do until the calls take every one.
        watcherIdle_ = true;
        watchCv_.wait(lock, [&] { return stop_ || inCalls_ >= running_; });
        watcherIdle_ = false;
        continue;
      }
      // Every running thread is inside a call: when none of them ends for a moment, one more
      // thread runs the io_context.
      const std::uint64_t ended = callsEnded_;
      watchCv_.wait_for(lock, kBusyFor, [&] { return stop_; });
      if (stop_ || inCalls_ < running_ || callsEnded_ != ended) continue;
      // Every running thread is still inside a call: one more runs the io_context.
      ++running_;
      if (parked_ > 0) {
        ++wanted_;
        helperCv_.notify_one();
        continue;
      }
      try {
        ++wanted_;
        threads_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        --wanted_;
        --running_;
      }
    }
  }

  void help() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++parked_;
      helperCv_.wait(lock, [&] { return stop_ || wanted_ > 0; });
      --parked_;
      if (stop_) return;
      --wanted_;
      for (;;) {
        lock.unlock();
        runOnce(false);
        lock.lock();
        // Back to waiting once another free thread runs, or when there is nothing left to run.
        if (stop_ || ioc_.stopped() || running_ - inCalls_ > 1) break;
      }
      --running_;
    }
  }

  net::io_context& ioc_;
  const std::size_t maxCalls_;
  const std::size_t maxSlow_;  // three quarters of maxCalls_: a quarter left to quick calls
  const std::size_t maxAnswerBytes_;
  const std::function<void(std::string_view)> waits_;
  std::mutex mu_;
  std::condition_variable watchCv_;
  std::condition_variable helperCv_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::size_t running_ = 0;           // threads running the io_context; guarded by mu_
  std::size_t inCalls_ = 0;           // guarded by mu_
  std::size_t inSlow_ = 0;            // of them waiting long; guarded by mu_
  std::size_t inReports_ = 0;         // of them reports; guarded by mu_
  std::size_t answerBytes_ = 0;       // of the calls' answers being written; guarded by mu_
  std::deque<Waiting> waiting_;       // oldest first; guarded by mu_
  std::uint64_t callsEnded_ = 0;      // guarded by mu_
  std::size_t parked_ = 0;            // helpers waiting to be wanted; guarded by mu_
  std::size_t wanted_ = 0;            // helpers asked for and not yet running; guarded by mu_
  bool watcherIdle_ = false;          // waiting until the calls take every thread; by mu_
  bool stop_ = false;                 // guarded by mu_
};

}  // namespace talvex::app::serving

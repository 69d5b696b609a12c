// The open connections and their places: the bound a flood meets (Places::makeRoom) and the rule
// by which an event stream gives way (Places::streamToClose). Internal to the loopback library.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "loopback/serving.h"

namespace talvex::app::serving {

// What a connection is doing, as the bound sees it.
enum class Activity : std::uint8_t {
  fresh,    // connected, not a byte received yet
  idle,     // waiting for a further request, none of its bytes read
  reading,  // a request's header or body under way
  busy,     // a call inside the App, or an answer being written
  stream,   // an event stream
  closing,  // answered for the last time, dropping what the client still sends
};

// A connection as the bound sees it. The atomics are written on the connection's strand and read
// by whoever looks for room; the place is guarded by the Places' mutex.
class Tracked {
public:
  virtual ~Tracked() = default;
  // Asks the connection to close, on its own strand.
  virtual void evict() = 0;

  void setActivity(Activity a) {
    received_.store(0, std::memory_order_relaxed);
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    activity_.store(a, std::memory_order_relaxed);
  }
  void addReceived(std::uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
  Activity activity() const { return activity_.load(std::memory_order_relaxed); }
  Clock::rep since() const { return since_.load(std::memory_order_relaxed); }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Answers the connection has had in full: what it showed of itself so far.
  void addAnswered() { answered_.fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t answered() const { return answered_.load(std::memory_order_relaxed); }
  // A stream's message is being written (since when), or none is.
  void setWriting(bool writing) {
    writingSince_.store(writing ? Clock::now().time_since_epoch().count() : 0,
                        std::memory_order_relaxed);
  }
  Clock::rep writingSince() const { return writingSince_.load(std::memory_order_relaxed); }

  // The page session of an event stream's request, empty when it names none handed out. Set
  // before the connection becomes a stream, read under Places::mu_ afterwards.
  std::string pageSession;

  enum class Place { ordinary, stream, none };
  Place place = Place::ordinary;                        // guarded by Places::mu_
  std::list<std::shared_ptr<Tracked>>::iterator where;  // guarded by Places::mu_

private:
  std::atomic<Activity> activity_{Activity::fresh};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint32_t> answered_{0};
  std::atomic<Clock::rep> writingSince_{0};
};

// The open connections and their places: ordinary ones (reading, answering, or idle between
// requests) up to the bound, event streams up to their own limit. Thread-safe; `freed` is called
// outside the lock whenever an ordinary place frees.
class Places {
public:
  Places(std::size_t maxOrdinary, std::size_t maxStreams, Clock::duration settle,
         std::function<void()> freed)
      : maxOrdinary_(std::max<std::size_t>(1, maxOrdinary)), maxStreams_(maxStreams),
        settle_(settle), freed_(std::move(freed)) {}

  bool full() const {
    std::lock_guard lock(mu_);
    return ordinary_ >= maxOrdinary_;
  }

  void add(const std::shared_ptr<Tracked>& c) {
    std::lock_guard lock(mu_);
    c->place = Tracked::Place::ordinary;
    c->where = all_.insert(all_.end(), c);
    ++ordinary_;
  }

  // An ordinary connection becomes a stream. With the streams full one open stream older than the
  // settle time is closed for it (a page that reloads opens its stream anew, and must not find
  // it taken by others'): one that is not taking what is written to it, else one of a request
  // that named no page session, else one of the page session holding the most streams, where the
  // newcomer's session holds fewer; of those the one that has lived least. The stream that has
  // lived longest is closed only when it stalls. A flood of streams reopened as soon as closed
  // thus takes only its own places: the page's stream keeps its place however late it opened.
  // False (and still ordinary) when no stream may give way.
  bool toStream(Tracked& c) {
    std::shared_ptr<Tracked> victim;
    {
      std::lock_guard lock(mu_);
      if (c.place != Tracked::Place::ordinary) return false;
      if (streams_ >= maxStreams_) {
        victim = streamToClose(c);
        if (!victim) return false;
        victim->place = Tracked::Place::none;
        --streams_;
      }
      c.place = Tracked::Place::stream;
      c.setActivity(Activity::stream);
      ++streams_;
      --ordinary_;
    }
    if (victim) victim->evict();
    freed_();
    return true;
  }

  // Under mu_: the stream that gives way to `newcomer` at the limit (toStream), or none.
  std::shared_ptr<Tracked> streamToClose(const Tracked& newcomer) const {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Tracked* eldest = nullptr;
    std::map<std::string_view, std::size_t> perSession;
    for (const auto& s : all_) {
      if (s->place != Tracked::Place::stream) continue;
      if (!eldest || s->since() < eldest->since()) eldest = s.get();
      if (!s->pageSession.empty()) ++perSession[s->pageSession];
    }
    const auto held = [&](const std::string& session) {
      const auto it = perSession.find(session);
      return it == perSession.end() ? std::size_t{0} : it->second;
    };
    const std::size_t newcomerHolds = held(newcomer.pageSession);
    // Lower goes first: a stalled write (the longest stalled first); then a stream of no page
    // session; then one of a page session, the session holding the most streams first; the
    // youngest of each. A stream of a page session gives way only to its own session's, or to
    // one of a session holding fewer streams than it: a flood never takes the page's place.
    using Score = std::tuple<int, std::size_t, Clock::rep>;
    std::optional<Score> best;
    std::shared_ptr<Tracked> victim;
    for (const auto& s : all_) {
      if (s->place != Tracked::Place::stream || now - s->since() < settle_.count()) continue;
      const Clock::rep writing = s->writingSince();
      const bool stalled = writing != 0 && now - writing >= settle_.count();
      if (!stalled && s.get() == eldest) continue;
      Score score{0, 0, writing};
      if (!stalled && s->pageSession.empty()) {
        score = Score{1, 0, now - s->since()};
      } else if (!stalled) {
        const std::size_t holds = held(s->pageSession);
        if (s->pageSession != newcomer.pageSession && holds <= newcomerHolds + 1) continue;
        score = Score{2, std::numeric_limits<std::size_t>::max() - holds, now - s->since()};
      }
      if (!best || score < *best) {
        best = score;
        victim = s;
      }
    }
    return victim;
  }

  // The connection closed.
  void release(Tracked& c) {
    bool freedOrdinary = false;
    std::shared_ptr<Tracked> last;  // may be the connection's last owner: let go outside the lock
    {
      std::lock_guard lock(mu_);
      if (c.place == Tracked::Place::ordinary) {
        --ordinary_;
        freedOrdinary = true;
      } else if (c.place == Tracked::Place::stream) {
        --streams_;
      }
      if (c.where != all_.end()) {
        last = std::move(*c.where);
        all_.erase(c.where);
        c.where = all_.end();
      }
      c.place = Tracked::Place::none;
    }
    cv_.notify_all();
    if (freedOrdinary) freed_();
  }

  // Gives up ordinary places for newcomers, up to `wanted` of them; returns how many places are
  // free now. Of the connections, the longest-lingering go first, else the oldest that never sent
  // a byte, else of the idle ones those with the fewest answers, idle for longest, else the
  // unfinished requests that came slowest (a header still incomplete counts as nothing received).
  // A call inside the App, an answer being written and a stream are never closed for room; nor is
  // a connection younger than the settle time: it had no time to show what it is (a client's
  // first bytes not yet read, a request just begun). An idle connection has shown it: it is young
  // only for a tenth of that time after its answer (a client's next call follows its answer at
  // once), so that sockets that each make one call and keep their connection give their places up
  // as fast as newcomers come. Of idle connections and requests at most half the taken places go
  // at once: a kept-alive client, last in that order, keeps its place however many newcomers wait.
  //
  // While a connection that never sent a byte is young, no other gives way: a client that made
  // its calls is not closed for a flood of sockets that reconnect as soon as closed, since their
  // older ones go first. Nor does an idle connection give way while a young idle one has fewer
  // answers: a kept-alive client keeps its place while sockets that made one call each stay and
  // reconnect. With `countFree` false, places already free are not counted (the process is out of
  // descriptors: one must close).
  std::size_t makeRoom(std::size_t wanted, bool countFree = true) {
    std::vector<std::shared_ptr<Tracked>> victims;
    std::size_t free = 0;
    {
      std::lock_guard lock(mu_);
      if (countFree) free = ordinary_ < maxOrdinary_ ? maxOrdinary_ - ordinary_ : 0;
      if (free >= wanted) return free;
      const std::size_t needed = wanted - free;
      const std::size_t half = std::min(needed, std::max<std::size_t>(1, ordinary_ / 2));
      const Clock::rep now = Clock::now().time_since_epoch().count();
      const auto settled = [&](const Tracked& c, Clock::duration time) {
        return now - c.since() >= time.count();
      };
      std::vector<std::shared_ptr<Tracked>> closing;
      std::vector<std::shared_ptr<Tracked>> fresh;
      std::vector<std::shared_ptr<Tracked>> idle;
      std::vector<std::pair<std::pair<double, Clock::rep>, std::shared_ptr<Tracked>>> reading;
      bool youngFresh = false;
      for (const auto& c : all_) {
        if (c->place != Tracked::Place::ordinary) continue;
        switch (c->activity()) {
        case Activity::closing:
          closing.push_back(c);
          break;
        case Activity::fresh:
          if (settled(*c, settle_))
            fresh.push_back(c);
          else
            youngFresh = true;
          break;
        case Activity::idle:
          idle.push_back(c);
          break;
        case Activity::reading: {
          if (!settled(*c, settle_)) break;
          const Clock::rep age = std::max<Clock::rep>(now - c->since(), 1);
          reading.push_back(
              {{static_cast<double>(c->received()) / static_cast<double>(age), -age}, c});
          break;
        }
        default:
          break;
        }
      }
      const auto bySince = [](const auto& a, const auto& b) { return a->since() < b->since(); };
      const auto take = [&](const std::shared_ptr<Tracked>& c, std::size_t most) {
        if (victims.size() >= most) return false;
        victims.push_back(c);
        return true;
      };
      std::sort(closing.begin(), closing.end(), bySince);
      for (const auto& c : closing)
        if (!take(c, needed)) break;
      std::sort(fresh.begin(), fresh.end(), bySince);
      for (const auto& c : fresh)
        if (!take(c, needed)) break;
      if (fresh.empty() && !youngFresh) {
        std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
          return std::pair(a->answered(), a->since()) < std::pair(b->answered(), b->since());
        });
        for (const auto& c : idle)
          if (!settled(*c, idleSettle()) || !take(c, half)) break;
        std::sort(reading.begin(), reading.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [score, c] : reading)
          if (!take(c, half)) break;
      }
      for (const auto& v : victims) {
        v->place = Tracked::Place::none;
        --ordinary_;
      }
      free += victims.size();
    }
    for (const auto& v : victims)
      v->evict();
    return free;
  }
  // How long an idle connection is young at the bound (makeRoom), and how long a newcomer waits
  // before places are looked at again.
  Clock::duration idleSettle() const { return settle_ / 10; }

  std::vector<std::shared_ptr<Tracked>> all() const {
    std::lock_guard lock(mu_);
    return {all_.begin(), all_.end()};
  }

  // Waits until every connection has closed or `limit` has passed; true when none is left.
  bool waitEmpty(milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return all_.empty(); });
  }
  void waitEmpty() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return all_.empty(); });
  }

private:
  const std::size_t maxOrdinary_;
  const std::size_t maxStreams_;
  const Clock::duration settle_;
  const std::function<void()> freed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Tracked>> all_;  // guarded by mu_
  std::size_t ordinary_ = 0;                 // guarded by mu_
  std::size_t streams_ = 0;                  // guarded by mu_
};

}  // namespace talvex::app::serving

// The loopback server: Boost.Beast over Asio. Every connection is an asynchronous state machine on
// a strand of one io_context that a few threads run, so an idle or slow client costs its buffers,
// not a thread; every wait of a connection (header, body, idle, write, keep-alive, drain) is a
// timer on its strand. A call runs inside its connection's handler, and threads join in while
// calls take the running ones, so a long report holds up only its own connection. Connections are
// bounded: past the bound the one that matters least (lingering, then one that never sent a byte,
// then idle, then the slowest unfinished request) is closed for a newcomer once it had its time;
// event streams have their own limit, at which a stream that lived least gives way to a new one.
#include "loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/errors.h"
#include "app/log.h"
#include "app/report_places.h"
#include "core/ids.h"
#include "core/json.h"

namespace talvex::app {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 8192;
// The cookie of a page's own session, handed out with the page beside the session cookie.
constexpr std::string_view kPageCookie = "talvex_page";
constexpr std::uint64_t kBodyLimit = 2097152;
// What a connection holds of a request not yet parsed: a header (within its own limit), or a
// chunk's size line or the trailer, which must each fit whole. Past it the request is refused.
constexpr std::size_t kUnparsedLimit = 16384;
// At most this much of what a client still sends after the last answer is read and dropped.
constexpr std::size_t kLingerBytes = 8u << 20;
// Descriptors left to the App beside the connections (its database, files and own clients).
constexpr rlim_t kReservedDescriptors = 256;
// Connections, and as many event streams, at most unless told fewer: far more than the local
// clients need, and idle ones cost a few kilobytes each.
constexpr rlim_t kMostConnections = 16384;

Error systemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::system_category().message(err)));
}

// The request's bytes break HTTP's rules (or outgrow what is held of them), as against the client
// having gone.
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string chunk(bool chunked, std::string_view data) {
  if (!chunked) return std::string(data);
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// Calls that wait on the network or on a long task (service accounts, a check's start, the sync
// folder, updates, feedback, an import waited for): they may hold a runner for many seconds.
bool waitsLong(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "CheckForUpdates",      "ConfigureSyncFolder", "DownloadUpdate",
      "ImportVantrelFolder",  "InstallUpdate",       "RecheckErrors",
      "RefreshProviderStats", "SendFeedback",        "StartCheck"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The App's reports of a whole project, the CSV export among them: each is read and written with
// at most one other at once in the process (a report place), and its answer may be tens of
// megabytes.
bool isReport(std::string_view name) {
  return name == "GetProject" || name == "GetLatestProject" || name == "GetProjectCheck" ||
         name == "ExportReportCSV";
}

// What a call is to the runners: quick, waiting long, or a report.
enum class CallKind : std::uint8_t { quick, slow, report };

CallKind kindOf(std::string_view name) {
  if (isReport(name)) return CallKind::report;
  return waitsLong(name) ? CallKind::slow : CallKind::quick;
}

// Reports read and written at once over the loopback: as many as have a place in the process.
constexpr auto kReportsServedAtOnce = static_cast<std::size_t>(kReportsAtOnce);

SocketEnd endOf(const tcp::endpoint& e) {
  if (e.address().is_v4()) return ipv4End(e.address().to_v4().to_uint(), e.port());
  SocketEnd end;
  end.address = e.address().to_v6().to_bytes();
  end.port = e.port();
  return end;
}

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

  // Gives up one ordinary place for a newcomer: the longest-lingering connection, else the oldest
  // that never sent a byte, else of the idle ones the one with the fewest answers, idle for
  // longest, else the unfinished request that came slowest (a header still incomplete counts as
  // nothing received). A call inside the App, an answer being written and a stream are never
  // closed for room; nor is a connection younger than the settle time: it had no time to show
  // what it is (a client's first bytes not yet read, a request just begun). An idle connection
  // has shown it: it is young only for a tenth of that time after its answer (a client's next
  // call follows its answer at once), so that sockets that each make one call and keep their
  // connection give their places up as fast as newcomers come, and a new caller behind a queue of
  // them is answered within a fraction of a second instead of a settle time for each place.
  // False when no place may be given up now; the newcomer then waits.
  //
  // While a connection that never sent a byte is young, no other gives way: a client that made
  // its calls is not closed for a flood of sockets that reconnect as soon as closed, since their
  // older ones go first. Nor does an idle connection give way while a young idle one has fewer
  // answers: a kept-alive client keeps its place while sockets that made one call each stay and
  // reconnect.
  bool makeRoom() {
    std::shared_ptr<Tracked> victim;
    {
      std::lock_guard lock(mu_);
      const Clock::rep now = Clock::now().time_since_epoch().count();
      std::shared_ptr<Tracked> closing;
      std::shared_ptr<Tracked> fresh;
      std::shared_ptr<Tracked> idle;
      std::shared_ptr<Tracked> reading;
      std::pair<std::uint32_t, Clock::rep> idleScore{};
      std::pair<double, Clock::rep> readingScore{};
      for (const auto& c : all_) {
        if (c->place != Tracked::Place::ordinary) continue;
        const Clock::rep age = std::max<Clock::rep>(now - c->since(), 1);
        switch (c->activity()) {
        case Activity::closing:
          if (!closing || c->since() < closing->since()) closing = c;
          break;
        case Activity::fresh:
          if (!fresh || c->since() < fresh->since()) fresh = c;
          break;
        case Activity::idle: {
          const std::pair<std::uint32_t, Clock::rep> score{c->answered(), c->since()};
          if (!idle || score < idleScore) {
            idleScore = score;
            idle = c;
          }
          break;
        }
        case Activity::reading: {
          if (age < settle_.count()) break;
          const std::pair<double, Clock::rep> score{
              static_cast<double>(c->received()) / static_cast<double>(age), -age};
          if (!reading || score < readingScore) {
            readingScore = score;
            reading = c;
          }
          break;
        }
        default:
          break;
        }
      }
      const auto settled = [&](const std::shared_ptr<Tracked>& c) {
        return c && now - c->since() >= settle_.count();
      };
      if (closing) {
        victim = closing;
      } else if (fresh) {
        if (settled(fresh)) victim = fresh;
      } else if (idle && now - idle->since() >= idleSettle().count()) {
        victim = idle;
      } else {
        victim = reading;
      }
      if (!victim) return false;
      victim->place = Tracked::Place::none;
      --ordinary_;
    }
    victim->evict();
    return true;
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

// The client's socket belongs to a process of the user this program runs as: asked of the
// kernel for the client's own address and port, or looked up in the socket tables given for
// tests (or when the kernel cannot be asked). No socket found, no service.
bool peerIsOwnUser(const tcp::socket& socket, const LoopbackTimings& t) {
  beast::error_code remoteError;
  beast::error_code localError;
  const tcp::endpoint remote = socket.remote_endpoint(remoteError);
  const tcp::endpoint local = socket.local_endpoint(localError);
  if (remoteError || localError) return false;
  std::optional<std::uint32_t> owner;
  if (t.socketTables) {
    owner = socketOwner(t.socketTables, endOf(remote), endOf(local));
  } else {
    // A kernel that cannot be asked once cannot be asked later: the tables from then on.
    static std::atomic<bool> kernelUnavailable{false};
    bool unavailable = kernelUnavailable.load(std::memory_order_relaxed);
    if (!unavailable) owner = askSocketOwner(endOf(remote), endOf(local), unavailable);
    if (unavailable) {
      kernelUnavailable.store(true, std::memory_order_relaxed);
      owner = socketOwner(readSocketTable, endOf(remote), endOf(local));
    }
  }
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

class Connection final : public Tracked, public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, LocalInterface& iface, const LoopbackTimings& timings,
             Places& places, Runners& runners)
      : iface_(iface), t_(timings), places_(places), runners_(runners), socket_(std::move(socket)),
        deadline_(socket_.get_executor()), tick_(socket_.get_executor()),
        rate_(socket_.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <typename F> void post(F f) { net::post(socket_.get_executor(), std::move(f)); }

  // On the connection's strand: the first request, or the refusal of a foreign client.
  void start() {
    if (peerIsOwnUser(socket_, t_)) {
      readRequest(true);
    } else {
      refuseConnection();
    }
  }

  void evict() override {
    post([self = shared_from_this()] { self->close(); });
  }

  // The server stops: an idle connection and an event stream close now (a stream never ends by
  // itself, and would hold the quit for the whole grace time), an active one after its answer.
  void beginShutdown() {
    shuttingDown_ = true;
    const Activity a = activity();
    if (a == Activity::idle || a == Activity::fresh || a == Activity::stream) close();
  }
  void forceClose() { close(); }

private:
  std::shared_ptr<Connection> self() { return shared_from_this(); }

  // Refused before a byte of the request is read.
  void refuseConnection() {
    setActivity(Activity::busy);
    const std::string text = std::string(errors::kForeignUser) + "\n";
    streamOut_ = fmt::format(
        "HTTP/1.1 403 Forbidden\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
        "no-referrer\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        text.size(), text);
    arm(t_.writeTimeout);
    net::async_write(socket_, net::buffer(streamOut_),
                     [self = self()](const beast::error_code& ec, std::size_t) {
                       if (self->closed_) return;
                       self->disarm();
                       if (ec) {
                         self->close();
                       } else {
                         self->lingerClose();
                       }
                     });
  }

  void arm(milliseconds d) {
    const std::uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(d);
    deadline_.async_wait([self = self(), gen](const beast::error_code& ec) {
      if (!ec && gen == self->deadlineGen_) self->close();
    });
  }
  void disarm() {
    ++deadlineGen_;
    deadline_.cancel();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    disarm();
    tick_.cancel();
    rate_.cancel();
    if (sub_) iface_.unsubscribe(sub_);
    // The answer's bytes go with the connection, once a write still under way has ended on the
    // closed socket.
    releaseAnswer();
    places_.release(*this);
  }

  // Ends the connection after an answer: no more writes, then read and drop what the client
  // still sends until it stops, sends too much, or the drain's whole time has passed (a client
  // that keeps sending a byte now and then gains nothing by it).
  void lingerClose() {
    if (closed_) return;
    setActivity(Activity::closing);
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    arm(t_.lingerTimeout);
    lingerRead();
  }
  void lingerRead() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(net::buffer(*scratch_),
                            [self = self()](const beast::error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) {
                                self->close();
                                return;
                              }
                              self->lingerRead();
                            });
  }

  void readRequest(bool first) {
    if (closed_) return;
    setActivity(first ? Activity::fresh : Activity::idle);
    noStore_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // A call's body is limited when it is read. (Not boost::none: this Beast compares a length
    // with an empty optional as greater and refuses every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (shuttingDown_) {
      close();
      return;
    }
    beast::error_code ec;
    // A client's first bytes usually came with its connection: it is reading at once, and no
    // longer one that never sent a byte.
    if (buffer_.size() > 0 || (first && socket_.available(ec) > 0)) {
      setActivity(Activity::reading);
      arm(t_.headerTimeout);
      readHeader();
      return;
    }
    // Nothing of a request waits: what the last one needed is given back while the connection
    // only waits.
    buffer_.shrink_to_fit();
    // The first request's header must be complete within the header time from the start; a
    // later one has the idle time to begin and then the header time to complete.
    arm(first ? t_.headerTimeout : t_.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = self(), first](const beast::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        self->close();
        return;
      }
      self->setActivity(Activity::reading);
      if (!first) self->arm(self->t_.headerTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = self()](const beast::error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (closed_) return;
    disarm();
    if (ec) {
      keepAlive_ = false;
      if (ec == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large, errors::kHeaderTooLarge);
      } else if (isMalformed(ec)) {
        refuse(http::status::bad_request, errors::kBadRequest);
      } else {
        close();
      }
      return;
    }
    keepAlive_ = parser_->get().keep_alive();
    if (auto fault = framingFault()) {
      keepAlive_ = false;
      refuse(*fault, *fault == http::status::not_implemented ? errors::kUnknownCoding
                                                             : errors::kBadRequest);
      return;
    }
    handle();
  }

  // A body framed by anything but "chunked" alone cannot be told from what follows it, so such a
  // request is refused and its connection closed: a coding after chunked, or none at all, leaves
  // the body's end unknown (400); a coding before it is one this server does not undo (501).
  std::optional<http::status> framingFault() {
    const auto& req = parser_->get();
    if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
    std::vector<std::string> codings;
    for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
      for (std::string_view list(it->value().data(), it->value().size()); !list.empty();) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
          item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
          item.remove_suffix(1);
        if (!item.empty()) codings.emplace_back(item);
      }
    }
    const auto isChunked = [](const std::string& c) { return beast::iequals(c, "chunked"); };
    if (codings.empty() || !isChunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), isChunked) != 1)
      return http::status::bad_request;
    if (codings.size() > 1) return http::status::not_implemented;
    // An HTTP/1.0 message with a transfer coding is answered once, then the connection ends.
    if (req.version() < 11) keepAlive_ = false;
    return std::nullopt;
  }
  std::string_view header(beast::string_view name) const {
    const auto& req = parser_->get();
    auto it = req.find(name);
    if (it == req.end()) return {};
    const auto v = it->value();
    return {v.data(), v.size()};
  }

  void handle() {
    const auto& req = parser_->get();

    std::size_t hosts = 0;
    std::string_view hostValue;
    for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
      ++hosts;
      hostValue = std::string_view(it->value().data(), it->value().size());
    }
    if (hosts != 1 || hostValue != iface_.host()) {
      refuse(http::status::forbidden, errors::kBadHost);
      return;
    }
    // Two Origin headers cannot both be judged: the first, empty, would let the second pass.
    if (req.count(http::field::origin) > 1) {
      refuse(http::status::forbidden, errors::kCrossSite);
      return;
    }
    if (auto origin = header("Origin"); !origin.empty() && origin != "http://" + iface_.host()) {
      refuse(http::status::forbidden, errors::kCrossSite);
      return;
    }
    if (header("Sec-Fetch-Site") == "cross-site") {
      refuse(http::status::forbidden, errors::kCrossSite);
      return;
    }

    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view rawPath = target.substr(0, target.find('?'));
    std::optional<std::string> path;
    if (!rawPath.empty() && rawPath.front() == '/') path = decodeURLPath(rawPath);
    if (!path) {
      keepAlive_ = false;
      refuse(http::status::bad_request, errors::kBadRequest);
      return;
    }

    if (path->starts_with("/api/") || *path == "/events") {
      std::vector<std::string> cookies;
      for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it)
        cookies.emplace_back(it->value().data(), it->value().size());
      auto cookie = findCookie(cookies, "talvex_session");
      if (!cookie || *cookie != iface_.cookie()) {
        refuse(http::status::unauthorized, errors::kOpenInterfaceFirst);
        return;
      }
      noStore_ = true;
      if (*path == "/events") {
        if (auto page = findCookie(cookies, kPageCookie); page && iface_.isPageSession(*page))
          pageSession = std::move(*page);
        startEvents();
        return;
      }
      if (req.method() != http::verb::post || header("X-Talvex-Preview") != "1" ||
          !header("Content-Type").starts_with("application/json")) {
        refuse(http::status::method_not_allowed, errors::kNeedPostJson);
        return;
      }
      handleAPI(path->substr(5));
      return;
    }

    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      refuse(http::status::method_not_allowed, errors::kMethodNotAllowed);
      return;
    }
    if (*path == "/" || *path == "/index.html") {
      auto page = iface_.files().find("index.html");
      if (page == iface_.files().end()) {
        refuse(http::status::internal_server_error, errors::kInterfaceNotBuilt);
        return;
      }
      send(200,
           {{"Set-Cookie",
             "talvex_session=" + iface_.cookie() + "; Path=/; HttpOnly; SameSite=Strict"},
            {"Set-Cookie", std::string(kPageCookie) + "=" + iface_.newPageSession() +
                               "; Path=/; HttpOnly; SameSite=Strict"},
            {"Content-Type", "text/html; charset=utf-8"},
            {"Cache-Control", "no-store"},
            // No other page may frame it (clicks through a frame would be the user's own), and it
            // runs only its own scripts.
            {"X-Frame-Options", "DENY"},
            {"Content-Security-Policy", iface_.policy()}},
           injectTransportMarker(page->second), head);
      return;
    }
    StaticReply file = serveInterfaceFile(iface_.files(), *path, header("Range"),
                                          header("Accept-Encoding"), &iface_.encodedFiles());
    send(file.status, std::move(file.headers), std::move(file.body), head);
  }

  void refuse(http::status status, std::string_view text) {
    send(static_cast<int>(status), {{"Content-Type", "text/plain; charset=utf-8"}},
         std::string(text) + "\n", false);
  }

  // Writes one answer; then the next request, or the end of the connection.
  void send(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
            bool headOnly) {
    res_.emplace(static_cast<http::status>(status), parser_->get().version() == 10 ? 10 : 11);
    res_->set("X-Content-Type-Options", "nosniff");
    res_->set("Referrer-Policy", "no-referrer");
    if (noStore_) res_->set(http::field::cache_control, "no-store");
    for (auto& [name, value] : headers) {
      if (beast::iequals(name, "Set-Cookie")) {
        res_->insert(name, value);
      } else {
        res_->set(name, value);
      }
    }
    if (headOnly) {
      res_->content_length(body.size());
    } else {
      res_->body() = std::move(body);
      res_->prepare_payload();
    }
    // An unread body would be taken for the next request.
    if (!parser_->is_done() || shuttingDown_) keepAlive_ = false;
    res_->keep_alive(keepAlive_);
    setActivity(Activity::busy);
    serializer_.emplace(*res_);
    writeSome();
  }

  // The answer goes out a part at a time, each part within the write deadline: a reader that
  // keeps taking bytes gets the whole answer however large, one that takes none loses the
  // connection.
  void writeSome() {
    arm(t_.writeTimeout);
    http::async_write_some(socket_, *serializer_,
                           [self = self()](const beast::error_code& ec, std::size_t) {
                             if (self->closed_) return;
                             if (!ec && !self->serializer_->is_done()) {
                               self->writeSome();
                               return;
                             }
                             self->afterAnswer(ec);
                           });
  }

  void afterAnswer(const beast::error_code& ec) {
    if (closed_) return;
    disarm();
    if (!ec && res_->result_int() < 400) addAnswered();
    serializer_.reset();
    res_.reset();  // a report's answer may be tens of megabytes: not kept while idle
    releaseAnswer();
    if (ec) {
      close();
    } else if (!keepAlive_ || shuttingDown_) {
      lingerClose();
    } else {
      readRequest(false);
    }
  }

  void handleAPI(std::string name) {
    auto& parser = *parser_;
    if (parser.is_done()) {
      runCall(std::move(name));
      return;
    }
    if (auto length = parser.content_length(); length && *length > kBodyLimit) {
      keepAlive_ = false;
      sendAPI(writeAPI(fail(errors::kBadJson)));
      return;
    }
    parser.body_limit(kBodyLimit);
    // What came with the header is parsed at once: a small body that came whole needs no wait.
    while (buffer_.size() > 0 && !parser.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) {
        keepAlive_ = false;
        sendAPI(writeAPI(fail(errors::kBadJson)));
        return;
      }
      if (ec) {
        bodyFault(ec);
        return;
      }
      if (used == 0) break;
    }
    if (parser.is_done()) {
      runCall(std::move(name));
      return;
    }
    if (const auto expect = header("Expect");
        beast::iequals(beast::string_view(expect.data(), expect.size()), "100-continue")) {
      streamOut_ = fmt::format("HTTP/1.{} 100 Continue\r\n\r\n", parser.get().version() % 10);
      setActivity(Activity::busy);
      arm(t_.writeTimeout);
      net::async_write(socket_, net::buffer(streamOut_),
                       [self = self(), name = std::move(name)](const beast::error_code& ec,
                                                               std::size_t) mutable {
                         if (self->closed_) return;
                         self->disarm();
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->readBody(std::move(name));
                       });
      return;
    }
    readBody(std::move(name));
  }

  // The whole body within its time, and after its first seconds at no less than the minimum
  // rate: a body that never completes, or comes a byte now and then, loses its connection.
  void readBody(std::string name) {
    setActivity(Activity::reading);
    arm(t_.bodyTimeout);
    bodyStarted_ = Clock::now();
    bodyReceived_ = 0;
    checkRate(t_.bodyRateGrace);
    readBodyPart(std::move(name));
  }

  void checkRate(milliseconds after) {
    rate_.expires_after(after);
    rate_.async_wait([self = self()](const beast::error_code& ec) {
      if (ec || self->closed_) return;
      const double seconds =
          std::chrono::duration<double>(Clock::now() - self->bodyStarted_).count();
      const double due = seconds * static_cast<double>(self->t_.minBodyRate);
      if (static_cast<double>(self->bodyReceived_) < due) {
        self->close();
        return;
      }
      self->checkRate(milliseconds(500));
    });
  }

  void readBodyPart(std::string name) {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = self(), name = std::move(name)](const beast::error_code& ec,
                                                                  std::size_t n) mutable {
                            if (self->closed_) return;
                            self->bodyReceived_ += n;
                            self->addReceived(n);
                            if (ec == http::error::body_limit) {
                              self->disarm();
                              self->rate_.cancel();
                              self->keepAlive_ = false;
                              self->sendAPI(writeAPI(fail(errors::kBadJson)));
                            } else if (ec) {
                              self->disarm();
                              self->rate_.cancel();
                              self->bodyFault(ec);
                            } else if (self->parser_->is_done()) {
                              self->disarm();
                              self->rate_.cancel();
                              self->runCall(std::move(name));
                            } else {
                              self->readBodyPart(std::move(name));
                            }
                          });
  }

  // A body that cannot be parsed (a bad chunk, a chunk line or trailer past what is held of a
  // request) is refused; a client gone or a reset only closes.
  void bodyFault(const beast::error_code& ec) {
    keepAlive_ = false;
    if (isMalformed(ec)) {
      refuse(http::status::bad_request, errors::kBadRequest);
    } else {
      close();
    }
  }

  // The call runs here, on the connection's strand (other connections go on on other threads);
  // while the most calls run, it waits its turn.
  void runCall(std::string name) {
    setActivity(Activity::busy);
    const CallKind kind = kindOf(name);
    // Called with the connection held by the runners.
    auto resume = [this, name]() {
      post([self = self(), name]() mutable { self->callGranted(std::move(name)); });
    };
    if (runners_.enterCall(kind, name, weak_from_this(), std::move(resume))) {
      callNow(std::move(name), kind);
      return;
    }
    waitingTurn_ = true;
    watchWhileWaiting();
  }
  // While its call waits for its turn nothing else reads the socket: a client that leaves
  // meanwhile (its end closed, or reset) loses its connection, and its call is dropped before it
  // is made. The first bytes of a further request end the watch: they wait for their turn.
  void watchWhileWaiting() {
    socket_.async_wait(tcp::socket::wait_read, [self = self(),
                                                gen = ++watchGen_](const beast::error_code& ec) {
      if (self->closed_ || !self->waitingTurn_ || gen != self->watchGen_) return;
      if (ec) {
        self->close();
        return;
      }
      char byte = 0;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->watchWhileWaiting();
      } else if (n <= 0) {
        self->close();
      }
    });
  }
  void callGranted(std::string name) {
    waitingTurn_ = false;
    const CallKind kind = kindOf(name);
    if (closed_) {
      runners_.leaveCall(kind, 0);
      return;
    }
    callNow(std::move(name), kind);
  }
  void callNow(std::string name, CallKind kind) {
    APIReply reply;
    if (auto args = decodeCallBody(parser_->get().body()); !args) {
      reply = writeAPI(fail(args.error()));
    } else {
      reply = iface_.reply(name, *args);
    }
    // The answer counts among those being written until it is written or the connection closes.
    heldAnswer_ = closed_ ? 0 : reply.body.size();
    runners_.leaveCall(kind, heldAnswer_);
    if (!closed_) sendAPI(std::move(reply));
  }
  void releaseAnswer() { runners_.releaseAnswer(std::exchange(heldAnswer_, 0)); }

  void sendAPI(APIReply reply) {
    send(reply.status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(reply.body),
         false);
  }

  // The event stream: the header and the connect comment, then messages and keep-alive
  // comments as they come, until the client goes, the stream is dropped or the server closes.
  void startEvents() {
    const auto& req = parser_->get();
    if (req.method() != http::verb::get) {
      refuse(http::status::method_not_allowed, errors::kNeedGet);
      return;
    }
    if (!places_.toStream(*this)) {
      keepAlive_ = false;
      refuse(http::status::service_unavailable, errors::kTooManyStreams);
      return;
    }
    setActivity(Activity::stream);
    keepAlive_ = false;
    chunked_ = req.version() >= 11;
    sub_ = std::make_shared<LocalInterface::Subscriber>();
    sub_->wake = [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->post([c] { c->pump(); });
    };
    iface_.subscribe(sub_);
    std::string head = fmt::format(
        "HTTP/1.{} 200 OK\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\nContent-Type: text/event-stream\r\n{}\r\n",
        req.version() % 10, chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n");
    head += chunk(chunked_, ": подключено\n\n");
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    writeStream(std::move(head));
    startTick();
    watchClient();
  }

  void startTick() {
    tick_.expires_after(t_.keepAliveInterval);
    tick_.async_wait([self = self()](const beast::error_code& ec) {
      if (ec || self->closed_) return;
      self->tickPending_ = true;
      self->pump();
      self->startTick();
    });
  }

  // A read kept open for the stream's life: the client's end (or a reset) ends the stream.
  void watchClient() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(net::buffer(*scratch_),
                            [self = self()](const beast::error_code& ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->watchClient();
                            });
  }

  void pump() {
    if (closed_) return;
    std::optional<std::string> next;
    bool dropped = false;
    {
      std::lock_guard lock(sub_->mu);
      if (sub_->closed) {
        dropped = true;
      } else if (!writing_) {
        if (!sub_->queue.empty()) {
          next = std::move(sub_->queue.front());
          sub_->queue.pop_front();
        } else {
          sub_->wakePending = false;
        }
      }
    }
    // A dropped stream ends at once, also in the middle of a write to a client that stopped
    // reading; what was still queued for it is discarded.
    if (dropped) {
      close();
      return;
    }
    if (writing_) return;
    if (next) {
      writeStream(chunk(chunked_, "data: " + *next + "\n\n"));
    } else if (tickPending_) {
      tickPending_ = false;
      writeStream(chunk(chunked_, ": связь\n\n"));
    }
  }

  void writeStream(std::string text) {
    writing_ = true;
    setWriting(true);
    streamOut_ = std::move(text);
    arm(t_.writeTimeout);
    net::async_write(socket_, net::buffer(streamOut_),
                     [self = self()](const beast::error_code& ec, std::size_t) {
                       self->writing_ = false;
                       self->setWriting(false);
                       if (self->closed_) return;
                       self->disarm();
                       if (ec) {
                         self->close();
                         return;
                       }
                       self->pump();
                     });
  }

  LocalInterface& iface_;
  const LoopbackTimings& t_;
  Places& places_;
  Runners& runners_;

  tcp::socket socket_;  // its executor is the connection's strand
  net::steady_timer deadline_;
  net::steady_timer tick_;
  net::steady_timer rate_;
  std::uint64_t deadlineGen_ = 0;  // a timer that fired for an earlier wait does nothing

  beast::flat_buffer buffer_{kUnparsedLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;  // of res_
  std::unique_ptr<std::array<char, 4096>> scratch_;  // made once a drain or a stream needs it
  std::size_t lingered_ = 0;
  std::size_t heldAnswer_ = 0;  // the bytes of the answer being written, counted by the runners
  Clock::time_point bodyStarted_;
  std::uint64_t bodyReceived_ = 0;

  bool waitingTurn_ = false;    // its call waits for a runner
  std::uint64_t watchGen_ = 0;  // a watch of an earlier wait does nothing
  bool keepAlive_ = false;
  bool noStore_ = false;
  bool shuttingDown_ = false;
  bool closed_ = false;

  std::shared_ptr<LocalInterface::Subscriber> sub_;
  bool chunked_ = true;
  bool writing_ = false;
  bool tickPending_ = false;
  std::string streamOut_;
};

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

// Raises the process's own limit of open descriptors towards its hard limit, as far as the
// connections may need; returns the soft limit in force.
rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

// Blocks of 4 MiB or more (a report's answer) get pages of their own, returned to the system when
// freed: the allocator would otherwise raise this threshold after each large block freed, and
// the answers written to slow readers would stay held in the threads' arenas once they left. Set
// once, for the process.
void keepLargeAnswersApart() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 4 << 20); });
}

class Server {
public:
  Server(LocalInterface& iface, const LoopbackTimings& timings)
      : Server(iface, timings, bounds(timings)) {}

  Status serve(LocalListener& listener, const Context& ctx) {
    // The acceptor owns a duplicate: the listening socket itself belongs to the caller.
    const int fd = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(systemError("accept tcp " + iface_.host(), errno));
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Error(fmt::format("accept tcp {}: {}", iface_.host(), ec.message())));
    }
    keepLargeAnswersApart();
    // While accepting is paused no handler waits on the context: the guard keeps it running.
    auto work = net::make_work_guard(ioc_);
    if (!runners_.start()) {
      work.reset();
      return fail(Error(
          fmt::format("accept tcp {}: {}", iface_.host(), std::system_category().message(EAGAIN))));
    }
    net::post(strand_, [this] { accept(); });
    logLine(fmt::format("Talvex: реальные данные, локальный API http://{}/", iface_.host()));
    {
      OnDoneGuard stop(ctx, [this] { requestStop(); });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopRequested_; });
    }
    // The socket stops listening before anything else, so that no client is queued behind the
    // shutdown; then open requests have the grace time, then every connection is closed.
    std::promise<void> stopped;
    net::post(strand_, [&] {
      stopAccepting();
      stopped.set_value();
    });
    stopped.get_future().wait();
    for (auto& c : places_.all())
      if (auto conn = std::static_pointer_cast<Connection>(c))
        conn->post([conn] { conn->beginShutdown(); });
    if (!places_.waitEmpty(t_.shutdownGrace)) {
      for (auto& c : places_.all())
        if (auto conn = std::static_pointer_cast<Connection>(c))
          conn->post([conn] { conn->forceClose(); });
    }
    // A call already inside the App is waited for (its connection closes after it): the caller
    // closes the App after this.
    places_.waitEmpty();
    work.reset();
    runners_.join();
    std::lock_guard lock(mu_);
    if (failure_) return fail(*failure_);
    return ok();
  }

private:
  Server(LocalInterface& iface, const LoopbackTimings& timings,
         std::pair<std::size_t, std::size_t> bound)
      : iface_(iface), t_(timings),
        places_(bound.first, bound.second, t_.settleTime,
                [this] { net::post(strand_, [this] { resumeAccepting(); }); }),
        runners_(ioc_, static_cast<std::size_t>(std::max(1, t_.maxCalls)), t_.maxAnswerBytes,
                 t_.callWaitsForTesting) {}

  // Ordinary connections and event streams at once: as configured, else as many as the
  // descriptor limit allows (raised as far as its hard limit lets it) up to kMostConnections each;
  // short of descriptors for both, the streams take at most a quarter of them.
  static std::pair<std::size_t, std::size_t> bounds(const LoopbackTimings& t) {
    const auto ordinary =
        static_cast<rlim_t>(t.maxConnections > 0 ? t.maxConnections : kMostConnections);
    const auto streams = t.maxStreams > 0 ? static_cast<rlim_t>(t.maxStreams) : ordinary;
    const rlim_t allowed = raiseDescriptorLimit(ordinary + streams + kReservedDescriptors);
    const rlim_t room = allowed > kReservedDescriptors + 32 ? allowed - kReservedDescriptors : 32;
    const rlim_t streamRoom = std::min(streams, std::max<rlim_t>(1, room / 4));
    return {static_cast<std::size_t>(std::min(ordinary, room - streamRoom)),
            static_cast<std::size_t>(streamRoom)};
  }

  void requestStop() {
    {
      std::lock_guard lock(mu_);
      stopRequested_ = true;
    }
    cv_.notify_all();
  }

  void stopAccepting() {
    stopping_ = true;
    // The socket stops listening now, for the caller's descriptor too: a client that connects
    // while open requests finish is refused at once instead of being queued and reset later.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

  void resumeAccepting() {
    if (!paused_ || stopping_) return;
    paused_ = false;
    accept();
  }

  // With every place taken, a newcomer waiting in the kernel's queue takes the place of the
  // connection that matters least; when every place is busy the newcomer waits for one.
  void accept() {
    if (stopping_) return;
    if (!places_.full()) {
      acceptNext();
      return;
    }
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const beast::error_code& ec) {
      if (stopping_ || ec) return;
      if (!places_.full() || places_.makeRoom()) {
        acceptNext();
        return;
      }
      // A place frees, or a connection grows old enough to give its place up.
      paused_ = true;
      retry_.expires_after(
          std::clamp<Clock::duration>(places_.idleSettle(), milliseconds(5), milliseconds(100)));
      retry_.async_wait([this](const beast::error_code& e) {
        if (!e) resumeAccepting();
      });
    });
  }

  void acceptNext() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](const beast::error_code& ec,
                                                          tcp::socket socket) {
      if (stopping_) return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          // Out of descriptors: one connection gives its place up, then the accept is tried
          // again.
          if (ec == net::error::no_descriptors) places_.makeRoom();
          retry_.expires_after(milliseconds(ec == net::error::no_descriptors ? 10 : 100));
          retry_.async_wait([this](const beast::error_code& e) {
            if (!e && !stopping_) accept();
          });
          return;
        }
        {
          std::lock_guard lock(mu_);
          failure_ = Error(fmt::format("accept tcp {}: {}", iface_.host(), ec.message()));
        }
        stopAccepting();
        requestStop();
        return;
      }
      auto conn = std::make_shared<Connection>(std::move(socket), iface_, t_, places_, runners_);
      places_.add(conn);
      conn->post([conn] { conn->start(); });
      accept();
    });
  }

  LocalInterface& iface_;
  const LoopbackTimings t_;
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> strand_ = net::make_strand(ioc_);
  tcp::acceptor acceptor_{strand_};
  net::steady_timer retry_{strand_};
  Places places_;          // depends-on: strand_
  Runners runners_;        // depends-on: ioc_
  bool stopping_ = false;  // on strand_ only
  bool paused_ = false;    // on strand_ only

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;    // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
};

// SIGINT, SIGTERM and SIGHUP (a logout) become the end of a context while it lives: the handlers
// write to a pipe (the only thing a handler may safely do) and a thread cancels. The previous
// handlers come back on destruction.
class InterruptWatch {
public:
  explicit InterruptWatch(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  Status start() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return fail(systemError(errors::kWatchInterrupt, errno));
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    writeFd_.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = &InterruptWatch::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGHUP, &action, &oldHangUp_);
    installed_ = true;
    thread_ = std::thread([this] {
      for (;;) {
        char c = 0;
        const ssize_t n = ::read(fds_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        cancel_();
      }
    });
    return ok();
  }

  ~InterruptWatch() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGHUP, &oldHangUp_, nullptr);
    }
    if (thread_.joinable()) {
      const char q = 'q';
      while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    writeFd_.store(-1);
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

private:
  static void onSignal(int) {
    const int saved = errno;
    const int fd = writeFd_.load();
    const char s = 's';
    if (fd >= 0 && ::write(fd, &s, 1) < 0) {
      // Full pipe: an interrupt is already waiting.
    }
    errno = saved;
  }

  static inline std::atomic<int> writeFd_{-1};
  CancelFunc cancel_;
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHangUp_ {};
  std::thread thread_;
};

}  // namespace

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int LocalListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void LocalListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<LocalListener> listenLoopback(int port) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto failWith = [&](std::string_view step, int err) {
    return fail(wrap(errors::kOpenInterface,
                     systemError(fmt::format("listen tcp {}: {}", address, step), err)));
  };
  LocalListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return failWith("socket", errno);
  const int on = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return failWith("bind", errno);
  if (::listen(listener.fd(), SOMAXCONN) != 0) return failWith("listen", errno);
  return listener;
}

LocalInterface::LocalInterface(ReplyInvoker reply, std::string host, std::string vantrelSource,
                               InterfaceFiles files, std::string cookie)
    : reply_(std::move(reply)), host_(std::move(host)), vantrelSource_(std::move(vantrelSource)),
      files_(std::move(files)), encoded_(encodedFormsOf(files_)), cookie_(std::move(cookie)),
      policy_(pagePolicy(files_.contains("index.html") ? files_.find("index.html")->second
                                                       : std::string_view{})) {}

APIReply LocalInterface::reply(std::string_view name, const Json& args) const {
  try {
    return reply_(name, args);
  } catch (const std::bad_alloc&) {
    return writeAPI(fail(ErrNoMemory));
  } catch (const std::exception& e) {
    return writeAPI(fail(Error(std::string(errors::kInternalError) + ": " + e.what())));
  }
}

void LocalInterface::broadcast(std::string_view name, const Json& payload) {
  auto message = encodeEventMessage(name, payload);
  if (!message) return;
  std::lock_guard lock(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    const std::shared_ptr<Subscriber>& s = *it;
    bool wake = false;
    bool drop = false;
    {
      std::lock_guard sl(s->mu);
      if (s->queue.size() >= kSubscriberQueue) {
        s->closed = true;
        drop = wake = true;
      } else {
        s->queue.push_back(*message);
        wake = !s->wakePending;
        s->wakePending = true;
      }
    }
    if (wake && s->wake) s->wake();
    it = drop ? subscribers_.erase(it) : std::next(it);
  }
}

void LocalInterface::subscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mu_);
  subscribers_.insert(s);
}

void LocalInterface::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mu_);
  subscribers_.erase(s);
}

std::size_t LocalInterface::subscriberCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::string LocalInterface::newPageSession() {
  std::string value = randomHex(16);
  std::lock_guard lock(mu_);
  pageSessions_.push_back(value);
  if (pageSessions_.size() > kPageSessions) pageSessions_.pop_front();
  return value;
}

bool LocalInterface::isPageSession(std::string_view value) const {
  if (value.empty()) return false;
  std::lock_guard lock(mu_);
  return std::find(pageSessions_.begin(), pageSessions_.end(), value) != pageSessions_.end();
}

namespace {

ReplyInvoker replyOf(Invoker invoke) {
  return [invoke = std::move(invoke)](std::string_view name, const Json& args) {
    return writeAPI(invoke(name, args));
  };
}

ReplyInvoker appReplies(App& app, std::string vantrelSource) {
  return [&app, source = std::move(vantrelSource)](std::string_view name, const Json& args) {
    return answerAppCall(app, source, name, args);
  };
}

Result<std::shared_ptr<LocalInterface>> makeInterface(ReplyInvoker reply, std::string host,
                                                      std::string vantrelSource,
                                                      InterfaceFiles files) {
  return std::make_shared<LocalInterface>(
      std::move(reply), std::move(host), std::move(vantrelSource), std::move(files), randomHex(32));
}

Result<PreparedInterface> prepare(std::int64_t port, std::string vantrelSource, ReplyInvoker reply,
                                  InterfaceFiles files) {
  // Checked before narrowing: 4294972473 must not pass as 5177.
  if (port < 1024 || port > 65535) return fail(errors::kBadPort);
  auto listener = listenLoopback(static_cast<int>(port));
  if (!listener) return fail(listener.error());
  auto iface = makeInterface(std::move(reply), fmt::format("127.0.0.1:{}", port),
                             std::move(vantrelSource), std::move(files));
  if (!iface) return fail(iface.error());  // the listener closes on the way out
  return PreparedInterface{std::move(*iface), std::move(*listener)};
}

}  // namespace

Result<std::shared_ptr<LocalInterface>> newLocalInterface(Invoker invoke, std::string host,
                                                          std::string vantrelSource,
                                                          InterfaceFiles files) {
  return makeInterface(replyOf(std::move(invoke)), std::move(host), std::move(vantrelSource),
                       std::move(files));
}

Result<std::shared_ptr<LocalInterface>> newLocalInterface(App& app, std::string host,
                                                          std::string vantrelSource) {
  ReplyInvoker reply = appReplies(app, vantrelSource);
  return makeInterface(std::move(reply), std::move(host), std::move(vantrelSource),
                       embeddedInterfaceFiles());
}

Result<PreparedInterface> prepareLocalInterface(std::int64_t port, std::string vantrelSource,
                                                Invoker invoke, InterfaceFiles files) {
  return prepare(port, std::move(vantrelSource), replyOf(std::move(invoke)), std::move(files));
}

Result<PreparedInterface> prepareLocalInterface(App& app, std::int64_t port,
                                                std::string vantrelSource) {
  ReplyInvoker reply = appReplies(app, vantrelSource);
  auto prepared =
      prepare(port, std::move(vantrelSource), std::move(reply), embeddedInterfaceFiles());
  if (!prepared) return prepared;
  app.setEventSink([iface = prepared->iface](std::string_view name, const Json& payload) {
    iface->broadcast(name, payload);
  });
  return prepared;
}

Status serveLocalInterface(LocalInterface& iface, LocalListener& listener, const Context& ctx,
                           LoopbackTimings timings) {
  Server server(iface, timings);
  return server.serve(listener, ctx);
}

Status runPreview(App& app, std::int64_t port, std::string vantrelSource) {
  auto prepared = prepareLocalInterface(app, port, std::move(vantrelSource));
  if (!prepared) return fail(prepared.error());
  app.startup(std::nullopt);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // An interrupt ends a running import, update check or download at once: a call that waits for
  // it would otherwise hold the interface open until its end.
  OnDoneGuard stopLongOperations(ctx, [&app] { app.cancelLongOperations(); });
  Status served;
  {
    InterruptWatch watch(cancel);
    if (auto st = watch.start(); !st) {
      prepared->listener.close();
      return st;
    }
    served = serveLocalInterface(*prepared->iface, prepared->listener, ctx);
  }
  cancel();
  prepared->listener.close();
  return served;
}

}  // namespace talvex::app

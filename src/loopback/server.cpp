// The loopback server: Boost.Beast over Asio. Every connection is an asynchronous state machine on
// a strand of one io_context that a few threads run, so an idle or slow client costs its buffers,
// not a thread; every wait of a connection (header, body, idle, write, keep-alive, drain) is a
// timer on its strand. A call runs inside its connection's handler, and threads join in while
// calls take the running ones, so a long report holds up only its own connection. Connections are
// bounded: past the bound the one that matters least (lingering, then one that never sent a byte,
// then idle, then the slowest unfinished request) is closed for a newcomer once it had its time;
// newcomers without a place wait as bare sockets in a bounded list of the server's own, never in
// the kernel's queue, and are given places in batches, the latest first; event streams have their
// own limit, at which a stream that lived least gives way to a new one.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/errors.h"
#include "app/log.h"
#include "loopback/connection.h"
#include "loopback/loopback.h"
#include "loopback/places.h"
#include "loopback/runners.h"
#include "loopback/serving.h"

namespace talvex::app {

namespace {

using namespace serving;

// Descriptors left to the App beside the connections (its database, files and own clients).
constexpr rlim_t kReservedDescriptors = 256;
// Connections, and as many event streams, at most unless told fewer: far more than the local
// clients need, and idle ones cost a few kilobytes each.
constexpr rlim_t kMostConnections = 16384;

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
  struct Bounds {
    std::size_t ordinary;
    std::size_t streams;
    std::size_t waiting;
  };

  Server(LocalInterface& iface, const LoopbackTimings& timings, Bounds bound)
      : iface_(iface), t_(timings), waitingMost_(bound.waiting),
        places_(bound.ordinary, bound.streams, t_.settleTime,
                [this] { net::post(strand_, [this] { placeFreed(); }); }),
        runners_(ioc_, static_cast<std::size_t>(std::max(1, t_.maxCalls)), t_.maxAnswerBytes,
                 t_.callWaitsForTesting) {}

  // Ordinary connections and event streams at once: as configured, else as many as the
  // descriptor limit allows (raised as far as its hard limit lets it) up to kMostConnections each;
  // short of descriptors for both, the streams take at most a quarter of them. Newcomers waiting
  // for a place take what is left up to kMostConnections, and at least a quarter of what the
  // streams leave: the descriptors of all three never pass the limit.
  static Bounds bounds(const LoopbackTimings& t) {
    const auto ordinary =
        static_cast<rlim_t>(t.maxConnections > 0 ? t.maxConnections : kMostConnections);
    const auto streams = t.maxStreams > 0 ? static_cast<rlim_t>(t.maxStreams) : ordinary;
    const rlim_t allowed =
        raiseDescriptorLimit(ordinary + streams + kMostConnections + kReservedDescriptors);
    const rlim_t room = allowed > kReservedDescriptors + 32 ? allowed - kReservedDescriptors : 32;
    const rlim_t streamRoom = std::min(streams, std::max<rlim_t>(1, room / 4));
    const rlim_t rest = room - streamRoom;
    const rlim_t waitingRoom = std::min(
        kMostConnections, std::max(rest - std::min(ordinary, rest), std::max<rlim_t>(1, rest / 4)));
    return {static_cast<std::size_t>(std::min(ordinary, rest - waitingRoom)),
            static_cast<std::size_t>(streamRoom), static_cast<std::size_t>(waitingRoom)};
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
    admitTimer_.cancel();
    for (auto& w : waiting_)
      w.socket.close(ec);
    waiting_.clear();
  }

  // Every connection the kernel queues is taken from it at once, so that a flood past the bound
  // never fills the kernel's queue, where a newcomer's connect would be dropped or wait behind the
  // flood's surplus: without a place it waits in `waiting_`, a bare socket, up to `waitingMost_`.
  // Only with that list full does the kernel's queue hold the rest.
  void accept() {
    if (stopping_) return;
    if (waiting_.size() >= waitingMost_) {
      paused_ = true;
      return;
    }
    acceptNext();
  }

  void resumeAccepting() {
    if (!paused_ || stopping_ || waiting_.size() >= waitingMost_) return;
    paused_ = false;
    accept();
  }

  // A place freed: the latest newcomer takes it at once.
  void placeFreed() {
    while (!waiting_.empty() && !places_.full())
      admitWaiting(true);
    resumeAccepting();
  }

  // Newcomers get places a batch at a time, at once and then once a tick while any waits: the
  // connections that matter least give theirs up (Places::makeRoom), and the latest come take
  // a quarter of them first. A flood reconnects as soon as closed, so a caller who came after its
  // surplus is mostly answered at the next tick instead of behind all of it; sockets left waiting
  // are closed once they have waited a header's time.
  void scheduleAdmission() {
    if (admitArmed_ || stopping_) return;
    admitArmed_ = true;
    admitTimer_.expires_after(
        std::clamp<Clock::duration>(places_.idleSettle(), milliseconds(5), milliseconds(100)));
    admitTimer_.async_wait([this](const beast::error_code& ec) {
      admitArmed_ = false;
      if (!ec && !stopping_) admitBatch();
    });
  }

  void admitBatch() {
    const auto now = Clock::now();
    beast::error_code ec;
    while (!waiting_.empty() && now - waiting_.front().since >= t_.headerTimeout) {
      waiting_.front().socket.close(ec);
      waiting_.pop_front();
    }
    // Three places of four to those that waited longest: a caller the flood's reconnects keep
    // coming after still moves up, and waits at most a third longer than in the order they came.
    std::size_t i = 0;
    for (std::size_t n = places_.makeRoom(waiting_.size()); n > 0 && !waiting_.empty(); --n)
      admitWaiting(i++ % 4 == 0);
    if (!waiting_.empty()) scheduleAdmission();
    resumeAccepting();
  }

  // The newcomer that came last, or the one that waited longest.
  void admitWaiting(bool latest) {
    tcp::socket socket = std::move((latest ? waiting_.back() : waiting_.front()).socket);
    if (latest)
      waiting_.pop_back();
    else
      waiting_.pop_front();
    admit(std::move(socket));
  }

  void admit(tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket), iface_, t_, places_, runners_);
    places_.add(conn);
    conn->post([conn] { conn->start(); });
  }

  void acceptNext() {
    acceptor_.async_accept(
        net::make_strand(ioc_), [this](const beast::error_code& ec, tcp::socket socket) {
          if (stopping_) return;
          if (ec) {
            if (temporaryAcceptError(ec)) {
              // Out of descriptors: the newcomer that waited longest is let go, else one connection
              // gives its place up, then the accept is tried again.
              if (ec == net::error::no_descriptors) {
                if (!waiting_.empty()) {
                  beast::error_code e;
                  waiting_.front().socket.close(e);
                  waiting_.pop_front();
                } else {
                  places_.makeRoom(1, false);
                }
              }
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
          if (waiting_.empty() && !places_.full()) {
            admit(std::move(socket));
          } else {
            // A newcomer between ticks is looked at once: alone, it takes its place as it comes.
            waiting_.push_back({std::move(socket), Clock::now()});
            if (!admitArmed_) admitBatch();
          }
          accept();
        });
  }

  LocalInterface& iface_;
  const LoopbackTimings t_;
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> strand_ = net::make_strand(ioc_);
  tcp::acceptor acceptor_{strand_};
  net::steady_timer retry_{strand_};
  net::steady_timer admitTimer_{strand_};
  struct Waiting {
    tcp::socket socket;
    Clock::time_point since;
  };
  const std::size_t waitingMost_;
  std::deque<Waiting> waiting_;  // on strand_ only: the oldest first
  bool admitArmed_ = false;      // on strand_ only
  Places places_;                // depends-on: strand_
  Runners runners_;              // depends-on: ioc_
  bool stopping_ = false;        // on strand_ only
  bool paused_ = false;          // on strand_ only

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

// The loopback server: Boost.Beast over Asio, one thread (with its own io_context) per connection,
// so a call that runs inside the App holds up only its own connection, and every wait of a
// connection (header, body, idle, write, keep-alive, drain) is a timer on that thread. The number
// of such threads is capped: ordinary connections and event streams each have their own limit.
#include "app/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <limits>
#include <list>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/errors.h"
#include "app/log.h"
#include "core/ids.h"
#include "core/json.h"

namespace talvex::app {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderLimit = 8192;
constexpr std::uint64_t kBodyLimit = 2097152;
// At most this much of what a client still sends after the last answer is read and dropped.
constexpr std::size_t kLingerBytes = 8u << 20;

Error systemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::system_category().message(err)));
}

std::string chunk(bool chunked, std::string_view data) {
  if (!chunked) return std::string(data);
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// The connections served at once: ordinary ones (reading, answering, or idle between requests)
// and event streams, each under its own cap. Thread-safe; `freed` is called outside the lock
// whenever an ordinary place frees.
class Slots {
public:
  Slots(int maxOrdinary, int maxStreams, std::function<void()> freed)
      : maxOrdinary_(std::max(1, maxOrdinary)), maxStreams_(std::max(0, maxStreams)),
        freed_(std::move(freed)) {}

  bool ordinaryFull() const {
    std::lock_guard lock(mu_);
    return ordinary_ >= maxOrdinary_;
  }
  void addOrdinary() {
    std::lock_guard lock(mu_);
    ++ordinary_;
  }
  // An ordinary connection becomes a stream; false (and still ordinary) when the streams are full.
  bool toStream() {
    {
      std::lock_guard lock(mu_);
      if (streams_ >= maxStreams_) return false;
      ++streams_;
      --ordinary_;
    }
    freed_();
    return true;
  }
  void release(bool stream) {
    {
      std::lock_guard lock(mu_);
      --(stream ? streams_ : ordinary_);
    }
    if (!stream) freed_();
  }

private:
  const int maxOrdinary_;
  const int maxStreams_;
  const std::function<void()> freed_;
  mutable std::mutex mu_;
  int ordinary_ = 0;  // guarded by mu_
  int streams_ = 0;   // guarded by mu_
};

SocketEnd endOf(const tcp::endpoint& e) {
  if (e.address().is_v4()) return ipv4End(e.address().to_v4().to_uint(), e.port());
  SocketEnd end;
  end.address = e.address().to_v6().to_bytes();
  end.port = e.port();
  return end;
}

class Connection {
public:
  Connection(LocalInterface& iface, const LoopbackTimings& timings, Slots& slots)
      : iface_(iface), t_(timings), slots_(slots) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return socket_; }
  template <typename F> void post(F f) { net::post(ioc_, std::move(f)); }

  // On the connection's own thread: serves until the connection is closed, then gives its place
  // back.
  void run() {
    if (peerIsOwnUser()) {
      readRequest(true);
    } else {
      refuseConnection();
    }
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      logLine(fmt::format("Локальный API: {}", e.what()));
    }
    close();
    slots_.release(stream_);
  }

  // The server has no room for new clients: a kept-alive connection waiting for its next request
  // gives its place up.
  void closeIfIdle() {
    if (phase_ == Phase::idle && answered_) close();
  }

  // The server stops: an idle connection closes now, an active one after its answer. Event
  // streams stay until forceClose.
  void beginShutdown() {
    shuttingDown_ = true;
    if (phase_ == Phase::idle) close();
  }
  void forceClose() { close(); }

  std::thread thread;     // started and joined by the server's thread
  bool finished = false;  // guarded by the server's mutex

private:
  enum class Phase { idle, active, stream };

  // The client's socket belongs to a process of the user this program runs as. Looked up in the
  // kernel's socket tables by the client's own address and port; no row, no service.
  bool peerIsOwnUser() {
    beast::error_code remoteError;
    beast::error_code localError;
    const tcp::endpoint remote = socket_.remote_endpoint(remoteError);
    const tcp::endpoint local = socket_.local_endpoint(localError);
    if (remoteError || localError) return false;
    const auto owner = socketOwner(t_.socketTables, endOf(remote), endOf(local));
    return owner && *owner == static_cast<std::uint32_t>(::geteuid());
  }

  // Refused before a byte of the request is read.
  void refuseConnection() {
    phase_ = Phase::active;
    const std::string text = std::string(errors::kForeignUser) + "\n";
    streamOut_ = fmt::format(
        "HTTP/1.1 403 Forbidden\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
        "no-referrer\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        text.size(), text);
    arm(t_.writeTimeout);
    net::async_write(socket_, net::buffer(streamOut_),
                     [this](const beast::error_code& ec, std::size_t) {
                       if (closed_) return;
                       disarm();
                       if (ec) {
                         close();
                       } else {
                         lingerClose();
                       }
                     });
  }

  void arm(milliseconds d) {
    const std::uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(d);
    deadline_.async_wait([this, gen](const beast::error_code& ec) {
      if (!ec && gen == deadlineGen_) close();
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
    if (sub_) iface_.unsubscribe(sub_);
  }

  // Ends the connection after an answer: no more writes, then read and drop what the client
  // still sends until it stops, sends too much, or the drain's whole time has passed (a client
  // that keeps sending a byte now and then gains nothing by it).
  void lingerClose() {
    if (closed_) return;
    phase_ = Phase::active;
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
    socket_.async_read_some(net::buffer(scratch_),
                            [this](const beast::error_code& ec, std::size_t n) {
                              if (closed_) return;
                              lingered_ += n;
                              if (ec || lingered_ > kLingerBytes) {
                                close();
                                return;
                              }
                              lingerRead();
                            });
  }

  void readRequest(bool first) {
    if (closed_) return;
    phase_ = Phase::idle;
    answered_ = !first;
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
    if (buffer_.size() > 0) {
      phase_ = Phase::active;
      arm(t_.headerTimeout);
      readHeader();
      return;
    }
    // The first request's header must be complete within the header time from the start; a
    // later one has the idle time to begin and then the header time to complete.
    arm(first ? t_.headerTimeout : t_.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [this, first](const beast::error_code& ec) {
      if (closed_) return;
      if (ec) {
        close();
        return;
      }
      phase_ = Phase::active;
      if (!first) arm(t_.headerTimeout);
      readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [this](const beast::error_code& ec, std::size_t) { onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (closed_) return;
    disarm();
    if (ec) {
      keepAlive_ = false;
      if (ec == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large, errors::kHeaderTooLarge);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refuse(http::status::bad_request, errors::kBadRequest);
      } else {
        close();
      }
      return;
    }
    keepAlive_ = parser_->get().keep_alive();
    handle();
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
            {"Content-Type", "text/html; charset=utf-8"},
            {"Cache-Control", "no-store"}},
           injectTransportMarker(page->second), head);
      return;
    }
    StaticReply file = serveInterfaceFile(iface_.files(), *path, header("Range"));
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
    for (auto& [name, value] : headers)
      res_->set(name, value);
    if (headOnly) {
      res_->content_length(body.size());
    } else {
      res_->body() = std::move(body);
      res_->prepare_payload();
    }
    // An unread body would be taken for the next request.
    if (!parser_->is_done() || shuttingDown_) keepAlive_ = false;
    res_->keep_alive(keepAlive_);
    phase_ = Phase::active;
    arm(t_.writeTimeout);
    http::async_write(socket_, *res_, [this](const beast::error_code& ec, std::size_t) {
      if (closed_) return;
      disarm();
      res_.reset();  // a report's answer may be tens of megabytes: not kept while idle
      if (ec) {
        close();
      } else if (!keepAlive_ || shuttingDown_) {
        lingerClose();
      } else {
        readRequest(false);
      }
    });
  }

  void handleAPI(std::string name) {
    auto& parser = *parser_;
    if (parser.is_done()) {
      runCall(name);
      return;
    }
    if (auto length = parser.content_length(); length && *length > kBodyLimit) {
      keepAlive_ = false;
      sendAPI(writeAPI(fail(errors::kBadJson)));
      return;
    }
    parser.body_limit(kBodyLimit);
    auto readBody = [this, name = std::move(name)]() mutable {
      // The whole body within its time: a body that never completes loses its connection.
      arm(t_.bodyTimeout);
      http::async_read(socket_, buffer_, *parser_,
                       [this, name = std::move(name)](const beast::error_code& ec, std::size_t) {
                         if (closed_) return;
                         disarm();
                         if (ec == http::error::body_limit) {
                           keepAlive_ = false;
                           sendAPI(writeAPI(fail(errors::kBadJson)));
                         } else if (ec) {
                           close();
                         } else {
                           runCall(name);
                         }
                       });
    };
    if (const auto expect = header("Expect");
        beast::iequals(beast::string_view(expect.data(), expect.size()), "100-continue")) {
      streamOut_ = fmt::format("HTTP/1.{} 100 Continue\r\n\r\n", parser.get().version() % 10);
      arm(t_.writeTimeout);
      net::async_write(
          socket_, net::buffer(streamOut_),
          [this, readBody = std::move(readBody)](const beast::error_code& ec, std::size_t) mutable {
            if (closed_) return;
            disarm();
            if (ec) {
              close();
              return;
            }
            readBody();
          });
      return;
    }
    readBody();
  }

  void runCall(const std::string& name) {
    auto args = decodeCallBody(parser_->get().body());
    if (!args) {
      sendAPI(writeAPI(fail(args.error())));
      return;
    }
    sendAPI(iface_.reply(name, *args));
  }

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
    if (!slots_.toStream()) {
      keepAlive_ = false;
      refuse(http::status::service_unavailable, errors::kTooManyStreams);
      return;
    }
    stream_ = true;
    phase_ = Phase::stream;
    keepAlive_ = false;
    chunked_ = req.version() >= 11;
    sub_ = std::make_shared<LocalInterface::Subscriber>();
    sub_->wake = [this] { net::post(ioc_, [this] { pump(); }); };
    iface_.subscribe(sub_);
    std::string head = fmt::format(
        "HTTP/1.{} 200 OK\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\nContent-Type: text/event-stream\r\n{}\r\n",
        req.version() % 10, chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n");
    head += chunk(chunked_, ": подключено\n\n");
    writeStream(std::move(head));
    startTick();
    watchClient();
  }

  void startTick() {
    tick_.expires_after(t_.keepAliveInterval);
    tick_.async_wait([this](const beast::error_code& ec) {
      if (ec || closed_) return;
      tickPending_ = true;
      pump();
      startTick();
    });
  }

  // A read kept open for the stream's life: the client's end (or a reset) ends the stream.
  void watchClient() {
    socket_.async_read_some(net::buffer(scratch_),
                            [this](const beast::error_code& ec, std::size_t) {
                              if (closed_) return;
                              if (ec) {
                                close();
                                return;
                              }
                              watchClient();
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
    streamOut_ = std::move(text);
    arm(t_.writeTimeout);
    net::async_write(socket_, net::buffer(streamOut_),
                     [this](const beast::error_code& ec, std::size_t) {
                       writing_ = false;
                       if (closed_) return;
                       disarm();
                       if (ec) {
                         close();
                         return;
                       }
                       pump();
                     });
  }

  LocalInterface& iface_;
  const LoopbackTimings& t_;
  Slots& slots_;

  net::io_context ioc_{1};
  tcp::socket socket_{ioc_};
  net::steady_timer deadline_{ioc_};
  net::steady_timer tick_{ioc_};
  std::uint64_t deadlineGen_ = 0;  // a timer that fired for an earlier wait does nothing

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::array<char, 4096> scratch_{};
  std::size_t lingered_ = 0;

  Phase phase_ = Phase::idle;
  bool answered_ = false;  // waiting for a later request on a kept-alive connection
  bool stream_ = false;    // holds a stream's place instead of an ordinary one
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

class Server {
public:
  Server(LocalInterface& iface, LoopbackTimings timings)
      : iface_(iface), t_(std::move(timings)), slots_(t_.maxConnections, t_.maxStreams, [this] {
          net::post(ioc_, [this] { resumeAccepting(); });
        }) {}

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
    {
      // While accepting is paused no handler waits on the context: the guard keeps it running.
      work_.emplace(ioc_.get_executor());
      OnDoneGuard stop(ctx, [this] { net::post(ioc_, [this] { stopAccepting(); }); });
      logLine(fmt::format("Talvex: реальные данные, локальный API http://{}/", iface_.host()));
      accept();
      try {
        ioc_.run();
      } catch (const std::exception& e) {
        if (!failure_) failure_ = Error(fmt::format("accept tcp {}: {}", iface_.host(), e.what()));
      }
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    drain();
    if (failure_) return fail(*failure_);
    return ok();
  }

  void finished(Connection& conn) {
    {
      std::lock_guard lock(mu_);
      conn.finished = true;
    }
    cv_.notify_all();
  }

private:
  void stopAccepting() {
    stopping_ = true;
    // The socket stops listening now, for the caller's descriptor too: a client that connects
    // while open requests finish is refused at once instead of being queued and reset later.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    work_.reset();
  }

  void resumeAccepting() {
    if (!paused_ || stopping_) return;
    paused_ = false;
    accept();
  }

  void accept() {
    if (stopping_) return;
    if (slots_.ordinaryFull()) {
      // New clients wait in the kernel's queue; kept-alive connections that only wait for their
      // next request make room for them.
      paused_ = true;
      std::lock_guard lock(mu_);
      for (auto& c : conns_)
        if (!c->finished) c->post([c = c.get()] { c->closeIfIdle(); });
      return;
    }
    auto conn = std::make_shared<Connection>(iface_, t_, slots_);
    acceptor_.async_accept(conn->socket(), [this, conn](const beast::error_code& ec) {
      if (stopping_) return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          retry_.expires_after(milliseconds(100));
          retry_.async_wait([this](const beast::error_code& e) {
            if (!e && !stopping_) accept();
          });
          return;
        }
        failure_ = Error(fmt::format("accept tcp {}: {}", iface_.host(), ec.message()));
        stopAccepting();
        return;
      }
      launch(conn);
      accept();
    });
  }

  void launch(const std::shared_ptr<Connection>& conn) {
    std::vector<std::shared_ptr<Connection>> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->finished) {
          ended.push_back(*it);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      conns_.push_back(conn);
    }
    for (auto& c : ended)
      c->thread.join();
    slots_.addOrdinary();
    try {
      conn->thread = std::thread([this, c = conn.get()] {
        c->run();
        finished(*c);
      });
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(mu_);
        conns_.remove(conn);
      }
      slots_.release(false);
    }
  }

  // Graceful end: idle connections close now, open requests may finish within the grace time,
  // then whatever is left is closed. Returns once every connection's thread has ended.
  void drain() {
    std::unique_lock lock(mu_);
    for (auto& c : conns_)
      if (!c->finished) c->post([c = c.get()] { c->beginShutdown(); });
    cv_.wait_for(lock, t_.shutdownGrace, [&] {
      for (auto& c : conns_)
        if (!c->finished) return false;
      return true;
    });
    for (auto& c : conns_)
      if (!c->finished) c->post([c = c.get()] { c->forceClose(); });
    std::list<std::shared_ptr<Connection>> all = std::move(conns_);
    conns_.clear();
    lock.unlock();
    for (auto& c : all)
      if (c->thread.joinable()) c->thread.join();
  }

  LocalInterface& iface_;
  const LoopbackTimings t_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer retry_{ioc_};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  Slots slots_;                   // depends-on: ioc_
  bool stopping_ = false;         // on the accepting thread only
  bool paused_ = false;           // on the accepting thread only
  std::optional<Error> failure_;  // on the accepting thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Connection>> conns_;  // guarded by mu_
};

// SIGINT and SIGTERM become the end of a context while it lives: the handlers write to a pipe
// (the only thing a handler may safely do) and a thread cancels. The previous handlers come back
// on destruction.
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
      files_(std::move(files)), cookie_(std::move(cookie)) {}

APIReply LocalInterface::reply(std::string_view name, const Json& args) const {
  try {
    return reply_(name, args);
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
  // An interrupt ends a running import at once: a call that waits for it would otherwise hold
  // the interface open until the import's end.
  OnDoneGuard stopImport(ctx, [&app] { app.stopVantrelImport(); });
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

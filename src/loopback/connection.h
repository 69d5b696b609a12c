// One client's connection: an asynchronous state machine on its strand, from the first byte of a
// request through the guards, the call and its answer to the next request, an event stream, or
// the end. Internal to the loopback library.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/errors.h"
#include "core/json.h"
#include "loopback/places.h"
#include "loopback/runners.h"
#include "loopback/serving.h"

namespace talvex::app::serving {

// The client's socket belongs to a process of the user this program runs as: asked of the
// kernel for the client's own address and port, or looked up in the socket tables given for
// tests (or when the kernel cannot be asked). No socket found, no service.
inline bool peerIsOwnUser(const tcp::socket& socket, const LoopbackTimings& t) {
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

  // The event stream (event_stream.cpp).
  void startEvents();
  void startTick();
  void watchClient();
  void pump();
  void writeStream(std::string text);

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

}  // namespace talvex::app::serving

// The event streams: a stream's connection writes its queue's messages and keep-alive comments as
// they come; the interface offers each event to every open stream's queue.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>

#include "core/ids.h"
#include "loopback/connection.h"
#include "loopback/loopback.h"

namespace talvex::app {

namespace serving {

// The event stream: the header and the connect comment, then messages and keep-alive
// comments as they come, until the client goes, the stream is dropped or the server closes.
void Connection::startEvents() {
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

void Connection::startTick() {
  tick_.expires_after(t_.keepAliveInterval);
  tick_.async_wait([self = self()](const beast::error_code& ec) {
    if (ec || self->closed_) return;
    self->tickPending_ = true;
    self->pump();
    self->startTick();
  });
}

// A read kept open for the stream's life: the client's end (or a reset) ends the stream.
void Connection::watchClient() {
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

void Connection::pump() {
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

void Connection::writeStream(std::string text) {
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

}  // namespace serving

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

}  // namespace talvex::app

// The listening socket and the interface: its session cookie, its page's policy, the answer of
// one call, and its making over a dispatch or the App.
#include "loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/errors.h"
#include "core/ids.h"
#include "core/json.h"
#include "loopback/serving.h"

namespace talvex::app {

using serving::systemError;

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

}  // namespace talvex::app

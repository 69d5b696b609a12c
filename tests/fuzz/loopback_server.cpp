// The loopback server over TCP: each input is what a client writes on one connection, "{HOST}"
// and "{COOKIE}" in it replaced by the server's own, so that requests get past the host and
// session checks. The server answers over a stub operation table that echoes its arguments; it
// never crashes, and every connection ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "fuzz/target.h"
#include "loopback/loopback.h"

namespace talvex::fuzz {
namespace {

// Keeps one server running for the whole process and plays each input to it over a new TCP
// connection. The first call to server() opens the listener, builds the interface and starts the
// serving thread; later inputs reuse them, so state the server holds carries over. The thread
// starts last because it reads the other members through this, which also means the object must
// stay where it was built.
struct Server {
  Server() {
    // Port 0 lets the system pick a free port, so host can only be put together once the listener
    // is open.
    auto listening = app::listenLoopback(0);
    check(listening.has_value(), "the loopback listener does not open");
    listener = std::move(*listening);
    host = "127.0.0.1:" + std::to_string(listener.port());
    auto made = app::newLocalInterface(
        [](std::string_view name, const Json& args) -> Result<Json> {
          if (name == "Fail") return fail("отказ");
          return Json{{"name", std::string(name)}, {"args", args}};
        },
        host, "",
        {{"index.html", "<html><head><title>T</title></head><body></body></html>"},
         {"assets/app-0123abcd.js", "console.log(1)"},
         {"logo.svg", "<svg/>"}});
    check(made.has_value(), "the interface is not made");
    iface = *made;
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    stop = cancel;
    app::LoopbackTimings timings;
    timings.headerTimeout = std::chrono::milliseconds(300);
    timings.idleTimeout = std::chrono::milliseconds(50);
    timings.shutdownGrace = std::chrono::milliseconds(200);
    timings.writeTimeout = std::chrono::milliseconds(500);
    timings.keepAliveInterval = std::chrono::milliseconds(50);
    thread = std::thread(
        [this, timings] { (void)app::serveLocalInterface(*iface, listener, ctx, timings); });
  }
  ~Server() {
    // Cancelling ctx is the signal for the serving call to end, so it comes before join; the
    // listener is closed only after the thread has finished with it.
    stop();
    thread.join();
    listener.close();
  }

  app::LocalListener listener;
  std::string host;
  std::shared_ptr<app::LocalInterface> iface;
  Context ctx = Context::background();
  CancelFunc stop;
  std::thread thread;
};

Server& server() {
  static Server s;
  return s;
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement containing from is not replaced
  // again: with a match at 6 and a 14-character host, it goes on from 20. An empty from would
  // match forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::vector<std::string> seeds() {
  // Ends without the blank line, so each seed built on it adds its own framing header and body.
  const std::string api =
      "POST /api/Echo HTTP/1.1\r\nHost: {HOST}\r\nCookie: talvex_session={COOKIE}\r\n"
      "X-Talvex-Preview: 1\r\nContent-Type: application/json\r\n";
  return {
      api + "Content-Length: 18\r\n\r\n{\"args\":[1,\"два\"]}",
      api + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"arg\r\n8\r\ns\":[true]}\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: {HOST}\r\nAccept-Encoding: gzip\r\n\r\n",
      "GET /assets/app-0123abcd.js HTTP/1.1\r\nHost: {HOST}\r\nRange: bytes=2-5\r\nConnection: "
      "close\r\n\r\n",
      "HEAD /logo.svg HTTP/1.1\r\nHost: {HOST}\r\n\r\nGET /%D0%BF HTTP/1.1\r\nHost: {HOST}\r\n\r\n",
      "GET /events HTTP/1.1\r\nHost: {HOST}\r\nCookie: talvex_session={COOKIE}\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
  };
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvex;
  fuzz::Server& s = fuzz::server();
  std::string request(reinterpret_cast<const char*>(data), size);
  request = fuzz::replaced(fuzz::replaced(std::move(request), "{HOST}", s.host), "{COOKIE}",
                           s.iface->cookie());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::check(fd >= 0, "no socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(s.listener.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{2, 0};  // a ceiling for a hang: every connection ends well before
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      // send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed connection
      // into an error instead of a SIGPIPE that would kill the process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The answer is drained and dropped until recv returns 0 at the server's close, or -1 on an
    // error or timeout.
    char buffer[16384];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}

/*
 * Answers each TLS connection on a loopback port with one scripted HTTP/1.1 response, then closes
 * it. The constructor makes a key and self-signed certificate, writes the certificate out for
 * clients, opens the port and starts the accept thread, which gives each accepted socket its own
 * thread in serve(). There the request head is parsed and recorded, a copy of the handler is
 * called, and the answer is written in the pieces and pauses it asks for. mu_ guards the stop
 * flag, handler, request log and thread list; cv_ cuts pauses short once the destructor sets the
 * flag.
 */
#include "testkit/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace talvex::testkit {

// Owns the OpenSSL objects. The free functions accept null, so a constructor that throws halfway
// still releases what it had made.
struct FakeTlsServer::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  // Adds a copy at the end (-1), so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, valid for a day.
void makeCertificate(EVP_PKEY*& key, X509*& cert) {
  key = EVP_EC_gen("P-256");
  require(key != nullptr, "key");
  cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, with CA:TRUE and keyCertSign below, lets the one certificate be both
  // the server's and the client's trust anchor.
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients match an IP address against this entry, so the CN alone would not do.
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  require(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 404:
    return "Not Found";
  default:
    return "Status";
  }
}

}  // namespace

TlsResponse TlsResponse::redirect(const std::string& location, int status) {
  TlsResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

FakeTlsServer::FakeTlsServer(const std::filesystem::path& certFolder, Handler handler)
    : caFile_(certFolder / "test-ca.pem"), tls_(std::make_unique<Tls>()),
      handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes must not end the test process
  makeCertificate(tls_->key, tls_->cert);
  FILE* f = std::fopen(caFile_.c_str(), "w");
  require(f != nullptr, "certificate file");
  PEM_write_X509(f, tls_->cert);
  std::fclose(f);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  require(tls_->ctx != nullptr, "context");
  require(SSL_CTX_use_certificate(tls_->ctx, tls_->cert) == 1, "use certificate");
  require(SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key) == 1, "use key");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listenFd_ >= 0, "socket");
  // The port stays 0, so the kernel picks a free one; getsockname() reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(::listen(listenFd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the socket, context and handler set up above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeTlsServer::~FakeTlsServer() {
  {
    // The flag is set before shutdown() wakes accept4(), so the accept loop finds it and returns.
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  // With the accept thread joined, the list can no longer grow. It is joined without mu_, which
  // the connection threads may still need to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
}

std::string FakeTlsServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<TlsRequest> FakeTlsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeTlsServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// A connection that has already copied the old handler still answers with it.
void FakeTlsServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool FakeTlsServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for() returns the value of stop_, hence the negation; if it is already set, this returns
  // false at once.
  return !cv_.wait_for(lock, d, [&] { return stop_; });
}

void FakeTlsServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeTlsServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    finish();
    return;
  }
  std::string head;
  char buf[4096];
  // The head may arrive over several reads. One that reaches 64 KiB without a blank line is parsed
  // as it stands.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      finish();
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  TlsRequest request;
  {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
    // 4: "/a?x=1".
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string h = head.substr(pos, end - pos);
      const std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.erase(0, 1);
        // A repeated header keeps its last value.
        request.headers[name] = value;
      }
      pos = end + 2;
    }
  }
  Handler handler;
  {
    // The handler is copied under the lock but called outside it, so it may itself call requests()
    // or setHandler() without deadlock, and its own request is already recorded.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  TlsResponse r = handler ? handler(request) : TlsResponse{404, {}, "", 0, {}, 0, {}};
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  // A 10-byte body with missingBytes 5 declares 15. A stalled answer also declares its full
  // length, so the client keeps waiting.
  out += "Content-Length: " + std::to_string(r.body.size() + r.missingBytes) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : r.headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n";
  bool alive = writeAll(ssl, out);
  std::string_view body = r.body;
  if (r.stallAfter) body = body.substr(0, std::min(*r.stallAfter, body.size()));
  // A 10-byte body with chunk 4 goes out as 4, 4 and 2 bytes, with two pauses: none follows the
  // last piece.
  const std::size_t piece = r.chunk == 0 ? body.size() : r.chunk;
  while (alive && !body.empty()) {
    const std::string_view part = body.substr(0, std::min(piece, body.size()));
    alive = writeAll(ssl, part);
    body.remove_prefix(part.size());
    if (alive && r.pause.count() > 0 && !body.empty()) alive = pause(r.pause);
  }
  if (alive && r.stallAfter) {
    // Nothing more until the client closes its side or the server stops.
    while (pause(std::chrono::milliseconds(20))) {
      // A closed connection also polls as readable, and the zero timeout leaves the waiting to
      // pause(), which notices a stop.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
  }
  finish();
}

}  // namespace talvex::testkit

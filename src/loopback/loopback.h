// The loopback interface: the web interface, the application's operations and an event stream
// served over plain HTTP on 127.0.0.1, for a browser (preview mode) or a local automation client
// (beside the desktop window).
//
// One request handler guards every request (Host, Origin, Sec-Fetch-Site, the session cookie,
// method and headers) before it serves interface files, a call "/api/<name>" or the stream
// "/events". The session cookie is handed out only with the interface's page.
//
// Thread contract: LocalInterface is thread-safe (broadcast may be called from any thread, also
// while serving); its fields are fixed at construction. serveLocalInterface blocks the calling
// thread; a few threads of its own run every connection, and the App's calls run on a pool.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace talvex::app {

class App;

// Runs one operation by name with its array of arguments (the dispatch).
using Invoker = std::function<Result<Json>(std::string_view name, const Json& args)>;

// A call's answer: 200 {"data": result} or 400 {"error": text}; compact, one trailing line break,
// <, > and & written as \u003c, \u003e, \u0026, invalid UTF-8 replaced.
struct APIReply {
  int status = 200;
  std::string body;
};
// Runs one operation and writes its answer (the App's reports of a whole project are written
// straight from their records, see answerAppCall).
using ReplyInvoker = std::function<APIReply(std::string_view name, const Json& args)>;

// The web interface's built files by path below its root ("index.html", "assets/app.js").
using InterfaceFiles = std::map<std::string, std::string, std::less<>>;

// The interface files built into the program: the web interface's built tree
// (cmake/Frontend.cmake).
const InterfaceFiles& embeddedInterfaceFiles();

// The compressed forms of an interface file that the build made (empty where it made none: a
// form is kept only where it is clearly smaller).
struct EncodedForms {
  std::string gzip;
  std::string brotli;
};
// By the path of the file they stand for.
using EncodedInterfaceFiles = std::map<std::string, EncodedForms, std::less<>>;
// The forms built into the program beside embeddedInterfaceFiles.
const EncodedInterfaceFiles& embeddedEncodedFiles();
// The forms of `encoded` whose file in `files` holds exactly the bytes they were made from.
EncodedInterfaceFiles encodedFormsOf(const InterfaceFiles& files,
                                     const InterfaceFiles& original = embeddedInterfaceFiles(),
                                     const EncodedInterfaceFiles& encoded = embeddedEncodedFiles());

// The content coding to answer with under the request's Accept-Encoding ("br", "gzip"), of the
// forms that the file has; Brotli before gzip at equal weight; empty: the file as it is.
std::string_view chooseContentCoding(std::string_view acceptEncoding, const EncodedForms& forms);

// A file whose name carries a content hash from the build ("assets/index-BWr-LnLa.js"): it never
// changes under that name, so it may be cached for good.
bool isHashedAsset(std::string_view name);

// The kernel's socket tables ("/proc/net/tcp", "/proc/net/tcp6") by path, as text; nothing when
// one cannot be read. Tests give their own.
using SocketTableReader = std::function<std::optional<std::string>(const std::string& path)>;
// Reads the file itself.
std::optional<std::string> readSocketTable(const std::string& path);

// One end of a TCP connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d, network byte order) and a
// port.
struct SocketEnd {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const SocketEnd&) const = default;
};
// An IPv4 end (address and port in host byte order).
SocketEnd ipv4End(std::uint32_t address, std::uint16_t port);

// The user id owning the socket at the client's end of a loopback connection: the row of the
// socket tables whose local end is `client` and whose remote end is `server` (an IPv6 socket
// connected to the mapped IPv4 address stands in the tcp6 table). Nothing when no row matches.
std::optional<std::uint32_t> socketOwner(const SocketTableReader& read, const SocketEnd& client,
                                         const SocketEnd& server);

// The owner of the socket at the client's end asked of the kernel for that one socket (its socket
// diagnostics), without reading the whole tables: nothing when no socket matches; `unavailable`
// is set when the kernel could not be asked.
std::optional<std::uint32_t> askSocketOwner(const SocketEnd& client, const SocketEnd& server,
                                            bool& unavailable);

// Limits of the server. The defaults are the program's; tests shorten them.
struct LoopbackTimings {
  // For a request's whole header (from the connection's start, or from the first byte of a
  // later request on a kept-alive connection).
  std::chrono::milliseconds headerTimeout{5000};
  // For the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{60000};
  // Open requests may finish within this after the serving context ends (idle connections and
  // event streams close at once); then every connection is closed.
  std::chrono::milliseconds shutdownGrace{5000};
  // For each part of an answer to go out, and for each stream message: a client that stops
  // reading loses its connection instead of holding its handler for ever, while one that keeps
  // reading gets the whole answer however long it takes.
  std::chrono::milliseconds writeTimeout{10000};
  // Between keep-alive comments of an event stream.
  std::chrono::milliseconds keepAliveInterval{20000};
  // For a call's whole body, from the end of its header.
  std::chrono::milliseconds bodyTimeout{30000};
  // After this much of a body's time, the body must have come at no less than minBodyRate bytes a
  // second on average (or be complete), else the connection is closed.
  std::chrono::milliseconds bodyRateGrace{3000};
  std::size_t minBodyRate = 1024;
  // After an answer that ends the connection, what the client still sends is read and dropped
  // for at most this long in all, so that it receives the answer instead of a reset.
  std::chrono::milliseconds lingerTimeout{1000};
  // Connections served at once, event streams not counted; 0: as many as the descriptor limit
  // allows (raised towards its hard limit), up to 16384. A newcomer beyond it takes the place of
  // the connection that matters least: one dropping what a client sent after its last answer,
  // else the oldest that never sent a byte, else the idle one with the fewest answers, idle for
  // longest, else the unfinished request that came slowest. Calls being answered are never closed
  // for it, nor connections younger than the settle time (an idle one: idle for less than a tenth
  // of it); while one that never sent a byte is that young, or every place is taken by those,
  // newcomers wait in the kernel's queue.
  int maxConnections = 0;
  // Event streams open at once; 0: as many as connections (fewer when descriptors are short). A
  // new stream beyond it closes one older than the settle time: a stalled one first, else one
  // whose request named no page session, else one of the page session holding the most streams,
  // the one that has lived least of them; the stream that has lived longest goes only when it
  // stalls. With none to close it is refused with 503.
  int maxStreams = 0;
  // Calls inside the App at once; a further call waits its turn, in the order the calls came. Calls
  // that wait on the network or a long task take at most three quarters of them; the reports of a
  // whole project (GetProject, GetLatestProject, GetProjectCheck) at most two, and one that waits
  // for its turn holds no place meanwhile.
  int maxCalls = 32;
  // Bytes of the calls' answers being written at once, beyond which a further report of a whole
  // project waits (in the order the calls came) until answers are written or their connections
  // close: slow readers hold at most this much of the process's memory, and what they held goes
  // back when they leave.
  std::size_t maxAnswerBytes = std::size_t{128} << 20;
  // A connection connected or reading for less than this keeps its place at the bound: it had no
  // time to show what it is (a client whose first bytes are not read yet, or one whose request
  // has just begun); so does one idle for a tenth of it after an answer, an event stream younger
  // than this at the stream limit, and a stream's write that lasts this long counts as stalled.
  std::chrono::milliseconds settleTime{1000};
  // Where the owner of a client's socket is looked up; only the program's own user is served.
  // Empty: the kernel is asked for the one socket (askSocketOwner), the tables read only when it
  // cannot be asked.
  SocketTableReader socketTables;
  // Told of each call that waits for its turn, with its name, when it begins to wait.
  std::function<void(std::string_view name)> callWaitsForTesting;
};

// A listening TCP socket on 127.0.0.1 (IPv4 only). Move-only; closes on destruction.
class LocalListener {
public:
  LocalListener() = default;
  explicit LocalListener(int fd) : fd_(fd) {}
  ~LocalListener() { close(); }
  LocalListener(LocalListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  int fd() const { return fd_; }
  // The bound port, 0 when closed.
  int port() const;
  void close();

private:
  int fd_ = -1;
};

// Opens a listening socket on "127.0.0.1:<port>"; port 0 lets the system choose. Error:
// "открыть локальный интерфейс: %w".
[[nodiscard]] Result<LocalListener> listenLoopback(int port);

class LocalInterface {
public:
  // Prefer newLocalInterface. `host` is "127.0.0.1:<port>", the only Host header accepted.
  LocalInterface(ReplyInvoker reply, std::string host, std::string vantrelSource,
                 InterfaceFiles files, std::string cookie);
  LocalInterface(const LocalInterface&) = delete;
  LocalInterface& operator=(const LocalInterface&) = delete;

  const std::string& host() const { return host_; }
  // The session cookie's value: 64 lower-case hexadecimal digits, fixed for the process.
  const std::string& cookie() const { return cookie_; }
  const std::string& vantrelSource() const { return vantrelSource_; }
  const InterfaceFiles& files() const { return files_; }
  // The compressed forms of those files (the program's built ones only).
  const EncodedInterfaceFiles& encodedFiles() const { return encoded_; }
  // The page's Content-Security-Policy (pagePolicy of its "index.html").
  const std::string& policy() const { return policy_; }
  // The answer of one call; an exception escaping the operation answers "внутренняя ошибка: ...".
  APIReply reply(std::string_view name, const Json& args) const;

  // Offers the event {"name", "payload"} to every open stream without waiting. A stream whose
  // queue already holds 128 messages is dropped (its stream ends); the others are unaffected.
  // An event that cannot be encoded is dropped for all.
  void broadcast(std::string_view name, const Json& payload);

  // One open event stream's queue.
  struct Subscriber {
    // Asks the stream's connection to take messages; called under the interface's mutex, never
    // blocks. Constant after construction.
    std::function<void()> wake;
    std::mutex mu;
    std::deque<std::string> queue;  // guarded by mu; oldest first
    bool closed = false;            // guarded by mu; set when the stream was dropped
    bool wakePending = false;       // guarded by mu
  };
  static constexpr std::size_t kSubscriberQueue = 128;

  // A page's own session: a value handed out with each load of the page (its cookie
  // "talvex_page"), by which that page's event stream is told from others' at the stream limit.
  // The latest kPageSessions handed out are known.
  static constexpr std::size_t kPageSessions = 32;
  std::string newPageSession();
  bool isPageSession(std::string_view value) const;
  void subscribe(const std::shared_ptr<Subscriber>& s);
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  std::size_t subscriberCount() const;

private:
  // Constant after construction.
  const ReplyInvoker reply_;
  const std::string host_;
  const std::string vantrelSource_;
  const InterfaceFiles files_;
  const EncodedInterfaceFiles encoded_;
  const std::string cookie_;
  const std::string policy_;

  mutable std::mutex mu_;                              // taken before any Subscriber::mu
  std::set<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_
  std::deque<std::string> pageSessions_;               // oldest first; guarded by mu_
};

// An interface with a fresh session cookie from the secure random source. `files` are the
// interface's files (the built-in ones in the program).
[[nodiscard]] Result<std::shared_ptr<LocalInterface>>
newLocalInterface(Invoker invoke, std::string host, std::string vantrelSource,
                  InterfaceFiles files = embeddedInterfaceFiles());
// The same over the App's dispatch.
[[nodiscard]] Result<std::shared_ptr<LocalInterface>> newLocalInterface(App& app, std::string host,
                                                                        std::string vantrelSource);

struct PreparedInterface {
  std::shared_ptr<LocalInterface> iface;
  LocalListener listener;
};

// Checks the port (as given on the command line, before any narrowing), opens the listening socket
// and makes the interface. Errors: "порт должен быть от 1024 до 65535"; "открыть локальный
// интерфейс: %w".
[[nodiscard]] Result<PreparedInterface>
prepareLocalInterface(std::int64_t port, std::string vantrelSource, Invoker invoke,
                      InterfaceFiles files = embeddedInterfaceFiles());
// The same over the App's dispatch; on success the App's event sink becomes the interface's
// broadcast (for good: the sink keeps the interface alive).
[[nodiscard]] Result<PreparedInterface> prepareLocalInterface(App& app, std::int64_t port,
                                                              std::string vantrelSource);

// Serves `listener` until `ctx` ends, then stops listening at once (new clients are refused, not
// queued), closes idle connections and event streams, lets open requests finish within the grace
// time and closes every connection that is left. Returns only once every connection's handler has
// ended (a call already inside the App is waited for), so the caller may close the App afterwards.
// None on an orderly stop; the accept error otherwise. The listener's descriptor stays open (its
// owner closes it).
//
// A connection from a process of another user is refused before its request is read: 403
// "Доступ разрешён только программам текущего пользователя".
[[nodiscard]] Status serveLocalInterface(LocalInterface& iface, LocalListener& listener,
                                         const Context& ctx, LoopbackTimings timings = {});

// The preview mode: prepares the interface, runs the App's start step without a window, serves
// until the process receives SIGINT, SIGTERM or SIGHUP, then closes the socket. The caller closes
// the App.
[[nodiscard]] Status runPreview(App& app, std::int64_t port, std::string vantrelSource);

APIReply writeAPI(const Result<Json>& result);

// What a failed call answers beside its error text, on the loopback and the window's bridge alike:
// a failed import's counts so far (ImportReportDetail); nothing for any other failure.
std::optional<Json> errorAnswerData(const Error& error);

// An App call as the loopback answers it. GetProject, GetLatestProject and GetProjectCheck write
// their report straight from its records into the answer, without a JSON tree, and at most two
// such reports are read and written at once in the process (a third waits): one report of a large
// project is tens of megabytes of text. Every other operation goes through the dispatch and
// writeAPI. The answers are the same either way.
APIReply answerAppCall(App& app, std::string_view vantrelSource, std::string_view name,
                       const Json& args);

// An App call's value as JSON text, for the window's bridge: the reports of a whole project
// written from their records as answerAppCall writes them (under the same limit), every other
// operation's value dumped. The value is the same as invoke's. Errors: invoke's.
[[nodiscard]] Result<std::string> answerAppCallText(App& app, std::string_view vantrelSource,
                                                    std::string_view name, const Json& args);

// The stream message {"name": name, "payload": payload} written as writeAPI writes, without the
// line break; nothing when the payload cannot be encoded.
std::optional<std::string> encodeEventMessage(std::string_view name, const Json& payload);

// The arguments of a call body {"args": [...]} (an empty array when "args" is null or absent).
// Errors: "неверный JSON"; "после JSON есть лишние данные".
[[nodiscard]] Result<Json> decodeCallBody(std::string_view body);

// What the interface files answer for a GET or HEAD of `path` (decoded, beginning with "/"),
// for paths other than the page itself. `range` is the request's Range header, empty if none.
// A file with compressed forms in `encoded` is answered with "Vary: Accept-Encoding", and, when
// the whole file is asked for, in the form that `acceptEncoding` allows best. A hashed asset is
// answered with "Cache-Control: public, max-age=31536000, immutable".
struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
StaticReply serveInterfaceFile(const InterfaceFiles& files, std::string_view path,
                               std::string_view range, std::string_view acceptEncoding = {},
                               const EncodedInterfaceFiles* encoded = nullptr);

// The page with the transport marker placed in its first "<head>"; unchanged without one.
std::string injectTransportMarker(std::string_view page);

// The Content-Security-Policy of the page: scripts, styles, fonts, images and connections of its
// own origin only, its inline scripts (a "<script>" without "src") by their SHA-256 digests, no
// plug-ins, no base or form targets, and no frame may hold it.
std::string pagePolicy(std::string_view page);
// The page carrying the same policy in a meta element right after its first "<head>", for a page
// served with no headers (the window's own scheme); a frame's ancestors are not named there, as a
// meta element cannot name them. Unchanged without a "<head>".
std::string withPolicyMeta(std::string_view page);

// The value of the first cookie `name` in the Cookie header values, in order; nothing if none.
std::optional<std::string> findCookie(const std::vector<std::string>& cookieHeaders,
                                      std::string_view name);

// The percent-decoded path; nothing when an escape is malformed.
std::optional<std::string> decodeURLPath(std::string_view path);

}  // namespace talvex::app

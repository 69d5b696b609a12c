// What the loopback server's parts share: the names of Asio and Beast, the limits of a request,
// and the helpers of its answers. Internal to the loopback library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/error.h"
#include "loopback/loopback.h"

namespace talvex::app::serving {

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

inline Error systemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::system_category().message(err)));
}

// The request's bytes break HTTP's rules (or outgrow what is held of them), as against the client
// having gone.
inline bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

inline std::string chunk(bool chunked, std::string_view data) {
  if (!chunked) return std::string(data);
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

inline SocketEnd endOf(const tcp::endpoint& e) {
  if (e.address().is_v4()) return ipv4End(e.address().to_v4().to_uint(), e.port());
  SocketEnd end;
  end.address = e.address().to_v6().to_bytes();
  end.port = e.port();
  return end;
}

}  // namespace talvex::app::serving

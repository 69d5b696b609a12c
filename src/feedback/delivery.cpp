/*
 * Posts one prepared message and turns the service's answer into either a receipt or one of the
 * delivery errors. The checks run from cheap to detailed: status, then headers and size, then the
 * body as strict JSON, then the agreement of the duplicate flag with the status. The first check
 * that fails decides the error, and the message is posted once per call. The helpers work on views
 * of the caller's text and keep no state between calls.
 */
#include "feedback/delivery.h"

#include <set>
#include <vector>

#include "core/json.h"
#include "core/version.h"
#include "feedback/errors.h"
#include "feedback/json.h"
#include "feedback/rules.h"

namespace talvex::feedback {
namespace {

// One byte below the transport's default limit of 65537, so a body of 65537 bytes arrives uncut
// and is still refused here, while 65536 passes.
constexpr std::size_t kMaxReceiptBytes = 65536;

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lowerASCII(c);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A character of an RFC 2045 token: visible ASCII but the specials.
bool isTokenChar(char c) {
  // Bytes from 0x80 up fail either way: they are negative where char is signed, and above 0x7F
  // where it is not.
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
  case '(':
  case ')':
  case '<':
  case '>':
  case '@':
  case ',':
  case ';':
  case ':':
  case '\\':
  case '"':
  case '/':
  case '[':
  case ']':
  case '?':
  case '=':
    return false;
  default:
    return true;
  }
}

// Moves `s` past the token. An empty result means `s` did not start with a token character and is
// unchanged.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n]))
    ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !consumeToken(s).empty();
  for (std::size_t i = 1; i < s.size(); ++i) {
    // The escaped character is skipped unseen, so \" does not close the string. A backslash at the
    // very end runs out of the loop and fails.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    } else if (static_cast<unsigned char>(s[i]) < ' ' && s[i] != '\t') {
      return false;
    }
  }
  return false;
}

bool wellFormedParameters(std::string_view rest) {
  std::set<std::string> names;
  while (true) {
    rest = trimBlanks(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = trimBlanks(rest);
    if (rest.empty()) return true;  // a trailing ";"
    std::string name = lowerASCII(consumeToken(rest));
    // Names are compared in lower case, so "; a=1; A=2" is refused as a repeat.
    if (name.empty() || !names.insert(name).second) return false;
    rest = trimBlanks(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    rest = trimBlanks(rest);
    if (!consumeValue(rest)) return false;
  }
}

// The answer's body as a receipt: a JSON object of exactly "id", "receivedAt" and "duplicate",
// strictly read, passing the receipt rules, with a duplicate flag given.
Result<FeedbackReceipt> readReceipt(const std::string& body) {
  auto json = feedbackUniqueJSON(body);
  if (!json) return fail(json.error());
  // Size three plus the three names proves there is no other key. Presence needs its own test
  // because the reader takes a missing key without complaint.
  if (!json->is_object() || json->size() != 3 || !json->contains("id") ||
      !json->contains("receivedAt") || !json->contains("duplicate")) {
    return fail(errors::kBadReceipt);
  }
  FeedbackReceipt receipt;
  if (auto st = readStrict(*json, receipt); !st) return fail(st.error());
  if (auto st = validateFeedbackReceipt(receipt); !st) return fail(st.error());
  // A null passes the key test above but leaves the flag empty, and deliver dereferences it
  // without asking.
  if (!receipt.duplicate) return fail(errors::kBadReceipt);
  return receipt;
}

}  // namespace

bool isJSONMediaType(std::string_view contentType) {
  std::size_t semicolon = contentType.find(';');
  std::string_view base = contentType.substr(0, semicolon);
  if (lowerASCII(trimBlanks(base)) != "application/json") return false;
  // The part handed on keeps its leading ";", which wellFormedParameters expects before each
  // parameter.
  return semicolon == std::string_view::npos || wellFormedParameters(contentType.substr(semicolon));
}

Result<FeedbackReceipt> deliver(const Context& ctx, HttpPostClient& client,
                                const std::string& endpoint, const std::string& wire) {
  static const std::vector<std::string> headers = {
      "Content-Type: application/json", "Accept: application/json", "Accept-Encoding: identity",
      std::string("User-Agent: Talvex/") + kVersion,
      // The body goes with the request at once: no wait for a "100 Continue".
      "Expect:"};
  auto response = client.post(ctx, endpoint, wire, headers);
  if (!response) {
    // This identity means nothing was posted. After any other failure, a cancelled context
    // included, the service may already have the message.
    if (is(response.error(), ErrRequestNotBuilt))
      return fail(Error::withCause(errors::kCannotSend, response.error()));
    return fail(Error::withCause(errors::kNoAnswer, response.error()));
  }
  const HttpPostResponse& r = *response;
  if (r.status == 409) return fail(errors::kConflict);
  if (r.status == 429) return fail(errors::kRateLimited);
  // Redirects end here too, since the client does not follow them.
  if (r.status != 200 && r.status != 201) return fail(errors::kNotAccepted);

  // The transport does not decode bodies, so any encoding but identity would leave unreadable
  // bytes for the JSON reader.
  const bool plainAnswer = r.contentType && isJSONMediaType(*r.contentType) &&
                           (!r.location || r.location->empty()) &&
                           (!r.contentEncoding || trimBlanks(*r.contentEncoding).empty() ||
                            lowerASCII(trimBlanks(*r.contentEncoding)) == "identity") &&
                           !r.bodyCut && r.body.size() <= kMaxReceiptBytes;
  if (!plainAnswer) return fail(errors::kReceiptRefused);
  auto receipt = readReceipt(r.body);
  if (!receipt) return fail(Error::withCause(errors::kReceiptRefused, receipt.error()));
  // Status 200 needs duplicate true and 201 needs false; 200 with false is refused.
  if (*receipt->duplicate != (r.status == 200)) return fail(errors::kReceiptRefused);
  return receipt;
}

}  // namespace talvex::feedback

/*
 * Defines what a valid form, message and receipt are, and builds the identifiers, diagnostics and
 * times that go into them. The form rules have two strengths, lenient for a draft and strict for a
 * message; payload validation turns the message back into a form and applies the strict ones, so
 * both share the same limits. The diagnostics builder forces application state into the word lists
 * and ranges that the validator checks, so a change to a list or limit acts on both sides. Text
 * shapes are checked by small scanners that advance a position, and the caller must then see that
 * nothing is left over.
 */
#include "feedback/rules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/unicode.h"
#include "core/version.h"
#include "feedback/errors.h"

namespace talvex::feedback {
namespace {

// Title and description limits count characters, the address limit counts bytes: a title of 140
// Cyrillic letters takes 280 bytes and still fits.
constexpr std::size_t kMaxTitle = 140;
constexpr std::size_t kMaxDescription = 4000;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMinTitle = 3;
constexpr std::size_t kMinDescription = 20;
constexpr std::int64_t kMaxCounter = 2147483647;
constexpr std::int64_t kMaxSlots = 100;
// Equals the number of words in kServices; since repeats are refused, adding a service there means
// raising this too.
constexpr std::size_t kMaxServices = 4;

using namespace std::string_view_literals;

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

constexpr std::array kTypes = {"bug"sv, "idea"sv};
constexpr std::array kCategories = {"positions"sv, "wordstat"sv, "import"sv,   "interface"sv,
                                    "reports"sv,   "updates"sv,  "features"sv, "other"sv};
constexpr std::array kPlatforms = {"windows"sv, "darwin"sv, "linux"sv};
constexpr std::array kArches = {"amd64"sv, "arm64"sv, "386"sv};
constexpr std::array kServices = {"xmlriver"sv, "xmlstock"sv, "xmlproxy"sv, "parsec"sv};
// This list and the two below must keep "unknown": the builder falls back to it for a status it
// does not find.
constexpr std::array kServiceStatuses = {"idle"sv,           "ready"sv, "checking"sv, "paused"sv,
                                         "not_configured"sv, "error"sv, "unknown"sv};
constexpr std::array kUpdateStatuses = {"idle"sv,       "not_configured"sv, "checking"sv,
                                        "error"sv,      "current"sv,        "available"sv,
                                        "downloaded"sv, "downloading"sv,    "unknown"sv};
constexpr std::array kWorkspaceStatuses = {"not_configured"sv, "syncing"sv, "ready"sv, "error"sv,
                                           "unknown"sv};

#if defined(__clang__)
constexpr std::string_view kRuntimeWord = "clang";
// Expands to three arguments, which together with the word fill the four placeholders in
// feedbackRuntimeVersion.
#define TALVEX_RUNTIME_VERSION __clang_major__, __clang_minor__, __clang_patchlevel__
#else
constexpr std::string_view kRuntimeWord = "gcc";
#define TALVEX_RUNTIME_VERSION __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
// No allowed word: such a build prepares messages without diagnostics only.
constexpr std::string_view kArch = "";
#endif

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLowerHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Consumes one or more digits at `pos`.
bool digits(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos]))
    ++pos;
  return pos > start;
}

// "^[0-9]+\.[0-9]+\.[0-9]+$"
bool isVersion(std::string_view s) {
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    if (!digits(s, pos)) return false;
  }
  // Anything left over refuses the text: "1.2.3-rc1" stops at position 5 of 9. Leading zeros and
  // numbers of any length pass.
  return pos == s.size();
}

// Each character of `s` against a pattern of 'h' (lower-case hex), 'd' (digit) or a literal.
bool matchesShape(std::string_view s, std::string_view shape) {
  // Equal lengths keep shape[i] in range and rule out trailing text.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char p = shape[i];
    // 'h' and 'd' in a shape always stand for a class, so a shape cannot ask for these two letters
    // literally.
    if (p == 'h' ? !isLowerHex(s[i]) : p == 'd' ? !isDigit(s[i]) : s[i] != p) return false;
  }
  return true;
}

// "^TVX-[0-9]{8}-[a-f0-9]{12}$"
bool isReceiptID(std::string_view s) {
  // The eight digits are not checked as a date, so 99999999 in that place passes.
  return matchesShape(s, "TVX-dddddddd-hhhhhhhhhhhh");
}

// Tab, line feed and carriage return are the only control characters a text may hold.
bool hasForbiddenControl(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, bytes of non-ASCII characters are negative and would count as below
    // 0x20 without this cast.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
  }
  return false;
}

// RFC 5322 atext: a visible character other than the specials; any non-ASCII character (valid
// UTF-8 is checked separately).
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c < '!' || c > '~') return false;
  switch (c) {
  case '(':
  case ')':
  case '<':
  case '>':
  case '[':
  case ']':
  case ':':
  case ';':
  case '@':
  case '\\':
  case ',':
  case '"':
  case '.':
    return false;
  default:
    return true;
  }
}

// dot-atom: atext runs joined by single dots.
bool consumeDotAtom(std::string_view s, std::size_t& pos) {
  while (true) {
    std::size_t start = pos;
    while (pos < s.size() && isAtext(static_cast<unsigned char>(s[pos])))
      ++pos;
    // An empty run refuses a leading, doubled or trailing dot: in "a." the scan restarts after the
    // dot, finds nothing and fails.
    if (pos == start) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      continue;
    }
    return true;
  }
}

// domain-literal: "[" dtext* "]", dtext being visible ASCII but "[", "]" and "\".
bool consumeDomainLiteral(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '[') return false;
  ++pos;
  while (pos < s.size() && s[pos] != ']') {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < '!' || c > '~' || c == '[' || c == '\\') return false;
    ++pos;
  }
  // The loop ended without a closing bracket. The content itself may be empty and is not checked
  // as a network address.
  if (pos >= s.size()) return false;
  ++pos;
  return true;
}

}  // namespace

Result<std::string> feedbackUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes gives 1 only on success; going on after a failure could turn the zeroed array into
  // an identifier.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail(errors::kNoIdentifier);
  // Sets the version 4 nibble and the two variant bits that isFeedbackIdentifier looks for: 0xAB
  // becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  auto hex = [&](std::size_t from, std::size_t to) {
    return hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()) + from, to - from));
  };
  // Groups of 4, 2, 2, 2 and 6 bytes give 8-4-4-4-12 hex digits.
  return hex(0, 4) + "-" + hex(4, 6) + "-" + hex(6, 8) + "-" + hex(8, 10) + "-" + hex(10, 16);
}

bool isFeedbackIdentifier(std::string_view text) {
  if (!matchesShape(text, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) return false;
  // Position 19 is the first digit of the fourth group (8+1+4+1+4+1); the shape match above
  // guarantees that it exists.
  char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool isBareEmailAddress(std::string_view text) {
  // Needed first, because isAtext accepts any byte from 0x80 up without looking at the sequence.
  if (!isValidUTF8(text)) return false;
  std::size_t pos = 0;
  if (!consumeDotAtom(text, pos)) return false;
  if (pos >= text.size() || text[pos] != '@') return false;
  ++pos;
  // The domain needs no dot, so "a@b" passes. A display form such as "Ann <a@b>" has already
  // failed, since a blank follows the first atom where '@' is required.
  bool domain = pos < text.size() && text[pos] == '[' ? consumeDomainLiteral(text, pos)
                                                      : consumeDotAtom(text, pos);
  return domain && pos == text.size();
}

Result<FeedbackInput> feedbackNormalizeInput(bool strict, const FeedbackInput& form) {
  // The copy carries includeDiagnostics over; the texts are trimmed before any check, so
  // surrounding blanks count towards no limit.
  FeedbackInput out = form;
  out.type = trimSpace(form.type);
  out.category = trimSpace(form.category);
  out.title = trimSpace(form.title);
  out.description = trimSpace(form.description);
  out.contactEmail = trimSpace(form.contactEmail);

  if (!oneOf(out.type, kTypes)) return fail(errors::kChooseType);
  if (!oneOf(out.category, kCategories)) return fail(errors::kChooseCategory);
  // UTF-8 is checked before characters are counted, and a broken sequence gets the same error as
  // an overlong text. The address has only its bytes counted here; its encoding is checked in the
  // strict part.
  if (!isValidUTF8(out.title) || !isValidUTF8(out.description) ||
      runeCount(out.title) > kMaxTitle || runeCount(out.description) > kMaxDescription ||
      out.contactEmail.size() > kMaxEmailBytes) {
    return fail(errors::kTooLong);
  }
  if (hasForbiddenControl(out.title) || hasForbiddenControl(out.description) ||
      hasForbiddenControl(out.contactEmail)) {
    return fail(errors::kControlCharacters);
  }
  // A draft ends here, so a short title or a half-typed address is accepted.
  if (!strict) return out;
  if (runeCount(out.title) < kMinTitle) return fail(errors::kTitleTooShort);
  if (runeCount(out.description) < kMinDescription) return fail(errors::kDescriptionTooShort);
  // The address is optional. The control character rule lets line breaks through, so they are
  // refused here for an address.
  if (!out.contactEmail.empty() && (out.contactEmail.find_first_of("\r\n") != std::string::npos ||
                                    !isBareEmailAddress(out.contactEmail))) {
    return fail(errors::kBadEmail);
  }
  return out;
}

FeedbackInput formOfPayload(const FeedbackPayload& payload) {
  FeedbackInput form;
  form.type = payload.type;
  form.category = payload.category;
  form.title = payload.title;
  form.description = payload.description;
  form.contactEmail = payload.contactEmail;
  // A payload has no flag of its own for this; the presence of the block stands for the user's
  // choice.
  form.includeDiagnostics = payload.diagnostics.has_value();
  return form;
}

Status validateFeedbackPayload(const FeedbackPayload& p) {
  if (p.schema != 2 || p.product != "talvex" || !p.consent || !isFeedbackIdentifier(p.requestId) ||
      !isFeedbackIdentifier(p.installationId) || p.attachments != 0) {
    return fail(errors::kBadMessage);
  }
  if (auto t = parseRFC3339(p.createdAt); !t) return fail(t.error());
  if (!isVersion(p.appVersion)) return fail(errors::kBadVersion);
  // Only the verdict is used: the trimmed form is dropped and the payload keeps its texts as they
  // are.
  if (auto form = feedbackNormalizeInput(true, formOfPayload(p)); !form) return fail(form.error());
  if (!p.diagnostics) return ok();

  const FeedbackDiagnostics& d = *p.diagnostics;
  // The message's version has already passed isVersion, so equality is enough for the one in the
  // block.
  if (d.app.version != p.appVersion || !oneOf(d.app.platform, kPlatforms) ||
      !oneOf(d.app.arch, kArches) || !isFeedbackRuntimeVersion(d.app.runtimeVersion) ||
      d.app.releaseChannel != "stable" || d.providers.size() > kMaxServices) {
    return fail(errors::kBadDiagnostics);
  }
  for (std::int64_t count :
       {d.jobs.queued, d.jobs.running, d.jobs.done, d.jobs.error, d.jobs.cancelled}) {
    if (count < 0 || count > kMaxCounter) return fail(errors::kBadCounters);
  }
  // The views point into the strings of `p`, which outlive the set.
  std::set<std::string_view> seen;
  for (const FeedbackProviderDiagnostics& s : d.providers) {
    // The insertion both records the identifier and refuses a second entry for the same service.
    if (!oneOf(s.id, kServices) || !seen.insert(s.id).second ||
        !oneOf(s.status, kServiceStatuses) ||
        s.successfulRequests > static_cast<std::uint64_t>(kMaxCounter) ||
        s.failedRequests > static_cast<std::uint64_t>(kMaxCounter) || s.inFlight < 0 ||
        s.inFlight > kMaxSlots || s.maxConcurrency < 0 || s.maxConcurrency > kMaxSlots) {
      return fail(errors::kBadService);
    }
  }
  if (!oneOf(d.updater.status, kUpdateStatuses) || !oneOf(d.workspace.status, kWorkspaceStatuses))
    return fail(errors::kBadStatus);
  return ok();
}

// Judges the identifier and the time only; `duplicate` may be absent and the receipt still passes.
Status validateFeedbackReceipt(const FeedbackReceipt& receipt) {
  if (!isReceiptID(receipt.id)) return fail(errors::kBadReceipt);
  if (auto t = parseRFC3339(receipt.receivedAt); !t) return fail(t.error());
  return ok();
}

FeedbackDiagnostics buildFeedbackDiagnostics(const std::vector<model::ProviderSummary>& services,
                                             const std::vector<model::JobInfo>& jobs,
                                             std::string_view updateStatus,
                                             const model::SyncInfo& sync) {
  FeedbackDiagnostics d;
  d.app.version = kVersion;
  d.app.platform = "linux";
  d.app.arch = std::string(kArch);
  d.app.runtimeVersion = feedbackRuntimeVersion();
  d.app.releaseChannel = "stable";

  d.updater.status = oneOf(updateStatus, kUpdateStatuses) ? std::string(updateStatus) : "unknown";
  d.workspace.enabled = sync.enabled;
  d.workspace.status = oneOf(sync.status, kWorkspaceStatuses) ? sync.status : "unknown";

  std::set<std::string> taken;
  for (const model::ProviderSummary& s : services) {
    // Services outside the list are left out, and of repeated ones the first wins, which keeps the
    // list within kMaxServices.
    if (!oneOf(s.id, kServices) || !taken.insert(s.id).second) continue;
    FeedbackProviderDiagnostics p;
    p.id = s.id;
    p.enabled = s.enabled;
    p.configured = s.configured;
    p.status = oneOf(s.status, kServiceStatuses) ? s.status : "unknown";
    // The type is spelled out because the counter is unsigned and the limit signed. A count of
    // 3000000000 is sent as 2147483647.
    p.successfulRequests = std::min<std::uint64_t>(s.successfulRequests, kMaxCounter);
    p.failedRequests = std::min<std::uint64_t>(s.failedRequests, kMaxCounter);
    // Out-of-range values are pulled to the nearest bound, -1 to 0 and 150 to 100, so that the
    // validator accepts them.
    p.inFlight = std::clamp<std::int64_t>(s.inFlight, 0, kMaxSlots);
    p.maxConcurrency = std::clamp<std::int64_t>(s.maxConcurrency, 0, kMaxSlots);
    d.providers.push_back(std::move(p));
  }

  for (const model::JobInfo& job : jobs) {
    // Picks the counter to raise; a job with any other status gives nullptr and is not counted.
    std::int64_t* count = job.status == "queued"      ? &d.jobs.queued
                          : job.status == "running"   ? &d.jobs.running
                          : job.status == "done"      ? &d.jobs.done
                          : job.status == "error"     ? &d.jobs.error
                          : job.status == "cancelled" ? &d.jobs.cancelled
                                                      : nullptr;
    // Stops at the limit instead of passing it, as the validator refuses larger counts.
    if (count != nullptr && *count < kMaxCounter) ++*count;
  }
  return d;
}

std::string feedbackRuntimeVersion() {
  return fmt::format("{}{}.{}.{}", kRuntimeWord, TALVEX_RUNTIME_VERSION);
}

bool isFeedbackRuntimeVersion(std::string_view s) {
  // The word is the one this build writes, so feedbackRuntimeVersion and this check must keep the
  // same form.
  if (!s.starts_with(kRuntimeWord)) return false;
  std::size_t pos = kRuntimeWord.size();
  if (!digits(s, pos) || pos >= s.size() || s[pos] != '.') return false;
  ++pos;
  if (!digits(s, pos)) return false;
  // The third number is optional: "13.2" and "13.2.0" after the word both pass, "13.2." does not.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!digits(s, pos)) return false;
  }
  for (std::string_view tag : {std::string_view("rc"), std::string_view("beta")}) {
    // One tag at most, directly after the numbers and with digits of its own: "13.2rc1" passes
    // after the word, "13.2rc" and "13.2rc1beta2" do not.
    if (s.substr(pos).starts_with(tag)) {
      pos += tag.size();
      if (!digits(s, pos)) return false;
      break;
    }
  }
  return pos == s.size();
}

std::string formatFeedbackTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so a time before 1970 keeps a non-negative time of day:
  // one millisecond before the epoch gives 23:59:59.999 of the previous day.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  // Fixed widths keep the leading zeros, so 5 ms is written as ".005".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace talvex::feedback

// The transport form of a source check: sanitising rules, encoder and strict decoder.

#include "store/source/transport.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <set>

#include "catalog/url.h"
#include "model/msgpack_detail.h"
#include "sourceprofile/compression.h"
#include "store/source/archive.h"
#include "store/source/history.h"
#include "store/source/stream.h"

namespace talvex::store {

// Cleans source snapshots of private fields, packs them with a SHA-256 and checks packed ones
// before they are sent and after they arrive. On the way out a snapshot has to be sanitised before
// encodeSourceTransport, which cleans nothing itself; the outgoing checks then refuse one that was
// not. On the way in the checks run from cheap to costly: head fields, payload hash, capped
// unpacking, then schema and corpus. Both directions share the limits and the sanitising rules
// below, so a change to either decides what is sent and also what is accepted. The functions keep
// no state between calls.
const ErrorIdentity ErrSourceTooLargeToTravel{
    "исходный снимок слишком велик для передачи на другие устройства"};

namespace {

// A Unicode control character in UTF-8 text: U+0000 to U+001F, U+007F to U+009F.
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the byte after C2 decides: C2 85 is a
    // control, C2 A0 (a no-break space) is not.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Reads the whole text as a base-10 64-bit number. Leading zeros are taken ("007" gives 7); an
// empty text, a lone "+", trailing characters as in "12px" and an overflow all give nullopt.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars does not accept a leading plus, so one is stepped over here.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// Accepts a bare host name of a search engine. Upper-case letters are refused, not folded, and so
// are '/', ':' and '@', which would make the value more than a host.
bool engineDomain(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  std::string url = "https://" + std::string(value);
  auto parsed = catalog::parseURL(url);
  // The parsed host must equal the value exactly, so a name the URL parser would read differently
  // or rewrite is refused.
  if (!parsed || parsed->hasUserInfo || parsed->hasPort || parsed->host != value) return false;
  auto first = value.substr(0, value.find('.'));
  if (first == "yandex" || first == "google") return true;
  return value.starts_with("www.google.") || value == "www.google";
}

}  // namespace

// Builds a new map from the four keys named here; other keys are dropped, and so is a listed key
// whose value breaks its rule, without an error. Returns nullopt, not an empty map, when nothing
// is left.
std::optional<std::map<std::string, std::string>>
sanitizedSourceProfile(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> kept;
  if (auto it = settings.find("region_id"); it != settings.end()) {
    // The number is written back in its plain form, so "+0213" becomes "213".
    // isSanitizedSourceSnapshot compares with this form and therefore refuses the unnormalised
    // spelling.
    if (auto v = decimal(it->second); v && *v >= 1 && *v <= 100'000'000)
      kept.emplace("region_id", std::to_string(*v));
  }
  if (auto it = settings.find("region_text"); it != settings.end()) {
    // The limit of 1200 counts bytes, not characters: Cyrillic text in UTF-8 reaches it at 600
    // letters.
    if (!it->second.empty() && it->second.size() <= 1200 && !hasControl(it->second))
      kept.emplace("region_text", it->second);
  }
  if (auto it = settings.find("check_until"); it != settings.end()) {
    if (auto v = decimal(it->second); v && *v >= 1 && *v <= 10'000)
      kept.emplace("check_until", std::to_string(*v));
  }
  if (auto it = settings.find("domain"); it != settings.end()) {
    if (engineDomain(it->second)) kept.emplace("domain", it->second);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace talvex::store

namespace talvex::store {
namespace {

constexpr std::size_t kMaxPath = 2048;
// 64 MiB of compressed bytes, checked before the payload is hashed or unpacked.
constexpr std::size_t kMaxPayload = std::size_t{64} << 20;
constexpr std::size_t kMaxUnpacked = std::size_t{128} << 20;
// What a snapshot may unpack to per byte of its payload: typed snapshots repeat far more than
// run packages (whole columns of like cells), so the bound is wide; past it the payload is a bomb.
constexpr std::size_t kMaxUnpackedRatio = 4096;
// Serves both as the corpus limit and as the array limit given to the msgpack reader in
// decodeSourceTransport.
constexpr std::size_t kMaxKeywords = 2'000'000;
constexpr std::size_t kMaxColumns = 256;
// The decoder refuses a frame that asks for a window above 2^28 bytes (256 MiB), which bounds its
// own memory apart from the output cap.
constexpr int kWindowLogMax = 28;
// Replaces the text of a cell error and is compared exactly when a payload is checked. If it
// changes, payloads that carry the former text are refused as not sanitised.
constexpr const char* kGenericCellError = "Исходная ячейка содержит ошибку";

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa7 gives 'a' and then '7'. The digits are lower
    // case, which is why decodeSourceTransport lowers the expected hash before comparing.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unpacks with the output capped while decoding, so a small bomb never grows past the cap (at
// most kMaxUnpackedRatio bytes per byte of `compressed`, and `cap`); with `out` null only counts,
// so a payload's size is known without holding its unpacked bytes. Errors: "распакованный снимок
// слишком велик" past the cap; the decoder's own texts.
Status unpackCappedInto(std::string_view compressed, std::size_t cap, std::string* out) {
  cap = sourceprofile::honestUnpackedCap(compressed.size(), kMaxUnpackedRatio, cap);
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return fail("zstd: не удалось создать декодер");
  if (auto rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(rc))
    return fail(std::string(ZSTD_getErrorName(rc)));
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  std::size_t total = 0;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // Starts non-zero so that the loop runs at least once: empty input then ends in the truncation
  // error instead of passing as an empty snapshot.
  std::size_t pending = 1;
  // Zero from the decoder means a frame is fully decoded and flushed. The loop goes on while input
  // remains, for a following frame, or while the current frame still has output or needs input.
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(pending))
      return fail(wrap("распаковать пакет снимка", Error(std::string(ZSTD_getErrorName(pending)))));
    // total never exceeds cap, so the subtraction cannot wrap. With cap 100 and total 90, a chunk
    // of 10 passes and one of 11 fails before it is appended.
    if (buffer.pos > cap - total)
      return fail(
          Error::withIdentity("распакованный снимок слишком велик", ErrSourceTooLargeToTravel));
    total += buffer.pos;
    if (out != nullptr) out->append(chunk.data(), buffer.pos);
    // All input is used, nothing came out and the frame is still open, so it was cut short;
    // another pass would have nothing to work on.
    if (buffer.pos == 0 && in.pos == in.size && pending != 0)
      return fail(wrap("распаковать пакет снимка", Error("сжатый снимок обрывается")));
  }
  return ok();
}

// Collects the output in a string; on failure the part already unpacked is dropped with it.
Result<std::string> unpackCapped(std::string_view compressed, std::size_t cap) {
  std::string out;
  if (auto st = unpackCappedInto(compressed, cap, &out); !st) return fail(std::move(st.error()));
  return out;
}

// The keys a record declares, in the names its writer uses.
const std::set<std::string_view> kSnapshotKeys = {"format",         "keywords", "keyword_flags",
                                                  "activity_known", "columns",  "settings"};
const std::set<std::string_view> kKeywordKeys = {"phrase", "active", "color"};
const std::set<std::string_view> kColumnKeys = {
    "tag",  "name", "kind",  "source_kind", "enabled",  "enabled_known", "index", "flags",
    "sort", "flag", "title", "cells",       "settings", "start",         "end"};
// A key added to the writer of a record must be added to its set here too, or strictKeys refuses
// the payloads that carry it.
const std::set<std::string_view> kCellKeys = {
    "value_known",  "position",        "frequency",       "checked_at",
    "error",        "error_code",      "error_flag",      "checking_state",
    "url",          "title",           "description",     "extra_string",
    "extra",        "extra2",          "suffix_flag",     "suffix_count",
    "suffix_flag2", "suffix_position", "suffix_position2"};

// True when every map of the record tree holds only declared keys; shapes are left to readFrom.
bool declaredKeysOnly(const msgpack::object& o, const std::set<std::string_view>& keys,
                      const msgpack::object** keywords, const msgpack::object** columns) {
  // A value that is not a map passes, because its shape is for readFrom to refuse. Callers must
  // therefore check the type themselves before they touch via.map.
  if (o.type != msgpack::type::MAP) return true;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) return false;
    std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
    if (!keys.contains(key)) return false;
    // Hands the value's address back so that strictKeys can descend without a second search. It
    // points into the unpacked tree and is valid as long as that tree is.
    if (keywords != nullptr && key == "keywords") *keywords = &kv.val;
    if (columns != nullptr && key == "columns") *columns = &kv.val;
  }
  return true;
}

// Goes down level by level: the snapshot, its keywords, its columns, then the cells of each
// column. The first undeclared key ends the walk with false.
bool strictKeys(const msgpack::object& root) {
  const msgpack::object* keywords = nullptr;
  const msgpack::object* columns = nullptr;
  if (!declaredKeysOnly(root, kSnapshotKeys, &keywords, &columns)) return false;
  if (keywords != nullptr && keywords->type == msgpack::type::ARRAY) {
    for (std::uint32_t i = 0; i < keywords->via.array.size; ++i) {
      if (!declaredKeysOnly(keywords->via.array.ptr[i], kKeywordKeys, nullptr, nullptr))
        return false;
    }
  }
  if (columns != nullptr && columns->type == msgpack::type::ARRAY) {
    for (std::uint32_t i = 0; i < columns->via.array.size; ++i) {
      const msgpack::object& column = columns->via.array.ptr[i];
      if (!declaredKeysOnly(column, kColumnKeys, nullptr, nullptr)) return false;
      // declaredKeysOnly also returns true for a column that is not a map, and reading via.map of
      // such an object would read the wrong union member.
      if (column.type != msgpack::type::MAP) continue;
      for (std::uint32_t j = 0; j < column.via.map.size; ++j) {
        const auto& kv = column.via.map.ptr[j];
        // The key is known to be a string here, since declaredKeysOnly has passed this map.
        std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
        if (key != "cells" || kv.val.type != msgpack::type::ARRAY) continue;
        for (std::uint32_t k = 0; k < kv.val.via.array.size; ++k) {
          if (!declaredKeysOnly(kv.val.via.array.ptr[k], kCellKeys, nullptr, nullptr)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

// Accepts a relative path with either slash as separator. The ban on ':' keeps out Windows drive
// prefixes such as "C:".
bool validSourceTransportPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath || path.find(':') != std::string_view::npos ||
      hasControl(path))
    return false;
  std::string normal(path);
  for (char& c : normal) {
    // Backslashes count as separators, so that "a\..\b" is split and refused just as "a/../b" is.
    // The change is made in a copy; the caller's path stays as it was.
    if (c == '\\') c = '/';
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = normal.find('/', start);
    std::string_view segment =
        std::string_view(normal).substr(start, end == std::string::npos ? end : end - start);
    // An empty segment stands for a leading, doubled or trailing slash: "/a", "a//b" and "a/" are
    // all refused here.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Works on a copy and leaves the argument untouched. The snapshot's settings are not copied, since
// sanitising would clear them; a field added to the snapshot has to be copied here by hand.
model::SourceSnapshot sanitizedSourceSnapshot(const model::SourceSnapshot& snapshot) {
  model::SourceSnapshot out;
  out.format = snapshot.format;
  out.activityKnown = snapshot.activityKnown;
  out.keywords = snapshot.keywords;
  out.keywordFlags = snapshot.keywordFlags;
  out.columns = snapshot.columns;
  sanitizeSourceSnapshot(out);
  return out;
}

// Cleans in place: the snapshot's own settings go entirely, while column settings are filtered
// through sanitizedSourceProfile and may end up empty.
void sanitizeSourceSnapshot(model::SourceSnapshot& snapshot) {
  snapshot.settings.clear();
  for (auto& column : snapshot.columns) {
    auto kept = sanitizedSourceProfile(column.settings);
    column.settings = kept ? std::move(*kept) : std::map<std::string, std::string>{};
    for (auto& cell : column.cells)
      sanitizeSourceCell(cell);
  }
}

void sanitizeSourceCell(model::SourceSnapshotCell& cell) {
  cell.extraString.clear();
  // That the cell failed is kept and its text is not: a non-empty error becomes the generic one,
  // an empty error stays empty.
  if (!cell.error.empty()) cell.error = kGenericCellError;
  cell.url = sanitizedSourceURL(cell.url);
}

// Applies the sanitising rules without changing anything and asks whether they would change a
// field. It must follow sanitizeSourceSnapshot and sanitizeSourceCell, or freshly cleaned
// snapshots would be refused.
bool isSanitizedSourceSnapshot(const model::SourceSnapshot& snapshot) {
  if (!snapshot.settings.empty()) return false;
  for (const auto& column : snapshot.columns) {
    auto kept = sanitizedSourceProfile(column.settings);
    // When no setting survives, the column must have had none; otherwise the survivors must equal
    // the whole map, so one extra key or one unnormalised number fails.
    if (kept ? *kept != column.settings : !column.settings.empty()) return false;
    for (const auto& cell : column.cells) {
      if (!cell.extraString.empty()) return false;
      if (!cell.error.empty() && cell.error != kGenericCellError) return false;
      if (sanitizedSourceURL(cell.url) != cell.url) return false;
    }
  }
  return true;
}

std::string sourceTransportSha256(std::string_view payload) {
  return sha256Hex(payload);
}

Result<SourceTransportPayload> encodeSourceTransport(const model::SourceSnapshot& snapshot) {
  SourceTransportPayload out;
  auto bytes = encodeSourceSnapshot(snapshot);
  if (!bytes) return fail(bytes.error());
  out.bytes = std::move(*bytes);
  // The hash covers the packed bytes, so that the receiver can verify them before unpacking.
  out.sha256 = sha256Hex(out.bytes);
  return out;
}

Result<DecodedSourceArchive> decodeSourceArchive(std::string_view snapshotZstd,
                                                 std::string_view keywordIdsZstd) {
  auto snapshot = decodeSourceSnapshot(snapshotZstd);
  if (!snapshot) return fail(snapshot.error());
  auto ids = decodeSourceKeywordIds(keywordIdsZstd);
  if (!ids) return fail(ids.error());
  // The two blobs are decoded separately and belong together by position, one id per keyword, so
  // differing counts make the archive unusable.
  if (ids->size() != snapshot->keywords.size()) return fail("корпус исходного архива повреждён");
  return DecodedSourceArchive{std::move(*snapshot), std::move(*ids)};
}

namespace {

// The checks of a payload's head, in decodeSourceTransport's order, before its hash.
Status checkTransportHead(std::string_view path, std::string_view sha256, std::int64_t revisionNs,
                          std::string_view payload) {
  if (revisionNs <= 0) return fail("неверная редакция исходного снимка");
  if (!validSourceTransportPath(path)) return fail("некорректный относительный путь снимка");
  // Only the form of this hash is checked, 64 hex digits in either case. It is not compared with
  // the payload; payloadSha256 serves for that.
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), isHex))
    return fail("неверная исходная контрольная сумма");
  if (payload.empty()) return fail("некорректный размер пакета снимка");
  // Unlike an empty payload, this failure carries ErrSourceTooLargeToTravel, so a caller can tell
  // it from the others although the text is the same.
  if (payload.size() > kMaxPayload)
    return fail(
        Error::withIdentity("некорректный размер пакета снимка", ErrSourceTooLargeToTravel));
  return ok();
}

// The checks of a decoded snapshot's corpus, in decodeSourceTransport's order; `withCells` false
// for a snapshot whose cells were left out.
Status checkTransportCorpus(const model::SourceSnapshot& snapshot, bool withCells = true) {
  if (snapshot.keywords.size() > kMaxKeywords || snapshot.columns.size() > kMaxColumns)
    return fail(Error::withIdentity("снимок превышает допустимый размер корпуса",
                                    ErrSourceTooLargeToTravel));
  for (const auto& column : snapshot.columns) {
    if (withCells && column.cells.size() != snapshot.keywords.size())
      return fail("исходный столбец не соответствует корпусу");
  }
  // With the cells left out this still checks both levels of settings; the cell loop simply has
  // nothing to visit.
  if (!isSanitizedSourceSnapshot(snapshot))
    return fail("пакет снимка содержит неочищенные служебные поля");
  return ok();
}

// The unpacked size of `compressed` against `cap`, counted through one buffer, nothing kept.
// Errors: unpackCappedInto's.
Status checkUnpackedSize(std::string_view compressed, std::size_t cap) {
  return unpackCappedInto(compressed, cap, nullptr);
}

}  // namespace

// Checks the snapshot and the payload side by side without decoding one into the other, so the
// caller must pass the payload made from this very snapshot.
Status checkOutgoingSourceTransport(std::string_view path, std::string_view sha256,
                                    std::int64_t revisionNs, const model::SourceSnapshot& snapshot,
                                    std::string_view payload) {
  if (auto st = checkTransportHead(path, sha256, revisionNs, payload); !st) return st;
  // Decompresses the whole payload to learn its size, but holds just one output buffer of it at a
  // time.
  if (auto st = checkUnpackedSize(payload, kMaxUnpacked); !st) return st;
  return checkTransportCorpus(snapshot);
}

// For a caller that does not hold the cells: neither their number per column nor their cleanness
// is checked here.
Status checkOutgoingSourceTransportWithoutCells(std::string_view path, std::string_view sha256,
                                                std::int64_t revisionNs,
                                                const model::SourceSnapshot& snapshot,
                                                std::string_view payload) {
  if (auto st = checkTransportHead(path, sha256, revisionNs, payload); !st) return st;
  if (auto st = checkUnpackedSize(payload, kMaxUnpacked); !st) return st;
  return checkTransportCorpus(snapshot, false);
}

Result<model::SourceSnapshot> decodeSourceTransport(std::string_view path, std::string_view sha256,
                                                    std::int64_t revisionNs,
                                                    std::string_view payloadSha256,
                                                    std::string_view payload) {
  if (auto st = checkTransportHead(path, sha256, revisionNs, payload); !st) return fail(st.error());
  // Compared before unpacking, so damaged bytes never reach the decompressor.
  if (payloadSha256.size() != 64 || lowerHex(payloadSha256) != sha256Hex(payload))
    return fail("контрольная сумма пакета снимка не совпадает");
  auto bytes = unpackCapped(payload, kMaxUnpacked);
  if (!bytes) return fail(bytes.error());

  constexpr const char* kSchema = "прочитать пакет снимка: нарушена схема";
  model::MsgpackLimits limits;
  limits.maxArray = kMaxKeywords;
  std::size_t consumed = 0;
  // Reads the first object and reports how many bytes it took. Bytes after it are judged further
  // down, once the schema has passed, so a broken schema is reported first.
  auto handle = model::detail::unpackBoundedPrefix(*bytes, limits, consumed);
  if (!handle) return fail(kSchema);
  // Runs on the raw tree before it is turned into a record, where undeclared keys can still be
  // seen.
  if (!strictKeys(handle->get())) return fail(kSchema);
  model::SourceSnapshot snapshot;
  if (auto st = model::detail::readFrom(handle->get(), snapshot); !st) return fail(kSchema);
  if (consumed != bytes->size())
    return fail("пакет снимка содержит дополнительные нетипизированные данные");
  // The tree and the unpacked bytes, up to 128 MiB, are released before the corpus check to lower
  // peak memory. The handle's object must not be read after this.
  handle->zone().reset();
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto st = checkTransportCorpus(snapshot); !st) return fail(st.error());
  return snapshot;
}

namespace {

// The cell rules of isSanitizedSourceSnapshot for a single cell. Streamed cells never reach that
// function, so the two must be kept in step.
bool isSanitizedCell(const model::SourceSnapshotCell& cell) {
  return cell.extraString.empty() && (cell.error.empty() || cell.error == kGenericCellError) &&
         sanitizedSourceURL(cell.url) == cell.url;
}

}  // namespace

// Accepts what decodeSourceTransport accepts but keeps no cells: they are checked as they stream
// past, and keywords and column fields are kept. If the stream gives no outline, the payload is
// decoded whole and the result then holds the cells.
Result<TransportSnapshot> decodeSourceTransportWithoutCells(std::string_view path,
                                                            std::string_view sha256,
                                                            std::int64_t revisionNs,
                                                            std::string_view payloadSha256,
                                                            std::string_view payload) {
  // Starts again from the original arguments, so the head and the hash are checked a second time;
  // the flag set to true marks a result that came this way.
  const auto whole = [&]() -> Result<TransportSnapshot> {
    auto decoded = decodeSourceTransport(path, sha256, revisionNs, payloadSha256, payload);
    if (!decoded) return fail(decoded.error());
    return TransportSnapshot{std::move(*decoded), true};
  };
  if (auto st = checkTransportHead(path, sha256, revisionNs, payload); !st) return fail(st.error());
  if (payloadSha256.size() != 64 || lowerHex(payloadSha256) != sha256Hex(payload))
    return fail("контрольная сумма пакета снимка не совпадает");
  // The cap first, with its own text: the stream's cap is the archive's.
  if (auto st = checkUnpackedSize(payload, kMaxUnpacked); !st) return fail(st.error());

  TransportSnapshot out;
  model::SourceSnapshot& snapshot = out.snapshot;
  // The visitor returns nothing and cannot stop the walk, so a bad cell is remembered here and
  // reported at the end, after the size and count errors, as in checkTransportCorpus.
  bool sanitized = true;
  StoredSnapshotVisit visit;
  visit.keyword = [&](std::size_t, const model::ImportedKeyword& k) {
    snapshot.keywords.push_back(k);
  };
  visit.cell = [&](std::size_t, std::uint8_t, std::size_t, const model::SourceSnapshotCell& cell) {
    if (sanitized && !isSanitizedCell(cell)) sanitized = false;
  };
  // The keyword count is not known beforehand, so any is taken and compared with the cell counts
  // below. The last argument makes undeclared keys refused, as strictKeys does.
  auto outline = detail::streamStoredSnapshot(payload, kAnyKeywordCount, visit,
                                              detail::sourceArchiveLimits(), true);
  if (!outline) return fail(outline.error());
  // Whatever the stream refuses, the whole reading says in its own words.
  if (!*outline) {
    // Drops the keywords gathered before the stream gave up, so they do not take memory beside the
    // full decode.
    snapshot = model::SourceSnapshot{};
    return whole();
  }
  snapshot.format = std::move((*outline)->format);
  snapshot.activityKnown = (*outline)->activityKnown;
  snapshot.settings = std::move((*outline)->settings);
  snapshot.keywordFlags = std::move((*outline)->keywordFlags);
  snapshot.columns = std::move((*outline)->columns);
  // Repeats the order of checkTransportCorpus, which cannot be used as it is because the cell
  // numbers are in the outline and not in the columns.
  if (snapshot.keywords.size() > kMaxKeywords || snapshot.columns.size() > kMaxColumns)
    return fail(Error::withIdentity("снимок превышает допустимый размер корпуса",
                                    ErrSourceTooLargeToTravel));
  for (std::size_t n : (*outline)->cellCounts) {
    if (n != snapshot.keywords.size()) return fail("исходный столбец не соответствует корпусу");
  }
  // The flag answers for the streamed cells, the call for the snapshot's and the columns'
  // settings; neither covers the other.
  if (!sanitized || !isSanitizedSourceSnapshot(snapshot))
    return fail("пакет снимка содержит неочищенные служебные поля");
  return out;
}

}  // namespace talvex::store

/*
 * Turns workspace projects, runs, annotations and report corrections into MessagePack bytes and
 * back. Encoding goes from a public function through `packChecked` to a pack helper that writes
 * keys in a fixed order; decoding goes through `decode`, which unpacks under the same limits and
 * hands the root object to a read helper. Runs can also travel in pieces: the encoder hands over
 * chunks as its buffer fills, and the decoder walks the raw bytes so that it can leave out results
 * that follow a source. Correction ids are a hash of encoded bytes, so the packing order of
 * corrections is part of their identity.
 */
#include "workspace/codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/ids.h"
#include "model/msgpack_detail.h"
#include "workspace/errors.h"

namespace talvex::workspace {
namespace {

using model::detail::MapReader;
using model::detail::Packer;
using model::detail::packField;
using model::detail::packText;
using model::detail::requireKeys;

// 16 MiB, or 16,777,216 bytes. It bounds strings in the shared limits, and the piecewise run
// encoder applies it by hand to each result's texts, so both must keep using this one constant.
constexpr std::size_t kMaxText = std::size_t{16} << 20;
constexpr std::size_t kMaxBlob = std::size_t{64} << 20;

// Fields of type signed 64-bit: int 64 whatever the value.
void packFixed(Packer& p, std::string_view key, std::int64_t v) {
  // The value takes nine bytes even when small: 5 is written as 0xd3 and eight bytes, where the
  // compact form would be a single byte.
  packText(p, key);
  p.pack_fix_int64(v);
}

void packBytes(Packer& p, std::string_view key, std::string_view bytes) {
  packText(p, key);
  // The header announces how many raw bytes follow, so it and the body must be given the same
  // length, or the reader would take the next key for data.
  p.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  p.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Entry count for a map with optional fields. MessagePack puts the count before the entries, so it
// has to be known before the first one is packed. With `always` 8 and flags true, false, true,
// false the result is 10.
std::uint32_t count(std::uint32_t always, std::initializer_list<bool> optional) {
  for (bool present : optional)
    always += present ? 1 : 0;
  return always;
}

void packSource(Packer& p, const store::SourceRun& v) {
  // The number must equal the count of fields packed below; adding a field means raising it too.
  p.pack_map(5);
  packField(p, "path", v.path);
  packField(p, "sha256", v.sha256);
  packFixed(p, "revision_ns", v.revisionNs);
  packField(p, "payload_sha256", v.payloadSha256);
  packBytes(p, "typed_snapshot_zstd", v.typedSnapshotZstd);
}

void packResult(Packer& p, const store::WorkspaceResult& v) {
  // Each flag is used twice, for the map's count and for packing its field. Testing the field
  // again in either place could let the header and the entries disagree.
  const bool withStatus = !v.resultStatus.empty();
  const bool withCarried = !v.carriedFromCheckId.empty();
  const bool withCheckedAt = !v.checkedAt.empty();
  const bool withDepth = v.checkDepth != 0;
  // Eight entries are written whatever their values, from `phrase` to `error`; a result with just
  // a status and a depth gets a header of 10.
  p.pack_map(count(8, {withStatus, withCarried, withCheckedAt, withDepth}));
  if (withStatus) packField(p, "result_status", v.resultStatus);
  if (withCarried) packField(p, "carried_from_check_id", v.carriedFromCheckId);
  if (withCheckedAt) packField(p, "checked_at", v.checkedAt);
  if (withDepth) packField(p, "check_depth", v.checkDepth);
  packField(p, "phrase", v.phrase);
  packField(p, "engine", v.engine);
  packField(p, "position", v.position);
  packField(p, "frequency", v.frequency);
  packField(p, "url", v.url);
  packField(p, "provider", v.provider);
  packFixed(p, "duration_ms", v.durationMs);
  packField(p, "error", v.error);
}

// The run up to its results' list header, which counts `results`.
void packRunHead(Packer& p, const store::WorkspaceRun& v, std::size_t results) {
  const bool withError = !v.error.empty();
  const bool withTotal = v.total != 0;
  const bool withCompleted = v.completed != 0;
  const bool withSource = v.source.has_value();
  // The nine fixed entries are the eight from `version` to `completed_at` plus `results`, whose
  // header is written last.
  p.pack_map(count(9, {withError, withTotal, withCompleted, v.totalsKnown, withSource}));
  packField(p, "version", v.version);
  packField(p, "event_id", v.eventId);
  packField(p, "device_id", v.deviceId);
  packField(p, "project_id", v.projectId);
  packField(p, "check_id", v.checkId);
  packField(p, "status", v.status);
  packField(p, "started_at", v.startedAt);
  packField(p, "completed_at", v.completedAt);
  if (withError) packField(p, "error", v.error);
  if (withTotal) packField(p, "total", v.total);
  if (withCompleted) packField(p, "completed", v.completed);
  if (v.totalsKnown) packField(p, "totals_known", true);
  // The source goes before the results. decodeWorkspaceRunInPieces depends on this order: it can
  // pass over results only once it has seen a source.
  if (withSource) {
    packText(p, "source");
    packSource(p, *v.source);
  }
  // Kept as the last entry so that the results can be appended straight after this call. The
  // caller must then pack exactly `results` of them, since the array's length is already written.
  packText(p, "results");
  p.pack_array(static_cast<std::uint32_t>(results));
}

void packRun(Packer& p, const store::WorkspaceRun& v) {
  packRunHead(p, v, v.results.size());
  for (const auto& r : v.results)
    packResult(p, r);
}

// `keyword_renames` is left out altogether when there are none, which is why the count switches
// between 5 and 6 and the function returns early after the project.
void packProject(Packer& p, const store::WorkspaceProject& v) {
  const bool withRenames = !v.keywordRenames.empty();
  p.pack_map(withRenames ? 6 : 5);
  packField(p, "version", v.version);
  packField(p, "event_id", v.eventId);
  packField(p, "device_id", v.deviceId);
  packField(p, "created_at", v.createdAt);
  packText(p, "project");
  model::detail::packTo(p, v.project);
  if (!withRenames) return;
  packText(p, "keyword_renames");
  p.pack_array(static_cast<std::uint32_t>(v.keywordRenames.size()));
  for (const store::KeywordRename& r : v.keywordRenames) {
    p.pack_map(2);
    packField(p, "from", r.from);
    packField(p, "to", r.to);
  }
}

void packAnnotation(Packer& p, const AnnotationPackage& v) {
  p.pack_map(3);
  packField(p, "version", v.version);
  packField(p, "device_id", v.deviceId);
  packText(p, "annotation");
  const store::CheckAnnotation& a = v.annotation;
  // The annotation is a map nested in the package's map, with a count of its own; the outer 3
  // covers just `version`, `device_id` and this entry.
  p.pack_map(6);
  packField(p, "project_id", a.projectId);
  packField(p, "check_id", a.checkId);
  packField(p, "label", a.label);
  packField(p, "note", a.note);
  packFixed(p, "revision_ns", a.revisionNs);
  packField(p, "event_id", a.eventId);
}

// These bytes are also what correctionEventID hashes. Renaming a key, reordering fields or adding
// one changes the id computed for the same corrections.
void packCorrections(Packer& p, const store::WorkspaceReportCorrections& v) {
  p.pack_map(6);
  packField(p, "version", v.version);
  packField(p, "event_id", v.eventId);
  packField(p, "device_id", v.deviceId);
  packField(p, "project_id", v.projectId);
  packField(p, "check_id", v.checkId);
  packField(p, "cells", v.cells);
}

// Packs with `body`, then checks the bytes against the readers' limits: a package this program
// writes must be one that every reader accepts.
template <typename Body> Result<std::string> packChecked(Body body) {
  // The whole package is built in memory first and copied into a string, so nothing reaches the
  // caller when the check fails.
  msgpack::sbuffer buffer;
  Packer p(buffer);
  body(p);
  std::string out(buffer.data(), buffer.size());
  if (auto st = model::detail::checkBounded(out, packageMsgpackLimits()); !st) {
    return fail(st.error());
  }
  return out;
}

// ---- reading ----

Status readBytes(const msgpack::object* o, std::string& out) {
  // A missing field or nil is accepted and leaves `out` as it was, which for a freshly made record
  // means its default.
  if (o == nullptr || o->type == msgpack::type::NIL) return ok();
  if (o->type == msgpack::type::BIN) {
    out.assign(o->via.bin.ptr, o->via.bin.size);
    return ok();
  }
  if (o->type == msgpack::type::STR) {  // some writers send bytes as text
    out.assign(o->via.str.ptr, o->via.str.size);
    return ok();
  }
  return fail(Error("ожидаются двоичные данные"));
}

Status readSource(const msgpack::object& o, store::SourceRun& out) {
  auto reader = MapReader::open(o);
  if (!reader) return fail(reader.error());
  // Fields are gathered in a local and moved to `out` at the end, so a failed read leaves the
  // caller's object untouched.
  store::SourceRun v;
  (*reader)("path", v.path)("sha256", v.sha256)("revision_ns", v.revisionNs)("payload_sha256",
                                                                             v.payloadSha256);
  if (auto st = reader->status(); !st) return st;
  // Read apart from the chained fields because it may arrive as bin or as text, which readBytes
  // settles; its error is wrapped with the field's name here.
  if (auto st = readBytes(reader->find("typed_snapshot_zstd"), v.typedSnapshotZstd); !st) {
    return fail(wrap("поле \"typed_snapshot_zstd\"", st.error()));
  }
  out = std::move(v);
  return ok();
}

Status readResult(const msgpack::object& o, store::WorkspaceResult& out) {
  // A result is identified by its phrase and engine, so a map without either key is refused before
  // any field is read; the other fields carry no such demand.
  if (auto st = requireKeys(o, {"phrase", "engine"}); !st) return st;
  return model::detail::readMap(o, out, [](MapReader& r, store::WorkspaceResult& v) {
    r("result_status", v.resultStatus)("carried_from_check_id", v.carriedFromCheckId)(
        "checked_at", v.checkedAt)("check_depth", v.checkDepth)("phrase", v.phrase)(
        "engine", v.engine)("position", v.position)("frequency", v.frequency)("url", v.url)(
        "provider", v.provider)("duration_ms", v.durationMs)("error", v.error);
  });
}

// A list of records read with `read`; nil reads as an empty list.
template <typename T, typename Read>
Status readList(const msgpack::object* o, std::string_view key, std::vector<T>& out, Read read) {
  // Cleared before the nil check, so an absent list gives an empty vector and not the earlier
  // contents.
  out.clear();
  if (o == nullptr || o->type == msgpack::type::NIL) return ok();
  const std::string field = "поле \"" + std::string(key) + "\"";
  if (o->type != msgpack::type::ARRAY) return fail(wrap(field, Error("ожидается массив")));
  out.reserve(o->via.array.size);  // the array is materialised already: no forged length here
  for (std::uint32_t i = 0; i < o->via.array.size; ++i) {
    T e{};
    if (auto st = read(o->via.array.ptr[i], e); !st) {
      // The error names the field and the zero-based index: a bad fourth entry of `results` is
      // reported under that field as element 3.
      return fail(wrap(field, wrap("элемент " + std::to_string(i), st.error())));
    }
    out.push_back(std::move(e));
  }
  return ok();
}

Status readRun(const msgpack::object& o, store::WorkspaceRun& out) {
  auto reader = MapReader::open(o);
  if (!reader) return fail(reader.error());
  store::WorkspaceRun v;
  v.version = 0;  // a missing version is no version 1
  (*reader)("version", v.version)("event_id", v.eventId)("device_id", v.deviceId)(
      "project_id", v.projectId)("check_id", v.checkId)("status", v.status)(
      "started_at", v.startedAt)("completed_at", v.completedAt)("error", v.error)("total", v.total)(
      "completed", v.completed)("totals_known", v.totalsKnown);
  if (auto st = reader->status(); !st) return st;
  // Absent and nil both leave `v.source` empty; a source that is present must read without error
  // or the whole run is refused.
  if (const msgpack::object* source = reader->find("source");
      source != nullptr && source->type != msgpack::type::NIL) {
    store::SourceRun s;
    if (auto st = readSource(*source, s); !st) return fail(wrap("поле \"source\"", st.error()));
    v.source = std::move(s);
  }
  if (auto st = readList(reader->find("results"), "results", v.results, readResult); !st) {
    return st;
  }
  out = std::move(v);
  return ok();
}

Status readRename(const msgpack::object& o, store::KeywordRename& out) {
  if (auto st = requireKeys(o, {"from", "to"}); !st) return st;
  return model::detail::readMap(
      o, out, [](MapReader& r, store::KeywordRename& v) { r("from", v.from)("to", v.to); });
}

Status readProject(const msgpack::object& o, store::WorkspaceProject& out) {
  auto reader = MapReader::open(o);
  if (!reader) return fail(reader.error());
  store::WorkspaceProject v;
  // As in readRun, a package without a version reads as 0 and not as the struct's own default.
  v.version = 0;
  (*reader)("version", v.version)("event_id", v.eventId)("device_id", v.deviceId)(
      "created_at", v.createdAt)("project", v.project);
  if (auto st = reader->status(); !st) return st;
  // The renames are optional, matching packProject, which omits the key when the list is empty.
  if (auto st = readList(reader->find("keyword_renames"), "keyword_renames", v.keywordRenames,
                         readRename);
      !st) {
    return st;
  }
  out = std::move(v);
  return ok();
}

Status readAnnotation(const msgpack::object& o, store::CheckAnnotation& out) {
  return model::detail::readMap(o, out, [](MapReader& r, store::CheckAnnotation& v) {
    r("project_id", v.projectId)("check_id", v.checkId)("label", v.label)("note", v.note)(
        "revision_ns", v.revisionNs)("event_id", v.eventId);
  });
}

Status readAnnotationPackage(const msgpack::object& o, AnnotationPackage& out) {
  auto reader = MapReader::open(o);
  if (!reader) return fail(reader.error());
  AnnotationPackage v;
  v.version = 0;
  (*reader)("version", v.version)("device_id", v.deviceId);
  if (auto st = reader->status(); !st) return st;
  // A package without an annotation, or with nil, still reads successfully, with `v.annotation` at
  // its defaults. Callers that need one have to look at its fields.
  if (const msgpack::object* a = reader->find("annotation");
      a != nullptr && a->type != msgpack::type::NIL) {
    if (auto st = readAnnotation(*a, v.annotation); !st) {
      return fail(wrap("поле \"annotation\"", st.error()));
    }
  }
  out = std::move(v);
  return ok();
}

Status readCorrections(const msgpack::object& o, store::WorkspaceReportCorrections& out) {
  return model::detail::readMap(o, out, [](MapReader& r, store::WorkspaceReportCorrections& v) {
    // Set inside the callback, before the fields are read, so that a missing version comes out as
    // 0.
    v.version = 0;
    r("version", v.version)("event_id", v.eventId)("device_id", v.deviceId)(
        "project_id", v.projectId)("check_id", v.checkId)("cells", v.cells);
  });
}

template <typename T, typename Read> Result<T> decode(std::string_view data, Read read) {
  // `handle` owns the unpacked objects that `read` walks, so it has to live until `read` has
  // copied what it needs into `out`.
  auto handle = model::detail::unpackBounded(data, packageMsgpackLimits());
  if (!handle) return fail(handle.error());
  T out{};
  if (auto st = read(handle->get(), out); !st) return fail(st.error());
  return out;
}

// The payload's bytes taken from a source of pieces: each value copied into `kept` or passed
// over, its length known from its headers alone.
class PieceReader {
public:
  // `next` is kept by reference and must outlive the reader. Each view it returns has to stay
  // valid until it is used up, as pieces are not copied on arrival; an empty view means the end of
  // the data.
  explicit PieceReader(const std::function<Result<std::string_view>()>& next) : next_(next) {}

  // The bytes copied so far, in order. Appending can reallocate, so hold offsets into it across
  // further reads, not views.
  std::string kept;

  // The next value, copied when `keep`. Errors: `next`'s; "неверный MessagePack: ..." for data
  // that ends inside it or a header no value has.
  Status value(bool keep) {
    // Values still to be read. Containers add their children to this one counter instead of
    // recursing, so nesting depth costs no stack. For the bytes 92 01 a1 78 it goes 1, 0, then 2
    // after the array header, 1 after the integer and 0 after the one-letter string.
    std::uint64_t pending = 1;
    while (pending > 0) {
      --pending;
      std::uint8_t b = 0;
      if (auto st = byte(b, keep); !st) return st;
      std::uint64_t n = 0;
      Status st = ok();
      // Small integers, nil, false and true are complete in their first byte, so there is nothing
      // more to take.
      if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      } else if (b <= 0x8f) {
        // A map entry is a key and a value, hence two per entry: 0x82 adds 4.
        pending += 2 * std::uint64_t{b & 0x0fu};
      } else if (b <= 0x9f) {
        pending += b & 0x0fu;
      } else if (b <= 0xbf) {
        // Short string: the low five bits hold its length, 0 to 31.
        st = take(b & 0x1fu, keep);
      } else if (b >= 0xc4 && b <= 0xc6) {
        // Bin lengths take 1, 2 or 4 bytes for 0xc4, 0xc5 and 0xc6; the shift gives that width.
        // The body is taken only if the length was read whole.
        st = number(1 << (b - 0xc4), n, keep);
        if (st) st = take(n, keep);
      } else if (b >= 0xc7 && b <= 0xc9) {
        st = number(1 << (b - 0xc7), n, keep);
        // An extension carries one type byte besides its `n` bytes of data; `n` is 64-bit, so the
        // addition can't wrap.
        if (st) st = take(n + 1, keep);
      } else if (b == 0xca || b == 0xcb) {
        st = take(b == 0xca ? 4 : 8, keep);
      } else if (b >= 0xcc && b <= 0xcf) {
        st = take(std::uint64_t{1} << (b - 0xcc), keep);
      } else if (b >= 0xd0 && b <= 0xd3) {
        st = take(std::uint64_t{1} << (b - 0xd0), keep);
      } else if (b >= 0xd4 && b <= 0xd8) {
        // Fixed-size extensions: one type byte plus 1, 2, 4, 8 or 16 bytes of data, so 0xd4 takes
        // 2 and 0xd8 takes 17.
        st = take(1 + (std::uint64_t{1} << (b - 0xd4)), keep);
      } else if (b >= 0xd9 && b <= 0xdb) {
        st = number(1 << (b - 0xd9), n, keep);
        if (st) st = take(n, keep);
      } else if (b == 0xdc || b == 0xdd) {
        st = number(b == 0xdc ? 2 : 4, n, keep);
        // Added even if `number` failed, which does no harm because `st` is checked before the
        // loop goes on.
        pending += n;
      } else if (b == 0xde || b == 0xdf) {
        st = number(b == 0xde ? 2 : 4, n, keep);
        pending += 2 * n;
      } else {
        // Only 0xc1 gets here, a byte MessagePack assigns to no type.
        return fail(invalid("недопустимые данные"));
      }
      if (!st) return st;
      // Every element takes a byte at least: more than the payload may hold is forged.
      if (pending > kMaxPackagePayload) return fail(invalid("длина больше самих данных"));
    }
    return ok();
  }

  // The entries of the map whose header comes next, copied; nothing when another value starts
  // here (its first byte copied).
  Result<std::optional<std::uint64_t>> mapHeader() {
    std::uint8_t b = 0;
    if (auto st = byte(b, true); !st) return fail(st.error());
    if (b >= 0x80 && b <= 0x8f) return std::optional<std::uint64_t>(b & 0x0fu);
    // An empty optional is not an error: it tells the caller that the value is no map and that its
    // first byte is already in `kept`.
    if (b != 0xde && b != 0xdf) return std::optional<std::uint64_t>();
    std::uint64_t n = 0;
    if (auto st = number(b == 0xde ? 2 : 4, n, true); !st) return fail(st.error());
    return std::optional<std::uint64_t>(n);
  }

  // Whatever is left, copied.
  Status rest() {
    for (;;) {
      // An empty piece from `next` is the normal end here, whereas in `fill` it means that a value
      // was cut short.
      if (piece_.empty()) {
        auto more = next_();
        if (!more) return fail(more.error());
        if (more->empty()) return ok();
        piece_ = *more;
      }
      kept.append(piece_);
      piece_ = {};
    }
  }

private:
  static constexpr std::uint64_t kMaxPackagePayload = std::uint64_t{1} << 30;

  static Error invalid(std::string_view reason) {
    return Error("неверный MessagePack: " + std::string(reason));
  }

  // After success `piece_` holds at least one byte, which `byte` and `take` rely on when they read
  // its front.
  Status fill() {
    if (!piece_.empty()) return ok();
    auto more = next_();
    if (!more) return fail(more.error());
    if (more->empty()) return fail(invalid("данные обрываются"));
    piece_ = *more;
    return ok();
  }

  Status byte(std::uint8_t& b, bool keep) {
    if (auto st = fill(); !st) return st;
    b = static_cast<std::uint8_t>(piece_.front());
    if (keep) kept += piece_.front();
    piece_.remove_prefix(1);
    return ok();
  }

  Status take(std::uint64_t n, bool keep) {
    while (n > 0) {
      if (auto st = fill(); !st) return st;
      // A value may span pieces: with 10 bytes wanted and 4 left, this takes 4, and the next round
      // refills and takes the other 6.
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece_.size()));
      if (keep) kept.append(piece_.data(), k);
      piece_.remove_prefix(k);
      n -= k;
    }
    return ok();
  }

  Status number(int width, std::uint64_t& v, bool keep) {
    v = 0;
    for (int i = 0; i < width; ++i) {
      std::uint8_t b = 0;
      if (auto st = byte(b, keep); !st) return st;
      // Lengths are big-endian, so the bytes 01 02 give 258.
      v = (v << 8) | b;
    }
    return ok();
  }

  const std::function<Result<std::string_view>()>& next_;
  // The unread part of the current piece, a view of memory owned by whoever supplies `next`.
  std::string_view piece_;
};

// The text of a key packed at `at` in `bytes`, or nothing for another type.
std::optional<std::string_view> packedText(std::string_view bytes, std::size_t at) {
  // The result is a view into `bytes` and dies with any change to that buffer. For 0xa7 followed
  // by `results`, the head is 1 byte and the text 7.
  if (at >= bytes.size()) return std::nullopt;
  const auto b = static_cast<std::uint8_t>(bytes[at]);
  std::size_t head = 0;
  std::size_t n = 0;
  if (b >= 0xa0 && b <= 0xbf) {
    head = 1;
    n = b & 0x1fu;
  } else if (b >= 0xd9 && b <= 0xdb) {
    const int width = 1 << (b - 0xd9);
    head = 1 + static_cast<std::size_t>(width);
    // The length bytes must lie inside `bytes` before they are read; the later check does the same
    // for the text itself.
    if (at + head > bytes.size()) return std::nullopt;
    for (int i = 0; i < width; ++i)
      n = (n << 8) | static_cast<std::uint8_t>(bytes[at + 1 + static_cast<std::size_t>(i)]);
  } else {
    return std::nullopt;
  }
  if (at + head + n > bytes.size()) return std::nullopt;
  return bytes.substr(at + head, n);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // `length` is set by EVP_Digest, 32 for SHA-256, so just the filled part of the larger array is
  // encoded.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

const model::MsgpackLimits& packageMsgpackLimits() {
  // Built once on first use; the encoders' checks and the decoders share it, so changing a limit
  // moves both sides together.
  static const model::MsgpackLimits limits{
      .maxArray = kMaxRunResults, .maxString = kMaxText, .maxBin = kMaxBlob};
  return limits;
}

Result<std::string> encodeWorkspaceProject(const store::WorkspaceProject& value) {
  return packChecked([&](Packer& p) { packProject(p, value); });
}

Result<std::string> encodeWorkspaceRun(const store::WorkspaceRun& value) {
  // Counted before packing, so an oversized run gets its own error without the cost of encoding
  // it.
  if (value.results.size() > kMaxRunResults) return fail(errors::kTooManyResults);
  return packChecked([&](Packer& p) { packRun(p, value); });
}

// Results come from `results.each` when it is set, and `value.results` is then ignored. Pieces may
// already have gone to `take` when a later result fails, so on an error the caller must discard
// what it received.
Status encodeWorkspaceRunInPieces(const store::WorkspaceRun& value,
                                  const store::WorkspaceRunResults& results,
                                  const std::function<void(std::string_view)>& take) {
  const std::size_t count = results.each ? results.count : value.results.size();
  if (count > kMaxRunResults) return fail(errors::kTooManyResults);
  // The head is small and checked whole against the readers' limits; each result is checked as
  // it is packed, so that the bytes handed over are the ones encodeWorkspaceRun would give.
  store::WorkspaceRun head = value;
  // Emptied so that the head can be packed below as a complete record; the real count is passed to
  // packRunHead separately.
  head.results.clear();
  // Pieces are cut after the result that brings the buffer to 1 MiB, so they end between results
  // and can be larger than that. The 64 KiB of slack lets an ordinary last result fit without
  // growing the buffer.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  msgpack::sbuffer buffer(kPiece + (std::size_t{64} << 10));
  Packer p(buffer);
  packRunHead(p, head, count);
  {
    // The head as a record of its own (no results) passes the readers' limits.
    msgpack::sbuffer alone;
    Packer q(alone);
    packRun(q, head);
    if (auto st = model::detail::checkBounded(std::string_view(alone.data(), alone.size()),
                                              packageMsgpackLimits());
        !st)
      return st;
  }
  std::size_t made = 0;
  const auto pack = [&](const store::WorkspaceResult& r) -> Status {
    // The array header has already announced `count`, so one result more would be read as
    // something outside the list.
    if (made == count) return fail(errors::kTooManyResults);
    for (const std::string* text : {&r.phrase, &r.engine, &r.url, &r.provider, &r.error,
                                    &r.resultStatus, &r.carriedFromCheckId, &r.checkedAt}) {
      if (text->size() > kMaxText) return fail("неверный MessagePack: строка длиннее допустимого");
    }
    packResult(p, r);
    ++made;
    if (buffer.size() >= kPiece) {
      // The view is valid only during the call: the buffer is cleared and refilled right after.
      take(std::string_view(buffer.data(), buffer.size()));
      buffer.clear();
    }
    return ok();
  };
  if (results.each) {
    if (auto st = results.each(pack); !st) return st;
  } else {
    for (const auto& r : value.results) {
      if (auto st = pack(r); !st) return st;
    }
  }
  // Too few results would leave a header that promises more elements than follow, making the
  // package unreadable.
  if (made != count) return fail("в пакете съёма меньше ячеек, чем объявлено");
  // Hands over the remainder. For a run without results this is the only piece, holding the head
  // alone.
  if (buffer.size() > 0) take(std::string_view(buffer.data(), buffer.size()));
  return ok();
}

Result<std::string> encodeAnnotationPackage(const AnnotationPackage& value) {
  return packChecked([&](Packer& p) { packAnnotation(p, value); });
}

Result<std::string> encodeReportCorrections(const store::WorkspaceReportCorrections& value) {
  // A package for sending needs at least one cell and at most `kMaxCorrectionCells`;
  // correctionEventID leaves this rule out.
  if (value.cells.empty() || value.cells.size() > kMaxCorrectionCells) {
    return fail(errors::kCellCount);
  }
  return packChecked([&](Packer& p) { packCorrections(p, value); });
}

Result<store::WorkspaceProject> decodeWorkspaceProject(std::string_view data) {
  return decode<store::WorkspaceProject>(data, readProject);
}

Result<store::WorkspaceRun> decodeWorkspaceRun(std::string_view data) {
  return decode<store::WorkspaceRun>(data, readRun);
}

// Decodes a run without holding results that come after a source that isn't nil: they are walked
// for their lengths and dropped, and the returned run has an empty list. Results that come before
// the source, or without one, are kept and decoded as usual.
Result<store::WorkspaceRun>
decodeWorkspaceRunInPieces(const std::function<Result<std::string_view>()>& next) {
  PieceReader reader(next);
  // The record's entries one at a time; another value, and whatever follows the record, are
  // kept for decodeWorkspaceRun's own refusal.
  auto entries = reader.mapHeader();
  if (!entries) return fail(entries.error());
  // Tests whether there is a map at all, not whether it has entries; a map of zero entries goes
  // through the loop no times.
  if (*entries) {
    bool withSource = false;
    for (std::uint64_t i = 0; i < **entries; ++i) {
      // An offset and not a view, because reading the key appends to `kept`.
      const std::size_t keyAt = reader.kept.size();
      if (auto st = reader.value(true); !st) return fail(st.error());
      // Looked at before anything more is kept: `kept` may move.
      const auto key = packedText(reader.kept, keyAt);
      const bool results = key && *key == "results";
      const bool source = key && *key == "source";
      // The byte added below, 0x90, is an empty array. With it the key still has a value, so the
      // entry count in the copied map header stays right.
      if (results && withSource) {
        // Its key stays, so that a repeated key is still refused.
        reader.kept += '\x90';
        if (auto st = reader.value(false); !st) return fail(st.error());
        continue;
      }
      const std::size_t valueAt = reader.kept.size();
      if (auto st = reader.value(true); !st) return fail(st.error());
      // 0xc0 is nil: such a source counts as absent, as it does in readRun, and the results after
      // it are kept.
      if (source) withSource = static_cast<std::uint8_t>(reader.kept[valueAt]) != 0xc0;
    }
  }
  if (auto st = reader.rest(); !st) return fail(st.error());
  return decodeWorkspaceRun(reader.kept);
}

Result<AnnotationPackage> decodeAnnotationPackage(std::string_view data) {
  return decode<AnnotationPackage>(data, readAnnotationPackage);
}

// The number of cells is not judged here, nor are repeated cells, which correctionEventID refuses.
Result<store::WorkspaceReportCorrections> decodeReportCorrections(std::string_view data) {
  return decode<store::WorkspaceReportCorrections>(data, readCorrections);
}

// Derives the id from content: version, project, check and cells. The same corrections give the
// same id whichever device sends them and in whatever order the cells stand.
Result<std::string> correctionEventID(const store::WorkspaceReportCorrections& value) {
  store::WorkspaceReportCorrections copy = value;
  // The id can't depend on itself, nor on the sender. Both keys are still packed, as empty
  // strings, so the map keeps its six entries.
  copy.eventId.clear();
  copy.deviceId.clear();
  // Orders by phrase, then engine: (b, x), (a, y), (a, x) becomes (a, x), (a, y), (b, x).
  std::stable_sort(copy.cells.begin(), copy.cells.end(), [](const auto& a, const auto& b) {
    if (a.phrase != b.phrase) return a.phrase < b.phrase;
    return a.engine < b.engine;
  });
  // Comparing neighbours finds every repeat only because the cells are sorted by these same two
  // fields. A repeated cell is refused, since its order, and so the id, would depend on the input.
  auto repeated = std::adjacent_find(copy.cells.begin(), copy.cells.end(), [](auto& a, auto& b) {
    return a.phrase == b.phrase && a.engine == b.engine;
  });
  if (repeated != copy.cells.end()) return fail(errors::kRepeatedCell);
  // No cell-count rule here: a receiver recomputes the id of any package it reads and judges
  // the count itself.
  auto encoded = packChecked([&](Packer& p) { packCorrections(p, copy); });
  if (!encoded) return fail(encoded.error());
  return "correction-" + sha256Hex(*encoded);
}

}  // namespace talvex::workspace

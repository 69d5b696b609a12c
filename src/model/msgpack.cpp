/*
 * Checks MessagePack bytes against limits, builds msgpack objects from them, and turns domain
 * records into MessagePack maps and back. LimitVisitor first walks the bytes without building
 * anything; msgpack builds objects once that walk has passed, and MapReader then looks keys up in
 * a sorted, duplicate-free list. Plain records have one key list in fields(), run by a counter and
 * a writer when packing and by a reader when reading. Snapshots are laid out by hand, since their
 * cells may arrive in blocks and a callback runs between items. A map's header precedes its
 * entries, so keys are counted before they are written and both steps must agree.
 */
#include "model/msgpack.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "core/quote.h"
#include "model/msgpack_detail.h"

namespace talvex::model {
namespace detail {
namespace {

// Faults in the bytes of a document share this prefix. MapReader::open and requireKeys speak of
// the content of a value that was already decoded, and report without it.
Error invalid(std::string_view reason) {
  return Error("неверный MessagePack: " + std::string(reason));
}

// First pass over the document: no allocation, every declared length checked before msgpack
// builds anything. In a well-formed document each element takes at least one byte and is the
// direct child of exactly one container, so all declared children together never exceed the
// input's length; a header that claims more is forged or cut short.
class LimitVisitor : public msgpack::null_visitor {
public:
  LimitVisitor(std::size_t bytes, const MsgpackLimits& limits) : budget_(bytes), limits_(limits) {}

  // msgpack::parse calls the visitor through a template parameter, not virtually: a method under a
  // slightly different name would still compile, and null_visitor's own version, which accepts the
  // value, would run instead. Returning false ends the walk. A size equal to the limit still
  // passes.
  bool visit_str(const char*, std::uint32_t size) {
    return size <= limits_.maxString || stop("строка длиннее допустимого");
  }
  bool visit_bin(const char*, std::uint32_t size) {
    return size <= limits_.maxBin || stop("двоичные данные длиннее допустимого");
  }
  bool visit_ext(const char*, std::uint32_t size) {
    return size <= limits_.maxExt || stop("расширение длиннее допустимого");
  }
  // maxArray bounds this one array; enter() then charges its elements to the document as a whole.
  bool start_array(std::uint32_t n) {
    if (n > limits_.maxArray) return stop("слишком длинный массив");
    return enter(n);
  }
  // Closing takes back the depth step of enter() but not the declared children: the budget covers
  // the whole document, so sibling containers keep adding up.
  bool end_array() {
    --depth_;
    return true;
  }
  // An entry is two children, a key and a value. The doubling is done in 64 bits because n =
  // 4294967295 gives 8589934590, which 32 bits would wrap to 4294967294.
  bool start_map(std::uint32_t n) {
    if (n > limits_.maxMap) return stop("слишком большой словарь");
    return enter(2 * static_cast<std::uint64_t>(n));
  }
  bool end_map() {
    --depth_;
    return true;
  }
  // The parser reports its own failures through these two calls, while stop() names a broken
  // limit, so parseBounded finds the text in one place whichever side ended the walk.
  void parse_error(std::size_t, std::size_t) { reason_ = "недопустимые данные"; }
  void insufficient_bytes(std::size_t, std::size_t) { reason_ = "данные обрываются"; }

  const std::string& reason() const { return reason_; }

private:
  // Runs once per container, before its children. The 5 bytes 92 92 01 02 03, that is [[1, 2], 3],
  // declare 2 + 2 = 4 children and pass; the 3 bytes dc ff ff claim 65535 and are refused whatever
  // maxArray is. With maxDepth 2, [[1]] passes and [[[1]]] does not.
  bool enter(std::uint64_t children) {
    if (++depth_ > limits_.maxDepth) return stop("слишком глубокая вложенность");
    // Written as a subtraction because declared_ never exceeds budget_, so it cannot go below
    // zero; this test, made before the addition, is what keeps that true.
    if (children > budget_ - declared_) return stop("длина больше самих данных");
    declared_ += children;
    return true;
  }
  // Returns false so that a check can be written as `within the limit || stop(...)`.
  bool stop(const char* reason) {
    reason_ = reason;
    return false;
  }

  std::uint64_t budget_;
  // Children claimed by all containers opened so far; grows only, and stays within budget_.
  std::uint64_t declared_ = 0;
  std::size_t depth_ = 0;
  // Held by reference: the caller's limits must outlive the visitor.
  const MsgpackLimits& limits_;
  // Empty until a limit is broken or the parser reports a failure.
  std::string reason_;
};

}  // namespace

// For input that must be exactly one value: the bytes 01 02 hold two, so consumed is 1 against a
// size of 2 and the input is refused. The `handle &&` test lets a failed read keep its own error
// instead of being reported as trailing data.
Result<msgpack::object_handle> unpackBounded(std::string_view data, const MsgpackLimits& limits) {
  std::size_t consumed = 0;
  auto handle = unpackBoundedPrefix(data, limits, consumed);
  if (handle && consumed != data.size()) return fail(invalid("лишние данные после записи"));
  return handle;
}

namespace {

// Walks the first value of `data` within `limits` without building it; the bytes it took.
Result<std::size_t> parseBounded(std::string_view data, const MsgpackLimits& limits) {
  // The budget is the size of all of `data`, including whatever follows the first value, so for a
  // prefix read the check on declared lengths is looser than the value's own size.
  LimitVisitor check(data.size(), limits);
  std::size_t off = 0;
  bool parsed = false;
  // std::bad_alloc is itself a std::exception, so its handler has to come first; otherwise running
  // out of memory would be reported as malformed data.
  try {
    parsed = msgpack::parse(data.data(), data.size(), off, check);
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  } catch (const std::exception&) {
    return fail(invalid("недопустимые данные"));
  }
  if (!parsed) {
    // The general text stands in when the walk failed without either side giving a reason.
    return fail(invalid(check.reason().empty() ? "недопустимые данные" : check.reason()));
  }
  return off;
}

}  // namespace

// Gives a verdict by the first pass alone, with no objects built. Bytes left after the first value
// are an error here, whereas parseBounded merely stops before them.
Status checkBounded(std::string_view data, const MsgpackLimits& limits) {
  auto off = parseBounded(data, limits);
  if (!off) return fail(off.error());
  if (*off != data.size()) return fail(invalid("лишние данные после записи"));
  return ok();
}

Result<msgpack::object_handle>
unpackBoundedPrefix(std::string_view data, const MsgpackLimits& limits, std::size_t& consumed) {
  // Cleared first and set again just before the successful return, so `consumed` is 0 after any
  // failure and a caller cannot step forward over a value that was not read.
  consumed = 0;
  auto parsed = parseBounded(data, limits);
  if (!parsed) return fail(parsed.error());
  const std::size_t off = *parsed;
  // The same limits again inside msgpack, as a second guard; depth counts the root there.
  msgpack::unpack_limit limit(limits.maxArray, limits.maxMap, limits.maxString, limits.maxBin,
                              limits.maxExt, limits.maxDepth + 1);
  try {
    std::size_t offset = 0;
    // msgpack gets just the `off` bytes of the first value, not what follows. The null reference
    // function makes it copy strings and binary data into the handle's zone, so the handle does
    // not point into `data`.
    auto handle = msgpack::unpack(data.data(), off, offset, nullptr, nullptr, limit);
    // Both passes must end at the same byte; if they did not, the limits would have been checked
    // on a different value than the one built.
    if (offset != off) return fail(invalid("недопустимые данные"));
    consumed = off;
    return handle;
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  } catch (const std::exception&) {
    return fail(invalid("недопустимые данные"));
  }
}

// Indexes a map for lookup by key. The entries are views of the key bytes and pointers to the
// values inside `o`, so the reader is usable only while the memory behind `o` lives. One key that
// is not a string refuses the whole map, even if no record would have asked for it.
Result<MapReader> MapReader::open(const msgpack::object& o) {
  if (o.type != msgpack::type::MAP) return fail(typeError("словарь"));
  MapReader reader;
  reader.entries_.reserve(o.via.map.size);
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) return fail(typeError("строковый ключ"));
    reader.entries_.emplace_back(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size),
                                 &kv.val);
  }
  // Sorting serves two ends: equal keys become neighbours for the duplicate check, and find() can
  // search by halves. Keys b, a, b become a, b, b, and the pair of b is reported.
  std::stable_sort(reader.entries_.begin(), reader.entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto dup = std::adjacent_find(reader.entries_.begin(), reader.entries_.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; });
  if (dup != reader.entries_.end()) return fail("повторяющийся ключ " + quote(dup->first));
  return reader;
}

// Returns nullptr for an absent key. A key whose value is nil gives a pointer to that nil object,
// so the two cases can be told apart.
const msgpack::object* MapReader::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  // lower_bound gives the first key not less than the wanted one: with keys a and c, a search for
  // b lands on c, hence the comparison.
  if (it == entries_.end() || it->first != key) return nullptr;
  return it->second;
}

// Fails on the first key of the list that is missing or holds nil; an empty text or a zero counts
// as present. A value that is not a map passes, since this rule concerns the keys of a map and the
// caller goes on to read the value itself. Each key is a linear scan, which suits short lists.
Status requireKeys(const msgpack::object& o, std::initializer_list<std::string_view> keys) {
  if (o.type != msgpack::type::MAP) return ok();
  for (std::string_view key : keys) {
    bool present = false;
    for (std::uint32_t i = 0; i < o.via.map.size && !present; ++i) {
      const auto& kv = o.via.map.ptr[i];
      present = kv.key.type == msgpack::type::STR &&
                std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key &&
                kv.val.type != msgpack::type::NIL;
    }
    if (!present) return fail("нет поля " + quote(key));
  }
  return ok();
}

// ---- records ----
//
// Each record's keys stand once, in fields(f, record), for packing and reading alike:
// f(key, member) is always packed, f.omitEmpty(key, member) left out when empty (an absent
// optional, empty text or list, zero, false), f.fixed(key, member) a signed 64-bit field always
// packed as int 64 (content ids are digests over these bytes). The record is const when packed.

namespace {

// Ignoring const lets one fields() overload take the record as const when packing and as mutable
// when reading.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// The order of the calls is the order of the keys in the packed bytes. Moving a line changes the
// bytes of an unchanged record, and with them any digest taken over those bytes; reading looks
// keys up by name and does not depend on the order.
template <typename F, Is<WordstatSettings> R> void fields(F& f, R& v) {
  f("mode", v.mode);
  f("region_ids", v.regionIds);
  f("devices", v.devices);
}

template <typename F, Is<CheckSources> R> void fields(F& f, R& v) {
  f("yandex", v.yandex);
  f("google", v.google);
  f("frequency", v.frequency);
}

template <typename F, Is<ProjectCheckSettings> R> void fields(F& f, R& v) {
  f("yandex", v.yandex);
  f("google", v.google);
  f("frequency", v.frequency);
  f("depth", v.depth);
  f("search_mode", v.searchMode);
  f("smart_retry", v.smartRetry);
  f("verify_not_found", v.verifyNotFound);
  f("wordstat", v.wordstat);
  f("sources", v.sources);
}

template <typename F, Is<TreeNode> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("parent_id", v.parentId);
  f("sort_order", v.sortOrder);
  f("name", v.name);
  f("path", v.path);
  f("project_id", v.projectId);
}

// fixed() takes a std::int64_t by reference, so when reading, the two members given to it must
// have exactly that type.
template <typename F, Is<ReportCellCorrection> R> void fields(F& f, R& v) {
  // The keyword id is local to this database; packages name the keyword by its phrase.
  f("phrase", v.phrase);
  f("engine", v.engine);
  f("position", v.position);
  f("frequency", v.frequency);
  f("url", v.url);
  f("provider", v.provider);
  f.fixed("duration_ms", v.durationMs);
  f("error", v.error);
  f("status", v.status);
  f("depth", v.depth);
  f.fixed("revision_ns", v.revisionNs);
  f("event_id", v.eventId);
}

template <typename F, Is<ImportedKeyword> R> void fields(F& f, R& v) {
  f("phrase", v.phrase);
  f("active", v.active);
  f("color", v.color);
}

template <typename F, Is<ImportedProject> R> void fields(F& f, R& v) {
  // The optional keys are left out when empty, as the readers of packages expect.
  f.omitEmpty("check_settings", v.checkSettings);
  // Ten keys are packed whatever their value and eight may be left out: a project with just
  // parent_id set among those eight has a map header of 11.
  f("id", v.id);
  f("name", v.name);
  f("domain", v.domain);
  f("group_path", v.groupPath);
  f.omitEmpty("parent_id", v.parentId);
  f.omitEmpty("sort_order", v.sortOrder);
  f.omitEmpty("color", v.color);
  f.omitEmpty("tree_nodes", v.treeNodes);
  f("source_path", v.sourcePath);
  f("yandex_region_id", v.yandexRegionId);
  f("yandex_region", v.yandexRegion);
  f("google_region_id", v.googleRegionId);
  f("google_region", v.googleRegion);
  f.omitEmpty("google_country_id", v.googleCountryId);
  f.omitEmpty("region_needs_review", v.regionNeedsReview);
  f.omitEmpty("include_subdomains", v.includeSubdomains);
  f("keywords", v.keywords);
}

// The "left out when empty" test of omitEmpty.
template <typename T> bool isEmpty(const T& v) {
  // Optionals are tested first and by presence alone: an optional that holds 0 is not empty and is
  // packed, while a plain 0 is left out.
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    // The condition depends on T, so it fails only when omitEmpty is used with a type that has no
    // branch above.
    static_assert(sizeof(T) == 0, "no emptiness rule for this type");
  }
}

// Counts the keys a record packs, for the map header that comes first.
class KeyCounter {
public:
  // An absent optional or an empty text still counts here, because MapWriter packs the key in that
  // case too.
  template <typename T> KeyCounter& operator()(std::string_view, const T&) {
    ++count_;
    return *this;
  }
  // Must use the same test as MapWriter::omitEmpty. A header that says one key more or fewer than
  // follow would shift the reading of everything after it.
  template <typename T> KeyCounter& omitEmpty(std::string_view, const T& v) {
    if (!isEmpty(v)) ++count_;
    return *this;
  }
  KeyCounter& fixed(std::string_view, const std::int64_t&) {
    ++count_;
    return *this;
  }
  std::uint32_t count() const { return count_; }

private:
  std::uint32_t count_ = 0;
};

class MapWriter {
public:
  explicit MapWriter(Packer& p) : p_(p) {}
  template <typename T> MapWriter& operator()(std::string_view key, const T& v) {
    packField(p_, key, v);
    return *this;
  }
  template <typename T> MapWriter& omitEmpty(std::string_view key, const T& v) {
    if (!isEmpty(v)) packField(p_, key, v);
    return *this;
  }
  // pack_fix_int64 takes 9 bytes for any value, the marker d3 and eight bytes of number; the
  // ordinary packing of 5 would be the single byte 05.
  MapWriter& fixed(std::string_view key, const std::int64_t& v) {
    packText(p_, key);
    p_.pack_fix_int64(v);
    return *this;
  }

private:
  Packer& p_;
};

// Every key is read whether or not it may be left out.
class FieldReader {
public:
  explicit FieldReader(MapReader& r) : r_(r) {}
  template <typename T> FieldReader& operator()(std::string_view key, T& out) {
    r_(key, out);
    return *this;
  }
  template <typename T> FieldReader& omitEmpty(std::string_view key, T& out) {
    r_(key, out);
    return *this;
  }
  // Read like any other key: the fixed width concerns the bytes written, not the values accepted.
  FieldReader& fixed(std::string_view key, std::int64_t& out) {
    r_(key, out);
    return *this;
  }

private:
  MapReader& r_;
};

// Goes over fields() twice, first to count the keys for the header and then to write them. The
// record must not change between the two passes.
template <typename T> void packRecord(Packer& p, const T& v) {
  KeyCounter counter;
  fields(counter, v);
  p.pack_map(counter.count());
  MapWriter writer(p);
  fields(writer, v);
}

// Wraps the MapReader in a FieldReader so that the list used for packing also drives the reading.
// The calls inside return no status; the outcome is the one Status of readMap.
template <typename T> Status readRecord(const msgpack::object& o, T& out) {
  return readMap(o, out, [](MapReader& r, T& v) {
    FieldReader reader(r);
    fields(reader, v);
  });
}

}  // namespace

void packTo(Packer& p, const WordstatSettings& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, WordstatSettings& out) {
  return readRecord(o, out);
}

void packTo(Packer& p, const CheckSources& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, CheckSources& out) {
  return readRecord(o, out);
}

void packTo(Packer& p, const ProjectCheckSettings& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, ProjectCheckSettings& out) {
  return readRecord(o, out);
}

void packTo(Packer& p, const TreeNode& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, TreeNode& out) {
  return readRecord(o, out);
}

void packTo(Packer& p, const ReportCellCorrection& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, ReportCellCorrection& out) {
  return readRecord(o, out);
}

void packTo(Packer& p, const ImportedKeyword& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, ImportedKeyword& out) {
  // The phrase is checked before the read, so `out` is untouched when the phrase is missing or
  // nil.
  if (auto st = requireKeys(o, {"phrase"}); !st) return st;
  return readRecord(o, out);
}

void packTo(Packer& p, const ImportedProject& v) {
  packRecord(p, v);
}
Status readFrom(const msgpack::object& o, ImportedProject& out) {
  return readRecord(o, out);
}

namespace {

// Fields of type signed 64-bit are written as int 64 whatever their value.
void packFixed(Packer& p, std::string_view key, std::int64_t v) {
  // The counterpart of MapWriter::fixed for the layouts below, which do not go through fields().
  packText(p, key);
  p.pack_fix_int64(v);
}

// Number of keys for a map header: `always` plus one for each true flag, so 12 with two of seven
// flags set gives 14.
std::uint32_t countPresent(std::uint32_t always, std::initializer_list<bool> optional) {
  for (bool present : optional)
    always += present ? 1 : 0;
  return always;
}

}  // namespace

// Each flag is worked out once and used both in the count and at the write, which keeps the header
// and the entries in step. An error code or second position of 0 is left out.
void packTo(Packer& p, const SourceSnapshotCell& v) {
  const bool withError = !v.error.empty();
  const bool withErrorCode = v.errorCode != 0;
  const bool withURL = !v.url.empty();
  const bool withTitle = !v.title.empty();
  const bool withDescription = !v.description.empty();
  const bool withExtraString = !v.extraString.empty();
  const bool withPosition2 = v.suffixPosition2 != 0;
  // 12 is the number of unconditional packField and packFixed calls below. A new key without a
  // condition raises it; a new optional key needs a flag in the list and the same flag at its
  // write.
  p.pack_map(countPresent(12, {withError, withErrorCode, withURL, withTitle, withDescription,
                               withExtraString, withPosition2}));
  packField(p, "value_known", v.valueKnown);
  packField(p, "position", v.position);
  packField(p, "frequency", v.frequency);
  packFixed(p, "checked_at", v.checkedAt);
  if (withError) packField(p, "error", v.error);
  if (withErrorCode) packFixed(p, "error_code", v.errorCode);
  packField(p, "error_flag", v.errorFlag);
  packField(p, "checking_state", v.checkingState);
  if (withURL) packField(p, "url", v.url);
  if (withTitle) packField(p, "title", v.title);
  if (withDescription) packField(p, "description", v.description);
  if (withExtraString) packField(p, "extra_string", v.extraString);
  packField(p, "extra", v.extra);
  packField(p, "extra2", v.extra2);
  packField(p, "suffix_flag", v.suffixFlag);
  packFixed(p, "suffix_count", v.suffixCount);
  packField(p, "suffix_flag2", v.suffixFlag2);
  packFixed(p, "suffix_position", v.suffixPosition);
  if (withPosition2) packFixed(p, "suffix_position2", v.suffixPosition2);
}

Status readFrom(const msgpack::object& o, SourceSnapshotCell& out) {
  // Keys are found by name, so the order here need not follow packTo; what must match is the
  // spelling of each key.
  return readMap(o, out, [](MapReader& r, SourceSnapshotCell& v) {
    r("value_known", v.valueKnown)("position", v.position)("frequency", v.frequency)(
        "checked_at", v.checkedAt)("error", v.error)("error_code", v.errorCode)(
        "error_flag", v.errorFlag)("checking_state", v.checkingState)("url", v.url)(
        "title", v.title)("description", v.description)("extra_string", v.extraString)(
        "extra", v.extra)("extra2", v.extra2)("suffix_flag", v.suffixFlag)(
        "suffix_count", v.suffixCount)("suffix_flag2", v.suffixFlag2)(
        "suffix_position", v.suffixPosition)("suffix_position2", v.suffixPosition2);
  });
}

namespace {

// The layouts of a column and a snapshot, with `between` called after each cell and keyword.
// A column up to its array of `rows` cells, and after the cells.
void packColumnHead(Packer& p, const SourceSnapshotColumn& v, std::size_t rows) {
  // The header counts the keys of the tail as well: 14 includes cells, start and end, and settings
  // is added on the same test that packColumnTail makes. The column's settings must therefore stay
  // the same from head to tail.
  const bool withSettings = !v.settings.empty();
  p.pack_map(countPresent(14, {withSettings}));
  packField(p, "tag", v.tag);
  packField(p, "name", v.name);
  packField(p, "kind", v.kind);
  packField(p, "source_kind", v.sourceKind);
  packField(p, "enabled", v.enabled);
  packField(p, "enabled_known", v.enabledKnown);
  packField(p, "index", v.index);
  packField(p, "flags", v.flags);
  packFixed(p, "sort", v.sort);
  packField(p, "flag", v.flag);
  packField(p, "title", v.title);
  packText(p, "cells");
  // Announces `rows` cells. Exactly that many must be packed before the tail, or the reader would
  // take tail keys for cells or cells for keys. The number is passed in because v.cells need not
  // hold the cells when they come in blocks.
  p.pack_array(static_cast<std::uint32_t>(rows));
}
void packColumnTail(Packer& p, const SourceSnapshotColumn& v) {
  if (!v.settings.empty()) packField(p, "settings", v.settings);
  packField(p, "start", v.start);
  packField(p, "end", v.end);
}

// Packs a run of cells with no array header of its own, so that several blocks can fill the one
// array opened by packColumnHead.
template <typename Between>
void packCells(Packer& p, std::span<const SourceSnapshotCell> cells, const Between& between) {
  for (const auto& cell : cells) {
    packTo(p, cell);
    between();
  }
}

template <typename Between>
void packColumn(Packer& p, const SourceSnapshotColumn& v, const Between& between) {
  packColumnHead(p, v, v.cells.size());
  packCells(p, v.cells, between);
  packColumnTail(p, v);
}

// The snapshot up to its columns, and after them.
template <typename Between>
void packSnapshotHead(Packer& p, const SourceSnapshot& v, const Between& between) {
  const bool withFlags = !v.keywordFlags.empty();
  const bool withSettings = !v.settings.empty();
  // 4 stands for format, keywords, activity_known and columns. The settings counted here are
  // written by packSnapshotTail after all the columns.
  p.pack_map(countPresent(4, {withFlags, withSettings}));
  packField(p, "format", v.format);
  packText(p, "keywords");
  p.pack_array(static_cast<std::uint32_t>(v.keywords.size()));
  // Keywords are packed one by one, so that `between` gets its turn after each of them.
  for (const auto& keyword : v.keywords) {
    packTo(p, keyword);
    between();
  }
  if (withFlags) packField(p, "keyword_flags", v.keywordFlags);
  packField(p, "activity_known", v.activityKnown);
  packText(p, "columns");
  // Ends with an open array: exactly v.columns.size() packed columns must follow before the tail.
  p.pack_array(static_cast<std::uint32_t>(v.columns.size()));
}
void packSnapshotTail(Packer& p, const SourceSnapshot& v) {
  if (!v.settings.empty()) packField(p, "settings", v.settings);
}

template <typename Between>
void packSnapshot(Packer& p, const SourceSnapshot& v, const Between& between) {
  packSnapshotHead(p, v, between);
  for (const auto& column : v.columns)
    packColumn(p, column, between);
  packSnapshotTail(p, v);
}

// Lets the plain packTo overloads share these layouts without a callback.
constexpr auto kNothingBetween = [] {};

}  // namespace

void packTo(Packer& p, const SourceSnapshotColumn& v) {
  packColumn(p, v, kNothingBetween);
}

Status readFrom(const msgpack::object& o, SourceSnapshotColumn& out) {
  return readMap(o, out, [](MapReader& r, SourceSnapshotColumn& v) {
    r("tag", v.tag)("name", v.name)("kind", v.kind)("source_kind", v.sourceKind)(
        "enabled", v.enabled)("enabled_known", v.enabledKnown)("index", v.index)("flags", v.flags)(
        "sort", v.sort)("flag", v.flag)("title", v.title)("cells", v.cells)("settings", v.settings)(
        "start", v.start)("end", v.end);
  });
}

void packTo(Packer& p, const SourceSnapshot& v) {
  packSnapshot(p, v, kNothingBetween);
}

void packTo(Packer& p, const SourceSnapshot& v, const std::function<void()>& between) {
  // `between` must hold a callable: calling an empty std::function throws std::bad_function_call,
  // here at the first keyword or cell.
  packSnapshot(p, v, between);
}

Status packTo(Packer& p, const SourceSnapshot& v, const SourceColumnCells& cellsOf,
              const std::function<void()>& between) {
  // Gives the same layout as packSnapshot, but takes the cells from `cellsOf` through
  // forEachColumnCells, so v.cells is not read here.
  packSnapshotHead(p, v, between);
  auto packed = forEachColumnCells(v, cellsOf,
                                   [&](const SourceSnapshotColumn& column,
                                       std::span<const SourceSnapshotCell> block, std::size_t first,
                                       std::size_t rows) {
                                     // `first` is the index of the block's first cell and `rows`
                                     // the column's total. With 5 rows in blocks of 2, the block
                                     // at 0 writes the head, the block at 2 just cells, and the
                                     // block at 4 meets 4 + 1 == 5 and writes the tail. This needs
                                     // the blocks in order and without gaps, one column finished
                                     // before the next begins. A call with first and rows both 0
                                     // writes head and tail together, giving an empty array.
                                     if (first == 0) packColumnHead(p, column, rows);
                                     packCells(p, block, between);
                                     if (first + block.size() == rows) packColumnTail(p, column);
                                     return ok();
                                   });
  // By now the head, and perhaps some columns, are already in the packer, so after a failure its
  // output is an incomplete document and has to be dropped.
  if (!packed) return packed;
  packSnapshotTail(p, v);
  return ok();
}

Status readFrom(const msgpack::object& o, SourceSnapshot& out) {
  return readMap(o, out, [](MapReader& r, SourceSnapshot& v) {
    r("format", v.format)("keywords", v.keywords)("keyword_flags", v.keywordFlags)(
        "activity_known", v.activityKnown)("columns", v.columns)("settings", v.settings);
  });
}

}  // namespace detail

// From here on, each function names one record type for the templates in detail, so callers deal
// with plain functions, strings and views.
std::string toMsgpack(const SourceSnapshot& value) {
  return detail::packDocument(value);
}
Result<SourceSnapshot> sourceSnapshotFromMsgpack(std::string_view data,
                                                 const MsgpackLimits& limits) {
  return detail::readDocument<SourceSnapshot>(data, limits);
}

std::string toMsgpack(const ProjectCheckSettings& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const WordstatSettings& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const CheckSources& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const TreeNode& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const ReportCellCorrection& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const ImportedKeyword& value) {
  return detail::packDocument(value);
}
std::string toMsgpack(const ImportedProject& value) {
  return detail::packDocument(value);
}

Result<ProjectCheckSettings> projectCheckSettingsFromMsgpack(std::string_view data,
                                                             const MsgpackLimits& limits) {
  return detail::readDocument<ProjectCheckSettings>(data, limits);
}
Result<WordstatSettings> wordstatSettingsFromMsgpack(std::string_view data,
                                                     const MsgpackLimits& limits) {
  return detail::readDocument<WordstatSettings>(data, limits);
}
Result<CheckSources> checkSourcesFromMsgpack(std::string_view data, const MsgpackLimits& limits) {
  return detail::readDocument<CheckSources>(data, limits);
}
Result<TreeNode> treeNodeFromMsgpack(std::string_view data, const MsgpackLimits& limits) {
  return detail::readDocument<TreeNode>(data, limits);
}
Result<ReportCellCorrection> reportCellCorrectionFromMsgpack(std::string_view data,
                                                             const MsgpackLimits& limits) {
  return detail::readDocument<ReportCellCorrection>(data, limits);
}
Result<ImportedKeyword> importedKeywordFromMsgpack(std::string_view data,
                                                   const MsgpackLimits& limits) {
  return detail::readDocument<ImportedKeyword>(data, limits);
}
Result<ImportedProject> importedProjectFromMsgpack(std::string_view data,
                                                   const MsgpackLimits& limits) {
  return detail::readDocument<ImportedProject>(data, limits);
}

}  // namespace talvex::model

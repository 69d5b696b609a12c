// The stored typed snapshot walked as it is decoded: the source library's MessagePack stream (the
// archive's limits, nothing after the document) and a visitor that keeps the rest of the reader's
// rules (decodeSourceSnapshot's): string keys, no repeated key in a record, each known key's
// type, nil as an absent value, unknown keys passed over.

#include "store/source/stream.h"

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "sourceprofile/msgpack_stream.h"

namespace talvex::store {
namespace stream {
namespace {

// The value a known key takes.
enum class Type : std::uint8_t { text, flag, int64, byte, list, map };

struct Key {
  std::string_view name;
  Type type;
};

// Each record's keys in the order the writer packs them, so that the next key is found at once.
constexpr std::array<Key, 6> kRootKeys{{{"format", Type::text},
                                        {"keywords", Type::list},
                                        {"keyword_flags", Type::list},
                                        {"activity_known", Type::flag},
                                        {"columns", Type::list},
                                        {"settings", Type::map}}};
constexpr std::array<Key, 3> kKeywordKeys{
    {{"phrase", Type::text}, {"active", Type::flag}, {"color", Type::text}}};
constexpr std::array<Key, 15> kColumnKeys{{{"tag", Type::text},
                                           {"name", Type::text},
                                           {"kind", Type::byte},
                                           {"source_kind", Type::byte},
                                           {"enabled", Type::flag},
                                           {"enabled_known", Type::flag},
                                           {"index", Type::int64},
                                           {"flags", Type::byte},
                                           {"sort", Type::int64},
                                           {"flag", Type::byte},
                                           {"title", Type::text},
                                           {"cells", Type::list},
                                           {"settings", Type::map},
                                           {"start", Type::int64},
                                           {"end", Type::int64}}};
constexpr std::array<Key, 19> kCellKeys{{{"value_known", Type::flag},
                                         {"position", Type::int64},
                                         {"frequency", Type::int64},
                                         {"checked_at", Type::int64},
                                         {"error", Type::text},
                                         {"error_code", Type::int64},
                                         {"error_flag", Type::byte},
                                         {"checking_state", Type::byte},
                                         {"url", Type::text},
                                         {"title", Type::text},
                                         {"description", Type::text},
                                         {"extra_string", Type::text},
                                         {"extra", Type::byte},
                                         {"extra2", Type::byte},
                                         {"suffix_flag", Type::byte},
                                         {"suffix_count", Type::int64},
                                         {"suffix_flag2", Type::byte},
                                         {"suffix_position", Type::int64},
                                         {"suffix_position2", Type::int64}}};

// A known key's index in its record's keys, for the switches that keep its value: a cell has a
// dozen keys, and comparing each key's name with every known one was a large share of reading it.
template <std::size_t N>
constexpr int keyAt(const std::array<Key, N>& keys, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i].name == name) return static_cast<int>(i);
  }
  // A name that is not a key's fails the build where it is a case label.
  throw std::logic_error("not a key");
}

enum class Role : std::uint8_t {
  root,
  keywords,
  keyword,
  flags,
  columns,
  column,
  cells,
  cell,
  settings,
  skip
};

constexpr int kNoKey = -1;
constexpr int kUnknownKey = -2;

using Scalar = sourceprofile::MsgpackScalar;

// The visitor of sourceprofile::MsgpackStream, which holds the limits before it calls here.
class SnapshotStream {
public:
  SnapshotStream(std::size_t keywords, const StoredSnapshotVisit& visit, bool strict = false)
      : keywords_(keywords), visit_(visit), strict_(strict) {}

  // What stands in a passed-over container is never looked at.
  bool wantsText() const { return frames_.empty() || frames_.back().role != Role::skip; }

  bool visit_nil() { return value(Scalar{}); }
  bool visit_boolean(bool v) { return value(Scalar{Scalar::Kind::flag, v, 0, 0, {}}); }
  bool visit_positive_integer(std::uint64_t v) {
    return value(Scalar{Scalar::Kind::positive, false, v, 0, {}});
  }
  bool visit_negative_integer(std::int64_t v) {
    return value(Scalar{Scalar::Kind::negative, false, 0, v, {}});
  }
  bool visit_float64(double) { return value(Scalar{Scalar::Kind::other, false, 0, 0, {}}); }
  bool visit_str(const char* p, std::uint32_t n) {
    return value(Scalar{Scalar::Kind::text, false, 0, 0, std::string_view(p, n)});
  }
  bool visit_bin(const char*, std::uint32_t) {
    return value(Scalar{Scalar::Kind::other, false, 0, 0, {}});
  }
  bool visit_ext(const char*, std::uint32_t) {
    return value(Scalar{Scalar::Kind::other, false, 0, 0, {}});
  }
  bool start_array(std::uint32_t n) { return enter(false, n); }
  bool end_array() { return leave(); }
  bool start_map(std::uint32_t n) { return enter(true, n); }
  bool start_map_key() {
    frames_.back().inKey = true;
    return true;
  }
  bool end_map_key() {
    frames_.back().inKey = false;
    return true;
  }
  bool end_map() { return leave(); }

  // A record's key and scalar value at once: what start_map_key, the key's visit_str, end_map_key
  // and the value's call do in a record.
  bool takesEntries() const { return isRecord(frames_.back().role); }
  bool visit_entry(std::string_view key, const Scalar& v) {
    Frame& f = frames_.back();
    return recordKey(f, key) && field(f, v);
  }

  // The outline once the stream read the whole document within the rules.
  std::optional<StoredSnapshotOutline> finish() {
    if (stopped_ || (keywords_ != kAnyKeywordCount && outline_.keywords != keywords_))
      return std::nullopt;
    return std::move(outline_);
  }

private:
  struct Frame {
    Role role = Role::skip;
    bool map = false;
    bool inKey = false;
    int key = kNoKey;                  // the current key of a record: its index, or kUnknownKey
    std::uint32_t seen = 0;            // the record's known keys read so far
    int hint = 0;                      // where the next key is looked for first
    std::size_t count = 0;             // the elements of a list so far
    std::string settingsKey;           // the current key of a settings map
    std::vector<std::string> unknown;  // the record's unknown keys, for repeats
  };

  bool stop() {
    stopped_ = true;
    return false;
  }

  static std::span<const Key> keysOf(Role role) {
    switch (role) {
    case Role::root:
      return kRootKeys;
    case Role::keyword:
      return kKeywordKeys;
    case Role::column:
      return kColumnKeys;
    case Role::cell:
      return kCellKeys;
    default:
      return {};
    }
  }

  static bool isRecord(Role role) {
    return role == Role::root || role == Role::keyword || role == Role::column ||
           role == Role::cell;
  }

  // Whether a key's name is `name`, compared a word at a time: the names are short, and a call
  // of memcmp for each of the dozen keys of each cell is a share of reading it worth saving.
  static bool sameName(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    auto same = [&](auto word) {
      // The first and the last word-long pieces, which overlap for a name shorter than two words.
      for (std::size_t at = 0; at + sizeof word < n; at += sizeof word) {
        if (std::memcmp(a.data() + at, b.data() + at, sizeof word) != 0) return false;
      }
      return std::memcmp(a.data() + n - sizeof word, b.data() + n - sizeof word, sizeof word) == 0;
    };
    if (n >= 8) return same(std::uint64_t{});
    if (n >= 4) return same(std::uint32_t{});
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // A record's key: known ones by their index, each at most once.
  bool recordKey(Frame& f, std::string_view name) {
    const auto keys = keysOf(f.role);
    const int n = static_cast<int>(keys.size());
    for (int i = 0, at = f.hint; i < n; ++i, at = at + 1 == n ? 0 : at + 1) {
      if (!sameName(keys[static_cast<std::size_t>(at)].name, name)) continue;
      if ((f.seen & (1u << at)) != 0) return stop();
      f.seen |= 1u << at;
      f.key = at;
      f.hint = at + 1 == n ? 0 : at + 1;
      return true;
    }
    // A strict reading takes no key its writer does not write.
    if (strict_) return stop();
    for (const auto& u : f.unknown) {
      if (u == name) return stop();
    }
    f.unknown.emplace_back(name);
    f.key = kUnknownKey;
    return true;
  }

  bool value(const Scalar& v) {
    if (frames_.empty()) return stop();  // the document is a record
    Frame& f = frames_.back();
    if (f.map && f.inKey) {
      if (f.role == Role::skip) return true;
      if (v.kind != Scalar::Kind::text) return stop();
      if (f.role == Role::settings) {
        f.settingsKey.assign(v.text);
        return true;
      }
      return recordKey(f, v.text);
    }
    switch (f.role) {
    case Role::skip:
      return true;
    case Role::keywords:
    case Role::columns:
    case Role::cells:
      return stop();  // their elements are records
    case Role::flags:
      ++f.count;
      if (v.kind != Scalar::Kind::positive || v.positive > 255) return stop();
      outline_.keywordFlags.push_back(static_cast<std::uint8_t>(v.positive));
      return true;
    case Role::settings:
      if (v.kind != Scalar::Kind::text) return stop();
      (*settings_)[f.settingsKey] = std::string(v.text);
      return true;
    default:
      return field(f, v);
    }
  }

  static bool asInt64(const Scalar& v, std::int64_t& out) {
    if (v.kind == Scalar::Kind::negative) {
      out = v.negative;
      return true;
    }
    if (v.kind == Scalar::Kind::positive &&
        v.positive <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.positive);
      return true;
    }
    return false;
  }

  // A scalar under a record's key: checked against the key's type, then kept where it is needed.
  bool field(Frame& f, const Scalar& v) {
    if (f.key == kUnknownKey || v.kind == Scalar::Kind::nil) return true;
    const Key& key = keysOf(f.role)[static_cast<std::size_t>(f.key)];
    std::string_view text;
    bool flag = false;
    std::int64_t number = 0;
    switch (key.type) {
    case Type::text:
      if (v.kind != Scalar::Kind::text) return stop();
      text = v.text;
      break;
    case Type::flag:
      if (v.kind != Scalar::Kind::flag) return stop();
      flag = v.flag;
      break;
    case Type::int64:
      if (!asInt64(v, number)) return stop();
      break;
    case Type::byte:
      if (v.kind != Scalar::Kind::positive || v.positive > 255) return stop();
      number = static_cast<std::int64_t>(v.positive);
      break;
    case Type::list:
    case Type::map:
      return stop();
    }
    const auto byte = static_cast<std::uint8_t>(number);
    switch (f.role) {
    case Role::root:
      switch (f.key) {
      case keyAt(kRootKeys, "format"):
        outline_.format.assign(text);
        break;
      case keyAt(kRootKeys, "activity_known"):
        outline_.activityKnown = flag;
        break;
      default:
        break;
      }
      return true;
    case Role::keyword:
      switch (f.key) {
      case keyAt(kKeywordKeys, "phrase"):
        keyword_.phrase.assign(text);
        break;
      case keyAt(kKeywordKeys, "active"):
        keyword_.active = flag;
        break;
      case keyAt(kKeywordKeys, "color"):
        keyword_.color.assign(text);
        break;
      default:
        break;
      }
      return true;
    case Role::column:
      columnField(f.key, text, flag, number, byte);
      return true;
    case Role::cell:
      cellField(f.key, text, flag, number, byte);
      return true;
    default:
      return true;
    }
  }

  void columnField(int key, std::string_view text, bool flag, std::int64_t number,
                   std::uint8_t byte) {
    model::SourceSnapshotColumn& c = outline_.columns.back();
    switch (key) {
    case keyAt(kColumnKeys, "tag"):
      c.tag.assign(text);
      break;
    case keyAt(kColumnKeys, "name"):
      c.name.assign(text);
      break;
    case keyAt(kColumnKeys, "title"):
      c.title.assign(text);
      break;
    case keyAt(kColumnKeys, "kind"):
      c.kind = byte;
      break;
    case keyAt(kColumnKeys, "source_kind"):
      c.sourceKind = byte;
      break;
    case keyAt(kColumnKeys, "flags"):
      c.flags = byte;
      break;
    case keyAt(kColumnKeys, "flag"):
      c.flag = byte;
      break;
    case keyAt(kColumnKeys, "enabled"):
      c.enabled = flag;
      break;
    case keyAt(kColumnKeys, "enabled_known"):
      c.enabledKnown = flag;
      break;
    case keyAt(kColumnKeys, "index"):
      c.index = number;
      break;
    case keyAt(kColumnKeys, "sort"):
      c.sort = number;
      break;
    case keyAt(kColumnKeys, "start"):
      c.start = number;
      break;
    case keyAt(kColumnKeys, "end"):
      c.end = number;
      break;
    default:
      break;
    }
  }

  void cellField(int key, std::string_view text, bool flag, std::int64_t number,
                 std::uint8_t byte) {
    model::SourceSnapshotCell& c = cell_;
    switch (key) {
    case keyAt(kCellKeys, "value_known"):
      c.valueKnown = flag;
      break;
    case keyAt(kCellKeys, "position"):
      c.position = number;
      break;
    case keyAt(kCellKeys, "frequency"):
      c.frequency = number;
      break;
    case keyAt(kCellKeys, "checked_at"):
      c.checkedAt = number;
      break;
    case keyAt(kCellKeys, "error"):
      c.error = text;
      break;
    case keyAt(kCellKeys, "error_code"):
      c.errorCode = number;
      break;
    case keyAt(kCellKeys, "error_flag"):
      c.errorFlag = byte;
      break;
    case keyAt(kCellKeys, "checking_state"):
      c.checkingState = byte;
      break;
    case keyAt(kCellKeys, "url"):
      c.url = text;
      break;
    case keyAt(kCellKeys, "title"):
      c.title = text;
      break;
    case keyAt(kCellKeys, "description"):
      c.description = text;
      break;
    case keyAt(kCellKeys, "extra_string"):
      c.extraString = text;
      break;
    case keyAt(kCellKeys, "extra"):
      c.extra = byte;
      break;
    case keyAt(kCellKeys, "extra2"):
      c.extra2 = byte;
      break;
    case keyAt(kCellKeys, "suffix_flag"):
      c.suffixFlag = byte;
      break;
    case keyAt(kCellKeys, "suffix_count"):
      c.suffixCount = number;
      break;
    case keyAt(kCellKeys, "suffix_flag2"):
      c.suffixFlag2 = byte;
      break;
    case keyAt(kCellKeys, "suffix_position"):
      c.suffixPosition = number;
      break;
    case keyAt(kCellKeys, "suffix_position2"):
      c.suffixPosition2 = number;
      break;
    default:
      break;
    }
  }

  // The role of a container that starts here, or false when it may not stand here.
  bool childRole(Frame& parent, bool map, std::uint32_t n, Role& role) {
    role = Role::skip;
    if (parent.map && parent.inKey) return parent.role == Role::skip ? true : stop();
    switch (parent.role) {
    case Role::skip:
      return true;
    case Role::keywords:
      if (!map) return stop();
      ++parent.count;
      keyword_ = model::ImportedKeyword{};
      role = Role::keyword;
      return true;
    case Role::columns:
      if (!map) return stop();
      ++parent.count;
      outline_.columns.emplace_back();
      outline_.cellCounts.push_back(0);
      role = Role::column;
      return true;
    case Role::cells:
      if (!map) return stop();
      ++parent.count;
      cell_ = model::SourceSnapshotCell{};
      role = Role::cell;
      return true;
    case Role::flags:
    case Role::settings:
      return stop();
    default:
      break;
    }
    // A container under a record's key.
    if (parent.key == kUnknownKey) return true;
    const Key& key = keysOf(parent.role)[static_cast<std::size_t>(parent.key)];
    if (key.type != (map ? Type::map : Type::list)) return stop();
    const std::string_view name = key.name;
    if (parent.role == Role::root) {
      if (name == "keywords") {
        // Another count than the keyword ids' is refused by the caller's loader anyway.
        if (keywords_ != kAnyKeywordCount && n != keywords_) return stop();
        role = Role::keywords;
      } else if (name == "keyword_flags") {
        role = Role::flags;
      } else if (name == "columns") {
        role = Role::columns;
      } else {
        settings_ = &outline_.settings;
        role = Role::settings;
      }
      return true;
    }
    if (parent.role == Role::column) {
      if (name == "cells") {
        // The cells are read for their column's kind: a kind stored after them is not the
        // writer's layout, and that blob is read whole.
        if ((parent.seen & (1u << 2)) == 0) return stop();
        role = Role::cells;
      } else {
        settings_ = &outline_.columns.back().settings;
        role = Role::settings;
      }
      return true;
    }
    return stop();
  }

  bool enter(bool map, std::uint32_t n) {
    Role role = Role::root;
    if (frames_.empty()) {
      if (!map) return stop();
    } else if (!childRole(frames_.back(), map, n, role)) {
      return false;
    }
    // A frame per cell: made in place, never moved.
    Frame& frame = frames_.emplace_back();
    frame.role = role;
    frame.map = map;
    return true;
  }

  bool leave() {
    const Frame& f = frames_.back();
    const Role role = f.role;
    const std::size_t count = f.count;
    frames_.pop_back();
    switch (role) {
    case Role::keyword:
      if (visit_.keyword) visit_.keyword(frames_.back().count - 1, keyword_);
      break;
    case Role::keywords:
      outline_.keywords = count;
      break;
    case Role::cell: {
      const Frame& cells = frames_.back();
      const std::size_t column = outline_.columns.size() - 1;
      if (visit_.cell) visit_.cell(column, outline_.columns.back().kind, cells.count - 1, cell_);
      break;
    }
    case Role::cells:
      outline_.cellCounts.back() = count;
      break;
    default:
      break;
    }
    return true;
  }

  std::size_t keywords_;
  const StoredSnapshotVisit& visit_;
  const bool strict_;
  std::vector<Frame> frames_;
  StoredSnapshotOutline outline_;
  std::map<std::string, std::string>* settings_ = nullptr;
  model::ImportedKeyword keyword_;
  model::SourceSnapshotCell cell_;
  bool stopped_ = false;
};

}  // namespace
}  // namespace stream

Result<std::optional<StoredSnapshotOutline>>
detail::streamStoredSnapshot(std::string_view zstd, std::size_t keywords,
                             const StoredSnapshotVisit& visit, const SourceArchiveLimits& limits,
                             bool strict) {
  using Out = std::optional<StoredSnapshotOutline>;
  try {
    stream::SnapshotStream walk(keywords, visit, strict);
    sourceprofile::MsgpackStream stream(zstd, limits.maxBytes, limits.msgpack, walk);
    // The decoder's errors, and the stream's refusals, are the whole reader's too: it gives them
    // their text.
    if (!stream.read()) return Out();
    return walk.finish();
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  } catch (const std::exception&) {
    return Out();
  }
}

struct StoredSnapshotCells::State {
  State(std::string_view zstd, std::size_t keywords)
      : limits(detail::sourceArchiveLimits()), walk(keywords, visit),
        stream(zstd, limits.maxBytes, limits.msgpack, walk) {
    visit.cell = [this](std::size_t column, std::uint8_t, std::size_t row,
                        const model::SourceSnapshotCell& cell) {
      nextColumn = column;
      nextRow = row + 1;
      if (column == wantColumn && row >= wantFirst && out.size() < wantCount) out.push_back(cell);
    };
  }

  detail::SourceArchiveLimits limits;
  StoredSnapshotVisit visit;
  stream::SnapshotStream walk;
  sourceprofile::MsgpackStream<stream::SnapshotStream> stream;
  // Where the next cell stored stands.
  std::size_t nextColumn = 0;
  std::size_t nextRow = 0;
  std::size_t wantColumn = 0;
  std::size_t wantFirst = 0;
  std::size_t wantCount = 0;
  std::vector<model::SourceSnapshotCell> out;
};

StoredSnapshotCells::StoredSnapshotCells(std::string_view zstd, std::size_t keywords)
    : zstd_(zstd), keywords_(keywords) {}

StoredSnapshotCells::~StoredSnapshotCells() = default;

Result<std::vector<model::SourceSnapshotCell>>
StoredSnapshotCells::read(std::size_t column, std::size_t first, std::size_t count) {
  try {
    if (!state_ || column < state_->nextColumn ||
        (column == state_->nextColumn && first < state_->nextRow)) {
      state_.reset();
      state_ = std::make_unique<State>(zstd_, keywords_);
    }
    State& s = *state_;
    s.out.clear();
    s.out.reserve(count);
    s.wantColumn = column;
    s.wantFirst = first;
    s.wantCount = count;
    if (count > 0) {
      auto st = s.stream.readUntil([&s] { return s.out.size() == s.wantCount; });
      if (!st) {
        state_.reset();
        return fail(st.error());
      }
    }
    if (s.out.size() != count) {
      state_.reset();
      return fail("столбец исходного снимка прочитан не весь");
    }
    std::vector<model::SourceSnapshotCell> block;
    block.swap(s.out);
    return block;
  } catch (const std::bad_alloc&) {
    state_.reset();
    return fail(ErrNoMemory);
  }
}

Result<std::optional<StoredSnapshotOutline>>
streamStoredSnapshot(std::string_view zstd, std::size_t keywords,
                     const StoredSnapshotVisit& visit) {
  return detail::streamStoredSnapshot(zstd, keywords, visit, detail::sourceArchiveLimits());
}

}  // namespace talvex::store

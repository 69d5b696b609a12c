// Building blocks of the MessagePack forms, for libraries that pack these records inside larger
// documents (the sync folder's packages). Private to .cpp files: it includes msgpack.hpp.
//
// Packing: packTo(packer, record) writes one record as a map; packValue writes a field value
// (text, integers in their shortest form, flags, reals, optional as nil, lists, maps of text to
// values, records through an ADL-found packTo).
// Reading: unpackBounded parses one document under limits; MapReader reads the fields of one
// map, keeping the first error; readValue reads one value (records through an ADL-found
// readFrom(const msgpack::object&, T&) -> Status).
//
// Thread contract: thread-compatible.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "core/error.h"
#include "core/quote.h"
#include "model/msgpack.h"
#include "model/records.h"
#include "model/source_cells.h"

namespace talvex::model::detail {

using Packer = msgpack::packer<msgpack::sbuffer>;

void packTo(Packer& p, const ProjectCheckSettings& v);
void packTo(Packer& p, const WordstatSettings& v);
void packTo(Packer& p, const CheckSources& v);
void packTo(Packer& p, const TreeNode& v);
void packTo(Packer& p, const ReportCellCorrection& v);
void packTo(Packer& p, const ImportedKeyword& v);
void packTo(Packer& p, const ImportedProject& v);
void packTo(Packer& p, const SourceSnapshotCell& v);
void packTo(Packer& p, const SourceSnapshotColumn& v);
void packTo(Packer& p, const SourceSnapshot& v);
// The same with `between` called after every keyword and every cell, where the caller may take
// the bytes packed so far out of the packer's buffer: the pieces taken, joined, are the bytes of
// packTo. So a large snapshot is packed without its whole form ever being held.
void packTo(Packer& p, const SourceSnapshot& v, const std::function<void()>& between);
// The same with the columns' cells read by `cellsOf` when given (see model/source_cells.h): the
// bytes of packTo of the snapshot holding those cells. Errors: those of `cellsOf`, with the form
// left unfinished.
[[nodiscard]] Status packTo(Packer& p, const SourceSnapshot& v, const SourceColumnCells& cellsOf,
                            const std::function<void()>& between);

[[nodiscard]] Status readFrom(const msgpack::object& o, ProjectCheckSettings& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, WordstatSettings& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, CheckSources& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, TreeNode& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, ReportCellCorrection& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, ImportedKeyword& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, ImportedProject& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, SourceSnapshotCell& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, SourceSnapshotColumn& out);
[[nodiscard]] Status readFrom(const msgpack::object& o, SourceSnapshot& out);

// Parses exactly one document from `data` (trailing bytes refused). Before msgpack builds its
// object tree, a first pass checks every declared length against the limits and against the
// bytes that could possibly hold it, so a forged header allocates nothing. Errors:
// "неверный MessagePack: ..." (Russian reasons).
[[nodiscard]] Result<msgpack::object_handle> unpackBounded(std::string_view data,
                                                           const MsgpackLimits& limits);
// The same for the first document only: `consumed` is its length, the bytes after it are left
// to the caller.
[[nodiscard]] Result<msgpack::object_handle>
unpackBoundedPrefix(std::string_view data, const MsgpackLimits& limits, std::size_t& consumed);

// Only the first pass of unpackBounded: whether `data` is one document within the limits, without
// building anything. Writers use it to refuse what every reader would refuse.
[[nodiscard]] Status checkBounded(std::string_view data, const MsgpackLimits& limits);

// Unpacks `data` and reads it with readFrom into a fresh T.
template <typename T>
[[nodiscard]] Result<T> readDocument(std::string_view data, const MsgpackLimits& limits) {
  auto handle = unpackBounded(data, limits);
  if (!handle) return fail(handle.error());
  T out{};
  try {
    if (auto st = readFrom(handle->get(), out); !st) return fail(st.error());
  } catch (const std::bad_alloc&) {
    return fail(ErrNoMemory);
  }
  return out;
}

// The packed bytes of one record.
template <typename T> std::string packDocument(const T& v) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  packTo(p, v);
  return std::string(buffer.data(), buffer.size());
}

// ---- packing ----

inline void packText(Packer& p, std::string_view text) {
  p.pack_str(static_cast<std::uint32_t>(text.size()));
  p.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsTextMap : std::false_type {};
template <typename T> struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <typename T> void packValue(Packer& p, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      packValue(p, *v);
    } else {
      p.pack_nil();
    }
  } else if constexpr (IsVector<T>::value) {
    p.pack_array(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v)
      packValue(p, e);
  } else if constexpr (IsTextMap<T>::value) {
    p.pack_map(static_cast<std::uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      packText(p, k);
      packValue(p, e);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, CellText>) {
    packText(p, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      p.pack_true();
    } else {
      p.pack_false();
    }
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    p.pack_int64(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    p.pack_uint64(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    p.pack_uint8(v);
  } else if constexpr (std::is_same_v<T, double>) {
    p.pack_double(v);
  } else {
    packTo(p, v);
  }
}

// One key and its value.
template <typename T> void packField(Packer& p, std::string_view key, const T& v) {
  packText(p, key);
  packValue(p, v);
}

// ---- reading ----

inline Error typeError(const char* what) {
  return Error(std::string("ожидается ") + what);
}

template <typename T> [[nodiscard]] Status readValue(const msgpack::object& o, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (o.type == msgpack::type::NIL) {
      out.reset();
      return ok();
    }
    typename T::value_type value{};
    if (auto st = readValue(o, value); !st) return st;
    out = std::move(value);
    return ok();
  } else if constexpr (IsVector<T>::value) {
    if (o.type == msgpack::type::NIL) {  // some writers encode an empty list as nil
      out.clear();
      return ok();
    }
    if (o.type != msgpack::type::ARRAY) return fail(typeError("массив"));
    T list;
    list.reserve(o.via.array.size);  // the array is already materialised: no forged length here
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
      typename T::value_type e{};
      if (auto st = readValue(o.via.array.ptr[i], e); !st) {
        return fail(wrap("элемент " + std::to_string(i), st.error()));
      }
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return ok();
  } else if constexpr (IsTextMap<T>::value) {
    if (o.type == msgpack::type::NIL) {
      out.clear();
      return ok();
    }
    if (o.type != msgpack::type::MAP) return fail(typeError("словарь"));
    T map;
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) return fail(typeError("строковый ключ"));
      std::string key(kv.key.via.str.ptr, kv.key.via.str.size);
      typename T::mapped_type e{};
      if (auto st = readValue(kv.val, e); !st) return fail(wrap("ключ " + quote(key), st.error()));
      map.insert_or_assign(std::move(key), std::move(e));
    }
    out = std::move(map);
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (o.type != msgpack::type::STR) return fail(typeError("строка"));
    out.assign(o.via.str.ptr, o.via.str.size);
    return ok();
  } else if constexpr (std::is_same_v<T, CellText>) {
    if (o.type != msgpack::type::STR) return fail(typeError("строка"));
    out = std::string_view(o.via.str.ptr, o.via.str.size);
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (o.type != msgpack::type::BOOLEAN) return fail(typeError("логическое значение"));
    out = o.via.boolean;
    return ok();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (o.type == msgpack::type::NEGATIVE_INTEGER) {
      out = o.via.i64;
      return ok();
    }
    if (o.type == msgpack::type::POSITIVE_INTEGER &&
        o.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(o.via.u64);
      return ok();
    }
    return fail(typeError("целое число"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (o.type != msgpack::type::POSITIVE_INTEGER)
      return fail(typeError("неотрицательное целое число"));
    out = o.via.u64;
    return ok();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (o.type != msgpack::type::POSITIVE_INTEGER || o.via.u64 > 255)
      return fail(typeError("целое число от 0 до 255"));
    out = static_cast<std::uint8_t>(o.via.u64);
    return ok();
  } else if constexpr (std::is_same_v<T, double>) {
    if (o.type == msgpack::type::FLOAT32 || o.type == msgpack::type::FLOAT64) {
      out = o.via.f64;
    } else if (o.type == msgpack::type::POSITIVE_INTEGER) {
      out = static_cast<double>(o.via.u64);
    } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
      out = static_cast<double>(o.via.i64);
    } else {
      return fail(typeError("число"));
    }
    return ok();
  } else {
    return readFrom(o, out);
  }
}

// The fields of one map. Keys must be strings and unique; keys nobody asks for are ignored
// (packages of newer versions carry more). A missing key or nil leaves the field as it is.
class MapReader {
public:
  // Fails with "ожидается словарь", "ожидается строковый ключ" or "повторяющийся ключ \"k\"".
  [[nodiscard]] static Result<MapReader> open(const msgpack::object& o);

  template <typename T> MapReader& operator()(std::string_view key, T& out) {
    if (error_) return *this;
    const msgpack::object* value = find(key);
    if (value == nullptr || value->type == msgpack::type::NIL) return *this;
    if (auto st = readValue(*value, out); !st) {
      error_ = wrap("поле \"" + std::string(key) + "\"", st.error());
    }
    return *this;
  }

  // The value under `key`, or null when the key is missing.
  const msgpack::object* find(std::string_view key) const;

  [[nodiscard]] Status status() const {
    if (error_) return fail(*error_);
    return ok();
  }

private:
  std::vector<std::pair<std::string_view, const msgpack::object*>> entries_;  // sorted by key
  std::optional<Error> error_;
};

// Refuses a map without one of `keys` (or with it nil) before any field is read: a record
// without what identifies it is no record, and an empty map costs a forger one byte. Another
// value passes (the reader's own refusal follows). Error: "нет поля \"key\"".
[[nodiscard]] Status requireKeys(const msgpack::object& o,
                                 std::initializer_list<std::string_view> keys);

// Reads the record T from the map `o` with `fields(reader, value)`; `out` changes on success.
template <typename T, typename Fields>
[[nodiscard]] Status readMap(const msgpack::object& o, T& out, Fields fields) {
  auto reader = MapReader::open(o);
  if (!reader) return fail(reader.error());
  T value{};
  fields(*reader, value);
  if (auto st = reader->status(); !st) return st;
  out = std::move(value);
  return ok();
}

}  // namespace talvex::model::detail

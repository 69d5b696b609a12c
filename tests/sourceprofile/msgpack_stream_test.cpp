// The MessagePack stream's entries of a key and a scalar given in one call: what a visitor sees
// of a record is what the event at a time reading gives, refusals among it.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/msgpack_stream.h"

namespace talvex::sourceprofile {
namespace {

// Writes every event down as text; an entry as the events it stands for.
class Log {
public:
  std::vector<std::string> events;
  // Counted apart and not written to events: the two ways of reading may differ in it while their
  // logs must be equal.
  int keyStarts = 0;

  bool visit_nil() { return add("nil"); }
  bool visit_boolean(bool v) { return add(v ? "true" : "false"); }
  bool visit_positive_integer(std::uint64_t v) { return add(fmt::format("+{}", v)); }
  bool visit_negative_integer(std::int64_t v) { return add(fmt::format("{}", v)); }
  // Only the kind is noted here, as for binaries and extensions below, so comparing logs does not
  // compare these contents.
  bool visit_float64(double) { return add("float"); }
  bool visit_str(const char* p, std::uint32_t n) { return add("'" + std::string(p, n) + "'"); }
  bool visit_bin(const char*, std::uint32_t) { return add("bin"); }
  bool visit_ext(const char*, std::uint32_t) { return add("ext"); }
  bool start_array(std::uint32_t n) { return add(fmt::format("[{}", n)); }
  bool end_array() { return add("]"); }
  // The doubled brace is fmt's escape for a literal one: a map of 12 entries is logged as "{12".
  bool start_map(std::uint32_t n) { return add(fmt::format("{{{}", n)); }
  bool start_map_key() {
    ++keyStarts;
    return true;
  }
  bool end_map_key() { return true; }
  bool end_map() { return add("}"); }

protected:
  // The event is stored before the limit is checked, so the one that reaches stopAfter is still in
  // the log. With stopAfter 2, the second event is kept and its visit returns false.
  bool add(std::string e) {
    events.push_back(std::move(e));
    return events.size() < stopAfter;
  }

public:
  std::size_t stopAfter = static_cast<std::size_t>(-1);
};

// Turns each entry back into the events it stands for, through the same visit functions as Log, so
// that the two logs can be compared directly.
class EntryLog : public Log {
public:
  int entries = 0;

  bool takesEntries() const { return true; }
  bool visit_entry(std::string_view key, const MsgpackScalar& v) {
    // Counted before the key is logged, so an entry at whose key the reading stops counts as
    // given.
    ++entries;
    // A stop at the key must keep the value out of the log, as it does when the two come as
    // separate events.
    if (!visit_str(key.data(), static_cast<std::uint32_t>(key.size()))) return false;
    switch (v.kind) {
    case MsgpackScalar::Kind::nil:
      return visit_nil();
    case MsgpackScalar::Kind::flag:
      return visit_boolean(v.flag);
    case MsgpackScalar::Kind::positive:
      return visit_positive_integer(v.positive);
    case MsgpackScalar::Kind::negative:
      return visit_negative_integer(v.negative);
    case MsgpackScalar::Kind::text:
      return visit_str(v.text.data(), static_cast<std::uint32_t>(v.text.size()));
    case MsgpackScalar::Kind::other:
      break;
    }
    // Log never writes this word, so a value of a kind not expected here shows up as a difference
    // between the logs.
    return add("other");
  }
};

struct Outcome {
  std::vector<std::string> events;
  std::string error;  // empty: read
  int entries = 0;
  int keyStarts = 0;
};

template <class V>
Outcome readWith(const std::string& packed, const model::MsgpackLimits& limits,
                 std::size_t stopAfter) {
  // The visitor outlives the stream's reading and is set up before it; its log is copied into the
  // outcome once the read has ended, whether or not it failed.
  V v;
  v.stopAfter = stopAfter;
  const std::string zstd = compressSource(packed);
  MsgpackStream<V> stream(zstd, std::size_t{1} << 20, limits, v);
  const Status st = stream.read();
  Outcome out{v.events, st ? "" : st.error().text(), 0, v.keyStarts};
  // Only EntryLog has this counter. For Log the branch is dropped at compile time and the count
  // stays 0.
  if constexpr (requires { v.entries; }) out.entries = v.entries;
  return out;
}

using Packer = msgpack::packer<msgpack::sbuffer>;

std::string packed(const std::function<void(Packer&)>& write) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  write(p);
  // Copied with an explicit size, since packed data may contain zero bytes and the buffer ends
  // with this function.
  return std::string(buffer.data(), buffer.size());
}

// A cell-like record of a dozen keys is given an entry at a time, its key events never made; the
// events of both readings are the same.
TEST(MsgpackStreamEntries, ARecordOfScalarsIsGivenAnEntryAtATime) {
  // The values are spread over the encodings the packer chooses by size: 17 fits in one byte, 200,
  // 300, 1'700'000'000 and 2^40 need unsigned fields of 8, 16, 32 and 64 bits, and the negative
  // numbers vary likewise. The url has 64 characters, too long for the short string form.
  const std::string cell = packed([](Packer& p) {
    p.pack_array(2);
    for (int i = 0; i < 2; ++i) {
      p.pack_map(12);
      p.pack("position");
      p.pack(17 + i);
      p.pack("frequency");
      p.pack(std::int64_t{-1});
      p.pack("checked_at");
      p.pack(std::uint64_t{1'700'000'000});
      p.pack("error_code");
      p.pack(std::int64_t{-70'000});
      p.pack("error_flag");
      p.pack(std::uint8_t{200});
      p.pack("value_known");
      p.pack(true);
      p.pack("url");
      p.pack("https://site.ru/catalog/" + std::string(40, 'x'));
      p.pack("title");
      p.pack_nil();
      p.pack("suffix_count");
      p.pack(std::uint64_t{1} << 40);
      p.pack("suffix_position");
      p.pack(std::int64_t{-(std::int64_t{1} << 40)});
      p.pack("suffix_position2");
      p.pack(std::int64_t{-200});
      p.pack("extra");
      p.pack(std::uint16_t{300});
    }
  });
  const model::MsgpackLimits limits;
  const Outcome plain = readWith<Log>(cell, limits, static_cast<std::size_t>(-1));
  const Outcome entries = readWith<EntryLog>(cell, limits, static_cast<std::size_t>(-1));
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(entries.error, "");
  EXPECT_EQ(entries.events, plain.events);
  // Two records of 12 keys each: every pair was given as an entry, and none fell back to separate
  // events.
  EXPECT_EQ(entries.entries, 24);
  EXPECT_EQ(entries.keyStarts, 0);
}

// What an entry may not be given for is read an event at a time, and refused where it is: each
// case's events, error and stop are those of the plain reading.
TEST(MsgpackStreamEntries, WhatIsNotAnEntryIsReadAsBefore) {
  model::MsgpackLimits tight;
  // The word "ninechars" used below is nine bytes long, one more than this allows, both as a key
  // and as a value.
  tight.maxString = 8;
  struct Case {
    const char* name;
    std::string packed;
    model::MsgpackLimits limits;
    int entries;  // given whole
    std::size_t stopAfter = static_cast<std::size_t>(-1);
  };
  // The number of entries is passed separately because the map's header comes before them; it has
  // to match what the callback writes.
  auto map = [](const std::function<void(Packer&)>& write, std::uint32_t n) {
    return packed([&](Packer& p) {
      p.pack_map(n);
      write(p);
    });
  };
  // Packs to 21 bytes: the header, two for key a, five for 70'000, two for key b and eleven for
  // the text. The cuts below rely on this: 2 bytes end inside the first key, 5 inside the number,
  // and dropping the last 3 damages only the text, after one whole entry.
  const std::string whole = map(
      [](Packer& p) {
        p.pack("a");
        p.pack(std::uint32_t{70'000});
        p.pack("b");
        p.pack("текст");
      },
      2);
  // In the first case only "n" with 3 can be an entry. The header byte \x83 declares three entries
  // where two follow, so both are given before the data runs out. The stops at 2 and 3 fall on key
  // a and on its value, as the map's start is the first event.
  const Case cases[] = {
      {"containers, floats and binaries",
       map(
           [](Packer& p) {
             p.pack("list");
             p.pack_array(1);
             p.pack(1);
             p.pack("x");
             p.pack(1.5);
             p.pack("bin");
             p.pack_bin(2);
             p.pack_bin_body("ab", 2);
             p.pack("n");
             p.pack(3);
           },
           4),
       {},
       1},
      {"keys that are not short strings",
       map(
           [](Packer& p) {
             p.pack(7);
             p.pack(1);
             p.pack(std::string(40, 'k'));
             p.pack(2);
           },
           2),
       {},
       0},
      {"a key longer than the limit",
       map(
           [](Packer& p) {
             p.pack("ninechars");
             p.pack(1);
           },
           1),
       tight, 0},
      {"a value longer than the limit",
       map(
           [](Packer& p) {
             p.pack("k");
             p.pack("ninechars");
           },
           1),
       tight, 0},
      {"a str8 value longer than the limit",
       map(
           [](Packer& p) {
             p.pack("k");
             p.pack(std::string(40, 'v'));
           },
           1),
       tight, 0},
      {"cut in the value", whole.substr(0, whole.size() - 3), {}, 1},
      {"cut in the number", whole.substr(0, 5), {}, 0},
      {"cut in the key", whole.substr(0, 2), {}, 0},
      {"fewer entries than declared", std::string("\x83") + whole.substr(1), {}, 2},
      {"bytes after", whole + '\x01', {}, 2},
      {"stopped at a key", whole, {}, 1, 2},
      {"stopped at a value", whole, {}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain reading serves as the reference: no error text is written out in the table, only
    // the number of entries is.
    const Outcome plain = readWith<Log>(c.packed, c.limits, c.stopAfter);
    const Outcome entries = readWith<EntryLog>(c.packed, c.limits, c.stopAfter);
    EXPECT_EQ(entries.events, plain.events);
    EXPECT_EQ(entries.error, plain.error);
    EXPECT_EQ(entries.entries, c.entries);
  }
}

}  // namespace
}  // namespace talvex::sourceprofile

// What a source check may carry to another device: addresses and column profiles made safe.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by this predefined macro, Clang through __has_feature.
#define TALVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested instead of joined with "&&", because a preprocessor without
// __has_feature could not parse the combined condition.
#define TALVEX_TEST_ASAN 1
#endif
#endif
#ifdef TALVEX_TEST_ASAN
// The sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
// Needed because the free hook receives only a pointer, while the running total has to go down by
// the block's size.
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "store/source/history.h"
#include "store/source/transport.h"
#include "testkit/sha256.h"

namespace talvex::store {
namespace {

TEST(SourceURLTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@site.ru/a/b?q=1#frag", "https://site.ru/a/b?q=1"},
      {"https://site.ru/a?", "https://site.ru/a"},
      {"https://site.ru/a?#x", "https://site.ru/a"},
      // A query that ends in "?" is a query: it stays, so a second pass keeps it too.
      {"https://site.ru/a??", "https://site.ru/a??"},
      {"HTTPS://site.ru/A", "https://site.ru/A"},
      {"ftp://site.ru/a", ""},
      {"mailto:a@site.ru", ""},
      {"", ""},
      {"https://site.ru/a\tb", ""},
      {"https://site.ru/\xc2\x85", ""},
      {"https://site.ru/" + std::string(16384 - 16, 'a'),
       "https://site.ru/" + std::string(16384 - 16, 'a')},
      {"https://site.ru/" + std::string(16385 - 16, 'a'), ""},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the 16 KiB rows do not flood a failure message.
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(sanitizedSourceURL(c.in), c.out);
  }
}

TEST(SourceURLTest, SanitisingTwiceEqualsOnce) {
  const std::vector<std::string> schemes = {"http://", "HTTPS://", "hTtP://"};
  const std::vector<std::string> users = {"", "u@", "u:p@", "u%40x:p@"};
  const std::vector<std::string> paths = {"", "/", "/a", "/a/"};
  const std::vector<std::string> queries = {"", "?", "??", "???", "?q", "?q?", "?q=1&r=?"};
  const std::vector<std::string> fragments = {"", "#", "#f", "#?", "#f?"};
  int checked = 0;
  for (const auto& s : schemes)
    for (const auto& u : users)
      for (const auto& p : paths)
        for (const auto& q : queries)
          for (const auto& f : fragments) {
            std::string url = s + u + "site.ru" + p + q + f;
            std::string once = sanitizedSourceURL(url);
            ASSERT_EQ(sanitizedSourceURL(once), once) << url;
            // An empty result would satisfy the twice-equals-once check trivially, so it is ruled
            // out separately.
            ASSERT_FALSE(once.empty()) << url;
            ASSERT_EQ(once.find('#'), std::string::npos) << url;
            ASSERT_EQ(once.find('@'), std::string::npos) << url;
            if (q == "?") {
              ASSERT_EQ(once.find('?'), std::string::npos) << url;
            }
            ++checked;
          }
  // 3 * 4 * 4 * 7 * 5 = 1680 addresses. The count has to be changed along with any of the lists
  // above.
  EXPECT_EQ(checked, 3 * 4 * 4 * 7 * 5);
}

TEST(SourceProfileTest, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map in;
    // Empty when no usable profile is left, which differs from a profile with an empty map.
    std::optional<Map> out;
  };
  // Numbers lose leading zeros, so "0213" becomes "213", and unknown keys are dropped. The limits
  // are tested from both sides: region 100000000 and 100000001, depth 10000 and 10001, text of
  // 1200 and 1201 letters. Each refused row holds a single setting, so the table does not show
  // what happens to valid settings beside an invalid one.
  const std::vector<Case> cases = {
      {"kept and canonical",
       {{"region_id", "0213"},
        {"check_until", "050"},
        {"region_text", "Москва"},
        {"domain", "yandex.ru"},
        {"token", "secret"}},
       Map{{"region_id", "213"},
           {"check_until", "50"},
           {"region_text", "Москва"},
           {"domain", "yandex.ru"}}},
      {"region 0", {{"region_id", "0"}}, std::nullopt},
      {"region above", {{"region_id", "100000001"}}, std::nullopt},
      {"region top", {{"region_id", "100000000"}}, Map{{"region_id", "100000000"}}},
      {"region text", {{"region_id", "abc"}}, std::nullopt},
      {"depth above", {{"check_until", "10001"}}, std::nullopt},
      {"depth top", {{"check_until", "10000"}}, Map{{"check_until", "10000"}}},
      {"region text long", {{"region_text", std::string(1201, 'a')}}, std::nullopt},
      {"region text limit",
       {{"region_text", std::string(1200, 'a')}},
       Map{{"region_text", std::string(1200, 'a')}}},
      {"region text control", {{"region_text", "a\nb"}}, std::nullopt},
      {"google", {{"domain", "google.com"}}, Map{{"domain", "google.com"}}},
      {"www google", {{"domain", "www.google.ru"}}, Map{{"domain", "www.google.ru"}}},
      {"other host", {{"domain", "bing.com"}}, std::nullopt},
      {"with path", {{"domain", "yandex.ru/search"}}, std::nullopt},
      {"with user", {{"domain", "a@yandex.ru"}}, std::nullopt},
      {"upper case", {{"domain", "Yandex.ru"}}, std::nullopt},
      {"unknown only", {{"lr", "213"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizedSourceProfile(c.in), c.out);
  }
}

TEST(SourcePathTest, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Both separators are accepted, but the path must be relative, without a drive letter, control
  // characters, empty parts or "." and ".." parts. The last two rows fix the length limit at 2048
  // bytes.
  const std::vector<Case> cases = {
      {"Проект/2024/снимок.dat", true},
      {"Проект\\2024\\снимок.dat", true},
      {"/Проект/a.dat", false},
      {"Проект/a.dat/", false},
      {"Проект//a.dat", false},
      {"Проект/./a.dat", false},
      {"Проект/../a.dat", false},
      {"C:/a.dat", false},
      {"a\tb.dat", false},
      {"", false},
      {std::string(2048, 'a'), true},
      {std::string(2049, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(validSourceTransportPath(c.path), c.ok);
  }
}

// A small snapshot with something to remove in each place the tests look at: an unknown column
// setting, a user and fragment in the address, an extra string, a free-form error text and
// settings of the snapshot itself. Two keywords face two cells, so the column matches until a test
// changes it.
model::SourceSnapshot sample() {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.keywords = {{"окна", true, "#fff"}, {"двери", false, ""}};
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.kind = 2;
  c.settings = {{"check_until", "50"}, {"secret", "x"}};
  model::SourceSnapshotCell a;
  a.position = 3;
  a.url = "https://u:p@site.ru/a?#f";
  a.extraString = "служебное";
  model::SourceSnapshotCell b;
  b.error = "таймаут у 10.0.0.1";
  c.cells = {a, b};
  s.columns.push_back(c);
  s.settings = {{"key", "value"}};
  return s;
}

// Well formed as a SHA-256, 64 hex digits, which is enough here: the decoder gets no source file
// to compare it with.
const std::string kFileHash(64, 'a');

// Path, file hash and revision are valid and the payload hash is computed from the payload itself,
// so a refusal can come only from the payload's size or content.
Result<model::SourceSnapshot> decodeBytes(const std::string& payload) {
  return decodeSourceTransport("Проект/a.dat", kFileHash, 1, testkit::sha256Hex(payload), payload);
}

// What a hostile payload may make the decoder hold at once.
constexpr std::size_t kHostileMemory = std::size_t{200} << 20;

#ifdef TALVEX_TEST_ASAN
// Under the address sanitizer the address space is not limited, so the sanitizer's allocation
// hooks keep the peak of the bytes allocated while measuring (the hooks stay installed for the
// binary's life and count nothing outside a measurement).
std::atomic<bool> measuring{false};
// Net change since the measurement began. It is signed because a block allocated earlier may be
// freed while measuring, which takes the sum below zero.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void onMalloc(const volatile void*, std::size_t size) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  // fetch_add returns the value before the addition, so the size is added once more to get the
  // total including this block.
  std::int64_t now =
      liveBytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peakBytes.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`: if this thread has 150 and
  // another has just stored 180, the loop ends and 180 stays.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void onFree(const volatile void* p) {
  if (!measuring.load(std::memory_order_relaxed) || p == nullptr) return;
  // The hook runs before the block is released, so its size can still be asked for.
  liveBytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

bool decodesWithin(std::size_t limit, const std::function<void()>& decode) {
  // A function-local static, so the hooks are installed on the first call only, however many
  // payloads are measured.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  if (!installed) {
    ADD_FAILURE() << "allocation hooks not installed";
    return false;
  }
  // The counters are cleared before measuring is switched on; the other way round, an allocation
  // in between would be lost from the sum.
  liveBytes = 0;
  peakBytes = 0;
  measuring = true;
  decode();
  measuring = false;
  return peakBytes.load() <= static_cast<std::int64_t>(limit);
}
#else
// A forked child decodes with its address space limited to what it already maps plus `limit`:
// allocating past it fails there, and the child says so by its exit code.
std::size_t mappedBytes() {
  // Reads Linux's /proc. A line such as "VmSize:   20480 kB" is cut after its 7-character label,
  // and stoull skips the spaces and stops at the unit, giving 20480 * 1024 = 20971520 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The decoding runs twice, once in each process, because what the child stores in the caller's
// variables is lost with it. The child answers only whether the memory was enough; the parent's
// run produces the result that the test checks.
bool decodesWithin(std::size_t limit, const std::function<void()>& decode) {
  pid_t child = ::fork();
  if (child == 0) {
    rlimit cap{};
    // Measured in the child after the fork, so everything inherited from the test binary,
    // including the payload, is outside the allowance.
    cap.rlim_cur = cap.rlim_max = mappedBytes() + limit;
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice. Code 3 means the limit could not be set, 2 that memory
    // ran out, and 0 that decoding stayed within it.
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    try {
      decode();
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  // The parent decodes too, so that the caller checks the answer.
  decode();
  int status = 0;
  // A failed fork lands here too, after the parent has decoded, and counts as not within the
  // limit.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  // A child ended by a signal has no exit code, so WIFEXITED is checked first and a crash counts
  // as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

TEST(SourceTransportTest, SanitisedCopyTravelsAndUpperCaseHashIsAccepted) {
  auto clean = sanitizedSourceSnapshot(sample());
  EXPECT_TRUE(clean.settings.empty());
  EXPECT_EQ(clean.columns[0].settings, (std::map<std::string, std::string>{{"check_until", "50"}}));
  EXPECT_EQ(clean.columns[0].cells[0].url, "https://site.ru/a");
  EXPECT_EQ(clean.columns[0].cells[0].extraString, "");
  // The cell still says that it failed, but a fixed phrase replaces the text, which could name a
  // host of the sending device.
  EXPECT_EQ(clean.columns[0].cells[1].error, "Исходная ячейка содержит ошибку");
  // Cleaning a clean copy must change nothing, since the decoder refuses a snapshot that still has
  // something to remove.
  EXPECT_EQ(sanitizedSourceSnapshot(clean), clean);

  auto payload = encodeSourceTransport(clean);
  ASSERT_TRUE(payload.has_value()) << payload.error().text();
  EXPECT_EQ(payload->sha256, testkit::sha256Hex(payload->bytes));
  std::string upper = payload->sha256;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto decoded = decodeSourceTransport("Проект/a.dat", kFileHash, 7, upper, payload->bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, clean);
}

TEST(SourceTransportTest, RefusalsInOrder) {
  auto payload = encodeSourceTransport(sanitizedSourceSnapshot(sample()));
  ASSERT_TRUE(payload.has_value());
  const std::string& bytes = payload->bytes;
  const std::string& hash = payload->sha256;
  struct Case {
    const char* name;
    std::string path;
    std::string sha;
    std::int64_t revision;
    std::string payloadHash;
    std::string payload;
    std::string error;
  };
  // Several rows are wrong in more than one way, to fix which check speaks first. The first has a
  // bad revision, path and file hash and must report the revision; the second has a bad path and
  // file hash and must report the path. The empty payload does not match its hash either, but its
  // size is reported.
  const std::vector<Case> cases = {
      {"revision", "../a", "x", 0, hash, bytes, "неверная редакция исходного снимка"},
      {"path", "../a", "x", 1, hash, bytes, "некорректный относительный путь снимка"},
      {"file hash", "a.dat", std::string(63, 'a'), 1, hash, bytes,
       "неверная исходная контрольная сумма"},
      {"file hash not hex", "a.dat", std::string(64, 'g'), 1, hash, bytes,
       "неверная исходная контрольная сумма"},
      {"empty payload", "a.dat", kFileHash, 1, hash, "", "некорректный размер пакета снимка"},
      {"payload hash", "a.dat", kFileHash, 1, std::string(64, '0'), bytes,
       "контрольная сумма пакета снимка не совпадает"},
      {"payload hash length", "a.dat", kFileHash, 1, hash + "0", bytes,
       "контрольная сумма пакета снимка не совпадает"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSourceTransport(c.path, c.sha, c.revision, c.payloadHash, c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // One byte over 64 MiB is refused before its hash is computed or anything unpacked.
  std::string big((std::size_t{64} << 20) + 1, 'x');
  // The hash given is wrong as well, so getting the size error shows that the size is checked
  // first.
  auto r = decodeSourceTransport("a.dat", kFileHash, 1, std::string(64, '0'), big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "некорректный размер пакета снимка");
}

TEST(SourceTransportTest, HostilePayloads) {
  // A map header claiming 2^32-1 entries, an array of forged length, a valid snapshot with an
  // undeclared key or with bytes after it, a column whose cells do not match, an unsanitised
  // snapshot, and a bomb that unpacks past 128 MiB.
  std::string clean = model::toMsgpack(sanitizedSourceSnapshot(sample()));
  // A msgpack fixmap keeps its entry count in the low four bits of the first byte, so adding 1
  // announces one more pair, which holds while there are fewer than 15. The appended four bytes
  // are a two-letter string header, "zz" and the number 1.
  auto withExtraKey = [&] {
    std::string m = clean;
    // fixmap header: one more entry, then "zz": 1.
    m[0] = static_cast<char>(static_cast<unsigned char>(m[0]) + 1);
    return m + std::string("\xa2zz\x01", 4);
  }();
  // Leaves two keywords with one cell in the column, still valid msgpack of the right schema.
  model::SourceSnapshot uneven = sanitizedSourceSnapshot(sample());
  uneven.columns[0].cells.pop_back();
  model::SourceSnapshot dirty = sanitizedSourceSnapshot(sample());
  dirty.columns[0].cells[0].extraString = "x";
  struct Case {
    const char* name;
    std::string unpacked;
    std::string error;
  };
  // Lengths are given explicitly so that zero bytes count. The forged array is 1 + 1 + 8 + 1 + 4 =
  // 15 bytes: map of one, string header, "keywords", array header, count. In the "wrong type" row
  // the literal is split because the "f" of "format" would otherwise be read as part of the hex
  // escape. Its value is the number 5 where text belongs.
  const std::vector<Case> cases = {
      {"forged map", std::string("\xdf\xff\xff\xff\xff", 5),
       "прочитать пакет снимка: нарушена схема"},
      {"forged array", std::string("\x81\xa8keywords\xdd\xff\xff\xff\xff", 15),
       "прочитать пакет снимка: нарушена схема"},
      {"extra key", withExtraKey, "прочитать пакет снимка: нарушена схема"},
      {"wrong type",
       std::string("\x81\xa6"
                   "format\x05",
                   9),
       "прочитать пакет снимка: нарушена схема"},
      {"trailing", clean + std::string("\xc0", 1),
       "пакет снимка содержит дополнительные нетипизированные данные"},
      {"uneven", model::toMsgpack(uneven), "исходный столбец не соответствует корпусу"},
      {"unsanitised", model::toMsgpack(dirty), "пакет снимка содержит неочищенные служебные поля"},
      {"bomb", std::string((std::size_t{128} << 20) + 1, '\0'),
       "распакованный снимок слишком велик"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows hold the unpacked bytes; packing them here means each one gets through decompression or
    // is stopped by its size limit, not by a broken stream.
    const std::string payload = sourceprofile::compressSource(c.unpacked);
    // The optional lets the lambda store the result from inside the measurement. Two checks follow
    // from it: that decoding ran at all, and that it was refused.
    std::optional<Result<model::SourceSnapshot>> r;
    const bool bounded = decodesWithin(kHostileMemory, [&] { r = decodeBytes(payload); });
    EXPECT_TRUE(bounded) << "decoding took more than 200 MiB";
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), c.error);
  }
  // A small bomb: far below 128 MiB, but far more than its few hundred bytes honestly unpack to;
  // refused as soon as it passes that.
  {
    const std::string payload =
        sourceprofile::compressSource(std::string(std::size_t{32} << 20, '\0'));
    EXPECT_LT(payload.size(), 4096u);
    std::optional<Result<model::SourceSnapshot>> r;
    // 8 MiB is a quarter of the 32 MiB the payload unpacks to, so a decoder that unpacked it whole
    // before checking its size would fail here.
    EXPECT_TRUE(decodesWithin(std::size_t{8} << 20, [&] { r = decodeBytes(payload); }))
        << "decoding took more than 8 MiB";
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "распакованный снимок слишком велик");
  }
  // The hash matches these bytes, so the refusal comes from the decompressor. Only the prefix is
  // compared, since the rest is the detail of that failure.
  auto broken = decodeBytes("not zstd");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("распаковать пакет снимка: "))
      << broken.error().text();
}

}  // namespace
}  // namespace talvex::store

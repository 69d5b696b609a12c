// A source run's snapshot as another device sends it: the typed MessagePack (compressed here,
// so that the fuzzer reaches the schema) and the same bytes taken as the compressed payload
// itself; and the same two forms as a stored archive (typed snapshot, keyword ids, the start-up
// repairs' view). Oracles: the transport reader that leaves the cells out agrees with the whole
// one, on the outcome, the refusal's text and everything but the cells; a stored snapshot read
// and stored again reads back equal.
#include "fuzz/target.h"
#include "model/msgpack.h"
#include "sourceprofile/compression.h"
#include "sourceprofile/profile.h"
#include "store/source/archive.h"
#include "store/source/transport.h"

namespace talvex::fuzz {
namespace {

const std::string kFileHash(64, 'a');

void payload(const std::string& bytes) {
  const std::string sha = store::sourceTransportSha256(bytes);
  auto whole = store::decodeSourceTransport("Проект/a.dat", kFileHash, 1, sha, bytes);
  auto parts = store::decodeSourceTransportWithoutCells("Проект/a.dat", kFileHash, 1, sha, bytes);
  check(whole.has_value() == parts.has_value(), "the two snapshot readers disagree");
  if (!whole) {
    check(whole.error().text() == parts.error().text(),
          "the two snapshot readers refuse otherwise");
    return;
  }
  model::SourceSnapshot expected = *whole;
  if (!parts->whole) {
    for (auto& column : expected.columns)
      column.cells.clear();
  }
  check(parts->snapshot == expected, "the two snapshot readers read otherwise");
}

void archive(const std::string& zstd) {
  if (auto snapshot = store::decodeSourceSnapshot(zstd)) {
    auto again = store::encodeSourceSnapshot(*snapshot);
    check(again.has_value(), "a stored snapshot read back cannot be stored again");
    auto back = store::decodeSourceSnapshot(*again);
    check(back.has_value() && *back == *snapshot, "a stored snapshot stored again reads otherwise");
  }
  (void)store::decodeSourceKeywordIds(zstd);
  (void)store::decodeSourceArchive(zstd, zstd);
  (void)sourceprofile::readStoredSnapshotView(zstd);
}

}  // namespace

std::vector<std::string> seeds() {
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.keywords = {{"окна", true, "#fff"}, {"двери", false, ""}};
  model::SourceSnapshotColumn c;
  c.tag = "Yand";
  c.kind = 2;
  c.settings = {{"check_until", "50"}};
  model::SourceSnapshotCell a;
  a.position = 3;
  a.url = "https://site.ru/a";
  model::SourceSnapshotCell b;
  b.error = "таймаут";
  c.cells = {a, b};
  s.columns.push_back(c);
  s.settings = {{"key", "value"}};
  const model::SourceSnapshot clean = store::sanitizedSourceSnapshot(s);
  return {model::toMsgpack(clean), model::toMsgpack(model::SourceSnapshot{}),
          store::encodeSourceTransport(clean)->bytes, store::encodeSourceKeywordIds({1, 2, 70000})};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string compressed = talvex::sourceprofile::compressSource(input);
  talvex::fuzz::payload(compressed);
  talvex::fuzz::payload(input);
  talvex::fuzz::archive(compressed);
  talvex::fuzz::archive(input);
  return 0;
}

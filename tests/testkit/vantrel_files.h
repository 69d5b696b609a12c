// Generated files of the other program, for tests and benchmarks: snapshot files in the binary
// format (sub-formats 0, 1 and 2, both keyword row layouts, groups anywhere, every kind and
// enabled byte, every cell tail, profile and Wordstat records with decoys, CESU-8 texts), legacy
// UTF-16 text snapshots, and data folders with projects, drafts, ini files, links and pipes.
//
// The snapshot writer is given a model and returns the file's bytes together with the
// SourceSnapshot a correct reader must produce from them, and the places of its number fields,
// which the mutation tests rewrite. No real file of that program is ever used.
//
// Thread contract: thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.h"

namespace talvex::testkit::vantrel {

inline constexpr std::string_view kBlockMarker("\x00\xAB\xBB\xA0", 4);

// A number field as written: where, how many bytes, and whether it is a length or a row count.
struct Field {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool count = false;  // a text length or a row count
  bool isSigned = false;
};

// Low-level writer of the binary format.
class Writer {
public:
  explicit Writer(unsigned subformat) : subformat_(subformat) {}

  void byte(std::uint8_t b) { data_.push_back(static_cast<char>(b)); }
  void raw(std::string_view bytes) { data_.append(bytes); }
  // n(2) or n(4): fixed little-endian in sub-formats 0 and 1 (the value cut to the width),
  // variable-length in sub-format 2.
  void number(std::int64_t value, int width, bool isSigned, bool count = false);
  // t(2) or t(4): a length and the bytes as given.
  void text(std::string_view bytes, int width);
  void marker() { raw(kBlockMarker); }

  std::size_t offset() const { return data_.size(); }
  unsigned subformat() const { return subformat_; }
  std::string& data() { return data_; }
  const std::vector<Field>& fields() const { return fields_; }

private:
  unsigned subformat_;
  std::string data_;
  std::vector<Field> fields_;
};

// The sub-format 2 encoding of `value` (signed: the sign in bit 6 of the last byte).
std::string varint(std::int64_t value, bool isSigned);
// `utf8` with every character above U+FFFF written as a CESU-8 surrogate pair.
std::string cesu8(std::string_view utf8);

struct KeywordRow {
  std::uint8_t flag = 1;
  std::string phrase;  // UTF-8
  std::array<std::uint8_t, 3> rgb{};
};

// The plain profile record after a column's cells.
struct RegionProfile {
  std::string regionId;  // a Google column writes it as n(4), the others as a profile text
  std::string regionText;
  std::string domain;  // Yandex and Google columns
  std::int64_t tail = 0;
  std::int64_t depth = 100;
};

// The Wordstat profile record of a frequency column: 00, `second` (at most 2), one free byte,
// then mode, devices, region ids and region text.
struct WordstatProfile {
  std::int64_t mode = 0;
  std::string devices;
  std::string regionIds;
  std::string regionText;
  std::uint8_t second = 1;
  std::uint8_t third = 0x5A;
};

std::string regionProfileBytes(unsigned subformat, std::uint8_t kind, const RegionProfile& p);
std::string wordstatProfileBytes(unsigned subformat, const WordstatProfile& p);

struct Group {
  std::string tag;  // "YFrq", "Yand", "Goog" or "Mail"
  std::uint8_t flags = 0;
  std::uint8_t enabled = 1;   // as written; 0 writes the short header
  std::uint8_t kindByte = 0;  // 0 leaves the kind to the tag
  std::string title;
  std::string name;                              // full header only
  std::int64_t sort = 0;                         // full header only
  std::uint8_t flag = 0;                         // full header only
  std::optional<std::int64_t> rows;              // the declared count; default the number of cells
  std::vector<model::SourceSnapshotCell> cells;  // the fields the layout does not hold are ignored
  std::string trailer;                           // bytes after the cells: profile records, decoys
  std::map<std::string, std::string> expectedSettings;  // what the reader must find after the cells
  bool beforeKeywords = false;
};

struct Snapshot {
  unsigned subformat = 2;
  bool colour = true;
  bool cesu8 = false;                               // characters above U+FFFF written as CESU-8
  std::string headerFill = std::string(6, '\x01');  // bytes from offset 10 to the first block
  std::uint8_t keywordColumns = 1;
  std::uint8_t keywordKind = 0;
  std::string keywordTitle = "Запрос";
  std::string keywordName = "KeyW";
  std::int64_t keywordSort = 0;
  std::uint8_t keywordFlag = 0;
  std::optional<std::int64_t> keywordRows;  // the declared count; default the number of rows
  std::vector<KeywordRow> keywords;
  bool rowEnd = true;         // the row-end marker after the keyword rows
  std::vector<Group> groups;  // in file order, each tag at most once
  std::string tail;           // bytes at the very end
};

struct Generated {
  std::string bytes;
  model::SourceSnapshot expected;  // what a correct reader produces
  std::vector<Field> fields;
};

Generated write(const Snapshot& spec);

// A random well-formed snapshot over every layout choice: keywords with Cyrillic, Latin and
// emoji phrases (CESU-8 when `spec.cesu8`), every kind byte, enabled byte, cell tail and profile.
Snapshot randomSnapshot(std::mt19937_64& rng, unsigned subformat, bool colour);

// A snapshot of sub-format 2 with one coloured keyword per phrase and a frequency, a Yandex, a
// Google and a Mail column of small cells (a frequency or a position only, drawn from `rng`):
// the benchmarks' large files.
Snapshot smallCellsSnapshot(const std::vector<std::string>& phrases, std::mt19937_64& rng);

// A project's snapshot as the plan reads it: keywords and the profiles of its columns.
struct ProjectSnapshot {
  unsigned subformat = 2;
  std::vector<std::string> keywords;
  std::optional<RegionProfile> yandex;      // a Yandex column with this profile
  std::optional<RegionProfile> google;      // a Google column with this profile
  std::optional<WordstatProfile> wordstat;  // a frequency column with this Wordstat record
  bool yandexEnabled = true;
  bool googleEnabled = true;
  bool frequencyEnabled = true;
};
std::string projectSnapshot(const ProjectSnapshot& p);

// A legacy UTF-16 text snapshot.
struct LegacyKeyword {
  std::vector<std::pair<std::string, std::string>> pairs;
};
struct LegacySnapshot {
  std::string leadingLine = "Generated by Vantrel application 4.2";
  std::vector<std::string> before;  // lines before the first section
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> relpages;
  std::vector<LegacyKeyword> keywords;
  bool crlf = true;
  bool oddByte = false;  // one byte more, so the length is odd
};
std::string legacyFile(const LegacySnapshot& spec);
// UTF-16 little-endian with the byte-order mark.
std::string utf16File(std::string_view utf8);

// A data folder of the other program built on disk.
class DataFolder {
public:
  explicit DataFolder(std::filesystem::path base) : base_(std::move(base)) {}

  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path path(std::string_view rel) const { return base_ / rel; }
  std::filesystem::path folder(std::string_view rel);
  std::filesystem::path file(std::string_view rel, std::string_view bytes);
  // "_order.ini": index = name lines, with a UTF-8 byte-order mark first when `bom`.
  void orderIni(std::string_view folderRel,
                const std::vector<std::pair<std::string, std::string>>& entries, bool bom = true);
  void settingsIni(std::string_view folderRel, std::string_view text);
  void symlink(std::string_view rel, const std::filesystem::path& target);
  void fifo(std::string_view rel);

private:
  std::filesystem::path base_;
};

// File-name dates: 14 digits of a local date and time, 13 digits of milliseconds, 10 of seconds.
std::string localStampName(int year, int month, int day, int hour, int minute, int second);
// The Unix seconds of that local date and time, through the machine's zone.
std::int64_t localStampSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace talvex::testkit::vantrel

namespace talvex::model {
// Readable forms for test failures (found by GoogleTest through the record's namespace).
void PrintTo(const SourceSnapshotCell& cell, std::ostream* os);
void PrintTo(const SourceSnapshotColumn& column, std::ostream* os);
void PrintTo(const SourceSnapshot& snapshot, std::ostream* os);
}  // namespace talvex::model

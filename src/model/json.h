// JSON forms of the domain records, as the interface and the stored JSON columns use them.
//
// Writing: keys in record order; a key that is omitted when empty is left out for empty text,
// zero, false, an absent optional or an empty list or map; every other key is always written, an
// absent optional as null, a list as [] even when empty. Fields that have no JSON form (the
// internal run ids of KeywordRow, CheckOptions::cellTargets, ProviderConfig::key on output) are
// never written.
//
// Reading (fromJson): the value must be an object; a key the record does not declare is refused
// ("неизвестное поле %q"); a missing key or a null leaves the field empty (an optional absent);
// a value of another type is refused with a text naming the key, e.g.
// `поле "depth": ожидается целое число`. Integer fields take JSON integers, and numbers written
// with a fraction only when the value is whole. On error `out` is left unchanged.
// LocalConfig alone ignores unknown keys: "config.json" may have been written by a newer version.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <string>

#include "core/error.h"
#include "core/json_fwd.h"
#include "model/records.h"

namespace talvex::model {

Json toJson(const ProjectSummary& value);
Json toJson(const SourceColumnInfo& value);
Json toJson(const KeywordRow& value);
Json toJson(const HistoryPoint& value);
Json toJson(const ProjectDetail& value);
Json toJson(const WordstatSettings& value);
Json toJson(const CheckSources& value);
Json toJson(const ProjectCheckSettings& value);
Json toJson(const SaveProjectCheckSettingsInput& value);
Json toJson(const ProviderConfig& value);  // without `key`
Json toJson(const ProviderAccount& value);
Json toJson(const ProviderSummary& value);  // flat: the account's keys first
Json toJson(const TreeNode& value);
Json toJson(const TrashFolder& value);
Json toJson(const TrashProject& value);
Json toJson(const TrashCheck& value);
Json toJson(const Trash& value);  // every list written, [] when empty
Json toJson(const CreateProjectInput& value);
Json toJson(const CloneProjectInput& value);
Json toJson(const ProjectMetadataInput& value);
Json toJson(const ProjectProfileInput& value);
Json toJson(const ProjectRegionsInput& value);
Json toJson(const UpdateKeywordInput& value);
Json toJson(const CheckOptions& value);  // without `cellTargets`
Json toJson(const CheckCell& value);
Json toJson(const ActiveCheckCell& value);
Json toJson(const JobInfo& value);
Json toJson(const CheckEvent& value);
Json toJson(const SyncInfo& value);
Json toJson(const LocalConfig& value);
Json toJson(const Bootstrap& value);
Json toJson(const ImportedKeyword& value);
Json toJson(const ImportedProject& value);

// Appends the JSON text of a report to `out` without building a tree: the document toJson(value)
// gives, written compactly with invalid UTF-8 replaced and with <, > and & written as \u003c,
// \u003e and \u0026 so that it may stand inside a page. The report is consumed: every keyword row
// is released as soon as it is written, so a large report is not held twice over.
void appendJsonText(std::string& out, ProjectDetail&& value);
// The same text of a report whose rows are written one at a time between two parts: `head` gets
// the text up to and with the keyword list's "[", `tail` the text from its "]" on, and each row
// appendJsonText(out, row) between them, with "," between rows. The rows `value` holds are left
// out; it is consumed.
void appendJsonText(std::string& out, const KeywordRow& row);
void appendJsonTextAround(std::string& head, std::string& tail, ProjectDetail&& value);

[[nodiscard]] Status fromJson(const Json& json, ProjectSummary& out);
[[nodiscard]] Status fromJson(const Json& json, SourceColumnInfo& out);
[[nodiscard]] Status fromJson(const Json& json, KeywordRow& out);  // internal ids stay empty
[[nodiscard]] Status fromJson(const Json& json, HistoryPoint& out);
[[nodiscard]] Status fromJson(const Json& json, ProjectDetail& out);
[[nodiscard]] Status fromJson(const Json& json, WordstatSettings& out);
[[nodiscard]] Status fromJson(const Json& json, CheckSources& out);
[[nodiscard]] Status fromJson(const Json& json, ProjectCheckSettings& out);
[[nodiscard]] Status fromJson(const Json& json, SaveProjectCheckSettingsInput& out);
[[nodiscard]] Status fromJson(const Json& json, ProviderConfig& out);  // reads `key`
[[nodiscard]] Status fromJson(const Json& json, ProviderAccount& out);
[[nodiscard]] Status fromJson(const Json& json, ProviderSummary& out);
[[nodiscard]] Status fromJson(const Json& json, TreeNode& out);
[[nodiscard]] Status fromJson(const Json& json, CreateProjectInput& out);
[[nodiscard]] Status fromJson(const Json& json, CloneProjectInput& out);
[[nodiscard]] Status fromJson(const Json& json, ProjectMetadataInput& out);
[[nodiscard]] Status fromJson(const Json& json, ProjectProfileInput& out);
[[nodiscard]] Status fromJson(const Json& json, ProjectRegionsInput& out);
[[nodiscard]] Status fromJson(const Json& json, UpdateKeywordInput& out);
[[nodiscard]] Status fromJson(const Json& json, CheckOptions& out);  // cellTargets stay empty
[[nodiscard]] Status fromJson(const Json& json, CheckCell& out);
[[nodiscard]] Status fromJson(const Json& json, ActiveCheckCell& out);
[[nodiscard]] Status fromJson(const Json& json, JobInfo& out);
[[nodiscard]] Status fromJson(const Json& json, CheckEvent& out);
[[nodiscard]] Status fromJson(const Json& json, SyncInfo& out);
[[nodiscard]] Status fromJson(const Json& json, LocalConfig& out);  // unknown keys ignored
[[nodiscard]] Status fromJson(const Json& json, Bootstrap& out);
[[nodiscard]] Status fromJson(const Json& json, ImportedKeyword& out);
[[nodiscard]] Status fromJson(const Json& json, ImportedProject& out);

// How fromJson matches keys. Strict (the default): a key the record does not declare is refused
// and names match exactly. Lenient, the ordinary decoding of the interface's arguments: unknown
// keys are ignored and names match without regard to ASCII case (an exact match first).
enum class JsonKeys { strict, lenient };

namespace detail {
// The rule of the current thread's reads; returns the previous one.
JsonKeys setJsonKeys(JsonKeys keys);
}  // namespace detail

// fromJson into a fresh record: `auto r = readJson<CheckOptions>(json);`. `keys` holds for the
// whole nested read.
template <typename T>
[[nodiscard]] Result<T> readJson(const Json& json, JsonKeys keys = JsonKeys::strict) {
  JsonKeys previous = detail::setJsonKeys(keys);
  T out{};
  auto st = fromJson(json, out);
  detail::setJsonKeys(previous);
  if (!st) return fail(st.error());
  return out;
}

}  // namespace talvex::model

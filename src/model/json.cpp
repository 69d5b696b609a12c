/*
 * Converts the model's records to JSON and back from a single key list per record. A fields()
 * template names the keys and members, and the visitor passed to it decides what happens: Writer
 * builds a Json tree, Reader fills a record from one, and TextWriter appends text straight to a
 * string. Nested values recurse through valueOf, readValue and appendValue, which pick a branch by
 * type at compile time and, for record types, come back to the field lists. Reading also depends
 * on a per-thread key rule, set through detail::setJsonKeys before a read begins, that governs
 * unknown keys, letter case and whole numbers printed with a fraction.
 */
#include "model/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_string.h"
#include "core/quote.h"

namespace talvex::model {
namespace {

// These traits pick the container branches in valueOf, isEmpty, readValue and appendValue. IsMap
// matches only maps keyed by std::string, because a JSON object key is text; a map with another
// key type falls through to the record branch.
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T> struct IsMap<std::map<std::string, T>> : std::true_type {};

// ---- writing ----

template <typename T> Json valueOf(const T& v) {
  // An absent optional becomes null, so a plain f(key, member) still writes its key; omitEmpty is
  // what drops the key altogether.
  if constexpr (IsOptional<T>::value) {
    return v ? valueOf(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which a
    // default Json would be.
    Json array = Json::array();
    for (const auto& e : v)
      array.push_back(valueOf(e));
    return array;
  } else if constexpr (IsMap<T>::value) {
    Json object = Json::object();
    for (const auto& [k, e] : v)
      object[k] = valueOf(e);
    return object;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else {
    // Record types end here: the toJson overloads below run writeRecord, whose Writer calls
    // valueOf again for each member it writes, so nesting of any depth is handled.
    return toJson(v);
  }
}

// The "omitted when empty" test: empty text, zero, false, an absent optional, an empty list or
// map. A present optional counts as a value even when it holds zero or an empty text: absent and
// present-but-empty are different states.
template <typename T> bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    // For bool this is false and for a double it is 0.0. A NaN compares unequal to zero and so
    // counts as a value.
    return v == T{};
  } else {
    // The condition depends on T, so it fires only if this branch is instantiated. A bare record
    // passed to omitEmpty therefore fails to compile; wrapped in an optional it is accepted.
    static_assert(sizeof(T) == 0, "no emptiness rule for this type");
  }
}

// Writes the fields of one record into an object, in field-list order.
class Writer {
public:
  template <typename T> Writer& operator()(const char* key, const T& v) {
    // Assignment through the key means a name used twice in one field list would silently keep the
    // last value, so keys within a list must differ.
    json_[key] = valueOf(v);
    return *this;
  }
  template <typename T> Writer& omitEmpty(const char* key, const T& v) {
    if (!isEmpty(v)) (*this)(key, v);
    return *this;
  }
  // A key only read: input that never goes back out.
  template <typename T> Writer& input(const char*, const T&) { return *this; }
  // Moves the tree out, so it is called once, after the field list has run.
  Json take() { return std::move(json_); }

private:
  // Begins as an object so that a record whose fields were all left out is written as {} and not
  // as null.
  Json json_ = Json::object();
};

// ---- reading ----

Error typeError(const char* expected) {
  return Error(std::string("ожидается ") + expected);
}

// 2^63, which a double holds exactly. The largest int64, 2^63 - 1, has no exact double and would
// round up to this value, so range checks compare with "less than 2^63" instead of "at most the
// maximum".
constexpr double kTwo63 = 9223372036854775808.0;

template <typename T> Status readValue(const Json& j, T& out);

// The key rule of the read in progress on this thread (see readJson).
thread_local JsonKeys currentKeys = JsonKeys::strict;

Status readInt64(const Json& j, std::int64_t& out) {
  // The unsigned test has to come first: the library's is_number_integer() is also true for
  // unsigned numbers, and its parser stores non-negative integers as unsigned. Here
  // 9223372036854775807 passes, while 9223372036854775808 is refused instead of wrapping to a
  // negative number.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(typeError("целое число"));
    }
    out = static_cast<std::int64_t>(u);
    return ok();
  }
  // Only signed integers get this far, and they fit by type, so no range check is needed.
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return ok();
  }
  if (j.is_number_float() && currentKeys == JsonKeys::strict) {
    // Some writers print whole numbers with a fraction ("5.0"); a real fraction is refused. The
    // interface's arguments follow the ordinary decoding: a fraction or exponent never reads as
    // an integer.
    double d = j.get<double>();
    // The range is checked before the cast because converting an out-of-range double to an integer
    // is undefined. -2^63 is allowed and 2^63 is not: 5.0 reads as 5, while 5.5 and 1e19 fall
    // through to the error.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
      out = static_cast<std::int64_t>(d);
      return ok();
    }
  }
  return fail(typeError("целое число"));
}

Status readUint64(const Json& j, std::uint64_t& out) {
  // A negative integer is not stored as unsigned and is no float either, so it drops to the error
  // at the end.
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    return ok();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The upper bound 2 * 2^63 = 2^64 is exact as a double and excluded, since the largest uint64
    // is 2^64 - 1. The checks keep the cast below within range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d < 2 * kTwo63) {
      out = static_cast<std::uint64_t>(d);
      return ok();
    }
  }
  return fail(typeError("неотрицательное целое число"));
}

// Reads one value of whatever type the member has. The container branches fill a local first and
// move it into `out` at the end, so a failure halfway leaves `out` untouched and a success
// replaces its old content instead of adding to it.
template <typename T> Status readValue(const Json& j, T& out) {
  if constexpr (IsOptional<T>::value) {
    // Reached for nulls inside lists and maps; a null directly under a record's key is already
    // skipped by Reader.
    if (j.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type value{};
    if (auto st = readValue(j, value); !st) return st;
    out = std::move(value);
    return ok();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail(typeError("массив"));
    T list;
    list.reserve(j.size());
    // The first bad element ends the read. Its index, counted from zero, is wrapped around the
    // inner error.
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      if (auto st = readValue(j[i], e); !st) {
        return fail(wrap("элемент " + std::to_string(i), st.error()));
      }
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return ok();
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return fail(typeError("объект"));
    T map;
    for (const auto& [k, v] : j.items()) {
      typename T::mapped_type e{};
      // The key comes from the input, so it is quoted before it goes into the message.
      if (auto st = readValue(v, e); !st) return fail(wrap("ключ " + quote(k), st.error()));
      map.emplace(k, std::move(e));
    }
    out = std::move(map);
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(typeError("строка"));
    out = j.get<std::string>();
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    // Only true and false are accepted; 0, 1 and "true" are type errors.
    if (!j.is_boolean()) return fail(typeError("логическое значение"));
    out = j.get<bool>();
    return ok();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInt64(j, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return readUint64(j, out);
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted too, so 5 reads as 5.0. Beyond 2^53 not every integer has an exact
    // double, and such a value is rounded.
    if (!j.is_number()) return fail(typeError("число"));
    out = j.get<double>();
    return ok();
  } else {
    // Record types go to the fromJson overloads, which run readRecord and so a Reader of their
    // own. Any other type needs a fromJson overload to compile here.
    return fromJson(j, out);
  }
}

// Reads the fields of one object, keeping the first error. A missing key or null leaves the
// field as it is (empty in a fresh record).
class Reader {
public:
  // Keeps a reference, so the Json object must outlive the reader.
  explicit Reader(const Json& object) : object_(object) {}

  template <typename T> Reader& operator()(const char* key, T& out) {
    // Noted before the error check, so the key list is complete even after a failed field;
    // otherwise readRecord would report the later, perfectly known keys as unknown. The views stay
    // valid because the keys are string literals.
    asked_.push_back(key);
    if (error_) return *this;
    auto it = object_.find(key);
    // An exact match wins, and only without one does the lenient rule scan for a key that differs
    // in ASCII case. With "ProjectId" and "PROJECTID" both present and "projectId" asked for, the
    // first in the object's iteration order is taken.
    if (it == object_.end() && currentKeys == JsonKeys::lenient) {
      for (auto candidate = object_.begin(); candidate != object_.end(); ++candidate) {
        if (equalFoldASCII(candidate.key(), key)) {
          it = candidate;
          break;
        }
      }
    }
    // Absence is no error, even for a key the writer always puts out; whoever needs a field filled
    // has to check it after the read.
    if (it == object_.end() || it->is_null()) return *this;
    // Each level wraps its own place around the inner error, so a bad flag in a list is reported
    // from the outside in: поле "keywords", then элемент 3, then поле "active".
    if (auto st = readValue(*it, out); !st) {
      error_ = wrap(std::string("поле \"") + key + "\"", st.error());
    }
    return *this;
  }
  // Reading makes no distinction between the three kinds of field: all of them are looked up alike
  // and all count as known keys.
  template <typename T> Reader& omitEmpty(const char* key, T& out) { return (*this)(key, out); }
  template <typename T> Reader& input(const char* key, T& out) { return (*this)(key, out); }

  // Field reads return the reader and not a status, so a failure stays hidden until this is asked.
  Status status() const {
    if (error_) return fail(*error_);
    return ok();
  }

  // The record's keys: every key a field read asked for, in record order.
  const std::vector<std::string_view>& asked() const { return asked_; }

private:
  const Json& object_;
  std::vector<std::string_view> asked_;
  std::optional<Error> error_;
};

// ---- the field lists ----
//
// Each record's keys stand once, in fields(f, record), for the writer and the reader alike:
// f(key, member) is always written, f.omitEmpty(key, member) is left out when empty, and
// f.input(key, member) is only read. The record is const when written.

template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// ---- ProjectSummary ----

template <typename F, Is<ProjectSummary> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("name", v.name);
  f("domain", v.domain);
  f("groupPath", v.groupPath);
  // parentId and color vanish when empty, while the other keys are written even when they hold
  // zero or an empty text. Changing a field between the two forms changes which keys consumers of
  // the output can count on.
  f.omitEmpty("parentId", v.parentId);
  f("sortOrder", v.sortOrder);
  f.omitEmpty("color", v.color);
  f("yandexRegionId", v.yandexRegionId);
  f("yandexRegion", v.yandexRegion);
  f("googleRegionId", v.googleRegionId);
  f("googleRegion", v.googleRegion);
  f("googleCountryId", v.googleCountryId);
  f("regionNeedsReview", v.regionNeedsReview);
  f("includeSubdomains", v.includeSubdomains);
  f("keywordCount", v.keywordCount);
  f("lastCheckedAt", v.lastCheckedAt);
  f("statsLoaded", v.statsLoaded);
  f("top10", v.top10);
  f("top30", v.top30);
  f("average", v.average);
  f("delta", v.delta);
  f("running", v.running);
}

// ---- SourceColumnInfo ----

template <typename F, Is<SourceColumnInfo> R> void fields(F& f, R& v) {
  f("tag", v.tag);
  f("name", v.name);
  f("enabled", v.enabled);
  f("rowCount", v.rowCount);
  f.omitEmpty("settings", v.settings);
}

// ---- KeywordRow ----

template <typename F, Is<KeywordRow> R> void fields(F& f, R& v) {
  // The internal run ids stay inside the program.
  f.omitEmpty("yandexCarriedFromCheckId", v.yandex.carriedFromCheckId);
  f.omitEmpty("googleCarriedFromCheckId", v.google.carriedFromCheckId);
  f.omitEmpty("frequencyCarriedFromCheckId", v.frequency.carriedFromCheckId);
  f.omitEmpty("yandexCheckedAt", v.yandex.checkedAt);
  f.omitEmpty("googleCheckedAt", v.google.checkedAt);
  f.omitEmpty("frequencyCheckedAt", v.frequency.checkedAt);
  f("id", v.id);
  f("phrase", v.phrase);
  // The nested yandex, google and frequency parts are flattened into prefixed keys of this one
  // object. The bare "frequency" key carries just the value; its status, error and time stand
  // under keys of their own.
  f("frequency", v.frequency.value);
  f("frequencyStatus", v.frequency.status);
  f("frequencyError", v.frequency.error);
  f("yandexPosition", v.yandex.position);
  f("yandexDepth", v.yandex.depth);
  f("yandexPrevious", v.yandex.previous.position);
  f("yandexPreviousStatus", v.yandex.previous.status);
  f("yandexPreviousDepth", v.yandex.previous.depth);
  f("yandexUrl", v.yandex.url);
  f("yandexStatus", v.yandex.status);
  f("yandexError", v.yandex.error);
  f("googlePosition", v.google.position);
  f("googleDepth", v.google.depth);
  f("googlePrevious", v.google.previous.position);
  f("googlePreviousStatus", v.google.previous.status);
  f("googlePreviousDepth", v.google.previous.depth);
  f("googleUrl", v.google.url);
  f("googleStatus", v.google.status);
  f("googleError", v.google.error);
  f("lastProvider", v.lastProvider);
  f("lastDurationMs", v.lastDurationMs);
  f("lastError", v.lastError);
  f("active", v.active);
  f("color", v.color);
}

// ---- HistoryPoint ----

template <typename F, Is<HistoryPoint> R> void fields(F& f, R& v) {
  f("checkId", v.checkId);
  f("status", v.status);
  f.omitEmpty("error", v.error);
  f("completed", v.completed);
  f("total", v.total);
  f("label", v.label);
  f("note", v.note);
  f("checkedAt", v.checkedAt);
  f("yandexAverage", v.yandexAverage);
  f("googleAverage", v.googleAverage);
  f("top10", v.top10);
  f("hasYandex", v.hasYandex);
  f("hasGoogle", v.hasGoogle);
  f("hasFrequency", v.hasFrequency);
}

// ---- ProjectDetail ----

template <typename F, Is<ProjectDetail> R> void fields(F& f, R& v) {
  f.omitEmpty("selectedCheckId", v.selectedCheckId);
  f("project", v.project);
  // TextWriter recognises this list by its type and, for appendJsonTextAround, splits the text
  // here. Fields listed above it land in the head and fields below it in the tail, so moving a
  // line across it moves its key to the other part.
  f("keywords", v.keywords);
  f("history", v.history);
  f.omitEmpty("sourceColumns", v.sourceColumns);
  f.omitEmpty("sourceFormat", v.sourceFormat);
  f.omitEmpty("sourceActivityKnown", v.sourceActivityKnown);
}

// ---- WordstatSettings, CheckSources, ProjectCheckSettings ----

template <typename F, Is<WordstatSettings> R> void fields(F& f, R& v) {
  f("mode", v.mode);
  f("regionIds", v.regionIds);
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
  f("searchMode", v.searchMode);
  f("smartRetry", v.smartRetry);
  f("verifyNotFound", v.verifyNotFound);
  f("wordstat", v.wordstat);
  f("sources", v.sources);
}

template <typename F, Is<SaveProjectCheckSettingsInput> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("settings", v.settings);
}

// ---- providers ----

// Also inlined at the head of ProviderSummary.
template <typename F, Is<ProviderAccount> R> void fields(F& f, R& v) {
  f("balanceCheckedAt", v.balanceCheckedAt);
  f("currency", v.currency);
  f("tariff", v.tariff);
  f.omitEmpty("costPer1000", v.costPer1000);
  f.omitEmpty("availableThreads", v.availableThreads);
  f.omitEmpty("engineAvailable", v.engineAvailable);
  f("accountStatus", v.accountStatus);
  f("lastError", v.lastError);
}

template <typename F, Is<ProviderConfig> R> void fields(F& f, R& v) {
  // The API key is input only: a secret never goes back out.
  f("id", v.id);
  f("enabled", v.enabled);
  f("user", v.user);
  // Both writers pass over it, while Reader fills it and counts it as known, so strict reading
  // accepts a document that contains "key".
  f.input("key", v.key);
  f("priority", v.priority);
  f("maxConcurrency", v.maxConcurrency);
  f("useMirror", v.useMirror);
}

template <typename F, Is<ProviderSummary> R> void fields(F& f, R& v) {
  // Running the account's list with the same visitor puts its keys into this very object, and a
  // strict read knows both sets. The two lists must not share a key name: "lastError" and
  // "accountStatus" already belong to the account, "status" to the summary.
  fields(f, v.account);  // flat: the account's keys first
  f("id", v.id);
  f("name", v.name);
  f("user", v.user);
  f("enabled", v.enabled);
  f("configured", v.configured);
  f("priority", v.priority);
  f("maxConcurrency", v.maxConcurrency);
  f("balance", v.balance);
  f("status", v.status);
  f("latencyMs", v.latencyMs);
  f("errorRate", v.errorRate);
  f("useMirror", v.useMirror);
  f("successfulRequests", v.successfulRequests);
  f("failedRequests", v.failedRequests);
  f("inFlight", v.inFlight);
}

// ---- TreeNode ----

template <typename F, Is<TreeNode> R> void fields(F& f, R& v) {
  f("id", v.id);
  f("parentId", v.parentId);
  f("sortOrder", v.sortOrder);
  f("name", v.name);
  f("path", v.path);
  f("projectId", v.projectId);
}

// ---- project inputs ----

template <typename F, Is<CreateProjectInput> R> void fields(F& f, R& v) {
  f("name", v.name);
  f("domain", v.domain);
  f("yandexRegionId", v.yandexRegionId);
  f("yandexRegion", v.yandexRegion);
  f("googleRegionId", v.googleRegionId);
  f("googleRegion", v.googleRegion);
  f("googleCountryId", v.googleCountryId);
  f.omitEmpty("includeSubdomains", v.includeSubdomains);
}

template <typename F, Is<CloneProjectInput> R> void fields(F& f, R& v) {
  f("sourceId", v.sourceId);
  f("name", v.name);
}

template <typename F, Is<ProjectMetadataInput> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("name", v.name);
  f("color", v.color);
}

template <typename F, Is<ProjectProfileInput> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("name", v.name);
  f("color", v.color);
  f("domain", v.domain);
  f("includeSubdomains", v.includeSubdomains);
}

template <typename F, Is<ProjectRegionsInput> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("yandexRegionId", v.yandexRegionId);
  f("yandexRegion", v.yandexRegion);
  f("googleRegionId", v.googleRegionId);
  f("googleRegion", v.googleRegion);
  f("googleCountryId", v.googleCountryId);
  f("includeSubdomains", v.includeSubdomains);
}

template <typename F, Is<UpdateKeywordInput> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("keywordId", v.keywordId);
  f("phrase", v.phrase);
  f.omitEmpty("color", v.color);
  f.omitEmpty("active", v.active);
}

// ---- checks ----

template <typename F, Is<CheckOptions> R> void fields(F& f, R& v) {
  // cellTargets are the program's own and never travel as JSON.
  f.omitEmpty("targetCheckId", v.targetCheckId);
  f.omitEmpty("wordstat", v.wordstat);
  f.omitEmpty("sources", v.sources);
  f("searchMode", v.searchMode);
  f("verifyNotFound", v.verifyNotFound);
  f("yandex", v.yandex);
  f("google", v.google);
  f("frequency", v.frequency);
  f("smartRetry", v.smartRetry);
  f("workers", v.workers);
  f.omitEmpty("keywordIds", v.keywordIds);
  f("depth", v.depth);
}

template <typename F, Is<CheckCell> R> void fields(F& f, R& v) {
  f("keywordId", v.keywordId);
  f("engine", v.engine);
  f("status", v.status);
}

template <typename F, Is<ActiveCheckCell> R> void fields(F& f, R& v) {
  f("keywordId", v.keywordId);
  f("engine", v.engine);
  f.omitEmpty("retry", v.retry);
  f("status", v.status);
}

template <typename F, Is<JobInfo> R> void fields(F& f, R& v) {
  f.omitEmpty("reportUpdate", v.reportUpdate);
  f("id", v.id);
  f("projectId", v.projectId);
  f("status", v.status);
  f("total", v.total);
  f("completed", v.completed);
  f("startedAt", v.startedAt);
  f("checkId", v.checkId);
  f.omitEmpty("error", v.error);
  f.omitEmpty("activeCells", v.activeCells);
  f.omitEmpty("pendingCells", v.pendingCells);
}

template <typename F, Is<CheckEvent> R> void fields(F& f, R& v) {
  f.omitEmpty("reportUpdate", v.reportUpdate);
  f.omitEmpty("pendingCells", v.pendingCells);
  f("type", v.type);
  f("jobId", v.jobId);
  f("projectId", v.projectId);
  f("checkId", v.checkId);
  f.omitEmpty("keywordId", v.keywordId);
  f.omitEmpty("phrase", v.phrase);
  f.omitEmpty("engine", v.engine);
  f.omitEmpty("position", v.position);
  f.omitEmpty("resultStatus", v.resultStatus);
  // previousPosition and previousDepth are written even when empty, unlike previousStatus and
  // previousCheckId beside them, so their keys are present in every event.
  f("previousPosition", v.previousPosition);
  f.omitEmpty("previousStatus", v.previousStatus);
  f("previousDepth", v.previousDepth);
  f.omitEmpty("previousCheckId", v.previousCheckId);
  f.omitEmpty("checkDepth", v.checkDepth);
  f.omitEmpty("frequency", v.frequency);
  f.omitEmpty("url", v.url);
  f.omitEmpty("provider", v.provider);
  f.omitEmpty("durationMs", v.durationMs);
  f.omitEmpty("error", v.error);
  f("completed", v.completed);
  f("total", v.total);
  f("percent", v.percent);
  f.omitEmpty("retry", v.retry);
  f.omitEmpty("status", v.status);
}

// ---- sync, configuration, start data ----

template <typename F, Is<SyncInfo> R> void fields(F& f, R& v) {
  f("enabled", v.enabled);
  f("path", v.path);
  f("deviceId", v.deviceId);
  f("status", v.status);
  f("lastSyncAt", v.lastSyncAt);
  f("lastError", v.lastError);
  f("applied", v.applied);
  f.omitEmpty("notice", v.notice);
}

template <typename F, Is<LocalConfig> R> void fields(F& f, R& v) {
  // A strict read of this record lets unknown keys through, see its fromJson. They are not stored,
  // so writing the record back drops them.
  f("syncPath", v.syncPath);
  f("deviceId", v.deviceId);
}

template <typename F, Is<Bootstrap> R> void fields(F& f, R& v) {
  f("projects", v.projects);
  f("treeNodes", v.treeNodes);
  f("jobs", v.jobs);
  f("providers", v.providers);
  f("dataPath", v.dataPath);
  f("version", v.version);
  f("sync", v.sync);
}

// ---- whole-project records ----

template <typename F, Is<ImportedKeyword> R> void fields(F& f, R& v) {
  f("phrase", v.phrase);
  f("active", v.active);
  f("color", v.color);
}

template <typename F, Is<ImportedProject> R> void fields(F& f, R& v) {
  f.omitEmpty("checkSettings", v.checkSettings);
  f("id", v.id);
  f("name", v.name);
  f("domain", v.domain);
  f("groupPath", v.groupPath);
  f.omitEmpty("parentId", v.parentId);
  f("sortOrder", v.sortOrder);
  f.omitEmpty("color", v.color);
  f.omitEmpty("treeNodes", v.treeNodes);
  f("sourcePath", v.sourcePath);
  f("yandexRegionId", v.yandexRegionId);
  f("yandexRegion", v.yandexRegion);
  f("googleRegionId", v.googleRegionId);
  f("googleRegion", v.googleRegion);
  f.omitEmpty("googleCountryId", v.googleCountryId);
  f.omitEmpty("regionNeedsReview", v.regionNeedsReview);
  f.omitEmpty("includeSubdomains", v.includeSubdomains);
  f("keywords", v.keywords);
}

// ---- trash ----

template <typename F, Is<TrashFolder> R> void fields(F& f, R& v) {
  // The trash records are only written: they have a toJson below and no fromJson, so no Reader
  // runs over their lists.
  f("batchId", v.batchId);
  f("nodeId", v.nodeId);
  f("name", v.name);
  f("path", v.path);
  f("projectCount", v.projectCount);
  f("archivedAt", v.archivedAt);
}

template <typename F, Is<TrashProject> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("name", v.name);
  f("domain", v.domain);
  f("archivedAt", v.archivedAt);
  f("keywordCount", v.keywordCount);
  f("checkCount", v.checkCount);
}

template <typename F, Is<TrashCheck> R> void fields(F& f, R& v) {
  f("projectId", v.projectId);
  f("checkId", v.checkId);
  f("projectName", v.projectName);
  f("domain", v.domain);
  f("label", v.label);
  f("note", v.note);
  f("startedAt", v.startedAt);
  f("archivedAt", v.archivedAt);
  f("status", v.status);
  f("total", v.total);
  f("completed", v.completed);
  f("projectArchived", v.projectArchived);
}

template <typename F, Is<Trash> R> void fields(F& f, R& v) {
  f("folders", v.folders);
  f("scope", v.scope);
  f("projects", v.projects);
  f("checks", v.checks);
}

// ---- writing text without a tree ----
//
// The same document as a Writer's tree dumped compactly with invalid UTF-8 replaced, and then <, >
// and & escaped for a page: written straight into one string, so a large report is never held as
// a tree of nodes beside its text.

void appendText(std::string& out, const std::string& v) {
  // The quotes are added here because the helper appends only what stands between them.
  out += '"';
  appendJsonStringInside(out, v, true);
  out += '"';
}

template <typename I> void appendInteger(std::string& out, I v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room and its error code is not looked at. to_chars writes
  // no terminating zero; the length comes from the returned end pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Declared ahead because the two call each other: TextWriter writes its members through
// appendValue, and appendValue writes a record through a TextWriter.
template <typename T> void appendValue(std::string& out, T& v);

// The visitor that turns a field list into text. The constructor writes the opening brace,
// fields() the members, and finish() the closing brace, so finish() must follow exactly once or
// the object stays open.
class TextWriter {
public:
  // With `rest`, the text behind a report's keyword list goes there, the list left empty.
  explicit TextWriter(std::string& out, std::string* rest = nullptr) : out_(&out), rest_(rest) {
    *out_ += '{';
  }
  // After a split out_ points to the second string, so the closing brace ends up there and not
  // behind the head.
  void finish() { *out_ += '}'; }

  // Keys are the field lists' literals: plain ASCII names, their lengths known here.
  template <std::size_t N, typename T> TextWriter& operator()(const char (&key)[N], T& v) {
    // N counts the literal's terminating zero, so the key has N - 1 characters, and a comma, two
    // quotes and a colon bring the longest case to N + 3. For "id", N is 3 and ,"id": fills all 6
    // bytes.
    char name[N + 3];
    std::size_t at = 0;
    // The flag changes only when a key is really written, so leading fields dropped by omitEmpty
    // leave no stray comma. KeywordRow, whose list opens with such fields, relies on this.
    if (!first_) name[at++] = ',';
    first_ = false;
    name[at++] = '"';
    std::memcpy(name + at, key, N - 1);
    at += N - 1;
    name[at++] = '"';
    name[at++] = ':';
    out_->append(name, at);
    // Decided at compile time by the member's type, so other fields carry no trace of the split.
    if constexpr (std::is_same_v<std::remove_const_t<T>, std::vector<KeywordRow>>) {
      if (rest_ != nullptr) {
        *out_ += '[';
        // The opening bracket stays in the first string and the closing one begins the second,
        // with all later keys following it. The list's elements are not written at all. Nested
        // records get a writer without `rest`, so only the outermost record can split.
        out_ = rest_;
        *out_ += ']';
        return *this;
      }
    }
    appendValue(*out_, v);
    return *this;
  }
  // Takes T& and not const T&, so a record that may be consumed passes its lists on as non-const
  // and they can be released while being written.
  template <std::size_t N, typename T> TextWriter& omitEmpty(const char (&key)[N], T& v) {
    if (!isEmpty(v)) (*this)(key, v);
    return *this;
  }
  template <typename T> TextWriter& input(const char*, T&) { return *this; }

private:
  std::string* out_;
  std::string* rest_;
  bool first_ = true;
};

// Whether T is const decides more than access: lists reached through a non-const value are emptied
// as they are written, so such a value is spent afterwards. Pass a const one to keep it.
template <typename T> void appendValue(std::string& out, T& v) {
  using U = std::remove_const_t<T>;
  if constexpr (IsOptional<U>::value) {
    if (v) {
      appendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (auto& e : v) {
      // Remembered before the comma and the element so that the first element's length can be
      // measured once it is written.
      const std::size_t at = out.size();
      if (!first) out += ',';
      appendValue(out, e);
      // Const lists must stay intact, and numbers hold no memory worth releasing. The estimate
      // adds one byte for the comma and a quarter more elements: a first element of 1000 bytes in
      // a list of 100 reserves 1001 * 125 + 4096 = 129221 bytes beyond the current text.
      if constexpr (!std::is_const_v<T> && !std::is_arithmetic_v<typename U::value_type>) {
        // A list handed over to be written is released element by element as it is written, and
        // its text gets room at once, judged by its first element: a growing text would be
        // copied into ever larger blocks, each copy holding the old one beside it.
        if (first) out.reserve(out.size() + (out.size() - at + 1) * (v.size() * 5 / 4) + 4096);
        // Overwrites the element instead of erasing it, so the list keeps its size, the loop stays
        // valid and v.size() above still means the full count.
        e = typename U::value_type{};
      }
      first = false;
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    out += '{';
    bool first = true;
    for (auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      // Map keys are data, unlike the field lists' literals, and so go through the same escaping
      // as text values.
      appendText(out, k);
      out += ':';
      appendValue(out, e);
    }
    out += '}';
  } else if constexpr (std::is_same_v<U, std::string>) {
    appendText(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    // Tested before the integral branch, because bool is an integral type too and must come out as
    // a word, not a digit.
    if (v) {
      out.append("true", 4);
    } else {
      out.append("false", 5);
    }
  } else if constexpr (std::is_integral_v<U>) {
    appendInteger(out, v);
  } else if constexpr (std::is_floating_point_v<U>) {
    // This also settles values JSON has no number for: the library dumps NaN and infinities as
    // null.
    out += Json(v).dump();  // the tree's own number format
  } else {
    // A fresh writer keeps its own comma state, so the nested object starts without a comma
    // whatever came before it.
    TextWriter w(out);
    fields(w, v);
    w.finish();
  }
}

// ---- writing and reading by the field lists ----

template <typename T> Json writeRecord(const T& v) {
  // The record is const here, which makes R const in fields(), and nothing in it is consumed.
  Writer w;
  fields(w, v);
  return w.take();
}

// What a read does with a key no field asks for.
enum class UnknownKeys { refuse, skip };

// Reads `T` from `j`; in strict mode a key no field asked for is refused first (unless `unknown`
// skips them). `out` changes only on success.
template <typename T>
Status readRecord(const Json& j, T& out, UnknownKeys unknown = UnknownKeys::refuse) {
  // A null is refused here as well, so a null inside a list of records is an error although a null
  // field is not.
  if (!j.is_object()) return fail(typeError("объект"));
  // Reading into a fresh record means missing keys get the type's defaults, not whatever `out`
  // held before.
  T value{};
  Reader reader(j);
  fields(reader, value);
  // Has to follow fields(), which is what fills the list of asked keys. An unknown key is reported
  // ahead of a field error, even if a field failed first. The `unknown` choice covers this object
  // alone: nested records are read with the default and still refuse unknown keys in strict mode.
  if (currentKeys == JsonKeys::strict && unknown == UnknownKeys::refuse) {
    for (const auto& item : j.items()) {
      const auto& asked = reader.asked();
      if (std::find(asked.begin(), asked.end(), item.key()) == asked.end())
        return fail(Error("неизвестное поле " + quote(item.key())));
    }
  }
  // In lenient mode, or with unknown keys skipped, this is the only check, and a field of the
  // wrong type still fails the read.
  if (auto st = reader.status(); !st) return st;
  out = std::move(value);
  return ok();
}

}  // namespace

namespace detail {
// Returns the earlier rule so that a caller can put it back when its read is done. The rule
// belongs to the calling thread and applies to all nested reads until it is set again.
JsonKeys setJsonKeys(JsonKeys keys) {
  JsonKeys previous = currentKeys;
  currentKeys = keys;
  return previous;
}
}  // namespace detail

// The toJson and fromJson overloads from here on tie the public names to the field lists. They are
// also what valueOf and readValue call for nested records, so a record type used as a member needs
// its overload even if nobody converts it on its own.
Json toJson(const ProjectSummary& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectSummary& out) {
  return readRecord(j, out);
}

Json toJson(const SourceColumnInfo& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, SourceColumnInfo& out) {
  return readRecord(j, out);
}

Json toJson(const KeywordRow& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, KeywordRow& out) {
  return readRecord(j, out);
}

Json toJson(const HistoryPoint& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, HistoryPoint& out) {
  return readRecord(j, out);
}

Json toJson(const ProjectDetail& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectDetail& out) {
  return readRecord(j, out);
}

// Appends to whatever `out` already holds. Inside the function `v` is a named, non-const value, so
// appendValue takes the releasing path and frees the keyword rows and other lists while the text
// grows.
void appendJsonText(std::string& out, ProjectDetail&& v) {
  appendValue(out, v);
  // Releases what the writing left behind, such as the lists' own storage and single texts, and
  // leaves the caller's object in a defined, empty state.
  v = ProjectDetail{};
}

// The const row is left as it was. No comma is added, so a caller that joins several rows has to
// put them in.
void appendJsonText(std::string& out, const KeywordRow& row) {
  appendValue(out, row);
}

// Produces the report without its rows: `head` ends with "keywords":[ and `tail` starts with ], so
// head, comma-separated rows and tail join into one document. With no rows in between the result
// is still valid JSON with an empty list.
void appendJsonTextAround(std::string& head, std::string& tail, ProjectDetail&& v) {
  // The split never writes the rows, so they are dropped first and do not take up memory while the
  // rest is written.
  v.keywords.clear();
  TextWriter w(head, &tail);
  fields(w, v);
  w.finish();
  v = ProjectDetail{};
}

Json toJson(const WordstatSettings& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, WordstatSettings& out) {
  return readRecord(j, out);
}

Json toJson(const CheckSources& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, CheckSources& out) {
  return readRecord(j, out);
}

Json toJson(const ProjectCheckSettings& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectCheckSettings& out) {
  return readRecord(j, out);
}

Json toJson(const SaveProjectCheckSettingsInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, SaveProjectCheckSettingsInput& out) {
  return readRecord(j, out);
}

// The result has no "key", so writing a configuration and reading it back does not restore the API
// key.
Json toJson(const ProviderConfig& v) {
  return writeRecord(v);
}

// `out` is replaced as a whole: a document without "key" leaves the default there, not the key
// `out` held before. A caller that wants to keep the old one has to carry it over itself.
Status fromJson(const Json& j, ProviderConfig& out) {
  return readRecord(j, out);
}

Json toJson(const ProviderAccount& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProviderAccount& out) {
  return readRecord(j, out);
}

Json toJson(const ProviderSummary& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProviderSummary& out) {
  return readRecord(j, out);
}

Json toJson(const TreeNode& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, TreeNode& out) {
  return readRecord(j, out);
}

// ---- trash ----

Json toJson(const TrashFolder& v) {
  return writeRecord(v);
}

Json toJson(const TrashProject& v) {
  return writeRecord(v);
}

Json toJson(const TrashCheck& v) {
  return writeRecord(v);
}

Json toJson(const Trash& v) {
  return writeRecord(v);
}

// ---- project inputs ----

Json toJson(const CreateProjectInput& v) {
  return writeRecord(v);
}

// Even {} reads successfully, with every member at its default, so required fields such as the
// name are not enforced at this level.
Status fromJson(const Json& j, CreateProjectInput& out) {
  return readRecord(j, out);
}

Json toJson(const CloneProjectInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, CloneProjectInput& out) {
  return readRecord(j, out);
}

Json toJson(const ProjectMetadataInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectMetadataInput& out) {
  return readRecord(j, out);
}

Json toJson(const ProjectProfileInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectProfileInput& out) {
  return readRecord(j, out);
}

Json toJson(const ProjectRegionsInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ProjectRegionsInput& out) {
  return readRecord(j, out);
}

Json toJson(const UpdateKeywordInput& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, UpdateKeywordInput& out) {
  return readRecord(j, out);
}

Json toJson(const CheckOptions& v) {
  return writeRecord(v);
}

// cellTargets is in no field list, so a strict read refuses a key of that name, and since `out` is
// replaced whole, targets set on it earlier are gone after a successful read.
Status fromJson(const Json& j, CheckOptions& out) {
  return readRecord(j, out);
}

Json toJson(const CheckCell& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, CheckCell& out) {
  return readRecord(j, out);
}

Json toJson(const ActiveCheckCell& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ActiveCheckCell& out) {
  return readRecord(j, out);
}

Json toJson(const JobInfo& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, JobInfo& out) {
  return readRecord(j, out);
}

Json toJson(const CheckEvent& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, CheckEvent& out) {
  return readRecord(j, out);
}

Json toJson(const SyncInfo& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, SyncInfo& out) {
  return readRecord(j, out);
}

Json toJson(const LocalConfig& v) {
  return writeRecord(v);
}

// Only unknown keys are forgiven: a known key with a value of the wrong type still fails and
// leaves `out` unchanged.
Status fromJson(const Json& j, LocalConfig& out) {
  // A configuration file outlives program versions: keys this version does not know are
  // skipped rather than making the program unable to start.
  return readRecord(j, out, UnknownKeys::skip);
}

Json toJson(const Bootstrap& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, Bootstrap& out) {
  return readRecord(j, out);
}

Json toJson(const ImportedKeyword& v) {
  return writeRecord(v);
}

Status fromJson(const Json& j, ImportedKeyword& out) {
  return readRecord(j, out);
}

Json toJson(const ImportedProject& v) {
  return writeRecord(v);
}

// All or nothing: one bad keyword or tree node fails the whole project, and `out` keeps its old
// content.
Status fromJson(const Json& j, ImportedProject& out) {
  return readRecord(j, out);
}

}  // namespace talvex::model

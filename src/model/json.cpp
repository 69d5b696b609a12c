#include "model/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/quote.h"

namespace talvex::model {
namespace {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T> struct IsMap<std::map<std::string, T>> : std::true_type {};

// ---- writing ----

template <typename T> Json valueOf(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? valueOf(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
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
    return v == T{};
  } else {
    static_assert(sizeof(T) == 0, "no emptiness rule for this type");
  }
}

class Writer {
public:
  template <typename T> Writer& put(const char* key, const T& v) {
    json_[key] = valueOf(v);
    return *this;
  }
  template <typename T> Writer& omitEmpty(const char* key, const T& v) {
    if (!isEmpty(v)) put(key, v);
    return *this;
  }
  Json& json() { return json_; }
  Json take() { return std::move(json_); }

private:
  Json json_ = Json::object();
};

// ---- reading ----

Error typeError(const char* expected) {
  return Error(std::string("ожидается ") + expected);
}

constexpr double kTwo63 = 9223372036854775808.0;

template <typename T> Status readValue(const Json& j, T& out);

// The key rule of the read in progress on this thread (see readJson).
thread_local JsonKeys currentKeys = JsonKeys::strict;

Status readInt64(const Json& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(typeError("целое число"));
    }
    out = static_cast<std::int64_t>(u);
    return ok();
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return ok();
  }
  if (j.is_number_float() && currentKeys == JsonKeys::strict) {
    // Some writers print whole numbers with a fraction ("5.0"); a real fraction is refused. The
    // interface's arguments follow the ordinary decoding: a fraction or exponent never reads as
    // an integer.
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
      out = static_cast<std::int64_t>(d);
      return ok();
    }
  }
  return fail(typeError("целое число"));
}

Status readUint64(const Json& j, std::uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    return ok();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d < 2 * kTwo63) {
      out = static_cast<std::uint64_t>(d);
      return ok();
    }
  }
  return fail(typeError("неотрицательное целое число"));
}

template <typename T> Status readValue(const Json& j, T& out) {
  if constexpr (IsOptional<T>::value) {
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
    if (!j.is_boolean()) return fail(typeError("логическое значение"));
    out = j.get<bool>();
    return ok();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInt64(j, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return readUint64(j, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return fail(typeError("число"));
    out = j.get<double>();
    return ok();
  } else {
    return fromJson(j, out);
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the fields of one object, keeping the first error. A missing key or null leaves the
// field as it is (empty in a fresh record).
class Reader {
public:
  explicit Reader(const Json& object) : object_(object) {}

  template <typename T> Reader& operator()(const char* key, T& out) {
    asked_.push_back(key);
    if (error_) return *this;
    auto it = object_.find(key);
    if (it == object_.end() && currentKeys == JsonKeys::lenient) {
      for (auto candidate = object_.begin(); candidate != object_.end(); ++candidate) {
        if (equalFoldASCII(candidate.key(), key)) {
          it = candidate;
          break;
        }
      }
    }
    if (it == object_.end() || it->is_null()) return *this;
    if (auto st = readValue(*it, out); !st) {
      error_ = wrap(std::string("поле \"") + key + "\"", st.error());
    }
    return *this;
  }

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

// Reads `T` from `j`; in strict mode a key no field asked for is refused first. The field list is
// the one place a record's keys are named for reading. `out` changes only on success.
template <typename T, typename Fields> Status readRecord(const Json& j, T& out, Fields fields) {
  if (!j.is_object()) return fail(typeError("объект"));
  T value{};
  Reader reader(j);
  fields(reader, value);
  if (currentKeys == JsonKeys::strict) {
    for (const auto& item : j.items()) {
      const auto& asked = reader.asked();
      if (std::find(asked.begin(), asked.end(), item.key()) == asked.end())
        return fail(Error("неизвестное поле " + quote(item.key())));
    }
  }
  if (auto st = reader.status(); !st) return st;
  out = std::move(value);
  return ok();
}

// ProviderAccount's keys, also inlined at the head of ProviderSummary.
void writeAccount(Writer& w, const ProviderAccount& v) {
  w.put("balanceCheckedAt", v.balanceCheckedAt)
      .put("currency", v.currency)
      .put("tariff", v.tariff)
      .omitEmpty("costPer1000", v.costPer1000)
      .omitEmpty("availableThreads", v.availableThreads)
      .omitEmpty("engineAvailable", v.engineAvailable)
      .put("accountStatus", v.accountStatus)
      .put("lastError", v.lastError);
}

void readAccount(Reader& r, ProviderAccount& v) {
  r("balanceCheckedAt", v.balanceCheckedAt)("currency", v.currency)("tariff", v.tariff)(
      "costPer1000", v.costPer1000)("availableThreads", v.availableThreads)(
      "engineAvailable", v.engineAvailable)("accountStatus", v.accountStatus)("lastError",
                                                                              v.lastError);
}

}  // namespace

namespace detail {
JsonKeys setJsonKeys(JsonKeys keys) {
  JsonKeys previous = currentKeys;
  currentKeys = keys;
  return previous;
}
}  // namespace detail

// ---- ProjectSummary ----

Json toJson(const ProjectSummary& v) {
  Writer w;
  w.put("id", v.id)
      .put("name", v.name)
      .put("domain", v.domain)
      .put("groupPath", v.groupPath)
      .omitEmpty("parentId", v.parentId)
      .put("sortOrder", v.sortOrder)
      .omitEmpty("color", v.color)
      .put("yandexRegionId", v.yandexRegionId)
      .put("yandexRegion", v.yandexRegion)
      .put("googleRegionId", v.googleRegionId)
      .put("googleRegion", v.googleRegion)
      .put("googleCountryId", v.googleCountryId)
      .put("regionNeedsReview", v.regionNeedsReview)
      .put("includeSubdomains", v.includeSubdomains)
      .put("keywordCount", v.keywordCount)
      .put("lastCheckedAt", v.lastCheckedAt)
      .put("statsLoaded", v.statsLoaded)
      .put("top10", v.top10)
      .put("top30", v.top30)
      .put("average", v.average)
      .put("delta", v.delta)
      .put("running", v.running);
  return w.take();
}

Status fromJson(const Json& j, ProjectSummary& out) {
  return readRecord(j, out, [](Reader& r, ProjectSummary& v) {
    r("id", v.id)("name", v.name)("domain", v.domain)("groupPath", v.groupPath)(
        "parentId", v.parentId)("sortOrder", v.sortOrder)("color", v.color)(
        "yandexRegionId", v.yandexRegionId)("yandexRegion", v.yandexRegion)(
        "googleRegionId", v.googleRegionId)("googleRegion", v.googleRegion)(
        "googleCountryId", v.googleCountryId)("regionNeedsReview", v.regionNeedsReview)(
        "includeSubdomains", v.includeSubdomains)("keywordCount", v.keywordCount)(
        "lastCheckedAt", v.lastCheckedAt)("statsLoaded", v.statsLoaded)("top10", v.top10)(
        "top30", v.top30)("average", v.average)("delta", v.delta)("running", v.running);
  });
}

// ---- SourceColumnInfo ----

Json toJson(const SourceColumnInfo& v) {
  Writer w;
  w.put("tag", v.tag)
      .put("name", v.name)
      .put("enabled", v.enabled)
      .put("rowCount", v.rowCount)
      .omitEmpty("settings", v.settings);
  return w.take();
}

Status fromJson(const Json& j, SourceColumnInfo& out) {
  return readRecord(j, out, [](Reader& r, SourceColumnInfo& v) {
    r("tag", v.tag)("name", v.name)("enabled", v.enabled)("rowCount", v.rowCount)("settings",
                                                                                  v.settings);
  });
}

// ---- KeywordRow ----

Json toJson(const KeywordRow& v) {
  Writer w;
  // The five internal run ids stay inside the program.
  w.omitEmpty("yandexCarriedFromCheckId", v.yandexCarriedFromCheckId)
      .omitEmpty("googleCarriedFromCheckId", v.googleCarriedFromCheckId)
      .omitEmpty("frequencyCarriedFromCheckId", v.frequencyCarriedFromCheckId)
      .omitEmpty("yandexCheckedAt", v.yandexCheckedAt)
      .omitEmpty("googleCheckedAt", v.googleCheckedAt)
      .omitEmpty("frequencyCheckedAt", v.frequencyCheckedAt)
      .put("id", v.id)
      .put("phrase", v.phrase)
      .put("frequency", v.frequency)
      .put("frequencyStatus", v.frequencyStatus)
      .put("frequencyError", v.frequencyError)
      .put("yandexPosition", v.yandexPosition)
      .put("yandexDepth", v.yandexDepth)
      .put("yandexPrevious", v.yandexPrevious)
      .put("yandexPreviousStatus", v.yandexPreviousStatus)
      .put("yandexPreviousDepth", v.yandexPreviousDepth)
      .put("yandexUrl", v.yandexUrl)
      .put("yandexStatus", v.yandexStatus)
      .put("yandexError", v.yandexError)
      .put("googlePosition", v.googlePosition)
      .put("googleDepth", v.googleDepth)
      .put("googlePrevious", v.googlePrevious)
      .put("googlePreviousStatus", v.googlePreviousStatus)
      .put("googlePreviousDepth", v.googlePreviousDepth)
      .put("googleUrl", v.googleUrl)
      .put("googleStatus", v.googleStatus)
      .put("googleError", v.googleError)
      .put("lastProvider", v.lastProvider)
      .put("lastDurationMs", v.lastDurationMs)
      .put("lastError", v.lastError)
      .put("active", v.active)
      .put("color", v.color);
  return w.take();
}

Status fromJson(const Json& j, KeywordRow& out) {
  return readRecord(j, out, [](Reader& r, KeywordRow& v) {
    r("yandexCarriedFromCheckId", v.yandexCarriedFromCheckId)(
        "googleCarriedFromCheckId", v.googleCarriedFromCheckId)("frequencyCarriedFromCheckId",
                                                                v.frequencyCarriedFromCheckId)(
        "yandexCheckedAt", v.yandexCheckedAt)("googleCheckedAt", v.googleCheckedAt)(
        "frequencyCheckedAt", v.frequencyCheckedAt)("id", v.id)("phrase", v.phrase)(
        "frequency", v.frequency)("frequencyStatus", v.frequencyStatus)(
        "frequencyError", v.frequencyError)("yandexPosition", v.yandexPosition)(
        "yandexDepth", v.yandexDepth)("yandexPrevious", v.yandexPrevious)("yandexPreviousStatus",
                                                                          v.yandexPreviousStatus)(
        "yandexPreviousDepth", v.yandexPreviousDepth)("yandexUrl", v.yandexUrl)(
        "yandexStatus", v.yandexStatus)("yandexError", v.yandexError)(
        "googlePosition", v.googlePosition)("googleDepth", v.googleDepth)(
        "googlePrevious", v.googlePrevious)("googlePreviousStatus", v.googlePreviousStatus)(
        "googlePreviousDepth", v.googlePreviousDepth)("googleUrl", v.googleUrl)(
        "googleStatus", v.googleStatus)("googleError", v.googleError)(
        "lastProvider", v.lastProvider)("lastDurationMs", v.lastDurationMs)(
        "lastError", v.lastError)("active", v.active)("color", v.color);
  });
}

// ---- HistoryPoint ----

Json toJson(const HistoryPoint& v) {
  Writer w;
  w.put("checkId", v.checkId)
      .put("status", v.status)
      .omitEmpty("error", v.error)
      .put("completed", v.completed)
      .put("total", v.total)
      .put("label", v.label)
      .put("note", v.note)
      .put("checkedAt", v.checkedAt)
      .put("yandexAverage", v.yandexAverage)
      .put("googleAverage", v.googleAverage)
      .put("top10", v.top10)
      .put("hasYandex", v.hasYandex)
      .put("hasGoogle", v.hasGoogle)
      .put("hasFrequency", v.hasFrequency);
  return w.take();
}

Status fromJson(const Json& j, HistoryPoint& out) {
  return readRecord(j, out, [](Reader& r, HistoryPoint& v) {
    r("checkId", v.checkId)("status", v.status)("error", v.error)("completed", v.completed)(
        "total", v.total)("label", v.label)("note", v.note)("checkedAt", v.checkedAt)(
        "yandexAverage", v.yandexAverage)("googleAverage", v.googleAverage)("top10", v.top10)(
        "hasYandex", v.hasYandex)("hasGoogle", v.hasGoogle)("hasFrequency", v.hasFrequency);
  });
}

// ---- ProjectDetail ----

Json toJson(const ProjectDetail& v) {
  Writer w;
  w.omitEmpty("selectedCheckId", v.selectedCheckId)
      .put("project", v.project)
      .put("keywords", v.keywords)
      .put("history", v.history)
      .omitEmpty("sourceColumns", v.sourceColumns)
      .omitEmpty("sourceFormat", v.sourceFormat)
      .omitEmpty("sourceActivityKnown", v.sourceActivityKnown);
  return w.take();
}

Status fromJson(const Json& j, ProjectDetail& out) {
  return readRecord(j, out, [](Reader& r, ProjectDetail& v) {
    r("selectedCheckId", v.selectedCheckId)("project", v.project)("keywords", v.keywords)(
        "history", v.history)("sourceColumns", v.sourceColumns)("sourceFormat", v.sourceFormat)(
        "sourceActivityKnown", v.sourceActivityKnown);
  });
}

// ---- WordstatSettings, CheckSources, ProjectCheckSettings ----

Json toJson(const WordstatSettings& v) {
  Writer w;
  w.put("mode", v.mode).put("regionIds", v.regionIds).put("devices", v.devices);
  return w.take();
}

Status fromJson(const Json& j, WordstatSettings& out) {
  return readRecord(j, out, [](Reader& r, WordstatSettings& v) {
    r("mode", v.mode)("regionIds", v.regionIds)("devices", v.devices);
  });
}

Json toJson(const CheckSources& v) {
  Writer w;
  w.put("yandex", v.yandex).put("google", v.google).put("frequency", v.frequency);
  return w.take();
}

Status fromJson(const Json& j, CheckSources& out) {
  return readRecord(j, out, [](Reader& r, CheckSources& v) {
    r("yandex", v.yandex)("google", v.google)("frequency", v.frequency);
  });
}

Json toJson(const ProjectCheckSettings& v) {
  Writer w;
  w.put("yandex", v.yandex)
      .put("google", v.google)
      .put("frequency", v.frequency)
      .put("depth", v.depth)
      .put("searchMode", v.searchMode)
      .put("smartRetry", v.smartRetry)
      .put("verifyNotFound", v.verifyNotFound)
      .put("wordstat", v.wordstat)
      .put("sources", v.sources);
  return w.take();
}

Status fromJson(const Json& j, ProjectCheckSettings& out) {
  return readRecord(j, out, [](Reader& r, ProjectCheckSettings& v) {
    r("yandex", v.yandex)("google", v.google)("frequency", v.frequency)("depth", v.depth)(
        "searchMode", v.searchMode)("smartRetry", v.smartRetry)("verifyNotFound", v.verifyNotFound)(
        "wordstat", v.wordstat)("sources", v.sources);
  });
}

Json toJson(const SaveProjectCheckSettingsInput& v) {
  Writer w;
  w.put("projectId", v.projectId).put("settings", v.settings);
  return w.take();
}

Status fromJson(const Json& j, SaveProjectCheckSettingsInput& out) {
  return readRecord(j, out, [](Reader& r, SaveProjectCheckSettingsInput& v) {
    r("projectId", v.projectId)("settings", v.settings);
  });
}

// ---- providers ----

Json toJson(const ProviderConfig& v) {
  // The API key is input only: a secret never goes back out.
  Writer w;
  w.put("id", v.id)
      .put("enabled", v.enabled)
      .put("user", v.user)
      .put("priority", v.priority)
      .put("maxConcurrency", v.maxConcurrency)
      .put("useMirror", v.useMirror);
  return w.take();
}

Status fromJson(const Json& j, ProviderConfig& out) {
  return readRecord(j, out, [](Reader& r, ProviderConfig& v) {
    r("id", v.id)("enabled", v.enabled)("user", v.user)("key", v.key)("priority", v.priority)(
        "maxConcurrency", v.maxConcurrency)("useMirror", v.useMirror);
  });
}

Json toJson(const ProviderAccount& v) {
  Writer w;
  writeAccount(w, v);
  return w.take();
}

Status fromJson(const Json& j, ProviderAccount& out) {
  return readRecord(j, out, [](Reader& r, ProviderAccount& v) { readAccount(r, v); });
}

Json toJson(const ProviderSummary& v) {
  Writer w;
  writeAccount(w, v.account);
  w.put("id", v.id)
      .put("name", v.name)
      .put("user", v.user)
      .put("enabled", v.enabled)
      .put("configured", v.configured)
      .put("priority", v.priority)
      .put("maxConcurrency", v.maxConcurrency)
      .put("balance", v.balance)
      .put("status", v.status)
      .put("latencyMs", v.latencyMs)
      .put("errorRate", v.errorRate)
      .put("useMirror", v.useMirror)
      .put("successfulRequests", v.successfulRequests)
      .put("failedRequests", v.failedRequests)
      .put("inFlight", v.inFlight);
  return w.take();
}

Status fromJson(const Json& j, ProviderSummary& out) {
  return readRecord(j, out, [](Reader& r, ProviderSummary& v) {
    readAccount(r, v.account);
    r("id", v.id)("name", v.name)("user", v.user)("enabled", v.enabled)("configured", v.configured)(
        "priority", v.priority)("maxConcurrency", v.maxConcurrency)("balance", v.balance)(
        "status", v.status)("latencyMs", v.latencyMs)("errorRate", v.errorRate)(
        "useMirror", v.useMirror)("successfulRequests", v.successfulRequests)(
        "failedRequests", v.failedRequests)("inFlight", v.inFlight);
  });
}

// ---- TreeNode ----

Json toJson(const TreeNode& v) {
  Writer w;
  w.put("id", v.id)
      .put("parentId", v.parentId)
      .put("sortOrder", v.sortOrder)
      .put("name", v.name)
      .put("path", v.path)
      .put("projectId", v.projectId);
  return w.take();
}

Status fromJson(const Json& j, TreeNode& out) {
  return readRecord(j, out, [](Reader& r, TreeNode& v) {
    r("id", v.id)("parentId", v.parentId)("sortOrder", v.sortOrder)("name", v.name)("path", v.path)(
        "projectId", v.projectId);
  });
}

// ---- trash ----

Json toJson(const TrashFolder& v) {
  Writer w;
  w.put("batchId", v.batchId)
      .put("nodeId", v.nodeId)
      .put("name", v.name)
      .put("path", v.path)
      .put("projectCount", v.projectCount)
      .put("archivedAt", v.archivedAt);
  return w.take();
}

Json toJson(const TrashProject& v) {
  Writer w;
  w.put("projectId", v.projectId)
      .put("name", v.name)
      .put("domain", v.domain)
      .put("archivedAt", v.archivedAt)
      .put("keywordCount", v.keywordCount)
      .put("checkCount", v.checkCount);
  return w.take();
}

Json toJson(const TrashCheck& v) {
  Writer w;
  w.put("projectId", v.projectId)
      .put("checkId", v.checkId)
      .put("projectName", v.projectName)
      .put("domain", v.domain)
      .put("label", v.label)
      .put("note", v.note)
      .put("startedAt", v.startedAt)
      .put("archivedAt", v.archivedAt)
      .put("status", v.status)
      .put("total", v.total)
      .put("completed", v.completed)
      .put("projectArchived", v.projectArchived);
  return w.take();
}

Json toJson(const Trash& v) {
  Writer w;
  w.put("folders", v.folders)
      .put("scope", v.scope)
      .put("projects", v.projects)
      .put("checks", v.checks);
  return w.take();
}

// ---- project inputs ----

Json toJson(const CreateProjectInput& v) {
  Writer w;
  w.put("name", v.name)
      .put("domain", v.domain)
      .put("yandexRegionId", v.yandexRegionId)
      .put("yandexRegion", v.yandexRegion)
      .put("googleRegionId", v.googleRegionId)
      .put("googleRegion", v.googleRegion)
      .put("googleCountryId", v.googleCountryId)
      .omitEmpty("includeSubdomains", v.includeSubdomains);
  return w.take();
}

Status fromJson(const Json& j, CreateProjectInput& out) {
  return readRecord(j, out, [](Reader& r, CreateProjectInput& v) {
    r("name", v.name)("domain", v.domain)("yandexRegionId", v.yandexRegionId)(
        "yandexRegion", v.yandexRegion)("googleRegionId", v.googleRegionId)(
        "googleRegion", v.googleRegion)("googleCountryId", v.googleCountryId)("includeSubdomains",
                                                                              v.includeSubdomains);
  });
}

Json toJson(const CloneProjectInput& v) {
  Writer w;
  w.put("sourceId", v.sourceId).put("name", v.name);
  return w.take();
}

Status fromJson(const Json& j, CloneProjectInput& out) {
  return readRecord(
      j, out, [](Reader& r, CloneProjectInput& v) { r("sourceId", v.sourceId)("name", v.name); });
}

Json toJson(const ProjectMetadataInput& v) {
  Writer w;
  w.put("projectId", v.projectId).put("name", v.name).put("color", v.color);
  return w.take();
}

Status fromJson(const Json& j, ProjectMetadataInput& out) {
  return readRecord(j, out, [](Reader& r, ProjectMetadataInput& v) {
    r("projectId", v.projectId)("name", v.name)("color", v.color);
  });
}

Json toJson(const ProjectProfileInput& v) {
  Writer w;
  w.put("projectId", v.projectId)
      .put("name", v.name)
      .put("color", v.color)
      .put("domain", v.domain)
      .put("includeSubdomains", v.includeSubdomains);
  return w.take();
}

Status fromJson(const Json& j, ProjectProfileInput& out) {
  return readRecord(j, out, [](Reader& r, ProjectProfileInput& v) {
    r("projectId", v.projectId)("name", v.name)("color", v.color)("domain", v.domain)(
        "includeSubdomains", v.includeSubdomains);
  });
}

Json toJson(const ProjectRegionsInput& v) {
  Writer w;
  w.put("projectId", v.projectId)
      .put("yandexRegionId", v.yandexRegionId)
      .put("yandexRegion", v.yandexRegion)
      .put("googleRegionId", v.googleRegionId)
      .put("googleRegion", v.googleRegion)
      .put("googleCountryId", v.googleCountryId)
      .put("includeSubdomains", v.includeSubdomains);
  return w.take();
}

Status fromJson(const Json& j, ProjectRegionsInput& out) {
  return readRecord(j, out, [](Reader& r, ProjectRegionsInput& v) {
    r("projectId", v.projectId)("yandexRegionId", v.yandexRegionId)("yandexRegion", v.yandexRegion)(
        "googleRegionId", v.googleRegionId)("googleRegion", v.googleRegion)(
        "googleCountryId", v.googleCountryId)("includeSubdomains", v.includeSubdomains);
  });
}

Json toJson(const UpdateKeywordInput& v) {
  Writer w;
  w.put("projectId", v.projectId)
      .put("keywordId", v.keywordId)
      .put("phrase", v.phrase)
      .omitEmpty("color", v.color)
      .omitEmpty("active", v.active);
  return w.take();
}

Status fromJson(const Json& j, UpdateKeywordInput& out) {
  return readRecord(j, out, [](Reader& r, UpdateKeywordInput& v) {
    r("projectId", v.projectId)("keywordId", v.keywordId)("phrase", v.phrase)("color", v.color)(
        "active", v.active);
  });
}

// ---- checks ----

Json toJson(const CheckOptions& v) {
  // cellTargets are the program's own and never travel as JSON.
  Writer w;
  w.omitEmpty("targetCheckId", v.targetCheckId)
      .omitEmpty("wordstat", v.wordstat)
      .omitEmpty("sources", v.sources)
      .put("searchMode", v.searchMode)
      .put("verifyNotFound", v.verifyNotFound)
      .put("yandex", v.yandex)
      .put("google", v.google)
      .put("frequency", v.frequency)
      .put("smartRetry", v.smartRetry)
      .put("workers", v.workers)
      .omitEmpty("keywordIds", v.keywordIds)
      .put("depth", v.depth);
  return w.take();
}

Status fromJson(const Json& j, CheckOptions& out) {
  return readRecord(j, out, [](Reader& r, CheckOptions& v) {
    r("targetCheckId", v.targetCheckId)("wordstat", v.wordstat)("sources", v.sources)(
        "searchMode", v.searchMode)("verifyNotFound", v.verifyNotFound)("yandex", v.yandex)(
        "google", v.google)("frequency", v.frequency)("smartRetry", v.smartRetry)(
        "workers", v.workers)("keywordIds", v.keywordIds)("depth", v.depth);
  });
}

Json toJson(const CheckCell& v) {
  Writer w;
  w.put("keywordId", v.keywordId).put("engine", v.engine).put("status", v.status);
  return w.take();
}

Status fromJson(const Json& j, CheckCell& out) {
  return readRecord(j, out, [](Reader& r, CheckCell& v) {
    r("keywordId", v.keywordId)("engine", v.engine)("status", v.status);
  });
}

Json toJson(const ActiveCheckCell& v) {
  Writer w;
  w.put("keywordId", v.keywordId)
      .put("engine", v.engine)
      .omitEmpty("retry", v.retry)
      .put("status", v.status);
  return w.take();
}

Status fromJson(const Json& j, ActiveCheckCell& out) {
  return readRecord(j, out, [](Reader& r, ActiveCheckCell& v) {
    r("keywordId", v.keywordId)("engine", v.engine)("retry", v.retry)("status", v.status);
  });
}

Json toJson(const JobInfo& v) {
  Writer w;
  w.omitEmpty("reportUpdate", v.reportUpdate)
      .put("id", v.id)
      .put("projectId", v.projectId)
      .put("status", v.status)
      .put("total", v.total)
      .put("completed", v.completed)
      .put("startedAt", v.startedAt)
      .put("checkId", v.checkId)
      .omitEmpty("error", v.error)
      .omitEmpty("activeCells", v.activeCells)
      .omitEmpty("pendingCells", v.pendingCells);
  return w.take();
}

Status fromJson(const Json& j, JobInfo& out) {
  return readRecord(j, out, [](Reader& r, JobInfo& v) {
    r("reportUpdate", v.reportUpdate)("id", v.id)("projectId", v.projectId)("status", v.status)(
        "total", v.total)("completed", v.completed)("startedAt", v.startedAt)("checkId", v.checkId)(
        "error", v.error)("activeCells", v.activeCells)("pendingCells", v.pendingCells);
  });
}

Json toJson(const CheckEvent& v) {
  Writer w;
  w.omitEmpty("reportUpdate", v.reportUpdate)
      .omitEmpty("pendingCells", v.pendingCells)
      .put("type", v.type)
      .put("jobId", v.jobId)
      .put("projectId", v.projectId)
      .put("checkId", v.checkId)
      .omitEmpty("keywordId", v.keywordId)
      .omitEmpty("phrase", v.phrase)
      .omitEmpty("engine", v.engine)
      .omitEmpty("position", v.position)
      .omitEmpty("resultStatus", v.resultStatus)
      .put("previousPosition", v.previousPosition)
      .omitEmpty("previousStatus", v.previousStatus)
      .put("previousDepth", v.previousDepth)
      .omitEmpty("previousCheckId", v.previousCheckId)
      .omitEmpty("checkDepth", v.checkDepth)
      .omitEmpty("frequency", v.frequency)
      .omitEmpty("url", v.url)
      .omitEmpty("provider", v.provider)
      .omitEmpty("durationMs", v.durationMs)
      .omitEmpty("error", v.error)
      .put("completed", v.completed)
      .put("total", v.total)
      .put("percent", v.percent)
      .omitEmpty("retry", v.retry)
      .omitEmpty("status", v.status);
  return w.take();
}

Status fromJson(const Json& j, CheckEvent& out) {
  return readRecord(j, out, [](Reader& r, CheckEvent& v) {
    r("reportUpdate", v.reportUpdate)("pendingCells", v.pendingCells)("type", v.type)(
        "jobId", v.jobId)("projectId", v.projectId)("checkId", v.checkId)("keywordId", v.keywordId)(
        "phrase", v.phrase)("engine", v.engine)("position", v.position)(
        "resultStatus", v.resultStatus)("previousPosition", v.previousPosition)(
        "previousStatus", v.previousStatus)("previousDepth", v.previousDepth)("previousCheckId",
                                                                              v.previousCheckId)(
        "checkDepth", v.checkDepth)("frequency", v.frequency)("url", v.url)("provider", v.provider)(
        "durationMs", v.durationMs)("error", v.error)("completed", v.completed)("total", v.total)(
        "percent", v.percent)("retry", v.retry)("status", v.status);
  });
}

// ---- sync, configuration, start data ----

Json toJson(const SyncInfo& v) {
  Writer w;
  w.put("enabled", v.enabled)
      .put("path", v.path)
      .put("deviceId", v.deviceId)
      .put("status", v.status)
      .put("lastSyncAt", v.lastSyncAt)
      .put("lastError", v.lastError)
      .put("applied", v.applied);
  return w.take();
}

Status fromJson(const Json& j, SyncInfo& out) {
  return readRecord(j, out, [](Reader& r, SyncInfo& v) {
    r("enabled", v.enabled)("path", v.path)("deviceId", v.deviceId)("status", v.status)(
        "lastSyncAt", v.lastSyncAt)("lastError", v.lastError)("applied", v.applied);
  });
}

Json toJson(const LocalConfig& v) {
  Writer w;
  w.put("syncPath", v.syncPath).put("deviceId", v.deviceId);
  return w.take();
}

Status fromJson(const Json& j, LocalConfig& out) {
  // A configuration file outlives program versions: keys this version does not know are
  // skipped rather than making the program unable to start.
  if (!j.is_object()) return fail(typeError("объект"));
  LocalConfig value;
  Reader reader(j);
  reader("syncPath", value.syncPath)("deviceId", value.deviceId);
  if (auto st = reader.status(); !st) return st;
  out = std::move(value);
  return ok();
}

Json toJson(const Bootstrap& v) {
  Writer w;
  w.put("projects", v.projects)
      .put("treeNodes", v.treeNodes)
      .put("jobs", v.jobs)
      .put("providers", v.providers)
      .put("dataPath", v.dataPath)
      .put("version", v.version)
      .put("sync", v.sync);
  return w.take();
}

Status fromJson(const Json& j, Bootstrap& out) {
  return readRecord(j, out, [](Reader& r, Bootstrap& v) {
    r("projects", v.projects)("treeNodes", v.treeNodes)("jobs", v.jobs)("providers", v.providers)(
        "dataPath", v.dataPath)("version", v.version)("sync", v.sync);
  });
}

// ---- whole-project records ----

Json toJson(const ImportedKeyword& v) {
  Writer w;
  w.put("phrase", v.phrase).put("active", v.active).put("color", v.color);
  return w.take();
}

Status fromJson(const Json& j, ImportedKeyword& out) {
  return readRecord(j, out, [](Reader& r, ImportedKeyword& v) {
    r("phrase", v.phrase)("active", v.active)("color", v.color);
  });
}

Json toJson(const ImportedProject& v) {
  Writer w;
  w.omitEmpty("checkSettings", v.checkSettings)
      .put("id", v.id)
      .put("name", v.name)
      .put("domain", v.domain)
      .put("groupPath", v.groupPath)
      .omitEmpty("parentId", v.parentId)
      .put("sortOrder", v.sortOrder)
      .omitEmpty("color", v.color)
      .omitEmpty("treeNodes", v.treeNodes)
      .put("sourcePath", v.sourcePath)
      .put("yandexRegionId", v.yandexRegionId)
      .put("yandexRegion", v.yandexRegion)
      .put("googleRegionId", v.googleRegionId)
      .put("googleRegion", v.googleRegion)
      .omitEmpty("googleCountryId", v.googleCountryId)
      .omitEmpty("regionNeedsReview", v.regionNeedsReview)
      .omitEmpty("includeSubdomains", v.includeSubdomains)
      .put("keywords", v.keywords);
  return w.take();
}

Status fromJson(const Json& j, ImportedProject& out) {
  return readRecord(j, out, [](Reader& r, ImportedProject& v) {
    r("checkSettings", v.checkSettings)("id", v.id)("name", v.name)("domain", v.domain)(
        "groupPath", v.groupPath)("parentId", v.parentId)("sortOrder", v.sortOrder)(
        "color", v.color)("treeNodes", v.treeNodes)("sourcePath", v.sourcePath)(
        "yandexRegionId", v.yandexRegionId)("yandexRegion", v.yandexRegion)(
        "googleRegionId", v.googleRegionId)("googleRegion", v.googleRegion)(
        "googleCountryId", v.googleCountryId)("regionNeedsReview", v.regionNeedsReview)(
        "includeSubdomains", v.includeSubdomains)("keywords", v.keywords);
  });
}

}  // namespace talvex::model

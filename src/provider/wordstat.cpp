/*
 * Obtains one phrase's search frequency: the request is checked, turned into a query text and a
 * period, sent, and its answer read in one of two ways. A plain basic phrase takes the total the
 * service reports, while a phrase with operators takes a sum of daily values that counts only once
 * each day of the month is accounted for. Both readers decode the JSON first, then look for a
 * service error, then for figures. Failures travel back as error values, and the client method
 * gives them a class and redacts them last.
 */
#include "provider/wordstat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "catalog/regions.h"
#include "catalog/wordstat_settings.h"
#include "core/json.h"
#include "core/unicode.h"
#include "provider/client.h"
#include "provider/parse.h"

namespace talvex::provider {
namespace {

using namespace std::chrono;

// Used in both directions, to turn an instant into a local day and a local day back into an
// instant. The day checks on an answer hold only while both use the same offset.
constexpr hours kWordstatOffset{3};  // UTC+3, no daylight saving

// Walks the text one code point at a time, so a multi-byte character is copied whole. Runs of
// spaces and spaces at either end yield no empty words: "  buy  car " gives "buy" and "car".
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    char32_t c = decodeRune(text, i, width);
    if (isSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(i, width));
    }
    i += width;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Only a hyphen that starts a word counts: "car -red" has a minus-word, "wi-fi" has none.
bool hasMinusWord(std::string_view text) {
  for (const auto& w : splitFields(text)) {
    if (w.starts_with("-")) return true;
  }
  return false;
}

// The instant at which the day begins in UTC+3, that is 21:00 UTC of the day before. For 2 January
// 1970 it is 86,400,000 - 10,800,000 = 75,600,000.
std::int64_t unixMillis(year_month_day day) {
  return duration_cast<milliseconds>((sys_days(day) - kWordstatOffset).time_since_epoch()).count();
}

talvex::Result<Json> decodeWordstat(std::string_view answer) {
  auto value = decodeAnswerJson(answer, "ответ Wordstat");
  if (!value) return fail(wrap("ошибка JSON Wordstat", value.error()));
  return value;
}

// An answer that carries a non-zero "code" and nothing else to read: the service refused the
// request without a text of its own (its error marker otherwise comes with "error"). A code
// outside the service's table that is an HTTP status is read as that status.
std::optional<Error> bareCodeError(const Json& value,
                                   std::initializer_list<std::string_view> data) {
  // A listed field that is present but null counts as absent, so it does not hide the code.
  for (std::string_view name : data) {
    if (const Json* v = jsonMember(value, name); v != nullptr && !v->is_null()) return std::nullopt;
  }
  std::string code = stringValue(jsonMember(value, "code"));
  if (code.empty() || code == "0") return std::nullopt;
  Error err = apiError(code, kNoReasonText);
  const ServiceError* se = findServiceError(err);
  int status = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // from_chars stops at the first character that is not a digit, hence the check that it reached
  // the end: "503" is read as a status, "503x" is not. A code whose class is already known keeps
  // that class even when it lies between 400 and 599.
  if (se->errorClass == errorclass::kUnknown && ec == std::errc() &&
      ptr == code.data() + code.size() && status >= 400 && status <= 599) {
    return serviceError(err.text(), httpStatusClass(status), se->delay);
  }
  return err;
}

// The service's error in an answer, when it carries one. The code "15" (no data for the phrase)
// is the service's answer that nobody searched for it: the frequency 0.
std::optional<talvex::Result<std::int64_t>>
answerError(const Json& value, std::initializer_list<std::string_view> data) {
  std::optional<Error> err = jsonAPIError(value);
  // The bare code is tried only when the answer has no error in the service's usual form, so a
  // text sent by the service takes precedence.
  if (!err) err = bareCodeError(value, data);
  if (!err) return std::nullopt;
  if (jsonErrorCode(value) == "15") return std::int64_t{0};
  return fail(std::move(*err));
}

// Frequency is on by default: a missing limit table or a missing "frequency" entry both allow it,
// and only an entry of 0 or less switches it off.
bool frequencyEnabled(const Config& config) {
  if (!config.engineConcurrency) return true;
  auto it = config.engineConcurrency->find("frequency");
  return it == config.engineConcurrency->end() || it->second > 0;
}

// Exactly one id in the settings overrides yandexRegion; with none or several, yandexRegion is
// used.
std::int64_t requestRegion(const model::WordstatSettings& settings, std::int64_t yandexRegion) {
  return settings.regionIds.size() == 1 ? settings.regionIds.front() : yandexRegion;
}

}  // namespace

// For the words buy car the modes give "buy car" (phrase), "[buy car]" (phrase_order), "!buy !car"
// (exact) and "[!buy !car]" (exact_order), the outer quotes being part of the query. Basic mode
// returns the text untouched, with its spacing and operators.
talvex::Result<std::string> wordstatQuery(std::string_view query, std::string_view mode) {
  if (trimSpace(query).empty()) return fail("укажите запрос Wordstat");
  if (hasControlRune(query)) return fail("запрос Wordstat содержит управляющие символы");
  if (mode.empty() || mode == "basic") return std::string(query);
  const bool exact = mode == "exact" || mode == "exact_order";
  const bool ordered = mode == "phrase_order" || mode == "exact_order";
  if (!exact && !ordered && mode != "phrase") return fail("неподдерживаемый режим Wordstat");
  // The other modes add quotes, brackets and exclamation marks themselves, so a phrase that
  // already has operators would end up with two sets mixed together.
  if (query.find_first_of("\"[]!()+|") != std::string_view::npos) {
    return fail("для выбранного режима Wordstat укажите фразу без операторов; готовые операторы "
                "поддерживает базовый режим");
  }
  auto words = splitFields(query);
  std::string text;
  for (const auto& w : words) {
    if (w.starts_with("-"))
      return fail("для выбранного режима Wordstat укажите фразу без минус-слов");
    if (!text.empty()) text += ' ';
    if (exact) text += '!';
    text += w;
  }
  if (ordered) text = "[" + text + "]";
  return "\"" + text + "\"";
}

Status validateFrequencyRequest(const FrequencyRequest& request) {
  return validateFrequencyRequest(request, catalog::regionCatalogs());
}

Status validateFrequencyRequest(const FrequencyRequest& request,
                                const catalog::RegionCatalogs& regions) {
  auto settings = catalog::normalizeWordstatSettings(request.settings);
  if (!settings) return fail(settings.error());
  std::int64_t region = requestRegion(request.settings, request.yandexRegion);
  // Region 0 means no region filter and has no catalogue entry to look up.
  if (region != 0) {
    auto found = regions.lookupRegion("yandex", region);
    if (!found || !found->selectable) return fail("регион Wordstat не подтверждён справочником");
  }
  // An empty query passes here, so settings and region can be checked before a phrase is known.
  // frequencyRequest still refuses it, because it calls wordstatQuery unconditionally.
  if (!request.query.empty()) {
    if (auto q = wordstatQuery(request.query, settings->mode); !q) return fail(q.error());
  }
  return ok();
}

bool wordstatNeedsDaily(std::string_view query) {
  return query.find_first_of("\"[]!()|") != std::string_view::npos || hasMinusWord(query);
}

// At 22:00 UTC on 31 March it is already 1 April in UTC+3, so `last` is 31 March and `first` is 1
// March for the daily form or 1 January for the monthly one.
WordstatPeriod wordstatPeriod(TimePoint now, bool daily) {
  auto local = floor<days>(now + kWordstatOffset);
  year_month_day today{local};
  year_month_day m{today.year(), today.month(), day{1}};
  year_month_day last{sys_days(m) - days{1}};
  // Counting back from the first day of a month always lands on a valid date; from a 31st it could
  // give a day that does not exist.
  year_month_day first = m - months{daily ? 1 : 3};
  return WordstatPeriod{first, last};
}

std::string formatWordstatDate(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(d.day()),
                static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
  return buf;
}

talvex::Result<std::int64_t> parseWordstatFrequency(std::string_view answer) {
  auto value = decodeWordstat(answer);
  if (!value) return fail(value.error());
  // Comes before the search for figures, so that a refusal keeps the service's code instead of
  // turning into a missing totalValue.
  if (auto err = answerError(*value, {"totalValue", "graph"})) return std::move(*err);
  if (!value->is_object()) return fail("Wordstat вернул неожиданный ответ");
  const Json* total = jsonMember(*value, "totalValue");
  if (total == nullptr) {
    if (const Json* graph = jsonMember(*value, "graph"); graph != nullptr && graph->is_object()) {
      total = jsonMember(*graph, "totalValue");
    }
  }
  if (total == nullptr) return fail("Wordstat не вернул totalValue");
  auto n = intValue(total);
  if (!n) return fail(wrap("неверная частотность Wordstat", n.error()));
  return *n;
}

// Returns a sum only when the answer proves itself complete: the query was accepted, each row
// starts a distinct day inside the period, and no day is left out. Anything else is an error,
// since a partial sum would look like a genuine low frequency.
talvex::Result<std::int64_t> parseWordstatDailyMonthFrequency(std::string_view answer,
                                                              year_month_day first,
                                                              year_month_day last) {
  auto value = decodeWordstat(answer);
  if (!value) return fail(value.error());
  if (!value->is_object()) {
    return fail(
        Error::withCause("ошибка JSON Wordstat: ожидается объект", Error("ожидается объект")));
  }
  if (auto err = answerError(*value, {"graph"})) return std::move(*err);
  const Json* graph = jsonMember(*value, "graph");
  if (graph == nullptr || !graph->is_object()) {
    return fail("Wordstat не вернул дневную динамику для проверки операторов");
  }
  // The flag must be present and false. A missing or non-boolean flag is treated like a rejected
  // query.
  const Json* invalid = jsonMember(*graph, "isQueryInvalid");
  if (invalid == nullptr || !invalid->is_boolean() || invalid->get<bool>()) {
    return fail(serviceError("Wordstat не подтвердил запрос с операторами",
                             std::string(errorclass::kRequest)));
  }
  const Json* table = jsonMember(*graph, "tableData");
  if (table == nullptr || !table->is_array()) return fail("Wordstat не вернул дневные значения");
  const sys_days firstDay{first};
  const sys_days lastDay{last};
  // An empty table means 0 only if the service says outright that it has no data and names exactly
  // the requested first and last day; otherwise it could be a truncated answer.
  if (table->empty()) {
    const Json* noData = jsonMember(*graph, "noData");
    if (noData == nullptr || !noData->is_boolean() || !noData->get<bool>()) {
      return fail("Wordstat вернул неполную дневную динамику");
    }
    const Json* info = jsonMember(*graph, "info");
    const Json* period = info ? jsonMember(*info, "period") : nullptr;
    const Json* start = period ? jsonMember(*period, "startDate") : nullptr;
    const Json* end = period ? jsonMember(*period, "endDate") : nullptr;
    if (start == nullptr || end == nullptr || !start->is_number() || !end->is_number() ||
        start->get<double>() != static_cast<double>(unixMillis(first)) ||
        end->get<double>() != static_cast<double>(unixMillis(last))) {
      return fail("Wordstat не подтвердил период пустой дневной динамики");
    }
    return std::int64_t{0};
  }
  std::set<sys_days> seen;
  std::int64_t sum = 0;
  for (const Json& item : *table) {
    if (!item.is_object()) return fail("неверный формат дневной динамики Wordstat");
    const Json* ts = jsonMember(item, "startTimestamp");
    if (ts == nullptr || !ts->is_number())
      return fail("Wordstat не подтвердил дату дневной частотности");
    double ms = ts->get<double>();
    // Written as a negation so that NaN fails too. The upper bound keeps both the cast and the
    // added three hours within a signed 64-bit integer.
    if (!(ms > 0) || std::trunc(ms) != ms || ms >= 9.2e18) {
      return fail("Wordstat не подтвердил дату дневной частотности");
    }
    // Moved to the local clock, a stamp of 21:00 UTC becomes midnight and equals its own floor. A
    // stamp at any other hour differs from it and is refused.
    auto moment =
        sys_time<milliseconds>(milliseconds(static_cast<std::int64_t>(ms))) + kWordstatOffset;
    auto dayStart = floor<days>(moment);
    if (moment != dayStart || dayStart < firstDay || dayStart > lastDay) {
      return fail("Wordstat вернул другой период вместо прошлого месяца");
    }
    if (!seen.insert(dayStart).second) return fail("Wordstat вернул повторяющиеся дни динамики");
    auto n = intValue(jsonMember(item, "absoluteValue"));
    if (!n || *n < 0) return fail("неверная дневная частотность Wordstat");
    // Compares with the room that is left instead of adding first, because signed overflow is
    // undefined. Neither value is negative here, so the subtraction cannot overflow.
    if (*n > std::numeric_limits<std::int64_t>::max() - sum) {
      return fail("частотность Wordstat выходит за допустимый диапазон");
    }
    sum += *n;
  }
  // Rows may come in any order, so gaps are looked for only now: 30 distinct rows for a 31-day
  // month fail here.
  for (sys_days d = firstDay; d <= lastDay; d += days{1}) {
    if (!seen.contains(d))
      return fail("Wordstat вернул неполный месяц: частотность не подтверждена");
  }
  return sum;
}

FrequencyResult APIProvider::frequencyRequest(const Context& ctx,
                                              const FrequencyRequest& request) const {
  const auto start = clock_.steadyNow();
  FrequencyResult r;
  r.provider = config_.id;
  // Used for refusals before anything is sent; they all carry the request class.
  auto refuse = [&](Error err) {
    r.error = redactError(err, secrets());
    r.errorClass = std::string(errorclass::kRequest);
    r.duration = clock_.steadyNow() - start;
    return r;
  };
  if (auto st = validateFrequencyRequest(request, regions()); !st) return refuse(st.error());
  const bool allowed = request.allowedProviders.empty() ||
                       std::find(request.allowedProviders.begin(), request.allowedProviders.end(),
                                 config_.id) != request.allowedProviders.end();
  if (config_.id != "xmlriver" || !frequencyEnabled(config_) || !allowed) {
    return refuse(Error("источник не поддерживает частотность проекта"));
  }
  // The validation returns only a status, so the settings are normalised again to get the values
  // to send.
  auto settings = catalog::normalizeWordstatSettings(request.settings);
  if (!settings) return refuse(settings.error());
  auto query = wordstatQuery(request.query, settings->mode);
  if (!query) return refuse(query.error());
  const std::int64_t region = requestRegion(*settings, request.yandexRegion);
  // Modes other than basic add operators to the query, so they need the daily form even when the
  // typed phrase has none.
  const bool daily = settings->mode != "basic" || wordstatNeedsDaily(request.query);
  // Computed once and used for both the request and the reading of the answer. A second clock
  // reading just after a month change would make the reader expect other days than those asked
  // for.
  const WordstatPeriod period = wordstatPeriod(clock_.now(), daily);
  std::string devices;
  for (const auto& d : settings->devices) {
    if (!devices.empty()) devices += ',';
    devices += d;
  }
  QueryParams params = {
      {"user", config_.user},
      {"key", config_.key},
      {"query", *query},
      {"regions", region == 0 ? std::string() : std::to_string(region)},
      {"device", devices},
      {"pagetype", "history"},
      {"period", daily ? "day" : "month"},
      {"start", formatWordstatDate(period.first)},
      {"end", formatWordstatDate(period.last)},
  };
  std::optional<Error> err;
  auto body = get(ctx, buildURL(endpoints_.xmlriver, "/wordstat/new/json", params));
  if (!body) {
    err = body.error();
    r.errorClass = classifyError(*err);
  } else {
    auto n = daily ? parseWordstatDailyMonthFrequency(*body, period.first, period.last)
                   : parseWordstatFrequency(*body);
    if (n) {
      r.frequency = *n;
    } else {
      err = n.error();
      r.errorClass = classifyError(*err);
      // An answer this reader could not use is unreadable; a code the service sent keeps the
      // class the code table gives it, as in a search answer.
      if (r.errorClass == errorclass::kUnknown && findServiceError(*err) == nullptr) {
        r.errorClass = std::string(errorclass::kParse);
      }
    }
  }
  // Redaction comes last because the class is worked out from the error as it was received.
  if (err) r.error = redactError(*err, secrets());
  r.duration = clock_.steadyNow() - start;
  return r;
}

}  // namespace talvex::provider

/*
 * Asks a search service for its account data and turns the answer into an AccountInfo. accountInfo
 * chooses the address by the client's id, fetches it through the client, and then checks the
 * answer in stages: transport, JSON shape, an error reported by the service, and the balance. A
 * stage that fails passes the record so far to accountFailure, so the caller gets a record in
 * every case. The balance is required, while other fields that cannot be read are left out without
 * failing the request.
 */
#include "provider/account.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "catalog/url.h"
#include "core/json.h"
#include "core/unicode.h"
#include "provider/client.h"
#include "provider/parse.h"

namespace talvex::provider {
namespace {}  // namespace

Json toJson(const AccountInfo& info) {
  Json j = Json::object();
  // The key is written even without a balance, so an unknown balance is not confused with 0.
  j["balance"] = info.balance ? Json(*info.balance) : Json(nullptr);
  if (!info.currency.empty()) j["currency"] = info.currency;
  if (!info.costPer1000.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : info.costPer1000)
      m[k] = v;
    j["costPer1000"] = m;
  }
  if (!info.tariff.empty()) j["tariff"] = info.tariff;
  if (!info.availableThreads.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : info.availableThreads)
      m[k] = v;
    j["availableThreads"] = m;
  }
  if (!info.engineAvailable.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : info.engineAvailable)
      m[k] = v;
    j["engineAvailable"] = m;
  }
  j["checkedAt"] = formatLocalNano(info.checkedAt);
  j["status"] = info.status;
  j["message"] = info.message;
  if (!info.errorClass.empty()) j["errorClass"] = info.errorClass;
  return j;
}

talvex::Result<double> accountNumber(const Json* value) {
  if (value != nullptr && value->is_number()) {
    double v = value->get<double>();
    if (!std::isfinite(v)) return fail("неверная сумма");
    return v;
  }
  if (value != nullptr && value->is_string()) {
    std::string text = trimSpace(value->get<std::string>());
    if (text.empty()) return fail("неверная сумма");
    // Decimal only: strtod would also take hexadecimal and "inf"/"nan" spellings.
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
        return fail("неверная сумма");
      }
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The character check alone would let "1-2" through; strtod stops at the "-", and the end
    // pointer shows the unread rest. "1e999" overflows to infinity and is refused, but ERANGE from
    // an underflow such as "1e-400" is not an error here.
    if (end != text.c_str() + text.size() || !std::isfinite(v) ||
        (errno == ERANGE && std::isinf(v))) {
      return fail("неверная сумма");
    }
    return v;
  }
  return fail("ожидается сумма");
}

// The class is taken from the error before redaction, so hiding the key and user cannot change it.
// The message is copied out before the redacted error is moved into the record.
AccountInfo accountFailure(const APIProvider& client, const Error& err, AccountInfo info) {
  info.errorClass = classifyError(err);
  Error redacted = redactError(err, client.secrets());
  info.message = redacted.text();
  info.error = std::move(redacted);
  info.status = "error";
  return info;
}

AccountInfo accountInfo(const APIProvider& client, const Context& ctx) {
  AccountInfo info;
  // These values are what the early returns below hand back for a service that is not asked.
  info.status = "unknown";
  info.message = "API баланса не подключён";
  info.checkedAt = client.clock().now();
  const std::string& id = client.id();
  std::string url;
  // Both services take the key first, then the user; the order is theirs, not sorted.
  const std::string query = "key=" + catalog::queryEscape(client.config().key) +
                            "&user=" + catalog::queryEscape(client.config().user);
  if (id == "xmlriver") {
    url = client.endpoints().xmlriver + "/api/get_info/?" + query;
  } else if (id == "xmlproxy") {
    url = client.endpoints().xmlproxy + "/balance.php?" + query;
  } else if (id == "xmlstock") {
    info.message = "API статистики XMLStock требует отдельный ключ и документацию из кабинета";
    return info;
  } else {
    return info;
  }
  auto body = client.get(ctx, url);
  if (!body) return accountFailure(client, body.error(), std::move(info));
  auto value = decodeAnswerJson(*body);
  if (!value || !value->is_object()) {
    return accountFailure(
        client, serviceError("API баланса вернул неверный JSON", std::string(errorclass::kParse)),
        std::move(info));
  }
  const Json& object = *value;
  // Checked before the fields, so the service's own reason is reported rather than a missing
  // balance.
  if (auto err = jsonAPIError(object)) return accountFailure(client, *err, std::move(info));
  if (id == "xmlproxy") {
    const Json* status = jsonMember(object, "status");
    if (status == nullptr) {
      return accountFailure(
          client,
          serviceError("API баланса XMLProxy не вернул статус", std::string(errorclass::kParse)),
          std::move(info));
    }
    std::string code = stringValue(status);
    // Only the code "0" is success. Any other code becomes an API error with the text of
    // "err_msg", or with a fixed text when that is missing, not a string, or blank.
    if (code != "0") {
      const Json* msg = jsonMember(object, "err_msg");
      std::string text = msg != nullptr && msg->is_string() ? msg->get<std::string>() : "";
      if (trimSpace(text).empty()) text = std::string(kNoReasonText);
      return accountFailure(client, apiError(code, text), std::move(info));
    }
    auto amount = accountNumber(jsonMember(object, "data"));
    if (!amount) {
      return accountFailure(
          client,
          serviceError("API баланса XMLProxy не вернул сумму", std::string(errorclass::kParse)),
          std::move(info));
    }
    info.balance = *amount;
    // The price is optional: when it cannot be read, the map stays empty and the record is still
    // ready.
    if (auto cost = accountNumber(jsonMember(object, "cur_cost")))
      info.costPer1000["yandex"] = *cost;
    // Not read from the answer: Yandex is the one engine supportsRequest accepts for XMLProxy.
    info.engineAvailable["yandex"] = true;
  } else {
    // Only XMLRiver reaches this branch, since the other ids have returned above.
    auto amount = accountNumber(jsonMember(object, "balance"));
    if (!amount) {
      return accountFailure(
          client, serviceError("API XMLRiver не вернул баланс", std::string(errorclass::kParse)),
          std::move(info));
    }
    info.balance = *amount;
    if (const Json* tarif = jsonMember(object, "tarif"); tarif != nullptr && tarif->is_object()) {
      const Json* name = jsonMember(*tarif, "name");
      info.tariff = name != nullptr && name->is_string() ? name->get<std::string>() : "";
    }
    if (const Json* cost = jsonMember(object, "cost"); cost != nullptr && cost->is_object()) {
      for (auto it = cost->begin(); it != cost->end(); ++it) {
        // Entries are judged one at a time: {"google": "25", "yandex": "?"} keeps 25 for google
        // and drops yandex.
        if (auto v = accountNumber(&it.value())) info.costPer1000[it.key()] = *v;
      }
    }
    if (const Json* threads = jsonMember(object, "threads");
        threads != nullptr && threads->is_object()) {
      for (auto it = threads->begin(); it != threads->end(); ++it) {
        if (auto v = intValue(&it.value())) info.availableThreads[it.key()] = *v;
      }
    }
    if (const Json* engine = jsonMember(object, "engine");
        engine != nullptr && engine->is_object()) {
      for (auto it = engine->begin(); it != engine->end(); ++it) {
        // Only 1 means available, so 0 or 2 gives false. An engine whose value cannot be read is
        // left out of the map, which differs from being marked unavailable.
        if (auto v = intValue(&it.value())) info.engineAvailable[it.key()] = *v == 1;
      }
    }
  }
  // Reached only with a balance set; both services share this ending.
  info.currency = "RUB";
  info.status = "ready";
  info.message = "Данные получены из API провайдера";
  return info;
}

}  // namespace talvex::provider

#include "provider/parse.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "catalog/url.h"
#include "core/unicode.h"

namespace talvex::provider {

namespace {

constexpr std::size_t kMaxJsonDepth = 512;

// Builds the DOM like nlohmann's own parser, but turns every number into a double (the
// services' numbers are read as double-precision values) and bounds the nesting.
class DoubleSax {
public:
  explicit DoubleSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) {
    return dom_.number_float(static_cast<double>(v), {});
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return dom_.number_float(static_cast<double>(v), {});
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The decoder's own message is English; the byte where it gave up is what helps.
    syntaxOffset_ = position > 0 ? position - 1 : 0;
    return false;
  }

  const std::string& message() const { return message_; }
  std::optional<std::size_t> syntaxOffset() const { return syntaxOffset_; }

private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      message_ = "слишком глубокая вложенность";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string message_;
  std::optional<std::size_t> syntaxOffset_;
};

bool isBlank(std::string_view text) {
  return trimSpace(text).empty();
}

const std::string* textMember(const Json& object, std::string_view name) {
  const Json* v = jsonMember(object, name);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A number in its shortest decimal form, without exponent (31, not 31.0 or 3.1e+01).
std::string shortestNumber(double v) {
  if (v == 0) return "0";
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

// The text form of a JSON value in messages: texts as they are, numbers in their shortest form,
// anything else as compact JSON.
std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return shortestNumber(v.get<double>());
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string lowerTrim(std::string_view text) {
  return toLower(trimSpace(text));
}

// The character data directly inside an element (CDATA included), as the answer has it.
std::string elementText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

// The value of encoding="..." in an XML declaration, or nothing.
std::optional<std::string> declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml")) return std::nullopt;
  auto end = text.find("?>");
  std::string_view decl = text.substr(0, end);
  auto pos = decl.find("encoding");
  if (pos == std::string_view::npos) return std::nullopt;
  pos += std::strlen("encoding");
  while (pos < decl.size() && (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' ||
                               decl[pos] == '\n' || decl[pos] == '=')) {
    ++pos;
  }
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return std::string();
  char q = decl[pos];
  auto close = decl.find(q, pos + 1);
  if (close == std::string_view::npos) return std::string(decl.substr(pos + 1));
  return std::string(decl.substr(pos + 1, close - pos - 1));
}

// Reads an XML answer as UTF-8 (no DTD processing); the document must be <yandexsearch>, or a
// bare <response> or <error>.
talvex::Result<pugi::xml_node> readXML(pugi::xml_document& doc, std::string_view text) {
  // The reader skips a byte-order mark, so the declaration behind one is checked too.
  std::string_view head = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  if (auto enc = declaredEncoding(head); enc && !equalFold(*enc, "utf-8")) {
    return fail("объявлена кодировка \"" + toValidUTF8(*enc) + "\", поддерживается только UTF-8");
  }
  if (!isValidUTF8(text)) return fail("неверная последовательность UTF-8");
  constexpr unsigned kOptions = pugi::parse_default & ~pugi::parse_doctype;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    // The reader's own messages are English; what the user needs is whether this was XML at all
    // (an HTML error page, a plain-text notice) or XML cut short or broken.
    const std::string body = trimSpace(head);
    const bool notXML = parsed.status == pugi::status_no_document_element ||
                        !body.starts_with("<") || startsWithFold(body, "<!doctype html") ||
                        startsWithFold(body, "<html");
    return fail(
        std::string(notXML ? "сервис вернул не XML-ответ" : "XML-ответ оборван или повреждён") +
        " (смещение " + std::to_string(parsed.offset) + ")");
  }
  pugi::xml_node root = doc.document_element();
  const std::string_view name = root.name();
  if (name != "yandexsearch" && name != "response" && name != "error") {
    return fail("ожидается элемент <yandexsearch>, получен <" + toValidUTF8(root.name()) + ">");
  }
  return root;
}

// The parts of an XML answer that are read: its response and the service's error in it. Some
// answers leave out the <yandexsearch> wrapper and send the <response> alone, or only the
// <error code="…"> element; the service's code is read from them alike.
struct XMLAnswer {
  pugi::xml_node response;
  pugi::xml_node error;
};

XMLAnswer answerParts(const pugi::xml_node& root) {
  const std::string_view name = root.name();
  if (name == "error") return {{}, root};
  pugi::xml_node response = name == "response" ? root : root.child("response");
  return {response, response.child("error")};
}

// The largest of the result counts directly under `node`; nothing when it has none or one is no
// whole number (a count that cannot be read proves nothing).
std::optional<std::int64_t> largestCount(const pugi::xml_node& node) {
  std::optional<std::int64_t> largest;
  for (pugi::xml_node found : node.children("found")) {
    std::string text = trimSpace(elementText(found));
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) {
      return std::nullopt;
    }
    if (!largest || n > *largest) largest = n;
  }
  return largest;
}

// Whether the grouping's page element says the page lies past the list: its first position
// after its last.
bool pagePastTheList(const pugi::xml_node& grouping) {
  pugi::xml_node page = grouping.child("page");
  if (!page) return false;
  auto read = [](const char* text) -> std::optional<std::int64_t> {
    std::string t = trimSpace(text);
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return n;
  };
  auto first = read(page.attribute("first").value());
  auto last = read(page.attribute("last").value());
  return first && last && *first > *last;
}

// A page of results holds ten positions unless the list ends on it.
constexpr int kPageSize = 10;

SearchPage parseXMLSearch(std::string_view text, int offset, const Request& request,
                          bool afterResults) {
  pugi::xml_document doc;
  auto root = readXML(doc, text);
  if (!root) return {failedResult(wrap("ошибка XML", root.error()).text(), errorclass::kParse)};

  const auto [response, error] = answerParts(*root);
  if (error) {
    std::string code = error.attribute("code").value();
    if (code == "15") return {{}, true};
    SearchResult r;
    Error err = apiError(code, trimSpace(elementText(error)));
    r.errorClass = findServiceError(err)->errorClass;
    r.error = std::move(err);
    return {std::move(r)};
  }
  if (!response) {
    return {failedResult("неполный XML: отсутствует блок response", errorclass::kParse)};
  }

  pugi::xml_node results = response.child("results");
  if (!results) {
    return {failedResult("неполный XML: отсутствует блок results", errorclass::kParse)};
  }

  pugi::xml_node grouping = results.child("grouping");
  // The answer's count of results (an estimate): the grouping's, which counts positions, when it
  // has one.
  auto estimate = [&]() -> std::optional<std::int64_t> {
    std::optional<std::int64_t> count = largestCount(grouping);
    return count ? count : largestCount(response);
  };
  if (grouping && grouping.child("group")) {
    // Every group is checked before any matching: a broken later group fails the whole page.
    for (pugi::xml_node group : grouping.children("group")) {
      if (!group.child("doc")) {
        return {failedResult("неполный XML: в группе выдачи нет документов", errorclass::kParse)};
      }
      for (pugi::xml_node doc : group.children("doc")) {
        pugi::xml_node url = doc.child("url");
        if (!url || isBlank(elementText(url))) {
          return {failedResult("неполный XML: у документа отсутствует URL", errorclass::kParse)};
        }
      }
    }
    int number = 0;
    for (pugi::xml_node group : grouping.children("group")) {
      ++number;
      for (pugi::xml_node doc : group.children("doc")) {
        std::string url = elementText(doc.child("url"));
        if (domainMatches(url, request.domain, request.includeSubdomains)) {
          SearchResult r;
          r.position = offset + number;
          r.url = std::move(url);
          return {std::move(r)};
        }
      }
    }
    // A short page ends the list when the count agrees: a count above what was seen (an early
    // page of a longer list, a service that left some groups out) keeps the paging going.
    auto count = estimate();
    return {{}, number < kPageSize && count && offset + number >= *count};
  }

  bool anyFound = false;
  bool allZero = true;
  for (pugi::xml_node found : results.children("found")) {
    anyFound = true;
    if (trimSpace(elementText(found)) != "0") allZero = false;
  }
  if (anyFound && allZero) return {{}, true};
  // A page past the last result: Yandex sends an empty grouping with the counts under the
  // response and the grouping. The counts are estimates: the page's own range, or results on an
  // earlier page, say the list ended before it; a count the offset has reached says so too.
  if (grouping) {
    if (afterResults || pagePastTheList(grouping)) return {{}, true};
    if (auto count = estimate(); count && offset >= *count) return {{}, true};
    // The first page's grouping empty while the count (an estimate) is above zero: the service
    // found nothing it would show. Only a page that names a range of positions it then leaves
    // empty contradicts itself.
    if (offset == 0 && estimate() && !grouping.child("page")) return {{}, true};
  }
  return {failedResult("неполный XML: нет групп выдачи или явного признака пустой выдачи",
                       errorclass::kParse)};
}

// The answer's top-level result list: the first present member of the three names.
const Json* resultList(const Json& value, std::string_view* name) {
  for (std::string_view n : {"organic", "results", "items"}) {
    if (const Json* v = jsonMember(value, n)) {
      if (name != nullptr) *name = n;
      return v;
    }
  }
  return nullptr;
}

}  // namespace

const Json* jsonMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

talvex::Result<Json> decodeAnswerJson(std::string_view body, std::string_view what) {
  // Texts of answers may hold broken UTF-8; the decoder would refuse the whole page for it.
  std::string repaired;
  if (!isValidUTF8(body)) {
    repaired = toValidUTF8(body);
    body = repaired;
  }
  Json value;
  DoubleSax sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                         true);
  } catch (const std::exception& ex) {
    return fail(Error(ex.what()));
  }
  if (!ok) {
    if (auto at = sax.syntaxOffset()) {
      return fail(std::string(what) + " не в формате JSON (смещение " + std::to_string(*at) + ")");
    }
    return fail(sax.message().empty() ? std::string("неверный JSON") : sax.message());
  }
  return value;
}

SearchResult parseSearchResponse(std::string_view body, int offset, const Request& request) {
  return readSearchPage(body, offset, request, false).result;
}

SearchPage readSearchPage(std::string_view body, int offset, const Request& request,
                          bool afterResults) {
  std::string text = trimSpace(body);
  if (text.empty()) return {failedResult("пустой ответ сервиса", errorclass::kTemporary)};
  if (text[0] == '{' || text[0] == '[') {
    SearchPage page{parseJSONSearch(text, offset, request)};
    page.lastPage = !page.result.error && !page.result.position && responseIsEmpty(text);
    return page;
  }
  return parseXMLSearch(text, offset, request, afterResults);
}

SearchResult parseJSONSearch(std::string_view body, int offset, const Request& request) {
  auto value = decodeAnswerJson(body);
  if (!value) return failedResult(wrap("ошибка JSON", value.error()).text(), errorclass::kParse);

  if (auto err = jsonAPIError(*value)) {
    SearchResult r;
    r.error = std::move(*err);
    return r;
  }
  if (const std::string* status = textMember(*value, "status")) {
    std::string s = lowerTrim(*status);
    if (s == "queued" || s == "pending" || s == "running" || s == "waiting" || s == "processing") {
      return failedResult("неполный JSON: результат задачи ещё не готов", errorclass::kParse);
    }
  }
  auto urls = extractOrganicURLs(*value);
  if (!urls) return failedResult(urls.error().text(), errorclass::kParse);
  for (std::size_t i = 0; i < urls->size(); ++i) {
    if (domainMatches((*urls)[i], request.domain, request.includeSubdomains)) {
      SearchResult r;
      r.position = offset + static_cast<int>(i) + 1;
      r.url = (*urls)[i];
      return r;
    }
  }
  return {};
}

talvex::Result<std::vector<std::string>> extractOrganicURLs(const Json& value) {
  if (!value.is_object()) {
    return fail("неподдерживаемая схема JSON: ожидается объект с массивом органической выдачи");
  }
  std::string_view name;
  const Json* list = resultList(value, &name);
  if (list == nullptr) {
    return fail("неподдерживаемая схема JSON: отсутствует массив органической выдачи");
  }
  if (!list->is_array()) {
    return fail("неподдерживаемая схема JSON: поле " + std::string(name) + " должно быть массивом");
  }
  std::vector<std::string> urls;
  std::size_t number = 0;
  for (const Json& item : *list) {
    ++number;
    if (!item.is_object()) {
      return fail("неполный JSON: результат " + std::to_string(number) + " должен быть объектом");
    }
    if (jsonResultIsAd(item)) continue;
    const std::string* address = nullptr;
    for (std::string_view key : {"url", "link"}) {
      if (const std::string* s = textMember(item, key); s && !isBlank(*s)) {
        address = s;
        break;
      }
    }
    if (address == nullptr) {
      if (const Json* doc = jsonMember(item, "doc"); doc && doc->is_object()) {
        if (const std::string* s = textMember(*doc, "url"); s && !isBlank(*s)) address = s;
      }
    }
    if (address == nullptr) {
      return fail("неполный JSON: у результата " + std::to_string(number) + " отсутствует URL");
    }
    urls.push_back(trimSpace(*address));
  }
  if (number > 0 && urls.empty()) {
    return fail("неполный JSON: есть только реклама, органическая выдача не подтверждена");
  }
  return urls;
}

bool jsonResultIsAd(const Json& object) {
  for (std::string_view key : {"is_ad", "is_sponsored", "sponsored"}) {
    if (const Json* v = jsonMember(object, key); v && v->is_boolean() && v->get<bool>())
      return true;
  }
  for (std::string_view key : {"type", "block_type"}) {
    if (const std::string* s = textMember(object, key)) {
      std::string t = lowerTrim(*s);
      if (t == "ad" || t == "ads" || t == "paid" || t == "shopping" || t == "sponsored" ||
          t == "advertisement") {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> jsonError(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {"error", "error_message"}) {
    const Json* v = jsonMember(value, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_boolean()) {
      if (!v->get<bool>()) continue;
      if (const std::string* m = textMember(value, "message"); m && !isBlank(*m)) return *m;
      return std::string("сервис сообщил об ошибке API");
    }
    if (v->is_number()) {
      double n = v->get<double>();
      if (n == 0) continue;
      return "API " + shortestNumber(n);
    }
    if (v->is_object()) {
      // "#text": an XML error element turned into JSON keeps its text there.
      for (std::string_view k : {"message", "msg", "text", "#text"}) {
        if (const std::string* m = textMember(*v, k)) return *m;
      }
      return std::string("сервис вернул неполное сообщение об ошибке API");
    }
    if (v->is_string()) {
      if (isBlank(v->get_ref<const std::string&>())) continue;
      return v->get<std::string>();
    }
    return textForm(*v);
  }
  // A null code is no code: answers that carry "error_code": null alongside their results are
  // not failures.
  if (const Json* code = jsonMember(value, "error_code"); code && !code->is_null()) {
    std::string form = textForm(*code);
    if (form != "0") {
      const std::string* m = textMember(value, "message");
      return "API " + form + ": " + (m ? *m : std::string());
    }
  }
  return std::nullopt;
}

std::string jsonErrorCode(const Json& value) {
  std::string code = stringValue(jsonMember(value, "error_code"));
  if (code.empty()) code = stringValue(jsonMember(value, "code"));
  const Json* error = jsonMember(value, "error");
  if (code.empty() && error && error->is_number() && error->get<double>() != 0) {
    code = stringValue(*error);
  }
  if (code.empty() && error && error->is_object()) {
    // "@code": the code attribute of an XML error element turned into JSON.
    code = stringValue(jsonMember(*error, "code"));
    if (code.empty()) code = stringValue(jsonMember(*error, "@code"));
  }
  return code == "0" ? std::string() : code;
}

std::optional<Error> jsonAPIError(const Json& value) {
  auto message = jsonError(value);
  if (!message) return std::nullopt;
  const std::string code = jsonErrorCode(value);
  if (!code.empty()) {
    // A message that jsonError built from the code itself names it already: the code is named
    // once, in front.
    std::string text = std::move(*message);
    const std::string named = "API " + code;
    if (text == named) {
      text.clear();
    } else if (text.starts_with(named + ": ")) {
      text.erase(0, named.size() + 2);
    }
    if (isBlank(text)) text = std::string(kNoReasonText);
    return apiError(code, text);
  }
  return Error(*message);
}

bool domainMatches(std::string_view url, std::string_view domains, bool includeSubdomains) {
  std::string address = trimSpace(url);
  if (address.find("://") == std::string::npos) address.insert(0, "https://");
  auto parsed = catalog::parseURL(address);
  if (!parsed) return false;
  std::string host = normalizeHost(parsed->hostname());
  if (host.empty()) return false;
  std::size_t start = 0;
  while (start <= domains.size()) {
    std::size_t end = domains.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = domains.size();
    std::string_view piece = domains.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string domain = normalizeHost(piece);
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (includeSubdomains && host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string normalizeHost(std::string_view text) {
  std::string host = toLower(trimSpace(text));
  if (host.starts_with("https://")) host.erase(0, 8);
  if (host.starts_with("http://")) host.erase(0, 7);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.ends_with(".")) host.pop_back();
  if (host.empty()) return {};
  auto ascii = catalog::idnaToASCII(host);
  return ascii ? *ascii : std::string();
}

bool responseIsEmpty(std::string_view body) {
  std::string text = trimSpace(body);
  if (text.empty()) return false;
  if (text[0] == '{' || text[0] == '[') {
    auto value = decodeAnswerJson(text);
    if (!value || !value->is_object()) return false;
    const Json* list = resultList(*value, nullptr);
    return list != nullptr && list->is_array() && list->empty();
  }
  pugi::xml_document doc;
  auto root = readXML(doc, text);
  if (!root) return false;
  const auto [response, error] = answerParts(*root);
  if (std::string_view(error.attribute("code").value()) == "15") return true;
  for (pugi::xml_node found : response.child("results").children("found")) {
    if (equalFold(found.attribute("priority").value(), "all") &&
        trimSpace(elementText(found)) == "0") {
      return true;
    }
  }
  return false;
}

std::string stringValue(const Json* value) {
  if (value == nullptr) return {};
  return stringValue(*value);
}

std::string stringValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    double whole = std::trunc(value.get<double>());
    if (whole == 0) return "0";
    std::array<char, 400> buf{};
    auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), whole, std::chars_format::fixed, 0);
    return std::string(buf.data(), res.ptr);
  }
  return {};
}

talvex::Result<std::int64_t> intValue(const Json* value) {
  if (value == nullptr) return fail("ожидается целое число, а значение отсутствует");
  return intValue(*value);
}

talvex::Result<std::int64_t> intValue(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    // 2^63 is exactly representable; every double below it fits in int64.
    if (!(v >= 0) || v >= 9223372036854775808.0 || std::trunc(v) != v) {
      return fail("ожидается неотрицательное целое число");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) {
    std::string trimmed = trimSpace(value.get_ref<const std::string&>());
    std::string digits;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      if (trimmed[i] == ' ') continue;
      if (trimmed.compare(i, 2, "\xC2\xA0") == 0) {
        ++i;
        continue;
      }
      digits.push_back(trimmed[i]);
    }
    std::string_view s = digits;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    bool whole = !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (!whole || n > (negative ? kMax + 1 : kMax)) {
      return fail("неверное целое число \"" + toValidUTF8(digits) + "\"");
    }
    if (negative && n != 0) return fail("ожидается неотрицательное число");
    return static_cast<std::int64_t>(n);
  }
  return fail(std::string("ожидается целое число, а получено значение типа ") + value.type_name());
}

}  // namespace talvex::provider

// JSON and MessagePack forms of the domain records: literal texts for every record (empty and
// filled), the omission and null rules, strict reading, and bounded MessagePack reading.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "core/json.h"
#include "model/json.h"
#include "model/msgpack.h"
#include "model/records.h"

namespace talvex::model {
namespace {

// ---- filled records, reused by several tests ----

ProjectSummary filledSummary() {
  // Each value differs from the field's default, so a field dropped by the writer or the reader
  // changes the text or the comparison. The two reals, 12.5 and -1.25, are exact in binary, so
  // they survive the trip through decimal text unchanged and can be compared with ==.
  ProjectSummary v;
  v.id = "p1";
  v.name = "Site";
  v.domain = "example.ru";
  v.groupPath = "Clients/Moscow";
  v.parentId = "folder-1";
  v.sortOrder = 3;
  v.color = "#aabbcc";
  v.yandexRegionId = 213;
  v.yandexRegion = "Moscow";
  v.googleRegionId = 1011969;
  v.googleRegion = "Moscow,Russia";
  v.googleCountryId = 2643;
  v.regionNeedsReview = true;
  v.includeSubdomains = true;
  v.keywordCount = 12;
  v.lastCheckedAt = "2026-01-02T03:04:05+03:00";
  v.statsLoaded = true;
  v.top10 = 4;
  v.top30 = 7;
  v.average = 12.5;
  v.delta = -1.25;
  v.running = true;
  return v;
}
// Compared as plain text, so the order of the keys matters as much as their values: moving a field
// in the writer breaks this constant even though the JSON would mean the same.
constexpr const char* kFilledSummary =
    R"({"id":"p1","name":"Site","domain":"example.ru","groupPath":"Clients/Moscow",)"
    R"("parentId":"folder-1","sortOrder":3,"color":"#aabbcc","yandexRegionId":213,)"
    R"("yandexRegion":"Moscow","googleRegionId":1011969,"googleRegion":"Moscow,Russia",)"
    R"("googleCountryId":2643,"regionNeedsReview":true,"includeSubdomains":true,)"
    R"("keywordCount":12,"lastCheckedAt":"2026-01-02T03:04:05+03:00","statsLoaded":true,)"
    R"("top10":4,"top30":7,"average":12.5,"delta":-1.25,"running":true})";
// Shows two kinds of emptiness next to each other. An empty parentId or color has no key at all,
// while lastCheckedAt, average and delta keep their keys and are written as null. The other texts,
// such as groupPath, stay as "".
constexpr const char* kEmptySummary =
    R"({"id":"","name":"","domain":"","groupPath":"","sortOrder":0,"yandexRegionId":0,)"
    R"("yandexRegion":"","googleRegionId":0,"googleRegion":"","googleCountryId":0,)"
    R"("regionNeedsReview":false,"includeSubdomains":false,"keywordCount":0,)"
    R"("lastCheckedAt":null,"statsLoaded":false,"top10":0,"top30":0,"average":null,)"
    R"("delta":null,"running":false})";

// Holds what reading kFilledRow must give back. The checkId fields of the cells and of their
// previous values are left empty on purpose of the comparison: they have no key in the text, so a
// row that carried them could never equal the one read from it.
KeywordRow filledRow() {
  KeywordRow v;
  v.yandex.carriedFromCheckId = "cy0";
  v.google.carriedFromCheckId = "cg0";
  v.frequency.carriedFromCheckId = "cf0";
  v.yandex.checkedAt = "t1";
  v.google.checkedAt = "t2";
  v.frequency.checkedAt = "t3";
  v.id = 7;
  v.phrase = "buy";
  v.frequency.value = 1500;
  v.frequency.status = "found";
  v.frequency.error = "ef";
  v.yandex.position = 3;
  v.yandex.depth = 100;
  // The nested previous value is flattened in the text: its position becomes "yandexPrevious", and
  // its status and depth become "yandexPreviousStatus" and "yandexPreviousDepth".
  v.yandex.previous.position = 5;
  v.yandex.previous.status = "found";
  v.yandex.previous.depth = 50;
  v.yandex.url = "https://a/";
  v.yandex.status = "found";
  v.yandex.error = "ey";
  v.google.position = 8;
  v.google.depth = 30;
  v.google.previous.position = 9;
  v.google.previous.status = "not_found";
  v.google.previous.depth = 10;
  v.google.url = "https://b/";
  v.google.status = "error";
  v.google.error = "eg";
  v.lastProvider = "xmlriver";
  v.lastDurationMs = 250;
  v.lastError = "le";
  v.active = true;
  v.color = "#010203";
  return v;
}
// The cells are nested in the record but flat in the text, with the engine word as a prefix. The
// frequency value is the exception and is written as plain "frequency". The carried ids and check
// times come first, before "id", although they belong to the cells.
constexpr const char* kFilledRow =
    R"({"yandexCarriedFromCheckId":"cy0","googleCarriedFromCheckId":"cg0",)"
    R"("frequencyCarriedFromCheckId":"cf0","yandexCheckedAt":"t1","googleCheckedAt":"t2",)"
    R"("frequencyCheckedAt":"t3","id":7,"phrase":"buy","frequency":1500,)"
    R"("frequencyStatus":"found","frequencyError":"ef","yandexPosition":3,"yandexDepth":100,)"
    R"("yandexPrevious":5,"yandexPreviousStatus":"found","yandexPreviousDepth":50,)"
    R"("yandexUrl":"https://a/","yandexStatus":"found","yandexError":"ey",)"
    R"("googlePosition":8,"googleDepth":30,"googlePrevious":9,)"
    R"("googlePreviousStatus":"not_found","googlePreviousDepth":10,"googleUrl":"https://b/",)"
    R"("googleStatus":"error","googleError":"eg","lastProvider":"xmlriver",)"
    R"("lastDurationMs":250,"lastError":"le","active":true,"color":"#010203"})";

HistoryPoint filledHistory() {
  HistoryPoint v;
  v.checkId = "c1";
  v.status = "failed";
  v.error = "boom";
  v.completed = 3;
  v.total = 4;
  v.label = "L";
  v.note = "N";
  v.checkedAt = "2026-01-01T10:00:00+03:00";
  v.yandexAverage = 2.5;
  // Zero here is a measured average, not a missing one. It must come out as 0.0 in the text,
  // whereas the empty HistoryPoint writes null for the same key.
  v.googleAverage = 0.0;
  v.top10 = 2;
  v.hasYandex = true;
  v.hasGoogle = true;
  v.hasFrequency = true;
  return v;
}
constexpr const char* kFilledHistory =
    R"({"checkId":"c1","status":"failed","error":"boom","completed":3,"total":4,"label":"L",)"
    R"("note":"N","checkedAt":"2026-01-01T10:00:00+03:00","yandexAverage":2.5,)"
    R"("googleAverage":0.0,"top10":2,"hasYandex":true,"hasGoogle":true,"hasFrequency":true})";

// Filled by position, so the values follow the declaration order of the fields; adding or moving a
// field in the record means revisiting this line. The settings are pairs of texts, so 50 and 213
// appear in quotes in the JSON.
SourceColumnInfo filledColumn() {
  return SourceColumnInfo{"y1", "Yandex", true, 10, {{"check_until", "50"}, {"region_id", "213"}}};
}
constexpr const char* kFilledColumn = R"({"tag":"y1","name":"Yandex","enabled":true,"rowCount":10,)"
                                      R"("settings":{"check_until":"50","region_id":"213"}})";

// The mode here is "exact", while the default settings use "basic", and both lists are filled. A
// reader that fell back to the defaults would therefore be noticed.
WordstatSettings filledWordstat() {
  return WordstatSettings{"exact", {213}, {"desktop", "phone"}};
}
constexpr const char* kFilledWordstat =
    R"({"mode":"exact","regionIds":[213],"devices":["desktop","phone"]})";

// The lists are positional: yandex, google, frequency. The yandex list has two entries, which pins
// that their order is kept, and it is also what exceeds the array limit of one in
// LimitsAreTheCallers.
CheckSources filledSources() {
  return CheckSources{{"xmlriver", "xmlproxy"}, {"xmlstock"}, {"xmlriver"}};
}
constexpr const char* kFilledSources =
    R"({"yandex":["xmlriver","xmlproxy"],"google":["xmlstock"],"frequency":["xmlriver"]})";

// Differs from defaultProjectCheckSettings in google, depth, searchMode, smartRetry, the wordstat
// settings and the sources. Reading it back therefore cannot succeed by merely returning the
// defaults.
ProjectCheckSettings filledSettings() {
  ProjectCheckSettings v;
  v.yandex = true;
  v.google = false;
  v.frequency = true;
  v.depth = 30;
  v.searchMode = "auto";
  v.smartRetry = false;
  v.verifyNotFound = true;
  v.wordstat = filledWordstat();
  v.sources = filledSources();
  return v;
}
// A std::string, because it is joined from other constants when the program starts. Such objects
// are initialised from top to bottom within a file, so a namespace-level constant built out of
// this one has to be defined below it.
const std::string kFilledSettings =
    std::string(R"({"yandex":true,"google":false,"frequency":true,"depth":30,)"
                R"("searchMode":"auto","smartRetry":false,"verifyNotFound":true,"wordstat":)") +
    kFilledWordstat + R"(,"sources":)" + kFilledSources + "}";
// The nested wordstat and sources records are written out in full even when nothing is set, and
// their lists appear as [] instead of being dropped. SaveProjectCheckSettingsInput reuses this
// text for its empty case.
constexpr const char* kEmptySettings =
    R"({"yandex":false,"google":false,"frequency":false,"depth":0,"searchMode":"",)"
    R"("smartRetry":false,"verifyNotFound":false,)"
    R"("wordstat":{"mode":"","regionIds":[],"devices":[]},)"
    R"("sources":{"yandex":[],"google":[],"frequency":[]}})";

// The "frequency" entry of engineAvailable is false, which is a known answer and has to stay in
// the map; an engine with no entry, such as yandex here, is a different state.
ProviderAccount filledAccount() {
  ProviderAccount v;
  v.balanceCheckedAt = "2026-01-01T10:00:00+03:00";
  v.currency = "RUB";
  v.tariff = "pro";
  v.costPer1000 = {{"google", 30.5}, {"yandex", 25.0}};
  v.availableThreads = {{"yandex", 10}};
  v.engineAvailable = {{"frequency", false}, {"google", true}};
  v.accountStatus = "ready";
  v.lastError = "ok";
  return v;
}
// Has no surrounding braces because it is used in two places: wrapped in braces as a whole
// ProviderAccount, and spliced into kFilledProvider, where the account's keys sit directly in the
// provider's object and not under a key of their own.
constexpr const char* kFilledAccountKeys =
    R"("balanceCheckedAt":"2026-01-01T10:00:00+03:00","currency":"RUB","tariff":"pro",)"
    R"("costPer1000":{"google":30.5,"yandex":25.0},"availableThreads":{"yandex":10},)"
    R"("engineAvailable":{"frequency":false,"google":true},"accountStatus":"ready",)"
    R"("lastError":"ok")";

TreeNode filledNode() {
  return TreeNode{"n1", "root", 1, "N", "A/N", "p1"};
}
constexpr const char* kFilledNode =
    R"({"id":"n1","parentId":"root","sortOrder":1,"name":"N","path":"A/N","projectId":"p1"})";

CheckCell filledCell() {
  return CheckCell{1, "yandex", "waiting"};
}
constexpr const char* kFilledCell = R"({"keywordId":1,"engine":"yandex","status":"waiting"})";

// The retry count has to be above zero to show up: the empty ActiveCheckCell text has no "retry"
// key, so a zero count is left out on writing and comes back as zero on reading.
ActiveCheckCell filledActive() {
  return ActiveCheckCell{2, "google", 1, "retry_wait"};
}
constexpr const char* kFilledActive =
    R"({"keywordId":2,"engine":"google","retry":1,"status":"retry_wait"})";

// One active and one pending cell, of different types and with different keyword ids, so that
// swapping the two lists would show. Both lists, reportUpdate and error have no key when empty, as
// the empty JobInfo text shows.
JobInfo filledJob() {
  JobInfo v;
  v.reportUpdate = true;
  v.id = "j1";
  v.projectId = "p1";
  v.status = "running";
  v.total = 2;
  v.completed = 1;
  v.startedAt = "2026-01-01T10:00:00+03:00";
  v.checkId = "c1";
  v.error = "e";
  v.activeCells = {filledActive()};
  v.pendingCells = {filledCell()};
  return v;
}
const std::string kFilledJob =
    std::string(R"({"reportUpdate":true,"id":"j1","projectId":"p1","status":"running",)"
                R"("total":2,"completed":1,"startedAt":"2026-01-01T10:00:00+03:00",)"
                R"("checkId":"c1","error":"e","activeCells":[)") +
    kFilledActive + R"(],"pendingCells":[)" + kFilledCell + "]}";

// The last value is left empty and has no key in kFilledSync; each of the seven before it has one,
// in the same order.
SyncInfo filledSync() {
  return SyncInfo{true, "/sync", "device-0a", "ready", "2026-01-01T00:00:00Z", "none", 5, ""};
}
constexpr const char* kFilledSync =
    R"({"enabled":true,"path":"/sync","deviceId":"device-0a","status":"ready",)"
    R"("lastSyncAt":"2026-01-01T00:00:00Z","lastError":"none","applied":5})";
constexpr const char* kEmptySync =
    R"({"enabled":false,"path":"","deviceId":"","status":"","lastSyncAt":"","lastError":"",)"
    R"("applied":0})";

// The account is a nested record in the program, but its fields are written as if they were the
// provider's own. RefusesUnknownKeysAndWrongTypes checks the other side of that: an "account" key
// is refused as unknown.
ProviderSummary filledProvider() {
  ProviderSummary v;
  v.account = filledAccount();
  v.id = "xmlriver";
  v.name = "XMLRiver";
  v.user = "u1";
  v.enabled = true;
  v.configured = true;
  v.priority = 1;
  v.maxConcurrency = 8;
  v.balance = 99.5;
  v.status = "ready";
  v.latencyMs = 120;
  v.errorRate = 0.25;
  v.useMirror = true;
  // The largest unsigned 64-bit value. A counter that passed through a signed integer could not
  // hold it, and one that passed through a double would be rounded to the next power of two, so
  // the exact digits prove that neither happens.
  v.successfulRequests = 18446744073709551615u;
  v.failedRequests = 2;
  v.inFlight = 3;
  return v;
}
const std::string kFilledProvider =
    std::string("{") + kFilledAccountKeys +
    R"(,"id":"xmlriver","name":"XMLRiver","user":"u1","enabled":true,"configured":true,)"
    R"("priority":1,"maxConcurrency":8,"balance":99.5,"status":"ready","latencyMs":120,)"
    R"("errorRate":0.25,"useMirror":true,"successfulRequests":18446744073709551615,)"
    R"("failedRequests":2,"inFlight":3})";

ImportedKeyword filledKeyword() {
  return ImportedKeyword{"k", true, "#ffffff"};
}
constexpr const char* kFilledKeyword = R"({"phrase":"k","active":true,"color":"#ffffff"})";

// Serves both the JSON and the MessagePack tests, so its fields are set with both sets of omission
// rules in mind: sortOrder is 2 because MessagePack drops a zero there, while JSON writes it.
ImportedProject filledProject() {
  ImportedProject v;
  v.checkSettings = filledSettings();
  v.id = "p";
  v.name = "n";
  v.domain = "d";
  v.groupPath = "g";
  v.parentId = "f";
  v.sortOrder = 2;
  v.color = "#000000";
  v.treeNodes = {filledNode()};
  v.sourcePath = "s";
  v.yandexRegionId = 213;
  v.yandexRegion = "yr";
  v.googleRegionId = 1;
  v.googleRegion = "gr";
  v.googleCountryId = 2643;
  v.regionNeedsReview = true;
  // The field is optional, and false is a given answer. Its key is therefore written here, while
  // the empty project, where nothing was set, has no such key in either format.
  v.includeSubdomains = false;
  v.keywords = {filledKeyword()};
  return v;
}

// Stays equal to itself after a round trip only because keywordId is 0, the value a reader leaves
// when the bytes do not carry the id. Tests that want to prove the omission set it to 42 on their
// own copy.
ReportCellCorrection filledCorrection() {
  ReportCellCorrection v;
  v.keywordId = 0;  // never packed
  v.phrase = "ph";
  v.engine = "yandex";
  v.position = 4;
  v.frequency = 300;
  v.url = "https://a/";
  v.provider = "xmlriver";
  v.durationMs = 77;
  v.error = "e";
  v.status = "found";
  v.depth = 50;
  // Nanoseconds need the whole 64-bit integer: this odd number is far above 2^53, so a double
  // could not hold it and the round trip would come back changed.
  v.revisionNs = 1767225600123456789;
  v.eventId = "0123456789abcdef0123456789abcdef";
  return v;
}

// ---- the JSON table ----

struct JsonCase {
  // Records of many types share one table because the type is hidden in the two closures below.
  // The name is the only thing that tells a reader of the test log which record failed.
  std::string name;
  std::string expected;
  // Run only when the test reaches the case, so building the table does not yet call toJson.
  std::function<std::string()> write;
  // Reads `expected` back; true when the record equals the one the text stands for.
  std::function<bool()> readBack;
};

// `written` is the record as the program holds it; `read` is what the interface's text gives
// back (the same record minus the fields that never travel as JSON).
template <typename T> JsonCase jsonCase(std::string name, T written, std::string expected, T read) {
  // The closures capture copies, never references, because the case outlives this call and the
  // caller's record.
  JsonCase c;
  c.name = std::move(name);
  // Copied and not moved: readBack below still captures the text, and a moved-from string would
  // make it parse something else.
  c.expected = expected;
  c.write = [written] { return dumpJson(toJson(written)); };
  // Starts from the literal text and not from what write() gave. If the writer and the reader
  // shared the same mistake, a round trip would hide it, while this reading would not. A text that
  // does not parse, a refused record and a wrong value all end in plain false.
  c.readBack = [expected, read] {
    auto json = parseStrictJson(expected);
    if (!json) return false;
    // Starts from an empty record, so fields whose keys are missing from the text must match the
    // empty ones in `read`.
    T out{};
    if (!fromJson(*json, out)) return false;
    return out == read;
  };
  return c;
}
// For records whose text holds everything they contain: the same value is both written and
// expected back. Records with fields that do not travel need the four-argument form above.
template <typename T> JsonCase jsonCase(std::string name, T value, std::string expected) {
  return jsonCase(std::move(name), value, std::move(expected), value);
}

// Builds the whole table in one list, normally an empty and a filled case for each record. The
// empty text documents which keys are written regardless of content; the filled one adds the keys
// that are dropped when there is nothing to say. A new field in a record usually has to be added
// to both.
std::vector<JsonCase> jsonCases() {
  std::vector<JsonCase> cases;
  cases.push_back(jsonCase("ProjectSummary empty", ProjectSummary{}, kEmptySummary));
  cases.push_back(jsonCase("ProjectSummary filled", filledSummary(), kFilledSummary));

  // An empty settings map has no key, in contrast to the empty lists of CheckSources, which are
  // written as [].
  cases.push_back(jsonCase("SourceColumnInfo empty", SourceColumnInfo{},
                           R"({"tag":"","name":"","enabled":false,"rowCount":0})"));
  cases.push_back(jsonCase("SourceColumnInfo filled", filledColumn(), kFilledColumn));

  // None of the carried ids and check times appears here, since those six keys are dropped when
  // empty. Positions and depths are optional and written as null, while texts are written as ""
  // and lastDurationMs as 0.
  cases.push_back(
      jsonCase("KeywordRow empty", KeywordRow{},
               R"({"id":0,"phrase":"","frequency":null,"frequencyStatus":"","frequencyError":"",)"
               R"("yandexPosition":null,"yandexDepth":null,"yandexPrevious":null,)"
               R"("yandexPreviousStatus":"","yandexPreviousDepth":null,"yandexUrl":"",)"
               R"("yandexStatus":"","yandexError":"","googlePosition":null,"googleDepth":null,)"
               R"("googlePrevious":null,"googlePreviousStatus":"","googlePreviousDepth":null,)"
               R"("googleUrl":"","googleStatus":"","googleError":"","lastProvider":"",)"
               R"("lastDurationMs":0,"lastError":"","active":false,"color":""})"));
  {
    // The five run ids behind the values stay inside the program.
    KeywordRow withRuns = filledRow();
    withRuns.yandex.checkId = "cy";
    withRuns.google.checkId = "cg";
    withRuns.frequency.checkId = "cf";
    withRuns.yandex.previous.checkId = "py";
    withRuns.google.previous.checkId = "pg";
    // The row written has the run ids and the row expected back does not. If one of the ids
    // reached the text, the comparison with kFilledRow would fail; if the reader invented one, the
    // comparison with filledRow() would.
    cases.push_back(jsonCase("KeywordRow filled", withRuns, kFilledRow, filledRow()));
  }

  {
    // Each carried key on its own, and values of 0 that are values, not absences.
    KeywordRow v;
    // Only the google carried id and the frequency check time are set. The text must then hold
    // exactly those two of the six optional leading keys, which shows that each is dropped on its
    // own and not as a group.
    v.google.carriedFromCheckId = "cg0";
    v.frequency.checkedAt = "t3";
    v.id = 1;
    v.frequency.value = 0;
    v.frequency.status = "found";
    // Position 0 is written as "yandexPosition":0, while the depth of the same cell, never set,
    // gives "yandexDepth":null. The writer therefore has to test whether a value is present and
    // not whether it is non-zero.
    v.yandex.position = 0;
    v.yandex.previous.position = 0;
    v.google.depth = 0;
    v.google.previous.depth = 0;
    cases.push_back(jsonCase(
        "KeywordRow partly filled", v,
        R"({"googleCarriedFromCheckId":"cg0","frequencyCheckedAt":"t3","id":1,"phrase":"",)"
        R"("frequency":0,"frequencyStatus":"found","frequencyError":"","yandexPosition":0,)"
        R"("yandexDepth":null,"yandexPrevious":0,"yandexPreviousStatus":"",)"
        R"("yandexPreviousDepth":null,"yandexUrl":"","yandexStatus":"","yandexError":"",)"
        R"("googlePosition":null,"googleDepth":0,"googlePrevious":null,)"
        R"("googlePreviousStatus":"","googlePreviousDepth":0,"googleUrl":"","googleStatus":"",)"
        R"("googleError":"","lastProvider":"","lastDurationMs":0,"lastError":"","active":false,)"
        R"("color":""})"));
  }

  // The error has no key when empty, unlike label and note, which are written as "". Both averages
  // are null because nothing was measured.
  cases.push_back(
      jsonCase("HistoryPoint empty", HistoryPoint{},
               R"({"checkId":"","status":"","completed":0,"total":0,"label":"","note":"",)"
               R"("checkedAt":"","yandexAverage":null,"googleAverage":null,"top10":0,)"
               R"("hasYandex":false,"hasGoogle":false,"hasFrequency":false})"));
  cases.push_back(jsonCase("HistoryPoint filled", filledHistory(), kFilledHistory));

  // The project, keywords and history are present even in an empty detail. The selected check, the
  // source columns, the source format and the activity flag have no key until they are set.
  cases.push_back(
      jsonCase("ProjectDetail empty", ProjectDetail{},
               std::string(R"({"project":)") + kEmptySummary + R"(,"keywords":[],"history":[]})"));
  {
    // Built from the shared filled records, so the expected text can be joined from their
    // constants. Each nested record must therefore be written exactly as it is on its own.
    ProjectDetail v;
    v.selectedCheckId = "c1";
    v.project = filledSummary();
    v.keywords = {filledRow()};
    v.history = {filledHistory()};
    v.sourceColumns = {filledColumn()};
    v.sourceFormat = "Vantrel/legacy-text";
    v.sourceActivityKnown = false;  // present: written even though false
    cases.push_back(jsonCase("ProjectDetail filled", v,
                             std::string(R"({"selectedCheckId":"c1","project":)") + kFilledSummary +
                                 R"(,"keywords":[)" + kFilledRow + R"(],"history":[)" +
                                 kFilledHistory + R"(],"sourceColumns":[)" + kFilledColumn +
                                 R"(],"sourceFormat":"Vantrel/legacy-text",)"
                                 R"("sourceActivityKnown":false})"));
  }

  cases.push_back(jsonCase("WordstatSettings empty", WordstatSettings{},
                           R"({"mode":"","regionIds":[],"devices":[]})"));
  cases.push_back(jsonCase("WordstatSettings filled", filledWordstat(), kFilledWordstat));
  cases.push_back(jsonCase("CheckSources empty", CheckSources{},
                           R"({"yandex":[],"google":[],"frequency":[]})"));
  cases.push_back(jsonCase("CheckSources filled", filledSources(), kFilledSources));

  cases.push_back(jsonCase("ProjectCheckSettings empty", ProjectCheckSettings{}, kEmptySettings));
  cases.push_back(jsonCase("ProjectCheckSettings filled", filledSettings(), kFilledSettings));
  // Spells out the defaults as literals, so changing one in the program has to be a conscious step
  // here and in the matching MessagePack case. All three engines start on, with depth 100, live
  // search and empty source lists.
  cases.push_back(
      jsonCase("ProjectCheckSettings defaults", defaultProjectCheckSettings(),
               R"({"yandex":true,"google":true,"frequency":true,"depth":100,"searchMode":"live",)"
               R"("smartRetry":true,"verifyNotFound":true,)"
               R"("wordstat":{"mode":"basic","regionIds":[],"devices":[]},)"
               R"("sources":{"yandex":[],"google":[],"frequency":[]}})"));

  cases.push_back(jsonCase("SaveProjectCheckSettingsInput empty", SaveProjectCheckSettingsInput{},
                           std::string(R"({"projectId":"","settings":)") + kEmptySettings + "}"));
  cases.push_back(jsonCase("SaveProjectCheckSettingsInput filled",
                           SaveProjectCheckSettingsInput{"p1", filledSettings()},
                           R"({"projectId":"p1","settings":)" + kFilledSettings + "}"));

  cases.push_back(jsonCase(
      "ProviderConfig empty", ProviderConfig{},
      R"({"id":"","enabled":false,"user":"","priority":0,"maxConcurrency":0,"useMirror":false})"));
  {
    // The API key is read from the interface but never written back.
    ProviderConfig v{"xmlstock", true, "u", "secret-key", 5, 16, true};
    // What comes back from the text lacks the key, because the text has none. Comparing with the
    // original record would fail on that field alone.
    ProviderConfig readBack = v;
    readBack.key.clear();
    cases.push_back(
        jsonCase("ProviderConfig filled", v,
                 R"({"id":"xmlstock","enabled":true,"user":"u","priority":5,"maxConcurrency":16,)"
                 R"("useMirror":true})",
                 readBack));
  }

  // The three maps of prices, threads and engines are dropped when empty, while the five texts
  // keep their keys. An interface reading this has to treat a missing map as "nothing known".
  cases.push_back(jsonCase(
      "ProviderAccount empty", ProviderAccount{},
      R"({"balanceCheckedAt":"","currency":"","tariff":"","accountStatus":"","lastError":""})"));
  cases.push_back(jsonCase("ProviderAccount filled", filledAccount(),
                           std::string("{") + kFilledAccountKeys + "}"));

  // The balance is null when unknown, so it cannot be confused with an account that has run down
  // to zero. The error rate is a plain real and is written as 0.0, with its fraction, even when it
  // is whole.
  cases.push_back(jsonCase(
      "ProviderSummary empty", ProviderSummary{},
      R"({"balanceCheckedAt":"","currency":"","tariff":"","accountStatus":"","lastError":"",)"
      R"("id":"","name":"","user":"","enabled":false,"configured":false,"priority":0,)"
      R"("maxConcurrency":0,"balance":null,"status":"","latencyMs":0,"errorRate":0.0,)"
      R"("useMirror":false,"successfulRequests":0,"failedRequests":0,"inFlight":0})"));
  cases.push_back(jsonCase("ProviderSummary filled", filledProvider(), kFilledProvider));

  cases.push_back(
      jsonCase("TreeNode empty", TreeNode{},
               R"({"id":"","parentId":"","sortOrder":0,"name":"","path":"","projectId":""})"));
  cases.push_back(jsonCase("TreeNode filled", filledNode(), kFilledNode));

  // Without an answer for includeSubdomains there is no such key; the filled case below gives an
  // explicit false and the key appears. CreateProjectSubdomainsAbsentVersusFalse checks the same
  // difference on reading.
  cases.push_back(
      jsonCase("CreateProjectInput empty", CreateProjectInput{},
               R"({"name":"","domain":"","yandexRegionId":0,"yandexRegion":"","googleRegionId":0,)"
               R"("googleRegion":"","googleCountryId":0})"));
  cases.push_back(
      jsonCase("CreateProjectInput filled",
               CreateProjectInput{"n", "d.ru", 213, "Moscow", 1011969, "Moscow", 2643, false},
               R"({"name":"n","domain":"d.ru","yandexRegionId":213,"yandexRegion":"Moscow",)"
               R"("googleRegionId":1011969,"googleRegion":"Moscow","googleCountryId":2643,)"
               R"("includeSubdomains":false})"));

  cases.push_back(
      jsonCase("CloneProjectInput empty", CloneProjectInput{}, R"({"sourceId":"","name":""})"));
  cases.push_back(jsonCase("CloneProjectInput filled", CloneProjectInput{"p1", "Копия"},
                           R"({"sourceId":"p1","name":"Копия"})"));
  // Here an empty color is written as "", whereas ProjectSummary drops the key. The rule belongs
  // to each record, so it cannot be carried over from one to another.
  cases.push_back(jsonCase("ProjectMetadataInput empty", ProjectMetadataInput{},
                           R"({"projectId":"","name":"","color":""})"));
  cases.push_back(jsonCase("ProjectMetadataInput filled",
                           ProjectMetadataInput{"p1", "n", "#0a0b0c"},
                           R"({"projectId":"p1","name":"n","color":"#0a0b0c"})"));

  cases.push_back(
      jsonCase("ProjectProfileInput empty", ProjectProfileInput{},
               R"({"projectId":"","name":"","color":"","domain":"","includeSubdomains":false})"));
  cases.push_back(jsonCase("ProjectProfileInput filled",
                           ProjectProfileInput{"p", "n", "#abcdef", "a.ru,b.ru", true},
                           R"({"projectId":"p","name":"n","color":"#abcdef","domain":"a.ru,b.ru",)"
                           R"("includeSubdomains":true})"));

  // Unlike CreateProjectInput, the subdomain flag is a plain boolean in this record: the empty
  // text already shows it as false, and "not given" cannot be expressed.
  cases.push_back(
      jsonCase("ProjectRegionsInput empty", ProjectRegionsInput{},
               R"({"projectId":"","yandexRegionId":0,"yandexRegion":"","googleRegionId":0,)"
               R"("googleRegion":"","googleCountryId":0,"includeSubdomains":false})"));
  cases.push_back(jsonCase(
      "ProjectRegionsInput filled", ProjectRegionsInput{"p", 2, "SPb", 3, "Spb", 2643, true},
      R"({"projectId":"p","yandexRegionId":2,"yandexRegion":"SPb","googleRegionId":3,)"
      R"("googleRegion":"Spb","googleCountryId":2643,"includeSubdomains":true})"));

  // The colour and the active flag are optional and both are missing here. That is the request
  // that changes the phrase and leaves the other two alone.
  cases.push_back(jsonCase("UpdateKeywordInput empty", UpdateKeywordInput{},
                           R"({"projectId":"","keywordId":0,"phrase":""})"));
  cases.push_back(
      jsonCase("UpdateKeywordInput filled", UpdateKeywordInput{"p", 9, "ph", "#123456", true},
               R"({"projectId":"p","keywordId":9,"phrase":"ph","color":"#123456","active":true})"));
  // An empty colour that was set is still written, as "color":"", and active as false. Dropping
  // either because it looks empty would turn a clearing request into one that changes nothing.
  cases.push_back(
      jsonCase("UpdateKeywordInput cleared colour", UpdateKeywordInput{"p", 9, "ph", "", false},
               R"({"projectId":"p","keywordId":9,"phrase":"ph","color":"","active":false})"));

  // The target check, the wordstat settings, the sources and the keyword ids have no key when
  // unset. The flags, workers and depth are written as false and 0.
  cases.push_back(
      jsonCase("CheckOptions empty", CheckOptions{},
               R"({"searchMode":"","verifyNotFound":false,"yandex":false,"google":false,)"
               R"("frequency":false,"smartRetry":false,"workers":0,"depth":0})"));
  {
    CheckOptions v;
    v.targetCheckId = "c1";
    v.wordstat = WordstatSettings{};  // present but empty: written
    v.sources = filledSources();
    v.searchMode = "live";
    v.verifyNotFound = true;
    v.yandex = true;
    v.google = true;
    v.frequency = true;
    v.smartRetry = true;
    v.workers = 24;
    v.keywordIds = {1, 2};
    v.depth = 50;
    // Only the written copy gets cell targets. The text must come out without them, and reading it
    // gives `v`, the options without targets; the strict reader would refuse the key if it were
    // sent.
    CheckOptions withTargets = v;
    withTargets.cellTargets = {CheckTarget{1, "ph", "yandex", 50}};
    cases.push_back(jsonCase("CheckOptions filled", withTargets,
                             std::string(R"({"targetCheckId":"c1",)"
                                         R"("wordstat":{"mode":"","regionIds":[],"devices":[]},)"
                                         R"("sources":)") +
                                 kFilledSources +
                                 R"(,"searchMode":"live","verifyNotFound":true,"yandex":true,)"
                                 R"("google":true,"frequency":true,"smartRetry":true,)"
                                 R"("workers":24,"keywordIds":[1,2],"depth":50})",
                             v));
  }

  cases.push_back(
      jsonCase("CheckCell empty", CheckCell{}, R"({"keywordId":0,"engine":"","status":""})"));
  cases.push_back(jsonCase("CheckCell filled", filledCell(), kFilledCell));
  cases.push_back(jsonCase("ActiveCheckCell empty", ActiveCheckCell{},
                           R"({"keywordId":0,"engine":"","status":""})"));
  cases.push_back(jsonCase("ActiveCheckCell filled", filledActive(), kFilledActive));

  // The check id is written even when empty, while the error and the two cell lists are dropped.
  cases.push_back(
      jsonCase("JobInfo empty", JobInfo{},
               R"({"id":"","projectId":"","status":"","total":0,"completed":0,"startedAt":"",)"
               R"("checkId":""})"));
  cases.push_back(jsonCase("JobInfo filled", filledJob(), kFilledJob));

  // The previous position and depth are written as null when unknown, but the event's own position
  // and frequency have no key at all. Anyone changing the writer has to keep these two forms of
  // absence apart.
  cases.push_back(
      jsonCase("CheckEvent empty", CheckEvent{},
               R"({"type":"","jobId":"","projectId":"","checkId":"","previousPosition":null,)"
               R"("previousDepth":null,"completed":0,"total":0,"percent":0})"));
  {
    // Sets each optional key at once, which pins their places between the fixed ones: for example
    // resultStatus stands between position and previousPosition, and status comes last, after
    // retry.
    CheckEvent v;
    v.reportUpdate = true;
    v.pendingCells = {filledCell()};
    v.type = "result";
    v.jobId = "j";
    v.projectId = "p";
    v.checkId = "c";
    v.keywordId = 1;
    v.phrase = "ph";
    v.engine = "yandex";
    v.position = 2;
    v.resultStatus = "found";
    v.previousPosition = 4;
    v.previousStatus = "found";
    v.previousDepth = 100;
    v.previousCheckId = "c0";
    v.checkDepth = 100;
    v.frequency = 10;
    v.url = "u";
    v.provider = "xmlstock";
    v.durationMs = 30;
    v.error = "e";
    v.completed = 1;
    v.total = 2;
    v.percent = 50;
    v.retry = 1;
    v.status = "checking";
    cases.push_back(
        jsonCase("CheckEvent filled", v,
                 std::string(R"({"reportUpdate":true,"pendingCells":[)") + kFilledCell +
                     R"(],"type":"result","jobId":"j","projectId":"p","checkId":"c","keywordId":1,)"
                     R"("phrase":"ph","engine":"yandex","position":2,"resultStatus":"found",)"
                     R"("previousPosition":4,"previousStatus":"found","previousDepth":100,)"
                     R"("previousCheckId":"c0","checkDepth":100,"frequency":10,"url":"u",)"
                     R"("provider":"xmlstock","durationMs":30,"error":"e","completed":1,"total":2,)"
                     R"("percent":50,"retry":1,"status":"checking"})"));
  }
  {
    // A position of 0 is a value, not an absence.
    CheckEvent v;
    v.type = "result";
    v.position = 0;
    v.frequency = 0;
    // Both zeros get their keys because the values are set, while durationMs, checkDepth and
    // retry, left at their defaults, have none. The previous position, never set, is still null.
    cases.push_back(jsonCase(
        "CheckEvent zero position and frequency", v,
        R"({"type":"result","jobId":"","projectId":"","checkId":"","position":0,)"
        R"("previousPosition":null,"previousDepth":null,"frequency":0,"completed":0,"total":0,)"
        R"("percent":0})"));
  }

  cases.push_back(jsonCase("SyncInfo empty", SyncInfo{}, kEmptySync));
  cases.push_back(jsonCase("SyncInfo filled", filledSync(), kFilledSync));
  cases.push_back(jsonCase("LocalConfig empty", LocalConfig{}, R"({"syncPath":"","deviceId":""})"));
  cases.push_back(jsonCase("LocalConfig filled", LocalConfig{"/s", "device-0123456789ab"},
                           R"({"syncPath":"/s","deviceId":"device-0123456789ab"})"));

  // An empty start-up record already holds the whole shape, with four empty lists and a complete
  // sync record, and not null or missing parts.
  cases.push_back(jsonCase("Bootstrap empty", Bootstrap{},
                           std::string(R"({"projects":[],"treeNodes":[],"jobs":[],)"
                                       R"("providers":[],"dataPath":"","version":"","sync":)") +
                               kEmptySync + "}"));
  cases.push_back(jsonCase(
      "Bootstrap filled",
      Bootstrap{{filledSummary()},
                {filledNode()},
                {filledJob()},
                {filledProvider()},
                "/d/talvex.db",
                "0.4.12",
                filledSync()},
      std::string(R"({"projects":[)") + kFilledSummary + R"(],"treeNodes":[)" + kFilledNode +
          R"(],"jobs":[)" + kFilledJob + R"(],"providers":[)" + kFilledProvider +
          R"(],"dataPath":"/d/talvex.db","version":"0.4.12","sync":)" + kFilledSync + "}"));

  cases.push_back(jsonCase("ImportedKeyword empty", ImportedKeyword{},
                           R"({"phrase":"","active":false,"color":""})"));
  cases.push_back(jsonCase("ImportedKeyword filled", filledKeyword(), kFilledKeyword));
  // The sort order is written as 0 here, but the MessagePack form of the same empty project has no
  // sort_order key. The two formats follow separate omission rules.
  cases.push_back(
      jsonCase("ImportedProject empty", ImportedProject{},
               R"({"id":"","name":"","domain":"","groupPath":"","sortOrder":0,"sourcePath":"",)"
               R"("yandexRegionId":0,"yandexRegion":"","googleRegionId":0,"googleRegion":"",)"
               R"("keywords":[]})"));
  // The check settings come before the id because they are first in the written order; the same
  // order is expected of the MessagePack keys.
  cases.push_back(jsonCase(
      "ImportedProject filled", filledProject(),
      R"({"checkSettings":)" + kFilledSettings +
          R"(,"id":"p","name":"n","domain":"d","groupPath":"g","parentId":"f","sortOrder":2,)"
          R"("color":"#000000","treeNodes":[)" +
          kFilledNode +
          R"(],"sourcePath":"s","yandexRegionId":213,"yandexRegion":"yr","googleRegionId":1,)"
          R"("googleRegion":"gr","googleCountryId":2643,"regionNeedsReview":true,)"
          R"("includeSubdomains":false,"keywords":[)" +
          kFilledKeyword + "]}"));
  return cases;
}

// Both expectations are of the continuing kind, so one run reports each broken record, and a case
// whose text differs still has its reading checked.
TEST(ModelJson, WritesLiteralTextsAndReadsThemBack) {
  for (const auto& c : jsonCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.expected);
    EXPECT_TRUE(c.readBack()) << "reading the text did not give the record back";
  }
}

// A report's row written straight as text is the tree's compact dump, bad UTF-8 replaced, with
// <, > and & escaped for a page. The texts go through every escaping rule and every edge of
// well-formed UTF-8 (the first and last code points of each width, surrogates, overlong forms,
// cut sequences), the numbers through their extremes.
TEST(ModelJson, RowTextIsTheTreesPageSafeDump) {
  // Works on the finished dump, character by character. That is enough because <, > and & can
  // occur only inside the strings of compact JSON, and because the bytes of a multi-byte UTF-8
  // character are all 0x80 or above and can never look like one of them.
  auto pageSafe = [](const std::string& dumped) {
    std::string out;
    for (char c : dumped) {
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    }
    return out;
  };
  // `text` is the raw content of a field and `written` is the complete JSON string for it, quotes
  // included. A cut sequence that was valid so far becomes a single U+FFFD: E2 82 before 'x' gives
  // one. Bytes that cannot form a valid start are replaced one by one: E0 80 AF gives three, since
  // E0 may not be followed by 80.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"ключевой запрос 00001", "\"ключевой запрос 00001\""},
      {"", "\"\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\x01\x1f\t\n\r\x7f", "\"\\u0001\\u001f\\t\\n\\r\x7f\""},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
       "\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\""},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xF0\x9F\x98\x80",  // U+10000, U+10FFFF, an emoji
       "\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029 as they are
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
      {"\xC1\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x80\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xF5\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"окно \xE2\x82", "\"окно \xEF\xBF\xBD\""},    // cut at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},            // cut before ASCII
      {"\x80\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // continuations alone
      {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"плохой \xff <тег>", "\"плохой \xEF\xBF\xBD \\u003cтег\\u003e\""},
  };
  // Each text goes into three fields of different cells, so the escaping is checked wherever a row
  // writes text and not only for the phrase.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    KeywordRow row;
    // The smallest 64-bit integer, written as a subtraction because 9223372036854775808 does not
    // fit the signed type and so cannot be negated as a literal.
    row.id = -9223372036854775807 - 1;
    row.phrase = c.text;
    row.yandex.url = c.text;
    row.google.error = c.text;
    // The largest signed 64-bit value; a detour through a double would change its last digits.
    row.yandex.position = 9223372036854775807;
    row.google.previous.depth = -1;
    row.frequency.value = 0;
    row.lastDurationMs = -42;
    std::string written;
    appendJsonText(written, row);
    // Compares the direct writer with the tree writer as a whole. If both were wrong in the same
    // way this would still pass, which is why the literal fragments are looked for as well.
    EXPECT_EQ(written, pageSafe(dumpJson(toJson(row))));
    // Includes the key that follows, so it also proves that the string is closed in the right
    // place and that a frequency of 0 is written as a value and not as null.
    EXPECT_NE(written.find("\"phrase\":" + c.written + ",\"frequency\":0,"), std::string::npos)
        << written;
    EXPECT_NE(written.find("\"yandexUrl\":" + c.written + ","), std::string::npos);
    EXPECT_NE(written.find("\"googleError\":" + c.written + ","), std::string::npos);
    // rfind with position 0 can match only at the very start, so this is a "begins with" test. The
    // id comes first because the carried ids and check times of this row are empty and have no
    // keys.
    EXPECT_EQ(written.rfind("{\"id\":-9223372036854775808,", 0), 0u) << written;
    EXPECT_NE(written.find("\"yandexPosition\":9223372036854775807,"), std::string::npos);
    EXPECT_NE(written.find("\"googlePreviousDepth\":-1,"), std::string::npos);
    EXPECT_NE(written.find("\"lastDurationMs\":-42,"), std::string::npos);
  }
}

// ---- reading rules ----

template <typename T> Result<T> read(std::string_view text) {
  // Turns both stages into one result: a text that is not strict JSON comes back with the parser's
  // error, and a record that is refused with the reader's. The key rule is the default one, which
  // refuses unknown keys unless the record itself allows them.
  auto json = parseStrictJson(text);
  if (!json) return fail(json.error());
  return readJson<T>(*json);
}

TEST(ModelJson, MissingKeysAndNullsLeaveFieldsEmpty) {
  // Combines the two ways of giving nothing: average and lastCheckedAt are null, and the remaining
  // keys are missing. Neither counts as an error.
  auto summary = read<ProjectSummary>(R"({"id":"p","average":null,"lastCheckedAt":null})");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->id, "p");
  EXPECT_FALSE(summary->average.has_value());
  EXPECT_FALSE(summary->lastCheckedAt.has_value());

  // A browser may send null for any field; it reads as "not given".
  auto options = read<CheckOptions>(R"({"keywordIds":null,"wordstat":null,"depth":null})");
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_TRUE(options->keywordIds.empty());
  EXPECT_FALSE(options->wordstat.has_value());
  // A null for a plain integer leaves the value the record started with, which is 0, since the
  // field has no separate "absent" state.
  EXPECT_EQ(options->depth, 0);
}

TEST(ModelJson, UpdateKeywordColourHasThreeStates) {
  // A missing key and a null both give an empty optional, "" gives an optional holding an empty
  // text, and a colour gives that colour. If "" were read as absent, there would be no way to
  // clear a colour.
  struct Case {
    const char* text;
    std::optional<std::string> color;
    std::optional<bool> active;
  };
  const Case cases[] = {
      {R"({"projectId":"p","keywordId":1,"phrase":"x"})", std::nullopt, std::nullopt},
      {R"({"projectId":"p","keywordId":1,"phrase":"x","color":null})", std::nullopt, std::nullopt},
      {R"({"projectId":"p","keywordId":1,"phrase":"x","color":""})", std::string(), std::nullopt},
      {R"({"projectId":"p","keywordId":1,"phrase":"x","color":"#00ff00","active":false})",
       std::string("#00ff00"), false},
  };
  for (const auto& [text, color, active] : cases) {
    SCOPED_TRACE(text);
    auto in = read<UpdateKeywordInput>(text);
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ(in->color, color);
    EXPECT_EQ(in->active, active);
  }
}

// An absent flag and an explicit false must stay distinct, so that whoever creates the project can
// still choose a default for the first.
TEST(ModelJson, CreateProjectSubdomainsAbsentVersusFalse) {
  auto absent = read<CreateProjectInput>(R"({"domain":"a.ru"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->includeSubdomains.has_value());
  auto off = read<CreateProjectInput>(R"({"domain":"a.ru","includeSubdomains":false})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->includeSubdomains, std::optional<bool>(false));
}

TEST(ModelJson, ProviderConfigReadsKeyButNeverWritesIt) {
  auto config = read<ProviderConfig>(R"({"id":"xmlriver","key":"s3cret"})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->key, "s3cret");
  // Searches the whole text for the secret and not for a "key" field, so it would be noticed under
  // another name too.
  EXPECT_EQ(dumpJson(toJson(*config)).find("s3cret"), std::string::npos);
}

TEST(ModelJson, IntegersAcceptWholeNumbersOnly) {
  // 50.0 is accepted because its value is whole; 10.5 for the same field is refused in the table
  // of errors below. This tolerance belongs to strict keys only, as
  // LenientKeysIgnoreUnknownAndMatchAnyCase shows.
  auto whole = read<ProjectCheckSettings>(R"({"depth":50.0})");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->depth, 50);
  auto negative = read<TreeNode>(R"({"sortOrder":-3})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->sortOrder, -3);
  auto counter = read<ProviderSummary>(R"({"successfulRequests":18446744073709551615})");
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->successfulRequests, 18446744073709551615u);
  // The opposite direction: a real field takes an integer, so 1 reads as 1.0. The balance 0 must
  // also end up as a present value and not as an unknown one.
  auto real = read<ProviderSummary>(R"({"errorRate":1,"balance":0})");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->errorRate, 1.0);
  EXPECT_EQ(real->balance, std::optional<double>(0.0));
}

TEST(ModelJson, RefusesUnknownKeysAndWrongTypes) {
  struct Case {
    // `error` is the full message, so the wording and the path to the field are checked and not
    // merely the fact of a refusal.
    const char* name;
    // Takes the parsed document and hides the record type, so that records of different types fit
    // in one table.
    std::function<Status(const Json&)> readInto;
    const char* text;
    const char* error;
  };
  // Makes a reader out of an empty record. The lambda owns a copy and is mutable because fromJson
  // writes into its target; what is written is never looked at, since these cases are about the
  // error.
  auto into = [](auto record) {
    return [record](const Json& j) mutable { return fromJson(j, record); };
  };
  // The messages read from the outside in: each level puts its field, element or map key before
  // the inner error. Elements count from 0, so [1,"x"] fails at element 1. The out-of-range case,
  // 9223372036854775808, is just one above the largest signed 64-bit integer.
  const std::vector<Case> cases = {
      {"unknown key", into(TreeNode{}), R"({"id":"n","bogus":1})", R"(неизвестное поле "bogus")"},
      {"internal run id of a row", into(KeywordRow{}), R"({"yandexCheckId":"c"})",
       R"(неизвестное поле "yandexCheckId")"},
      {"cell targets of options", into(CheckOptions{}), R"({"cellTargets":[]})",
       R"(неизвестное поле "cellTargets")"},
      {"account key nested", into(ProviderSummary{}), R"({"account":{}})",
       R"(неизвестное поле "account")"},
      {"not an object", into(TreeNode{}), R"([])", "ожидается объект"},
      {"text for integer", into(ProjectCheckSettings{}), R"({"depth":"100"})",
       R"(поле "depth": ожидается целое число)"},
      {"fraction for integer", into(ProjectCheckSettings{}), R"({"depth":10.5})",
       R"(поле "depth": ожидается целое число)"},
      {"integer out of range", into(TreeNode{}), R"({"sortOrder":9223372036854775808})",
       R"(поле "sortOrder": ожидается целое число)"},
      {"negative counter", into(ProviderSummary{}), R"({"failedRequests":-1})",
       R"(поле "failedRequests": ожидается неотрицательное целое число)"},
      {"number for flag", into(ProjectProfileInput{}), R"({"includeSubdomains":1})",
       R"(поле "includeSubdomains": ожидается логическое значение)"},
      {"number for text", into(UpdateKeywordInput{}), R"({"color":5})",
       R"(поле "color": ожидается строка)"},
      {"text for real", into(ProjectSummary{}), R"({"average":"1"})",
       R"(поле "average": ожидается число)"},
      {"object for list", into(CheckOptions{}), R"({"keywordIds":{}})",
       R"(поле "keywordIds": ожидается массив)"},
      {"nested element", into(SaveProjectCheckSettingsInput{}),
       R"({"settings":{"wordstat":{"regionIds":[1,"x"]}}})",
       R"(поле "settings": поле "wordstat": поле "regionIds": элемент 1: ожидается целое число)"},
      {"map value", into(ProviderAccount{}), R"({"costPer1000":{"yandex":"x"}})",
       R"(поле "costPer1000": ключ "yandex": ожидается число)"},
      {"unknown key in nested record", into(ImportedProject{}), R"({"treeNodes":[{"x":1}]})",
       R"(поле "treeNodes": элемент 0: неизвестное поле "x")"},
      // An unknown key is refused before any wrong value, and of two wrong values the first in
      // record order is named, wherever the text puts it.
      {"unknown key before wrong type", into(ProjectCheckSettings{}), R"({"depth":"x","bogus":1})",
       R"(неизвестное поле "bogus")"},
      {"first wrong field in record order", into(ProjectCheckSettings{}),
       R"({"sources":1,"yandex":"x"})", R"(поле "yandex": ожидается логическое значение)"},
      {"first wrong cell field of a row", into(KeywordRow{}),
       R"({"googleUrl":1,"yandexPrevious":"x","frequencyError":2})",
       R"(поле "frequencyError": ожидается строка)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = parseStrictJson(c.text);
    // The text itself must be valid JSON in each case; otherwise the refusal would come from the
    // parser and say nothing about the record's rules.
    ASSERT_TRUE(json) << json.error().text();
    auto st = c.readInto(*json);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// The id in the text is fine and stands before the bad sortOrder, so a reader that stored fields
// as it went would already have changed the id to "other". Reading must therefore finish
// completely before anything reaches the caller's record.
TEST(ModelJson, FailedReadLeavesRecordUnchanged) {
  TreeNode node = filledNode();
  auto json = parseStrictJson(R"({"id":"other","sortOrder":"x"})");
  ASSERT_TRUE(json);
  EXPECT_FALSE(fromJson(*json, node));
  EXPECT_EQ(node, filledNode());
}

// Leniency concerns the keys: unknown ones are skipped and case is ignored. It applies at each
// depth, as "MODE" and "x" inside wordstat show, but it does not loosen the type checks.
TEST(ModelJson, LenientKeysIgnoreUnknownAndMatchAnyCase) {
  auto json = parseStrictJson(
      R"({"ProjectId":"p1","SETTINGS":{"depth":30,"wordstat":{"MODE":"exact","x":1}},"extra":1})");
  ASSERT_TRUE(json);
  auto input = readJson<SaveProjectCheckSettingsInput>(*json, JsonKeys::lenient);
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->projectId, "p1");
  EXPECT_EQ(input->settings.depth, 30);
  EXPECT_EQ(input->settings.wordstat.mode, "exact");
  // Types stay strict, and the rule does not leak into the next read.
  auto wrong = parseStrictJson(R"({"projectid":5})");
  ASSERT_TRUE(wrong);
  // The message names the field as the record spells it, "projectId", and not as the text did,
  // "projectid".
  auto refused = readJson<SaveProjectCheckSettingsInput>(*wrong, JsonKeys::lenient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(поле "projectId": ожидается строка)");
  // The first document again, now with the default strict keys: it must be refused. This would
  // pass wrongly if the lenient rule were remembered somewhere between calls.
  EXPECT_FALSE(readJson<SaveProjectCheckSettingsInput>(*json));
  // Whole numbers written with a fraction pass only the strict reading.
  auto fraction = parseStrictJson(R"({"projectId":"p","settings":{"depth":30.0}})");
  ASSERT_TRUE(fraction);
  EXPECT_TRUE(readJson<SaveProjectCheckSettingsInput>(*fraction));
  // The same 30.0 that the strict reading has just accepted. Lenient reading is thus not a
  // superset of strict reading, and switching a caller from one to the other can make accepted
  // input fail.
  auto lenient = readJson<SaveProjectCheckSettingsInput>(*fraction, JsonKeys::lenient);
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().text(), R"(поле "settings": поле "depth": ожидается целое число)");
}

TEST(ModelJson, LocalConfigSkipsKeysOfNewerVersions) {
  // Goes through the same strict `read` as the other records, yet "future" is accepted, so the
  // exemption belongs to LocalConfig itself and not to the caller. A wrong type is still an error.
  auto config = read<LocalConfig>(R"({"syncPath":"/s","deviceId":"device-1","future":true})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->syncPath, "/s");
  EXPECT_EQ(config->deviceId, "device-1");
  auto wrong = read<LocalConfig>(R"({"syncPath":1})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), R"(поле "syncPath": ожидается строка)");
}

TEST(ModelCheckSources, ForEngineMatchesExactWordsOnly) {
  // Constant, so forEngine must be callable on a record that may not be changed. An unknown word,
  // a different case or an empty word gives an empty list and no error, so a misspelt engine looks
  // the same as one without sources.
  const CheckSources sources = filledSources();
  EXPECT_EQ(sources.forEngine("yandex"), (std::vector<std::string>{"xmlriver", "xmlproxy"}));
  EXPECT_EQ(sources.forEngine("google"), (std::vector<std::string>{"xmlstock"}));
  EXPECT_EQ(sources.forEngine("frequency"), (std::vector<std::string>{"xmlriver"}));
  EXPECT_TRUE(sources.forEngine("Yandex").empty());
  EXPECT_TRUE(sources.forEngine("").empty());
}

TEST(ModelKeywordRow, ColumnsByEngineWord) {
  // Compares addresses, not contents: both lookups must return pointers into this very row, so
  // that a change through them lands in the row. They are valid only as long as the row is.
  KeywordRow row;
  // A constant view of the same row, used to reach the const versions of the two lookups.
  const KeywordRow& shown = row;
  EXPECT_EQ(row.search("yandex"), &row.yandex);
  EXPECT_EQ(row.search("google"), &row.google);
  // The frequency is a cell but not a search engine, so search() gives null for it while cell()
  // finds it. Callers that accept any engine word have to handle the null.
  EXPECT_EQ(row.search("frequency"), nullptr);
  EXPECT_EQ(shown.cell("yandex"), &row.yandex);
  EXPECT_EQ(shown.cell("google"), &row.google);
  EXPECT_EQ(shown.cell("frequency"), &row.frequency);
  for (const char* other : {"Yandex", "", "bing"}) {
    EXPECT_EQ(row.cell(other), nullptr) << other;
    EXPECT_EQ(shown.search(other), nullptr) << other;
  }
}

// ---- the status word of a cell ----

TEST(ModelCellStatus, PositionRules) {
  struct Case {
    // Whether a stored result exists matters only when the stored word and the error are both
    // blank and there is no position: without a result that means not_checked, with one it means
    // not_found.
    bool exists;
    std::optional<std::int64_t> position;
    const char* error;
    const char* stored;
    const char* want;
  };
  // An error text wins over everything, even a position with a stored "found". With no stored word
  // the position decides: 4 is found, 0 is not_checked. A stored "found" without a position falls
  // back to not_checked, and so does an unknown word, but a stored "not_found" stands even beside
  // position 7.
  const Case cases[] = {
      {false, std::nullopt, "", "", "not_checked"},
      {true, std::nullopt, "", "", "not_found"},
      {true, 4, "", "", "found"},
      {true, 4, "сбой", "", "error"},
      {true, 4, "сбой", "found", "error"},
      {true, std::nullopt, "", "weird", "not_checked"},
      {true, std::nullopt, "", "error", "error"},
      {true, 0, "", "", "not_checked"},
      {true, std::nullopt, "", "found", "not_checked"},
      {true, 7, "", "not_found", "not_found"},
      {false, std::nullopt, "сбой", "", "error"},
      {false, 3, "", "found", "found"},
  };
  // Both search engines follow the same table; only the frequency has rules of its own, in the
  // next test.
  for (const char* engine : {"yandex", "google"}) {
    for (const auto& [exists, position, error, stored, want] : cases) {
      EXPECT_EQ(cellStatus(engine, {exists, position, error, stored}), want)
          << engine << " " << exists << " " << position.value_or(-1) << " '" << error << "' '"
          << stored << "'";
    }
  }
}

// A frequency cannot be "not found" the way a page can: where a position would give that word,
// this gives not_checked, even if "not_found" is what was stored. Zero counts as a real answer and
// reads as found, whereas -1 does not.
TEST(ModelCellStatus, FrequencyNeverReadsNotFound) {
  struct Case {
    bool exists;
    std::optional<std::int64_t> value;
    const char* error;
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {true, std::nullopt, "", "", "not_checked"},
      {true, 0, "", "", "found"},
      {true, 90, "сбой", "", "error"},
      {true, 90, "", "not_found", "not_checked"},
      {true, std::nullopt, "", "found", "not_checked"},
      {true, -1, "", "", "not_checked"},
      {false, std::nullopt, "", "", "not_checked"},
      {true, std::nullopt, "", "error", "error"},
  };
  // The message shows -9 for a missing value, because -1 is itself one of the cases and would be
  // ambiguous.
  for (const auto& [exists, value, error, stored, want] : cases) {
    EXPECT_EQ(cellStatus("frequency", {exists, value, error, stored}), want)
        << value.value_or(-9) << " '" << stored << "'";
  }
}

TEST(ModelCellStatus, TheWordOutlivesTheFacts) {
  // Nine characters, and so is the replacement below. If the returned view pointed into this
  // string, it would now show x's; the word must refer to text that does not belong to the caller.
  std::string stored = "not_found";
  const std::string_view word = cellStatus("yandex", {true, std::nullopt, "", stored});
  stored = "xxxxxxxxx";
  EXPECT_EQ(word, "not_found");
}

// ---- MessagePack ----

std::string hex(const std::string& bytes) {
  // Bytes are taken as unsigned: a plain char of 0x80 or more could be negative, and the shift
  // would then index outside the digits.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  // Takes the digits in pairs, so "81a269" gives three bytes. The condition i + 1 < size drops a
  // lone last digit and also makes an empty text give no bytes.
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Returns the keys in the order they were packed, because the entries are walked as a plain array
// and nothing is sorted. The input must be a map: the union member is read without looking at the
// type first. The names are copied out, so they do not depend on the handle.
std::vector<std::string> mapKeys(const std::string& packed) {
  auto handle = msgpack::unpack(packed.data(), packed.size());
  std::vector<std::string> keys;
  const msgpack::object& o = handle.get();
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    keys.emplace_back(o.via.map.ptr[i].key.as<std::string>());
  }
  return keys;
}

TEST(ModelMsgpack, WritesLiteralBytes) {
  // {"phrase":"k","active":true,"color":"#fff"}
  EXPECT_EQ(hex(toMsgpack(ImportedKeyword{"k", true, "#fff"})),
            "83a6706872617365a16ba6616374697665c3a5636f6c6f72a423666666");
  // {"mode":"basic","region_ids":[213],"devices":[]}: integers in their shortest form.
  EXPECT_EQ(hex(toMsgpack(WordstatSettings{"basic", {213}, {}})),
            "83a46d6f6465a56261736963aa726567696f6e5f69647391ccd5a76465766963657390");
}

// Every record's packed bytes, empty and filled, as sync packages and stored blobs hold them.
TEST(ModelMsgpack, WritesLiteralBytesOfEveryRecord) {
  ReportCellCorrection correction = filledCorrection();
  // Set to a non-zero value so that packing it by mistake would change the bytes.
  correction.keywordId = 42;  // local to this database: never packed
  // A project between empty and filled: the settings, the parent and the tree are taken away while
  // the rest stays. It proves that these keys drop out one at a time and that the entry count of
  // the map is adjusted to match.
  ImportedProject partial = filledProject();
  partial.checkSettings.reset();
  partial.parentId.clear();
  partial.treeNodes.clear();
  partial.includeSubdomains = true;
  struct Case {
    // The bytes are kept as hex so that a mismatch can be read in the test log. Changing an
    // expected text here means that blobs already stored in the old form differ from what is now
    // written.
    const char* name;
    std::string packed;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"ProjectCheckSettings empty", toMsgpack(ProjectCheckSettings{}),
       "89a679616e646578c2a6676f6f676c65c2a96672657175656e6379c2a5646570746800ab73656172"
       "63685f6d6f6465a0ab736d6172745f7265747279c2b07665726966795f6e6f745f666f756e64c2a8"
       "776f72647374617483a46d6f6465a0aa726567696f6e5f69647390a76465766963657390a7736f75"
       "7263657383a679616e64657890a6676f6f676c6590a96672657175656e637990"},
      {"ProjectCheckSettings filled", toMsgpack(filledSettings()),
       "89a679616e646578c3a6676f6f676c65c2a96672657175656e6379c3a564657074681eab73656172"
       "63685f6d6f6465a46175746fab736d6172745f7265747279c2b07665726966795f6e6f745f666f75"
       "6e64c3a8776f72647374617483a46d6f6465a56578616374aa726567696f6e5f69647391ccd5a764"
       "65766963657392a76465736b746f70a570686f6e65a7736f757263657383a679616e64657892a878"
       "6d6c7269766572a8786d6c70726f7879a6676f6f676c6591a8786d6c73746f636ba9667265717565"
       "6e637991a8786d6c7269766572"},
      {"ProjectCheckSettings defaults", toMsgpack(defaultProjectCheckSettings()),
       "89a679616e646578c3a6676f6f676c65c3a96672657175656e6379c3a5646570746864ab73656172"
       "63685f6d6f6465a46c697665ab736d6172745f7265747279c3b07665726966795f6e6f745f666f75"
       "6e64c3a8776f72647374617483a46d6f6465a56261736963aa726567696f6e5f69647390a7646576"
       "6963657390a7736f757263657383a679616e64657890a6676f6f676c6590a96672657175656e6379"
       "90"},
      {"WordstatSettings empty", toMsgpack(WordstatSettings{}),
       "83a46d6f6465a0aa726567696f6e5f69647390a76465766963657390"},
      {"WordstatSettings filled", toMsgpack(filledWordstat()),
       "83a46d6f6465a56578616374aa726567696f6e5f69647391ccd5a76465766963657392a76465736b"
       "746f70a570686f6e65"},
      {"CheckSources empty", toMsgpack(CheckSources{}),
       "83a679616e64657890a6676f6f676c6590a96672657175656e637990"},
      {"CheckSources filled", toMsgpack(filledSources()),
       "83a679616e64657892a8786d6c7269766572a8786d6c70726f7879a6676f6f676c6591a8786d6c73"
       "746f636ba96672657175656e637991a8786d6c7269766572"},
      {"TreeNode empty", toMsgpack(TreeNode{}),
       "86a26964a0a9706172656e745f6964a0aa736f72745f6f7264657200a46e616d65a0a470617468a0"
       "aa70726f6a6563745f6964a0"},
      {"TreeNode filled", toMsgpack(filledNode()),
       "86a26964a26e31a9706172656e745f6964a4726f6f74aa736f72745f6f7264657201a46e616d65a1"
       "4ea470617468a3412f4eaa70726f6a6563745f6964a27031"},
      {"ReportCellCorrection empty", toMsgpack(ReportCellCorrection{}),
       "8ca6706872617365a0a6656e67696e65a0a8706f736974696f6ec0a96672657175656e6379c0a375"
       "726ca0a870726f7669646572a0ab6475726174696f6e5f6d73d30000000000000000a56572726f72"
       "a0a6737461747573a0a5646570746800ab7265766973696f6e5f6e73d30000000000000000a86576"
       "656e745f6964a0"},
      {"ReportCellCorrection filled", toMsgpack(correction),
       "8ca6706872617365a27068a6656e67696e65a679616e646578a8706f736974696f6e04a966726571"
       "75656e6379cd012ca375726caa68747470733a2f2f612fa870726f7669646572a8786d6c72697665"
       "72ab6475726174696f6e5f6d73d3000000000000004da56572726f72a165a6737461747573a5666f"
       "756e64a5646570746832ab7265766973696f6e5f6e73d318867251f555cd15a86576656e745f6964"
       "d920303132333435"
       "3637383961626364656630313233343536373839616263646566"},
      {"ImportedKeyword empty", toMsgpack(ImportedKeyword{}),
       "83a6706872617365a0a6616374697665c2a5636f6c6f72a0"},
      {"ImportedKeyword filled", toMsgpack(filledKeyword()),
       "83a6706872617365a16ba6616374697665c3a5636f6c6f72a723666666666666"},
      {"ImportedProject empty", toMsgpack(ImportedProject{}),
       "8aa26964a0a46e616d65a0a6646f6d61696ea0aa67726f75705f70617468a0ab736f757263655f70"
       "617468a0b079616e6465785f726567696f6e5f696400ad79616e6465785f726567696f6ea0b0676f"
       "6f676c655f726567696f6e5f696400ad676f6f676c655f726567696f6ea0a86b6579776f72647390"},
      {"ImportedProject filled", toMsgpack(filledProject()),
       "de0012ae636865636b5f73657474696e677389a679616e646578c3a6676f6f676c65c2a966726571"
       "75656e6379c3a564657074681eab7365617263685f6d6f6465a46175746fab736d6172745f726574"
       "7279c2b07665726966795f6e6f745f666f756e64c3a8776f72647374617483a46d6f6465a5657861"
       "6374aa726567696f6e5f69647391ccd5a76465766963657392a76465736b746f70a570686f6e65a7"
       "736f757263657383a679616e64657892a8786d6c7269766572a8786d6c70726f7879a6676f6f676c"
       "6591a8786d6c73746f636ba96672657175656e637991a8786d6c7269766572a26964a170a46e616d"
       "65a16ea6646f6d61696ea164aa67726f75705f70617468a167a9706172656e745f6964a166aa736f"
       "72745f6f7264657202a5636f6c6f72a723303030303030aa747265655f6e6f6465739186a26964a2"
       "6e31a9706172656e745f6964a4726f6f74aa736f72745f6f7264657201a46e616d65a14ea4706174"
       "68a3412f4eaa70726f6a6563745f6964a27031ab736f757263655f70617468a173b079616e646578"
       "5f726567696f6e5f6964ccd5ad79616e6465785f726567696f6ea27972b0676f6f676c655f726567"
       "696f6e5f696401ad676f6f676c655f726567696f6ea26772b1676f6f676c655f636f756e7472795f"
       "6964cd0a53b3726567696f6e5f6e656564735f726576696577c3b2696e636c7564655f737562646f"
       "6d61696e73c2a86b6579776f7264739183a6706872617365a16ba6616374697665c3a5636f6c6f72"
       "a723666666666666"},
      {"ImportedProject partly filled", toMsgpack(partial),
       "8fa26964a170a46e616d65a16ea6646f6d61696ea164aa67726f75705f70617468a167aa736f7274"
       "5f6f7264657202a5636f6c6f72a723303030303030ab736f757263655f70617468a173b079616e64"
       "65785f726567696f6e5f6964ccd5ad79616e6465785f726567696f6ea27972b0676f6f676c655f72"
       "6567696f6e5f696401ad676f6f676c655f726567696f6ea26772b1676f6f676c655f636f756e7472"
       "795f6964cd0a53b3726567696f6e5f6e656564735f726576696577c3b2696e636c7564655f737562"
       "646f6d61696e73c3a86b6579776f7264739183a6706872617365a16ba6616374697665c3a5636f6c"
       "6f72a723666666666666"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares every byte, so the order of the keys and the chosen integer width matter, not only
    // the values. Two writers that a reader would treat alike can still fail here.
    EXPECT_EQ(hex(c.packed), c.hex);
  }
}

// Repeats part of what the byte test covers, but in readable form: when a key is renamed or moved,
// this shows which one. The names use underscores, unlike the JSON form, where the same field is
// for example "groupPath" and not "group_path".
TEST(ModelMsgpack, KeysOfEveryRecord) {
  struct Case {
    const char* name;
    std::string packed;
    std::vector<std::string> keys;
  };
  // An empty project packs 10 keys and a filled one 18. The eight that can vanish are
  // check_settings, parent_id, sort_order, color, tree_nodes, google_country_id,
  // region_needs_review and include_subdomains. The other records here are packed empty and still
  // show their full set of keys.
  const std::vector<Case> cases = {
      {"ProjectCheckSettings",
       toMsgpack(ProjectCheckSettings{}),
       {"yandex", "google", "frequency", "depth", "search_mode", "smart_retry", "verify_not_found",
        "wordstat", "sources"}},
      {"WordstatSettings", toMsgpack(WordstatSettings{}), {"mode", "region_ids", "devices"}},
      {"CheckSources", toMsgpack(CheckSources{}), {"yandex", "google", "frequency"}},
      {"TreeNode",
       toMsgpack(TreeNode{}),
       {"id", "parent_id", "sort_order", "name", "path", "project_id"}},
      {"ReportCellCorrection",
       toMsgpack(ReportCellCorrection{}),
       {"phrase", "engine", "position", "frequency", "url", "provider", "duration_ms", "error",
        "status", "depth", "revision_ns", "event_id"}},
      {"ImportedKeyword", toMsgpack(ImportedKeyword{}), {"phrase", "active", "color"}},
      {"ImportedProject empty",
       toMsgpack(ImportedProject{}),
       {"id", "name", "domain", "group_path", "source_path", "yandex_region_id", "yandex_region",
        "google_region_id", "google_region", "keywords"}},
      {"ImportedProject filled",
       toMsgpack(filledProject()),
       {"check_settings", "id", "name", "domain", "group_path", "parent_id", "sort_order", "color",
        "tree_nodes", "source_path", "yandex_region_id", "yandex_region", "google_region_id",
        "google_region", "google_country_id", "region_needs_review", "include_subdomains",
        "keywords"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapKeys(c.packed), c.keys);
  }
}

TEST(ModelMsgpack, AbsentOptionalIsNil) {
  ReportCellCorrection cell = filledCorrection();
  // Position is the third key, hence index 2 below. The key must stay in the map with a nil value;
  // dropping it would shift the entries and change the map's size.
  cell.position.reset();
  auto handle = msgpack::unpack(toMsgpack(cell).data(), toMsgpack(cell).size());
  const msgpack::object& o = handle.get();
  // Checks the key before its value, so a reordered record stops here and does not go on to test
  // some other field.
  ASSERT_EQ(o.via.map.ptr[2].key.as<std::string>(), "position");
  EXPECT_EQ(o.via.map.ptr[2].val.type, msgpack::type::NIL);
}

template <typename T, typename ReadFn> bool msgpackRoundTrip(const T& value, ReadFn readFn) {
  // The limits are passed explicitly because a default argument is lost once a function is called
  // through a parameter. A refused read gives false just like a wrong value, so a failure here
  // does not show the reason.
  auto back = readFn(toMsgpack(value), MsgpackLimits{});
  return back && *back == value;
}

TEST(ModelMsgpack, RoundTripsEveryRecord) {
  ProjectCheckSettings settings = defaultProjectCheckSettings();
  EXPECT_TRUE(msgpackRoundTrip(settings, projectCheckSettingsFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledSettings(), projectCheckSettingsFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(ProjectCheckSettings{}, projectCheckSettingsFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledWordstat(), wordstatSettingsFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledSources(), checkSourcesFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledNode(), treeNodeFromMsgpack));
  // A negative sort order with empty texts around it: the sign has to survive, and empty texts
  // must come back empty.
  EXPECT_TRUE(msgpackRoundTrip(TreeNode{"n", "", -5, "", "", ""}, treeNodeFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledCorrection(), reportCellCorrectionFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(ReportCellCorrection{}, reportCellCorrectionFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledKeyword(), importedKeywordFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(filledProject(), importedProjectFromMsgpack));
  EXPECT_TRUE(msgpackRoundTrip(ImportedProject{}, importedProjectFromMsgpack));
  // Complements filledProject, where the flag is a present false and the settings are given.
  // Together with the empty project this covers the flag as absent, false and true.
  ImportedProject subdomainsOn = filledProject();
  subdomainsOn.includeSubdomains = true;
  subdomainsOn.checkSettings.reset();
  EXPECT_TRUE(msgpackRoundTrip(subdomainsOn, importedProjectFromMsgpack));
}

TEST(ModelMsgpack, CorrectionNeverCarriesTheLocalKeywordId) {
  ReportCellCorrection cell = filledCorrection();
  cell.keywordId = 42;
  // The id read back is 0 and not 42, so whoever applies a correction has to find the keyword by
  // other fields, such as the phrase, which does travel.
  auto back = reportCellCorrectionFromMsgpack(toMsgpack(cell));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->keywordId, 0);
  EXPECT_EQ(back->phrase, "ph");
}

// Lets a test write MessagePack by hand, including shapes that toMsgpack does not produce. The
// packer does not check counts: pack_map(n) must be followed by exactly n keys and n values. The
// result is copied with its length, since packed bytes may contain zeros.
std::string packWith(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& body) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> p(buffer);
  body(p);
  return std::string(buffer.data(), buffer.size());
}

TEST(ModelMsgpack, IgnoresUnknownKeysAndTakesNilAsEmpty) {
  std::string packed = packWith([](auto& p) {
    p.pack_map(4);
    p.pack(std::string("id"));
    p.pack(std::string("n1"));
    p.pack(std::string("added_later"));
    // The value of the unknown key is a container on purpose of this check: the reader has to skip
    // both elements to arrive at "sort_order". Skipping only one item would leave it in the middle
    // of the array.
    p.pack_array(2);
    p.pack(1);
    p.pack(2);
    p.pack(std::string("sort_order"));
    // Nil stands for an integer here, and the field keeps its empty value 0 without a type error.
    // The keys that are missing altogether, such as "path", end up the same way.
    p.pack_nil();
    p.pack(std::string("name"));
    p.pack(std::string("N"));
  });
  auto node = treeNodeFromMsgpack(packed);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(*node, (TreeNode{"n1", "", 0, "N", "", ""}));
}

TEST(ModelMsgpack, RefusesMalformedAndHostileInput) {
  struct Case {
    // `bytes` may hold zeros and incomplete data, so it is a std::string with its own length; an
    // empty one is a valid case and reads as cut short.
    const char* name;
    std::string bytes;
    const char* error;
  };
  auto node = [](const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& body) {
    return packWith(body);
  };
  // Forty levels must be too many for the default limits. Depth has to be counted while unpacking,
  // because the outermost value is no map either, yet the expected error speaks of nesting.
  std::string deep(40, '\x91');  // forty nested one-element arrays
  // Closes the innermost array with a nil, so the input is complete and depth is the only thing
  // wrong with its structure.
  deep += '\xc0';
  // The messages come in two groups. Those beginning with "неверный MessagePack" are about the
  // bytes themselves: lengths, depth, truncation, leftovers. The others come from well-formed data
  // that is not the expected record, such as a wrong key or field type.
  const std::vector<Case> cases = {
      // A map header declaring 4,294,967,295 entries in five bytes.
      {"huge map header", unhex("dfffffffff"), "неверный MessagePack: слишком большой словарь"},
      // Within the array limit, but far more elements than the bytes could hold.
      {"forged array length", unhex("dd000f4240"),
       "неверный MessagePack: длина больше самих данных"},
      {"forged nested length", unhex("81a16ddd000f4240c0"),
       "неверный MessagePack: длина больше самих данных"},
      {"huge string header", unhex("dbffffffff"), "неверный MessagePack: данные обрываются"},
      {"too deep", deep, "неверный MessagePack: слишком глубокая вложенность"},
      {"cut short", unhex("81a269"), "неверный MessagePack: данные обрываются"},
      {"empty", "", "неверный MessagePack: данные обрываются"},
      {"trailing bytes", toMsgpack(filledNode()) + "\xc0",
       "неверный MessagePack: лишние данные после записи"},
      {"reserved byte", unhex("c1"), "неверный MessagePack: недопустимые данные"},
      {"not a map", unhex("90"), "ожидается словарь"},
      {"integer key", node([](auto& p) {
         p.pack_map(1);
         p.pack(1);
         p.pack(2);
       }),
       "ожидается строковый ключ"},
      {"duplicate key", node([](auto& p) {
         // Both entries are valid on their own. The second one is refused and does not replace the
         // first, so the result never depends on which of two values a reader happens to prefer.
         p.pack_map(2);
         p.pack(std::string("id"));
         p.pack(std::string("a"));
         p.pack(std::string("id"));
         p.pack(std::string("b"));
       }),
       R"(повторяющийся ключ "id")"},
      {"text for integer", node([](auto& p) {
         p.pack_map(1);
         p.pack(std::string("sort_order"));
         // The digit is packed as text and is not converted, just as the JSON reader refuses "100"
         // for a depth.
         p.pack(std::string("1"));
       }),
       R"(поле "sort_order": ожидается целое число)"},
      {"unsigned beyond int64", node([](auto& p) {
         p.pack_map(1);
         p.pack(std::string("sort_order"));
         // A valid MessagePack integer, but above the signed 64-bit maximum. It must be refused,
         // since a plain conversion would turn it into -1.
         p.pack_uint64(18446744073709551615u);
       }),
       R"(поле "sort_order": ожидается целое число)"},
      // {"sort_order": 1.0} as a float64: MessagePack is typed, so a whole float is refused too.
      {"float for integer", unhex("81aa736f72745f6f72646572cb3ff0000000000000"),
       R"(поле "sort_order": ожидается целое число)"},
      {"binary for text", node([](auto& p) {
         p.pack_map(1);
         p.pack(std::string("name"));
         // Binary and text are separate types in MessagePack. Even a single printable byte is
         // refused as a name when it comes as binary.
         p.pack_bin(1);
         p.pack_bin_body("x", 1);
       }),
       R"(поле "name": ожидается строка)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree node stands in for the other records, and no limits are passed, so the cases that
    // depend on them test the default ones.
    auto result = treeNodeFromMsgpack(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST(ModelMsgpack, NestedErrorsNameTheirPath) {
  std::string packed = packWith([](auto& p) {
    p.pack_map(1);
    p.pack(std::string("tree_nodes"));
    p.pack_array(1);
    p.pack_map(1);
    p.pack(std::string("name"));
    // A boolean where the node's name should be text. The error has to lead to it from the
    // outermost record: the list, the element's index from 0, then the field, all with the packed
    // spelling "tree_nodes".
    p.pack(true);
  });
  auto project = importedProjectFromMsgpack(packed);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(),
            R"(поле "tree_nodes": элемент 0: поле "name": ожидается строка)");
}

TEST(ModelMsgpack, LimitsAreTheCallers) {
  MsgpackLimits tight;
  // The yandex list of filledSources has two entries and so exceeds this limit, while the google
  // and frequency lists with one entry each do not. The same bytes pass with the default limits in
  // RoundTripsEveryRecord, so the refusal comes from the caller's value.
  tight.maxArray = 1;
  auto sources = checkSourcesFromMsgpack(toMsgpack(filledSources()), tight);
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().text(), "неверный MessagePack: слишком длинный массив");
}

}  // namespace
}  // namespace talvex::model

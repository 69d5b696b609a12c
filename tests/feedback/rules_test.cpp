/*
 * Checks the rules that decide which feedback forms, payloads, receipts and identifiers are
 * accepted, along with the diagnostics builder, the time format and the JSON reading and writing.
 * Most tests are tables: a case makes one change to a valid value from the fixture and names the
 * exact error expected, with an empty text for success. Because error texts are compared whole,
 * the tables also fix which rule answers first when several could. The builder's output is passed
 * to the payload rules too, so the two sides cannot drift apart unnoticed.
 */
#include "feedback/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "feedback/json.h"
#include "fixture.h"

namespace talvex::feedback::testing {
namespace {

// Counts pieces, not bytes: 140 copies of a Cyrillic letter are 280 bytes in UTF-8, which is how
// the table tells a limit in characters from one in bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

// Runs the same form through both modes. Lenient lets unfinished input pass: a short title or
// description and a malformed e-mail. Maximum lengths, control characters, type and category are
// refused in both modes.
TEST(FeedbackFormRules, Table) {
  struct Case {
    const char* name;
    std::function<void(FeedbackInput&)> change;
    const char* lenient;  // expected error, "" for none
    const char* strict;
  };
  const char* tooLong = "Название: до 140 символов, описание: до 4000, email: до 254";
  const char* control = "Удалите управляющие символы из сообщения";
  const char* badEmail = "Проверьте контактный email";
  // Limits are tried on both sides: 140 and 141 characters for the title, 4000 and 4001 for the
  // description, 254 and 255 for the e-mail (64 + 1 + 186 + 3 = 254). Minimums count after
  // trimming, so a two-letter title padded with blanks is still too short. Tab, CR and LF are
  // allowed in the description, while form feed, DEL and NUL are refused. The NUL case passes the
  // length 7 explicitly, as the string would otherwise end after "a". An e-mail must be a bare
  // address, or blank.
  const Case cases[] = {
      {"valid", [](FeedbackInput&) {}, "", ""},
      {"140 Cyrillic characters", [](FeedbackInput& f) { f.title = repeat("ж", 140); }, "", ""},
      {"141 Cyrillic characters", [](FeedbackInput& f) { f.title = repeat("ж", 141); }, tooLong,
       tooLong},
      {"title of two characters", [](FeedbackInput& f) { f.title = "Ой"; }, "",
       "Добавьте название: хотя бы 3 символа"},
      {"title short once trimmed", [](FeedbackInput& f) { f.title = "  Ой \n"; }, "",
       "Добавьте название: хотя бы 3 символа"},
      {"description of 19 characters", [](FeedbackInput& f) { f.description = repeat("я", 19); },
       "", "Опишите сообщение: хотя бы 20 символов"},
      {"description of 4000 characters",
       [](FeedbackInput& f) { f.description = repeat("я", 4000); }, "", ""},
      {"description of 4001 characters",
       [](FeedbackInput& f) { f.description = repeat("я", 4001); }, tooLong, tooLong},
      {"tabs and line breaks",
       [](FeedbackInput& f) { f.description = "Шаги:\n\t1. открыть отчёт\r\n\t2. проверить"; }, "",
       ""},
      {"form feed", [](FeedbackInput& f) { f.description = "Шаги воспроизведения\fстраница 2"; },
       control, control},
      {"DEL in the title", [](FeedbackInput& f) { f.title = "Позиции\x7f"; }, control, control},
      {"NUL in the e-mail", [](FeedbackInput& f) { f.contactEmail = std::string("a\0@b.ru", 7); },
       control, control},
      {"e-mail of 254 bytes",
       [](FeedbackInput& f) { f.contactEmail = repeat("a", 64) + "@" + repeat("b", 186) + ".ru"; },
       "", ""},
      {"e-mail of 255 bytes",
       [](FeedbackInput& f) { f.contactEmail = repeat("a", 64) + "@" + repeat("b", 187) + ".ru"; },
       tooLong, tooLong},
      {"display name", [](FeedbackInput& f) { f.contactEmail = "Иван <ivan@example.com>"; }, "",
       badEmail},
      {"angle brackets only", [](FeedbackInput& f) { f.contactEmail = "<ivan@example.com>"; }, "",
       badEmail},
      {"two addresses",
       [](FeedbackInput& f) { f.contactEmail = "ivan@example.com, petr@example.com"; }, "",
       badEmail},
      {"a comment", [](FeedbackInput& f) { f.contactEmail = "ivan@example.com (Иван)"; }, "",
       badEmail},
      {"quoted local part",
       [](FeedbackInput& f) { f.contactEmail = "\"ivan petrov\"@example.com"; }, "", badEmail},
      {"no at sign", [](FeedbackInput& f) { f.contactEmail = "ivan.example.com"; }, "", badEmail},
      {"double dot", [](FeedbackInput& f) { f.contactEmail = "ivan..petrov@example.com"; }, "",
       badEmail},
      {"tagged address",
       [](FeedbackInput& f) { f.contactEmail = "ivan.petrov+seo@mail.example.ru"; }, "", ""},
      {"empty e-mail", [](FeedbackInput& f) { f.contactEmail = "  "; }, "", ""},
      {"unknown type", [](FeedbackInput& f) { f.type = "question"; }, "Выберите ошибку или идею",
       "Выберите ошибку или идею"},
      {"unknown category", [](FeedbackInput& f) { f.category = "billing"; },
       "Выберите тему сообщения", "Выберите тему сообщения"},
      {"type before length",
       [](FeedbackInput& f) {
         // Two faults at once: the type is reported, so it has to be checked before the lengths.
         f.type = "";
         f.title = repeat("ж", 141);
       },
       "Выберите ошибку или идею", "Выберите ошибку или идею"},
  };
  for (const auto& [name, change, lenient, strict] : cases) {
    // A new form for each case, so one change cannot reach the next.
    FeedbackInput form = validForm();
    change(form);
    for (bool isStrict : {false, true}) {
      auto got = feedbackNormalizeInput(isStrict, form);
      const std::string want = isStrict ? strict : lenient;
      if (want.empty()) {
        // The text after << is evaluated only when the check fails, so error() is not read from a
        // successful result.
        EXPECT_TRUE(got.has_value())
            << name << (isStrict ? " (strict): " : ": ") << got.error().text();
      } else {
        ASSERT_FALSE(got.has_value()) << name << (isStrict ? " (strict)" : "");
        EXPECT_EQ(got.error().text(), want) << name << (isStrict ? " (strict)" : "");
      }
    }
  }
}

// Type and category are trimmed before they are compared with the allowed words; otherwise " idea
// " would be refused.
TEST(FeedbackFormRules, TrimsTheTextsAndKeepsTheFlag) {
  FeedbackInput form = validForm();
  form.type = " idea ";
  form.category = "\tother\n";
  // Ends in U+3000, the ideographic space, so trimming has to know Unicode blanks and not only the
  // ASCII ones.
  form.title = "  Новый отчёт \u3000";
  form.contactEmail = " ivan@example.com ";
  form.includeDiagnostics = true;
  auto got = feedbackNormalizeInput(true, form);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->type, "idea");
  EXPECT_EQ(got->category, "other");
  EXPECT_EQ(got->title, "Новый отчёт");
  EXPECT_EQ(got->contactEmail, "ivan@example.com");
  EXPECT_TRUE(got->includeDiagnostics);
}

// Tries the generator and the checker against each other: 200 generated ids must be accepted and
// all differ.
TEST(FeedbackIdentifiers, AreVersionFourUUIDsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = feedbackUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    // Position 14 opens the third group and holds the version digit; position 19 opens the fourth
    // and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_TRUE(isFeedbackIdentifier(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // In order: one digit short, upper case, version 3, a variant digit of 7, a missing dash with
  // the length still 36, and empty. The fifth shows that the length alone is not enough.
  for (const char* bad :
       {"3f2b8c1e-9d4a-4b7e-8c2d-1a2b3c4d5e6", "3F2B8C1E-9D4A-4B7E-8C2D-1A2B3C4D5E6F",
        "3f2b8c1e-9d4a-3b7e-8c2d-1a2b3c4d5e6f", "3f2b8c1e-9d4a-4b7e-7c2d-1a2b3c4d5e6f",
        "3f2b8c1e9d4a-4b7e-8c2d-1a2b3c4d5e6f0", ""}) {
    EXPECT_FALSE(isFeedbackIdentifier(bad)) << bad;
  }
}

constexpr const char* kInstallation = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRequest = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";

// Each case spoils one thing in a payload that is otherwise valid and carries diagnostics.
TEST(FeedbackPayloadRules, Table) {
  struct Case {
    const char* name;
    std::function<void(FeedbackPayload&)> change;
    const char* error;  // "" for none
  };
  // The error tells which layer refused: the envelope with its ids and consent, the time, the
  // version, the form texts, then the diagnostics, counters, services and status words. The short
  // title gets the strict form's message, so a payload is held to the strict rules. Counters may
  // not pass 2147483647, so 2147483648 is the first value refused. For a creation time the
  // fraction is optional.
  const Case cases[] = {
      {"valid without diagnostics", [](FeedbackPayload& p) { p.diagnostics.reset(); }, ""},
      {"valid with diagnostics", [](FeedbackPayload&) {}, ""},
      {"schema 1", [](FeedbackPayload& p) { p.schema = 1; }, "некорректное сообщение"},
      {"other product", [](FeedbackPayload& p) { p.product = "vantrel"; },
       "некорректное сообщение"},
      {"no consent", [](FeedbackPayload& p) { p.consent = false; }, "некорректное сообщение"},
      {"upper-case request id",
       [](FeedbackPayload& p) { p.requestId = "AAAAAAAA-BBBB-4CCC-9DDD-EEEEEEEEEEEE"; },
       "некорректное сообщение"},
      {"empty installation id", [](FeedbackPayload& p) { p.installationId.clear(); },
       "некорректное сообщение"},
      {"an attachment", [](FeedbackPayload& p) { p.attachments = 1; }, "некорректное сообщение"},
      {"creation time", [](FeedbackPayload& p) { p.createdAt = "вчера"; },
       "неверное время \"вчера\""},
      {"creation time without fraction",
       [](FeedbackPayload& p) { p.createdAt = "2026-12-15T20:27:06Z"; }, ""},
      {"two-part version", [](FeedbackPayload& p) { p.appVersion = "0.4"; }, "некорректная версия"},
      {"short title", [](FeedbackPayload& p) { p.title = "Ой"; },
       "Добавьте название: хотя бы 3 символа"},
      {"diagnostics of another version",
       [](FeedbackPayload& p) { p.diagnostics->app.version = "0.4.11"; },
       "некорректная диагностика"},
      {"unknown platform", [](FeedbackPayload& p) { p.diagnostics->app.platform = "plan9"; },
       "некорректная диагностика"},
      {"unknown arch", [](FeedbackPayload& p) { p.diagnostics->app.arch = "riscv64"; },
       "некорректная диагностика"},
      {"another runtime",
       [](FeedbackPayload& p) { p.diagnostics->app.runtimeVersion = "go1.22.4"; },
       "некорректная диагностика"},
      {"beta channel", [](FeedbackPayload& p) { p.diagnostics->app.releaseChannel = "beta"; },
       "некорректная диагностика"},
      {"five services",
       [](FeedbackPayload& p) {
         // The fifth entry repeats xmlriver, yet the error is the one for the block and not the
         // one for a service: the count is checked before the entries.
         p.diagnostics->providers.clear();
         for (const char* id : {"xmlriver", "xmlstock", "xmlproxy", "parsec", "xmlriver"}) {
           FeedbackProviderDiagnostics s;
           s.id = id;
           s.status = "idle";
           p.diagnostics->providers.push_back(s);
         }
       },
       "некорректная диагностика"},
      {"negative job count", [](FeedbackPayload& p) { p.diagnostics->jobs.running = -1; },
       "некорректные счётчики"},
      {"job count past 32 bits", [](FeedbackPayload& p) { p.diagnostics->jobs.done = 2147483648; },
       "некорректные счётчики"},
      {"service twice",
       [](FeedbackPayload& p) { p.diagnostics->providers.push_back(p.diagnostics->providers[0]); },
       "некорректный сервис"},
      {"unknown service", [](FeedbackPayload& p) { p.diagnostics->providers[0].id = "serpapi"; },
       "некорректный сервис"},
      {"service status", [](FeedbackPayload& p) { p.diagnostics->providers[0].status = "busy"; },
       "некорректный сервис"},
      {"counter past 32 bits",
       [](FeedbackPayload& p) { p.diagnostics->providers[0].failedRequests = 2147483648u; },
       "некорректный сервис"},
      {"101 in flight", [](FeedbackPayload& p) { p.diagnostics->providers[0].inFlight = 101; },
       "некорректный сервис"},
      {"update status", [](FeedbackPayload& p) { p.diagnostics->updater.status = "paused"; },
       "некорректный статус"},
      {"sync status", [](FeedbackPayload& p) { p.diagnostics->workspace.status = "idle"; },
       "некорректный статус"},
  };
  FeedbackInput form = validForm();
  // Needed by the changes that reach through p.diagnostics, which would otherwise be empty.
  form.includeDiagnostics = true;
  for (const auto& [name, change, error] : cases) {
    FeedbackPayload p = validPayload(kInstallation, kRequest, form);
    change(p);
    auto st = validateFeedbackPayload(p);
    // Wrapped in a string to look at the text; error is a plain pointer.
    if (std::string(error).empty()) {
      EXPECT_TRUE(st.has_value()) << name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << name;
      EXPECT_EQ(st.error().text(), error) << name;
    }
  }
}

// The builder puts this text in the diagnostics and the rules check it again, so a compiler whose
// version the rules did not accept would make payloads with diagnostics impossible to send.
TEST(FeedbackRuntimeVersion, BuilderAndRulesAgree) {
  const std::string own = feedbackRuntimeVersion();
#if defined(__clang__)
  EXPECT_TRUE(own.starts_with("clang")) << own;
#else
  EXPECT_TRUE(own.starts_with("gcc")) << own;
#endif
  EXPECT_TRUE(isFeedbackRuntimeVersion(own)) << own;
#if !defined(__clang__)
  struct Case {
    const char* text;
    bool valid;
  };
  // Accepted are "gcc" with two or three numbers, and an rc or beta suffix that has its own
  // number. "gcc12" lacks the second number and "gcc12.2.0rc" the number after rc. Packager
  // suffixes such as "-1", upper case and other runtimes are refused.
  for (const auto& [text, valid] :
       {Case{"gcc12.2.0", true}, Case{"gcc12.2", true}, Case{"gcc13.1rc2", true},
        Case{"gcc13.1.0beta1", true}, Case{"gcc12", false}, Case{"GCC12.2.0", false},
        Case{"gcc12.2.0-1", false}, Case{"gcc12.2.0rc", false}, Case{"go1.22.4", false},
        Case{"gcc.2.0", false}}) {
    EXPECT_EQ(isFeedbackRuntimeVersion(text), valid) << text;
  }
#endif
}

// The id is an upper-case TVX, eight date digits and a twelve-character tail in lower case; seven
// digits, or AB at the end, are refused. The time may carry a fraction and an offset, and a bad
// one is quoted in its own error.
TEST(FeedbackReceiptRules, Table) {
  struct Case {
    const char* id;
    const char* receivedAt;
    const char* error;
  };
  for (const auto& [id, receivedAt, error] :
       {Case{"TVX-20261215-0123456789ab", "2026-12-15T20:27:06Z", ""},
        Case{"TVX-20261215-0123456789ab", "2026-12-15T23:27:06.123456+03:00", ""},
        Case{"TVX-2026121-0123456789ab", "2026-12-15T20:27:06Z", "некорректная квитанция"},
        Case{"TVX-20261215-0123456789AB", "2026-12-15T20:27:06Z", "некорректная квитанция"},
        Case{"tvx-20261215-0123456789ab", "2026-12-15T20:27:06Z", "некорректная квитанция"},
        Case{"TVX-20261215-0123456789ab", "15.12.2026", "неверное время \"15.12.2026\""}}) {
    FeedbackReceipt r{id, receivedAt, false};
    auto st = validateFeedbackReceipt(r);
    if (std::string(error).empty()) {
      EXPECT_TRUE(st.has_value()) << id << " " << receivedAt;
    } else {
      ASSERT_FALSE(st.has_value()) << id << " " << receivedAt;
      EXPECT_EQ(st.error().text(), error);
    }
  }
}

// Feeds the builder repeated, unknown and out-of-range values and checks that it drops or clamps
// them instead of failing.
TEST(FeedbackDiagnosticsBuilder, KeepsOneEntryPerKnownServiceWithClampedCounters) {
  // Name and user are filled in so that the search at the end has something to find if the builder
  // ever copied them.
  auto service = [](const char* id, const char* status) {
    model::ProviderSummary s;
    s.id = id;
    s.name = "Имя " + std::string(id);
    s.user = "user-7";
    s.status = status;
    s.enabled = true;
    return s;
  };
  // serpapi is not a known service and is left out. xmlriver comes twice and the first entry wins,
  // so its status stays "ready" and not "error". Six entries thus become four.
  std::vector<model::ProviderSummary> services = {
      service("xmlriver", "ready"), service("serpapi", "ready"),   service("xmlstock", "weird"),
      service("xmlriver", "error"), service("xmlproxy", "paused"), service("parsec", "idle")};
  // Values on both sides of the ranges: 3000000000 comes out as 2147483647, -1 as 0, and 500 as
  // 100.
  services[0].successfulRequests = 3000000000u;
  services[0].failedRequests = 7;
  services[0].inFlight = -1;
  services[0].maxConcurrency = 500;
  // Index 2 is xmlstock here but index 1 in the result, because serpapi before it is dropped.
  services[2].inFlight = 12;

  std::vector<model::JobInfo> jobs(6);
  jobs[0].status = "running";
  jobs[1].status = "running";
  jobs[2].status = "cancelled";
  jobs[3].status = "error";
  jobs[4].status = "completed";  // not one of the counted words
  jobs[5].status = "queued";

  model::SyncInfo sync;
  sync.enabled = true;
  // A path with a user name in it; only the enabled flag and the status of the sync may reach the
  // block.
  sync.path = "/home/ivan/Яндекс.Диск/seo";
  sync.status = "syncing";

  FeedbackDiagnostics d = buildFeedbackDiagnostics(services, jobs, "downloaded", sync);
  // Goes together with appVersion in validPayload: when the program's version changes, both texts
  // have to change, as the rules compare the two versions.
  EXPECT_EQ(d.app.version, "0.4.12");
  EXPECT_EQ(d.app.platform, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(d.app.arch, "amd64");
#endif
  EXPECT_EQ(d.app.releaseChannel, "stable");
  ASSERT_EQ(d.providers.size(), 4u);
  EXPECT_EQ(d.providers[0].id, "xmlriver");
  EXPECT_EQ(d.providers[0].status, "ready");
  EXPECT_EQ(d.providers[0].successfulRequests, 2147483647u);
  EXPECT_EQ(d.providers[0].failedRequests, 7u);
  EXPECT_EQ(d.providers[0].inFlight, 0);
  EXPECT_EQ(d.providers[0].maxConcurrency, 100);
  EXPECT_EQ(d.providers[1].id, "xmlstock");
  // The word "weird" is replaced, but the service itself is kept.
  EXPECT_EQ(d.providers[1].status, "unknown");
  EXPECT_EQ(d.providers[1].inFlight, 12);
  EXPECT_EQ(d.providers[2].id, "xmlproxy");
  EXPECT_EQ(d.providers[3].id, "parsec");
  EXPECT_EQ(d.jobs.running, 2);
  EXPECT_EQ(d.jobs.cancelled, 1);
  EXPECT_EQ(d.jobs.error, 1);
  EXPECT_EQ(d.jobs.queued, 1);
  // The "completed" job is counted nowhere: the word for this counter is "done", and an unlisted
  // status is skipped without an error.
  EXPECT_EQ(d.jobs.done, 0);
  EXPECT_EQ(d.updater.status, "downloaded");
  EXPECT_TRUE(d.workspace.enabled);
  EXPECT_EQ(d.workspace.status, "syncing");

  // Nothing that names the user's things reaches the block.
  const std::string text = dumpJson(toJson(d));
  EXPECT_EQ(text.find("user-7"), std::string::npos) << text;
  EXPECT_EQ(text.find("Имя"), std::string::npos) << text;
  EXPECT_EQ(text.find("Яндекс"), std::string::npos) << text;

  FeedbackInput form = validForm();
  form.includeDiagnostics = true;
  FeedbackPayload p = validPayload(kInstallation, kRequest, form);
  // Puts the built block in place of the fixture's, to show that the clamped values, which sit
  // right on the limits, are accepted by the rules.
  p.diagnostics = d;
  EXPECT_TRUE(validateFeedbackPayload(p).has_value());
}

// Covers an empty update status as well as an unlisted sync word: both become "unknown" instead of
// being passed on, where the payload rules could refuse them.
TEST(FeedbackDiagnosticsBuilder, UnknownStatusWordsBecomeUnknown) {
  model::SyncInfo sync;
  sync.status = "broken";
  FeedbackDiagnostics d = buildFeedbackDiagnostics({}, {}, "", sync);
  EXPECT_TRUE(d.providers.empty());
  EXPECT_EQ(d.updater.status, "unknown");
  EXPECT_EQ(d.workspace.status, "unknown");
  // No services must be written as an empty array, not as null or a missing key.
  EXPECT_NE(dumpJson(toJson(d)).find("\"providers\":[]"), std::string::npos);
}

// The offset is taken off, so 23:27 at +03:00 becomes 20:27Z, and the nine fraction digits are cut
// to three. A whole second still gets .000, which keeps the text the same length.
TEST(FeedbackTimes, UTCWithMilliseconds) {
  auto t = parseRFC3339("2026-12-15T23:27:06.123456789+03:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(formatFeedbackTime(*t), "2026-12-15T20:27:06.123Z");
  auto whole = parseRFC3339("2027-01-01T00:00:00Z");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(formatFeedbackTime(*whole), "2027-01-01T00:00:00.000Z");
}

// Text that plain JSON readers often let pass is refused here: repeated keys, unknown keys, and
// keys that differ only in case.
TEST(FeedbackStrictJSON, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Left without its braces, which are added where it is decoded.
  const std::string receipt =
      R"("id":"TVX-20261215-0123456789ab","receivedAt":"2026-12-15T20:27:06Z","duplicate":false)";
  for (const auto& [name, text, error] : {
           Case{"repeated key", R"({"id":"a","id":"b"})", "повтор поля JSON"},
           Case{"trailing data", R"({"id":"a"} {})", "лишние данные JSON"},
           Case{"closing bracket for a value", R"({"id":})", "некорректный JSON"},
           Case{"unknown key", R"({"id":"a","extra":1})", "неизвестное поле \"extra\""},
           Case{"key of another case", R"({"ID":"a"})", "неизвестное поле \"ID\""},
           Case{"wrong type", R"({"duplicate":"false"})",
                "поле \"duplicate\": ожидается логическое значение"},
       }) {
    // A new receipt each time, so nothing decoded by an earlier case is carried over.
    FeedbackReceipt r;
    auto st = feedbackDecode(text, r);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().text(), error) << name;
  }
  FeedbackReceipt r;
  // A line break after the object is allowed, while the second object in the table was not.
  ASSERT_TRUE(feedbackDecode("{" + receipt + "}\n", r).has_value());
  EXPECT_EQ(r.id, "TVX-20261215-0123456789ab");
  // Compared with a filled optional, so the test fails if the key was skipped and the field left
  // empty.
  EXPECT_EQ(r.duplicate, std::optional<bool>(false));

  // A repeated key deep inside, and integers written with a fraction.
  FeedbackPayload p;
  // The repeat sits two levels down, so the check for repeated keys has to cover nested objects
  // and not just the top one.
  auto nested = feedbackDecode(R"({"schema":2,"diagnostics":{"jobs":{"queued":0,"queued":1}}})", p);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().text(), "повтор поля JSON");
  // 2.0 equals a whole number but is not written as one, and the decoder goes by the way it is
  // written.
  auto fraction = feedbackDecode(R"({"schema":2.0})", p);
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error().text(), "поле \"schema\": ожидается целое число");
}

// Fixes the bytes of a payload, key order included. Absent diagnostics are written as null and
// attachments as an empty array, so no key is left out. The fixture stores this same dump as a
// record's wire, so a change in the layout changes stored messages too.
TEST(FeedbackJSON, PayloadWritesEveryKeyInOrder) {
  FeedbackPayload p = validPayload(kInstallation, kRequest);
  EXPECT_EQ(dumpJson(toJson(p)),
            std::string(R"({"schema":2,"product":"talvex","type":"bug","requestId":")") + kRequest +
                R"(","installationId":")" + kInstallation +
                R"(","createdAt":"2026-12-15T20:27:06.123Z","appVersion":"0.4.12",)"
                R"("category":"positions","title":"Позиции не обновляются",)"
                R"("description":"После проверки позиции в отчёте остаются прежними.",)"
                R"("contactEmail":"ivan@example.com","consent":true,"diagnostics":null,)"
                R"("attachments":[]})");
}

// Unlike feedbackDecode, this reader matches keys in any case, skips unknown ones and takes null
// as an empty text. A value of the wrong type is still refused, and the error names the field.
TEST(FeedbackJSON, FormArgumentIsReadLeniently) {
  auto form = readFeedbackInputArgument(
      Json::parse(R"({"Type":"idea","TITLE":"Экспорт","includeDiagnostics":true,"extra":1,)"
                  R"("contactEmail":null})"));
  ASSERT_TRUE(form.has_value()) << form.error().text();
  EXPECT_EQ(form->type, "idea");
  EXPECT_EQ(form->title, "Экспорт");
  EXPECT_TRUE(form->includeDiagnostics);
  EXPECT_EQ(form->contactEmail, "");
  auto wrong = readFeedbackInputArgument(Json::parse(R"({"title":5})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "поле \"title\": ожидается строка");
}

}  // namespace
}  // namespace talvex::feedback::testing

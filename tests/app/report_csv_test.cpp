/*
 * Checks the CSV report from its smallest pieces up to the saved file. The first tests call the
 * text functions and the whole-view builder directly on hand-made values, so they need no
 * application. The ReportFileTest cases open an application over a store, export through it and
 * compare the result with the builder's report or with the dispatch's JSON answer, byte for byte.
 * Two of them also bound the memory held while rows are read. The last ones pass report text to
 * the save call, with the file dialog replaced by the fixture's fields, which each test sets
 * before the call that reads them.
 */
#include "app/report_csv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/dispatch.h"
#include "app/report_places.h"
#include "app_fixture.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "loopback/loopback.h"
#include "store/source/writer.h"
#include "testkit/allocations/allocations.h"
#include "testkit/sha256.h"

namespace talvex::app {
namespace {

// The first line of a report: a UTF-8 byte order mark, 27 column names and CRLF. Google has one
// column more than Yandex, the country ID, so the two halves of a row differ in length. The golden
// rows below follow this order field by field.
const std::string kHeader =
    "\xEF\xBB\xBF"
    "Проект;Домен;Группа;Дата выбранного съёма;Подпись съёма;Заметка съёма;Запрос;Активен;"
    "Частотность;Регион требует подтверждения;Яндекс: регион;Яндекс: состояние;Яндекс: позиция;"
    "Яндекс: предыдущая позиция;Яндекс: изменение;Яндекс: глубина;Яндекс: URL;Яндекс: ошибка;"
    "Google: регион;Google: страна (ID);Google: состояние;Google: позиция;"
    "Google: предыдущая позиция;Google: изменение;Google: глубина;Google: URL;Google: ошибка\r\n";

// Three keywords that between them reach the row forms the golden test compares. Project fields
// repeat on each row, so the name with a semicolon shows quoting in every one of them.
model::ProjectDetail sampleDetail() {
  model::ProjectDetail d;
  d.project.name = "Окна; двери";
  d.project.domain = "example.com";
  d.project.lastCheckedAt = "2025-03-14T12:05:09+03:00";
  d.project.regionNeedsReview = true;
  d.project.yandexRegion = "Москва";
  d.project.googleRegion = "Лондон";
  d.project.googleCountryId = 2643;

  // Google's status is left empty here while Yandex says "not_checked"; both come out as "Не
  // проверен".
  model::KeywordRow plain;
  plain.phrase = "цена \"окна\"";
  plain.active = true;
  plain.yandex.status = "not_checked";
  d.keywords.push_back(plain);

  // The active flag is left at its default and prints "Нет". Yandex moves from 10 to 7, printed as
  // +3. Google was not found within depth 50, yet its previous position 5 is still printed.
  model::KeywordRow found;
  found.phrase = "  -скидка";
  found.frequency.value = 120;
  found.yandex.status = "found";
  found.yandex.position = 7;
  found.yandex.previous.position = 10;
  found.yandex.depth = 10;
  found.yandex.url = "https://example.com/a?x=1;y=2";
  found.google.status = "not_found";
  found.google.depth = 50;
  found.google.previous.position = 5;
  d.keywords.push_back(found);

  // Yandex has both a found position and an error text. The error wins: the state is "Ошибка", and
  // position and change are blank, while previous position 5 and depth 10 stay. Google's 4 after 4
  // gives the change 0, which is not the same as a blank.
  model::KeywordRow failed;
  failed.phrase = "окна=дёшево";
  failed.active = true;
  failed.yandex.status = "found";
  failed.yandex.position = 3;
  failed.yandex.previous.position = 5;
  failed.yandex.depth = 10;
  failed.yandex.error = "=таймаут";
  failed.google.status = "found";
  failed.google.position = 4;
  failed.google.previous.position = 4;
  failed.google.depth = 100;
  d.keywords.push_back(failed);
  return d;
}

// Compares whole bytes, so column order, quoting, line ends and the formula guard are checked
// together. The guard comes before the quoting: "  -скидка" gets its apostrophe first, no longer
// starts with a space, and so needs no quotes. The change +3 is written without an apostrophe,
// since the guard is for texts and not for computed numbers.
TEST(BuildCSVReport, GoldenBytes) {
  auto report = buildCSVReport("=SUM(1)", "строка\nвторая", sampleDetail());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  // The first seven fields, the same on every row. The label beginning with "=" is guarded, the
  // line feed in the note becomes CRLF inside quotes, and the empty third field is the group.
  const std::string project =
      "\"Окна; двери\";example.com;;2025-03-14T12:05:09+03:00;'=SUM(1);\"строка\r\nвторая\";";
  const std::string expected =
      kHeader + project +
      "\"цена \"\"окна\"\"\";Да;;Да;Москва;Не проверен;;;;;;;Лондон;2643;Не проверен;;;;;;\r\n" +
      project +
      "'  -скидка;Нет;120;Да;Москва;Позиция;7;10;+3;10;\"https://example.com/a?x=1;y=2\";;"
      "Лондон;2643;Не найден в ТОП 50;;5;;50;;\r\n" +
      project +
      "окна=дёшево;Да;;Да;Москва;Ошибка;;5;;10;;'=таймаут;Лондон;2643;Позиция;4;4;0;100;;\r\n";
  EXPECT_EQ(report->content, expected);
  EXPECT_EQ(report->rowCount, 3);
  // The time in the name is converted to UTC: 12:05:09 at +03:00 becomes 09-05-09Z, with hyphens
  // in place of colons.
  EXPECT_EQ(report->filename, "talvex-example.com-2025-03-14_09-05-09Z.csv");
}

// A project without keywords is a valid report and not an error: the header stands alone and the
// row count, which leaves the header out, is 0.
TEST(BuildCSVReport, NoKeywordsGivesHeaderOnly) {
  model::ProjectDetail d;
  d.project.name = "Пусто";
  auto report = buildCSVReport("", "", d);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->content, kHeader);
  EXPECT_EQ(report->rowCount, 0);
}

// A field is quoted for a semicolon, a quote, a line break or a leading space, the no-break space
// included. Inside quotes a lone line feed becomes CRLF, an existing CRLF is not doubled, and a
// lone carriage return is dropped although the field stays quoted. A backslash and dot are quoted
// only as the entire field, so "\.x" stays bare.
TEST(CSVField, QuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\r\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"a\rb", "\"ab\""},
      {" lead", "\" lead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(csvField(c.in), c.out) << c.in;
}

// An apostrophe is put before text that a spreadsheet could take for a formula. Leading spaces, a
// byte order mark and control characters are looked past to find the sign, but the apostrophe goes
// in front of them. A leading tab, line feed or carriage return is guarded whatever follows. A
// sign further inside the text, or spaces alone, change nothing.
TEST(CSVReportText, FormulaGuard) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"=1+1", "'=1+1"},
      {"+7", "'+7"},
      {"-x", "'-x"},
      {"@a", "'@a"},
      {"  =a", "'  =a"},
      {"\xC2\xA0+1", "'\xC2\xA0+1"},
      {"\xEF\xBB\xBF=x", "'\xEF\xBB\xBF=x"},
      {"\x01-x", "'\x01-x"},
      {"\tx", "'\tx"},
      {"\nx", "'\nx"},
      {"\rx", "'\rx"},
      {"a=b", "a=b"},
      {"окна -дёшево", "окна -дёшево"},
      {"   ", "   "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(csvReportText(c.in), c.out) << c.in;
}

// Three functions read the same cell and must agree: where the state is not "Позиция", the
// position and the change are both blank.
TEST(ReportEngineState, StatesPositionsAndChanges) {
  using O = std::optional<std::int64_t>;
  // The change is previous minus current, so a rise is positive: 10 to 7 gives +3, and 5 to 7
  // gives -2. A previous position that is missing or 0 gives no change. An error text overrides
  // the status, and "not_found" overrides a stored position. An empty status with a positive
  // position counts as found, while "found" with position 0 counts as not checked, as does an
  // unknown status.
  struct Case {
    std::string status;
    O position, depth, previous;
    std::string error, state, pos, change;
  } cases[] = {
      {"found", 7, 10, 10, "", "Позиция", "7", "+3"},
      {"found", 7, 10, 5, "", "Позиция", "7", "-2"},
      {"found", 7, 10, 7, "", "Позиция", "7", "0"},
      {"found", 7, 10, std::nullopt, "", "Позиция", "7", ""},
      {"", 2, std::nullopt, 0, "", "Позиция", "2", ""},
      {"found", 0, 10, 3, "", "Не проверен", "", ""},
      {"not_found", std::nullopt, 50, 4, "", "Не найден в ТОП 50", "", ""},
      {"not_found", std::nullopt, std::nullopt, std::nullopt, "", "Не найден (глубина неизвестна)",
       "", ""},
      {"found", 3, 10, 5, "таймаут", "Ошибка", "", ""},
      {"error", 3, 10, 5, "", "Ошибка", "", ""},
      {"not_checked", 3, 10, 5, "", "Не проверен", "", ""},
      {"", std::nullopt, 10, 5, "", "Не проверен", "", ""},
      {"", std::nullopt, 10, 5, "таймаут", "Ошибка", "", ""},
      {"", -1, 10, 5, "", "Не проверен", "", ""},
      {"not_found", 5, 10, 5, "", "Не найден в ТОП 10", "", ""},
      {"weird", 3, 10, 5, "", "Не проверен", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportEngineState(c.status, c.position, c.depth, c.error), c.state) << c.status;
    EXPECT_EQ(reportPosition(c.status, c.position, c.error), c.pos) << c.status;
    EXPECT_EQ(reportPositionChange(c.status, c.position, c.previous, c.error), c.change)
        << c.status;
  }
}

// The domain names the file, and the project's name stands in when the domain is empty. Characters
// such as spaces and "!" are dropped, dots and hyphens are trimmed from the ends, and "project" is
// used if nothing remains. The name is cut to 80 before the trimming: 79 letters and "-b" are cut
// to end in a hyphen, which then goes, leaving 79. A missing date and an unreadable one get
// different words, and fractions of a second are dropped.
TEST(ReportCSVFilename, Rules) {
  struct Case {
    std::string name, domain;
    std::optional<std::string> checkedAt;
    std::string out;
  } cases[] = {
      {"Окна Двери!", "", std::nullopt, "talvex-ОкнаДвери-без-съёма.csv"},
      {"x", "..окна.рф--", "2025-03-14T09:05:09Z", "talvex-окна.рф-2025-03-14_09-05-09Z.csv"},
      {"x", "", "2025-03-14T12:05:09.5+03:00", "talvex-x-2025-03-14_09-05-09Z.csv"},
      {"!!!", "", "вчера", "talvex-project-дата-не-распознана.csv"},
      {"", "_-._", std::nullopt, "talvex-project-без-съёма.csv"},
      {"", std::string(79, 'a') + "-b", std::nullopt,
       "talvex-" + std::string(79, 'a') + "-без-съёма.csv"},
      {"", std::string(85, 'a'), std::nullopt, "talvex-" + std::string(80, 'a') + "-без-съёма.csv"},
  };
  for (const Case& c : cases) {
    model::ProjectSummary s;
    s.name = c.name;
    s.domain = c.domain;
    s.lastCheckedAt = c.checkedAt;
    EXPECT_EQ(reportCSVFilename(s), c.out) << c.name << " " << c.domain;
  }
}

// A run's id picks its label and note. An empty id means the current view, whose run is found by
// matching the project's last check time against the history.
TEST(ReportCheckText, ChosenRunAndCurrentView) {
  model::ProjectDetail d;
  auto point = [](std::string id, std::string label, std::string note, std::string at) {
    model::HistoryPoint p;
    p.checkId = std::move(id);
    p.label = std::move(label);
    p.note = std::move(note);
    p.checkedAt = std::move(at);
    return p;
  };
  // The second and third points share the time t2, which makes the last expectation ambiguous on
  // purpose.
  d.history = {point("c1", "первый", "н1", "t1"), point("c2", "второй", "н2", "t2"),
               point("c3", "третий", "н3", "t2")};
  EXPECT_EQ(reportCheckText("c2", d), std::make_pair(std::string("второй"), std::string("н2")));
  // An unknown id gives empty texts and does not fall back to the current view.
  EXPECT_EQ(reportCheckText("c9", d), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(reportCheckText("", d), std::make_pair(std::string(), std::string()));
  d.project.lastCheckedAt = "t1";
  EXPECT_EQ(reportCheckText("", d), std::make_pair(std::string("первый"), std::string("н1")));
  // Two points at the same time: which one is meant is unknown.
  d.project.lastCheckedAt = "t2";
  EXPECT_EQ(reportCheckText("", d), std::make_pair(std::string(), std::string()));
}

using testing::AppTest;

// An application whose save dialog is played by the fields below. The dialog is installed only by
// openWithDialog; the export tests open the application without it.
class ReportFileTest : public AppTest {
protected:
  void openWithDialog() {
    AppOptions o = options();
    // The callback reads the fields when it is called, so a test may change the answer between
    // saves without reopening. The request is recorded before the outcome is chosen, and a
    // non-empty dialogError takes precedence over the answer.
    o.services.saveFileDialog = [this](const SaveDialogOptions& d) -> Result<std::string> {
      asked.push_back(d);
      if (!dialogError.empty()) return fail(dialogError);
      return answer;
    };
    open(std::move(o));
  }
  // `s` stored as project p's imported run s1.
  void saveImportedRun(const model::SourceSnapshot& s) {
    store::SourceHistoryWriter writer(app->store());
    store::SourceSnapshotMetadata m;
    m.projectId = "p";
    m.checkId = "s1";
    m.path = "Окна/s1.dat";
    m.sha256 = testkit::sha256Hex("file");
    m.startedAt = *parseRFC3339("2024-01-01T10:00:00+03:00");
    auto saved = writer.save(Context::background(), m, s, "file");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  std::vector<SaveDialogOptions> asked;
  std::string answer;
  std::string dialogError;
};

// Spaces around the project's id are ignored. The project has no run yet, so the file name says so
// and the date, label and note are empty.
TEST_F(ReportFileTest, ExportCurrentViewOverStore) {
  openWithProject();
  app->startup();
  auto report = app->exportReportCSV("  p  ", "");
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->rowCount, 2);
  EXPECT_EQ(report->filename, "talvex-example.com-без-съёма.csv");
  EXPECT_EQ(report->content.rfind(kHeader, 0), 0u);
  // The leading CRLF ties the match to the start of a row. The five semicolons after the domain
  // enclose four empty fields: group, date, label and note.
  EXPECT_NE(report->content.find("\r\nОкна;example.com;;;;;окна;Да;"), std::string::npos);

  auto missing = app->exportReportCSV("нет", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "проект не найден");
  // A known project with an unknown run fails while the report is being prepared, and the text
  // carries that prefix; an unknown project is answered plainly.
  auto badRun = app->exportReportCSV("p", "c-нет");
  ASSERT_FALSE(badRun.has_value());
  EXPECT_EQ(badRun.error().text().rfind("подготовить отчёт: ", 0), 0u) << badRun.error().text();
}

// The export is one of the whole-project reports: while two others hold their places it waits.
TEST_F(ReportFileTest, AnExportWaitsForAPlaceAmongTheReports) {
  openWithProject();
  // A fatal failure inside a helper ends only the helper, so the test has to look for it before
  // using the application.
  ASSERT_FALSE(HasFatalFailure());
  app->startup();
  // Held in optionals so that one place can be given back in the middle of the test; the second
  // stays taken until the end.
  std::optional<ReportPlace> first(std::in_place);
  std::optional<ReportPlace> second(std::in_place);
  std::atomic<bool> done{false};
  std::thread exporter([&] {
    auto report = app->exportReportCSV("p", "");
    EXPECT_TRUE(report.has_value()) << report.error().text();
    done = true;
  });
  // Bounded in real time: the export comes to wait for a place.
  bool waiting = false;
  // Up to 2000 looks 5 ms apart, about ten seconds. Waiting for the counter, and not for a fixed
  // time, shows that the export has really reached the queue before a place is freed.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = detail::reportsWaitingForTesting() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done.load());
  // One free place is enough for the export to finish while the other is still held. The join must
  // come after this line, or it would wait for an export that cannot start.
  first.reset();
  exporter.join();
  EXPECT_TRUE(done.load());
}

// Written row by row as the store reads them, the export is the report built from the whole
// view, for the current view and for an imported run.
TEST_F(ReportFileTest, TheStreamedExportIsTheWholeViewsReport) {
  openWithProject();
  ASSERT_FALSE(HasFatalFailure());
  app->startup();
  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  s.keywords = {{"окна", true, ""}, {"двери", false, ""}, {"=рамы", true, ""}};
  model::SourceSnapshotColumn yandex;
  yandex.tag = "Yand";
  yandex.name = "Яндекс";
  yandex.kind = 2;
  yandex.settings = {{"check_until", "50"}};
  // Cells belong to keywords by index, so there must be as many as there are keywords. They give a
  // found position with a URL that needs quoting, a position of -1 and an error.
  yandex.cells.resize(3);
  yandex.cells[0].position = 4;
  yandex.cells[0].url = "https://example.com/a;b";
  yandex.cells[1].position = -1;
  yandex.cells[2].error = "таймаут";
  s.columns.push_back(yandex);
  ASSERT_NO_FATAL_FAILURE(saveImportedRun(s));

  // The empty id stands for the current view and "s1" for the imported run; the two are read
  // through different calls but must export alike.
  for (const std::string checkId : {"", "s1"}) {
    SCOPED_TRACE(checkId);
    auto detail = checkId.empty() ? app->getProject("p") : app->getProjectCheck("p", checkId);
    ASSERT_TRUE(detail.has_value()) << detail.error().text();
    auto [label, note] = reportCheckText(checkId, *detail);
    auto whole = buildCSVReport(label, note, *detail);
    ASSERT_TRUE(whole.has_value());
    auto streamed = app->exportReportCSV("p", checkId);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
    EXPECT_EQ(streamed->content, whole->content);
    EXPECT_EQ(streamed->rowCount, whole->rowCount);
    EXPECT_EQ(streamed->filename, whole->filename);
    // Keeps the comparison from passing on two reports that are equally empty.
    EXPECT_GE(streamed->rowCount, 2);
  }
}

// The export's answer is written into its one text as the rows are read: its bytes are those of
// the report's JSON value dumped, and while it is made the answer path holds little more than
// the answer (once it held the file's text, the report, its JSON value, the envelope's copy and
// two dumps). Texts that JSON or a page escapes, and a byte that is no UTF-8, stand at the
// edges of fields, where the rows' parts are written apart.
TEST_F(ReportFileTest, TheExportsAnswerIsWrittenOnceAsTheRowsAreRead) {
  open(options());
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kKeywords = 3000;
  // The last shape ends in a lead byte of a two-byte UTF-8 character. The space added after it
  // cannot complete the character, so the phrase is invalid UTF-8. The number added to each phrase
  // keeps the 3000 of them distinct.
  const std::vector<std::string> shapes = {
      "окна <b>", "\"двери\" & рамы", "=СУММ(", "перенос\nстроки", "plain", "обрыв \xD0"};
  std::vector<std::string> phrases;
  for (int k = 0; k < kKeywords; ++k)
    phrases.push_back(shapes[static_cast<std::size_t>(k) % shapes.size()] + " " +
                      std::to_string(k));
  addProject("p", "Окна <&> \"двери\"", phrases);
  ASSERT_FALSE(HasFatalFailure());
  app->startup();

  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  model::SourceSnapshotColumn yandex;
  yandex.tag = "Yand";
  yandex.name = "Яндекс";
  yandex.kind = 2;
  yandex.settings = {{"check_until", "50"}};
  // Every fifth cell carries an error, itself ending in a broken byte; the others get positions
  // from 1 to 60 and a URL with characters that CSV, JSON and HTML treat specially.
  for (int k = 0; k < kKeywords; ++k) {
    s.keywords.push_back({phrases[static_cast<std::size_t>(k)], k % 7 != 0, ""});
    model::SourceSnapshotCell cell;
    if (k % 5 == 0) {
      cell.error = "таймаут <сбой> & \xD1";
    } else {
      cell.position = 1 + k % 60;
      cell.url = "https://example.com/a?b=1&c=<" + std::to_string(k) + ">;";
    }
    yandex.cells.push_back(cell);
  }
  s.columns.push_back(yandex);
  ASSERT_NO_FATAL_FAILURE(saveImportedRun(s));
  auto noted = app->annotateCheck("p", "s1", "подпись <&>", "заметка\n\"в кавычках\"; & ещё");
  ASSERT_TRUE(noted.has_value()) << noted.error().text();

  for (const std::string checkId : {"", "s1"}) {
    SCOPED_TRACE(checkId);
    const Json args = Json::array({"p", checkId});
    // The reference answer, made the long way through a JSON value. Both of its forms are kept:
    // the reply's body and the bare dumped text.
    auto value = invoke(*app, "", "ExportReportCSV", args);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    ASSERT_GE((*value)["rowCount"].get<std::int64_t>(), kKeywords);
    const std::string whole = writeAPI(value).body;
    const std::string wholeText = dumpJson(*value);
    // The value is released before counting begins; only the two texts are needed from here on.
    value = Json();

    // What the store's read of the report holds by itself, its rows dropped as they come.
    testkit::allocations::startCounting();
    {
      auto read =
          checkId.empty()
              ? app->getProjectRows("p", [](model::KeywordRow&, std::size_t) {})
              : app->getProjectCheckRows("p", checkId, [](model::KeywordRow&, std::size_t) {});
      ASSERT_TRUE(read.has_value()) << read.error().text();
    }
    testkit::allocations::stopCounting();
    const std::size_t reading = testkit::allocations::peakHeldCounted();

    // The same export through the direct path. Its peak may exceed the bare read's by one and a
    // half times the answer: for an answer of 1,000,000 bytes, 1,500,000 above the read. The
    // answer itself takes the first million, so a second full copy would not fit.
    testkit::allocations::startCounting();
    const APIReply reply = answerAppCall(*app, "", "ExportReportCSV", args);
    testkit::allocations::stopCounting();
    const std::size_t held = testkit::allocations::peakHeldCounted();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, whole);
    // Beside the read, the answer (with the room it was given) and little more; the copies once
    // made it about three and a half times the answer.
    EXPECT_LT(held, reading + reply.body.size() * 3 / 2)
        << "held " << held << " beside a read of " << reading << " for " << reply.body.size();

    // The variant that returns the text without the reply around it must match the plain dump.
    auto text = answerAppCallText(*app, "", "ExportReportCSV", args);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, wholeText);
  }

  // Refusals are answered as the dispatch answers them.
  for (const Json& args : {Json::array({"нет", ""}), Json::array({"p", "c-нет"}),
                           Json::array({"p"}), Json::array({"p", 5})}) {
    // An unknown project, an unknown run, a missing argument and a number where the run's id
    // belongs. Comparing with the general dispatch keeps the two paths from drifting apart in
    // status or wording.
    SCOPED_TRACE(dumpJson(args));
    const APIReply reply = answerAppCall(*app, "", "ExportReportCSV", args);
    const APIReply expected = writeAPI(invoke(*app, "", "ExportReportCSV", args));
    EXPECT_EQ(reply.status, expected.status);
    EXPECT_EQ(reply.body, expected.body);
    // Equality alone would also hold if both paths wrongly accepted the call.
    EXPECT_NE(reply.status, 200);
  }
}

// The store's read of an imported project's current view, its rows dropped as they come, holds
// a few hundred bytes for each keyword, as the allocator counts them: the keyword's record, its
// columns, its cells and their texts, each with its room. The fold once kept a keyword in 64
// bytes and a cell in 32, with an order index of all keywords and a copy of the provider and
// status texts in every cell.
TEST_F(ReportFileTest, TheCurrentViewsReadHoldsAFewHundredBytesAKeyword) {
  open(options());
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kKeywords = 4000;
  std::vector<std::string> phrases;
  for (int k = 0; k < kKeywords; ++k)
    phrases.push_back("окна " + std::to_string(k));
  addProject("p", "Окна", phrases);
  ASSERT_FALSE(HasFatalFailure());
  app->startup();

  model::SourceSnapshot s;
  s.format = "QXv2/2";
  s.activityKnown = true;
  for (int k = 0; k < kKeywords; ++k)
    s.keywords.push_back({phrases[static_cast<std::size_t>(k)], true, ""});
  // Three columns over 4000 keywords make 12,000 cells. Each cell gets both a frequency and a
  // position, whatever its column's kind, and the positions run from 1 to 100, within the depth
  // set.
  for (const auto& [tag, kind] : {std::pair{"YFrq", 1}, {"Yand", 2}, {"Goog", 3}}) {
    model::SourceSnapshotColumn column;
    column.tag = tag;
    column.name = tag;
    column.kind = static_cast<std::uint8_t>(kind);
    column.settings = {{"check_until", "100"}};
    for (int k = 0; k < kKeywords; ++k) {
      model::SourceSnapshotCell cell;
      cell.frequency = 100 + k;
      cell.position = 1 + k % 100;
      column.cells.push_back(cell);
    }
    s.columns.push_back(column);
  }
  ASSERT_NO_FATAL_FAILURE(saveImportedRun(s));

  std::size_t rows = 0;
  testkit::allocations::startCounting();
  {
    auto read = app->getProjectRows("p", [&rows](model::KeywordRow&, std::size_t) { ++rows; });
    ASSERT_TRUE(read.has_value()) << read.error().text();
  }
  testkit::allocations::stopCounting();
  // Must hold before the division below: a read that delivered fewer rows would look cheaper than
  // it is.
  ASSERT_EQ(rows, static_cast<std::size_t>(kKeywords));
  // The peak is divided by the keywords, so the limit of 360 allows less than 1,440,000 bytes held
  // at once for the 4000.
  const std::size_t perKeyword = testkit::allocations::peakHeldCounted() / kKeywords;
  // 322 now, 418 before.
  EXPECT_LT(perKeyword, 360u) << "bytes a keyword";
}

TEST_F(ReportFileTest, RefusesWithoutWindow) {
  openWithDialog();
  // Started without a context, the application refuses to save even though a dialog is installed,
  // and the dialog is not asked. The tests below pass a context for this reason.
  app->startup();
  auto saved = app->saveReportFile("r.csv", "x");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "сохранение через выбор папки доступно в desktop-приложении");
  EXPECT_TRUE(asked.empty());
}

// The name's extension and the content's size are checked before the user is asked for a place.
// "r.csv" fails here only for its size: empty, or one byte over 16 MiB.
TEST_F(ReportFileTest, RefusesBeforeDialog) {
  openWithDialog();
  app->startup(Context::background());
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {
      {"r.htm", 10}, {"r", 10}, {"r.csv", 0}, {"r.csv", 16u * 1024 * 1024 + 1}, {"r.txt", 10}};
  for (const Case& c : cases) {
    auto saved = app->saveReportFile(c.name, std::string(c.size, 'x'));
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().text(), "выберите непустой CSV или HTML отчёт размером до 16 МБ");
  }
  EXPECT_TRUE(asked.empty());
}

TEST_F(ReportFileTest, SavesThroughDialog) {
  openWithDialog();
  app->startup(Context::background());
  // Exactly the largest size accepted, 16,777,216 bytes; one more is refused in the test above.
  const std::string content(16u * 1024 * 1024, 'x');
  answer = (dir() / "отчёт").string();
  // The suggested name loses its outer spaces and everything up to the last separator, slash or
  // backslash. Its letter case is kept, and ".CSV" is still recognised as CSV. The path chosen has
  // no extension, so ".csv" is added to it.
  auto saved = app->saveReportFile("  папка\\sub/Отчёт.CSV ", content);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, answer + ".csv");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Сохранить отчёт");
  EXPECT_EQ(asked[0].defaultFilename, "Отчёт.CSV");
  EXPECT_EQ(asked[0].defaultDirectory, "");
  EXPECT_EQ(asked[0].filterDisplayName, "CSV таблица");
  EXPECT_EQ(asked[0].filterPattern, "*.csv");
  std::ifstream in(*saved, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), content);
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // The file can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another report over the same file replaces it whole.
  answer = *saved;
  // The chosen path ends in .csv while the report is HTML. This is refused only after the dialog,
  // since the path is not known earlier, so the request's HTML filter can still be checked.
  auto again = app->saveReportFile("r.html", "<p>");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "используйте расширение .html");
  EXPECT_EQ(asked.back().filterDisplayName, "HTML отчёт");
  EXPECT_EQ(asked.back().filterPattern, "*.html");
  // Five bytes over 16 MiB: any remainder of the older content would show in the comparison.
  auto replaced = app->saveReportFile("r.csv", "a;b\r\n");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  std::ifstream in2(*saved, std::ios::binary);
  std::stringstream got2;
  got2 << in2.rdbuf();
  EXPECT_EQ(got2.str(), "a;b\r\n");
}

// What follows each outcome of the dialog: a wrong extension writes nothing, an error reaches the
// caller with its text unchanged, and a failed write gets a prefix.
TEST_F(ReportFileTest, DialogOutcomes) {
  openWithDialog();
  app->startup(Context::background());
  answer = (dir() / "r.txt").string();
  auto wrongExt = app->saveReportFile("r.csv", "x");
  ASSERT_FALSE(wrongExt.has_value());
  EXPECT_EQ(wrongExt.error().text(), "используйте расширение .csv");
  EXPECT_FALSE(std::filesystem::exists(answer));

  // An empty path means the user cancelled. That is a success with an empty result, so callers
  // must check the path before reporting a saved file.
  answer = "";
  auto cancelled = app->saveReportFile("r.csv", "x");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");

  dialogError = "окно закрыто";
  auto failed = app->saveReportFile("r.csv", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "окно закрыто");

  // The error has to be cleared first, as the callback returns it ahead of any answer. The folder
  // in the new path does not exist, so the write itself fails.
  dialogError.clear();
  answer = (dir() / "нет-папки" / "r.csv").string();
  auto unwritable = app->saveReportFile("r.csv", "x");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().text().rfind("сохранить отчёт: ", 0), 0u)
      << unwritable.error().text();
}

}  // namespace
}  // namespace talvex::app

// The one admission of writing operations: the order of its guards, the marks of projects and
// the bounded wait for them, and the count close waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/admission.h"

namespace talvex::app {
namespace {

using namespace std::chrono_literals;

const AdmissionTexts kTexts{
    .closing = "закрывается",
    .import = "импорт",
    .trashChange = "корзина",
    .edit = "правка",
    .checkRunning = "проверка",
};

class AdmissionTest : public ::testing::Test {
protected:
  AdmissionTest() { admission.setMarkWaitForTesting(50ms); }

  std::string refusal(std::string_view project, const AdmissionTexts& texts = kTexts,
                      Admission::Entry entry = {}) {
    auto ticket = admission.enter(project, texts, std::move(entry));
    return ticket ? std::string() : ticket.error().text();
  }
  Admission::Ticket mark(std::string_view project, ProjectMark kind) {
    Admission::Entry entry;
    entry.mark = kind;
    auto ticket = admission.enter(project, kTexts, std::move(entry));
    EXPECT_TRUE(ticket.has_value());
    return std::move(*ticket);
  }

  std::set<std::string> running;  // projects with a running check
  Admission admission{[this](const std::string& p) { return running.contains(p); }};
};

TEST_F(AdmissionTest, GuardsRefuseInTheirOrderWithTheOperationsOwnTexts) {
  // Each state holds every cause from its row on; the first in order answers.
  struct Case {
    const char* name;
    bool closing, import;
    std::optional<ProjectMark> mark;
    bool check;
    std::string text;
  } cases[] = {
      {"all at once", true, true, ProjectMark::trashChange, true, "закрывается"},
      {"import", false, true, ProjectMark::trashChange, true, "импорт"},
      {"trash change", false, false, ProjectMark::trashChange, true, "корзина"},
      {"edit", false, false, ProjectMark::edit, true, "правка"},
      {"check", false, false, std::nullopt, true, "проверка"},
      {"nothing", false, false, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission gate([&](const std::string& p) { return c.check && p == "p"; });
    gate.setMarkWaitForTesting(10ms);
    std::optional<Admission::Ticket> held;
    if (c.mark) {
      Admission::Entry entry;
      entry.mark = *c.mark;
      auto ticket = gate.enter("p", {.closing = "x"}, std::move(entry));
      ASSERT_TRUE(ticket.has_value());
      held.emplace(std::move(*ticket));
    }
    gate.setImportRunningForTesting(c.import);
    if (c.closing) gate.close();
    auto ticket = gate.enter("p", kTexts);
    EXPECT_EQ(ticket ? std::string() : ticket.error().text(), c.text);
  }
}

TEST_F(AdmissionTest, AGuardWithoutATextIsLeftOut) {
  running.insert("p");
  admission.setImportRunningForTesting(true);
  EXPECT_EQ(refusal("p", {.closing = "закрывается", .edit = "правка"}), "");
  // Without a project only the closing mark and the import count.
  EXPECT_EQ(refusal("", kTexts), "импорт");
  admission.close();
  EXPECT_EQ(refusal("", {.closing = "закрывается"}), "закрывается");
}

TEST_F(AdmissionTest, AMarkKeepsOthersOffItsProjectUntilItsTicketEnds) {
  std::optional<Admission::Ticket> edit = mark("p", ProjectMark::edit);
  EXPECT_EQ(refusal("p"), "правка");
  EXPECT_EQ(refusal("q"), "");
  edit.reset();
  EXPECT_EQ(refusal("p"), "");
  // A ticket without a mark keeps nobody out.
  auto plain = admission.enter("p", kTexts);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(refusal("p"), "");
}

TEST_F(AdmissionTest, AnOperationWaitsForAShortMarkAndEntersAfterIt) {
  admission.setMarkWaitForTesting(10s);
  std::optional<Admission::Ticket> edit = mark("p", ProjectMark::edit);
  auto waiter = std::async(std::launch::async, [&] { return refusal("p"); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  edit.reset();
  EXPECT_EQ(waiter.get(), "");
}

TEST_F(AdmissionTest, TheWaitEndsWithTheOperationsContext) {
  admission.setMarkWaitForTesting(10s);
  Admission::Ticket edit = mark("p", ProjectMark::trashChange);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  Admission::Entry entry;
  entry.ctx = ctx;
  EXPECT_EQ(refusal("p", kTexts, std::move(entry)), "корзина");
  cancel();
}

TEST_F(AdmissionTest, CloseWakesTheWaitingAndTheyRefuseAsClosing) {
  admission.setMarkWaitForTesting(10s);
  Admission::Ticket edit = mark("p", ProjectMark::edit);
  auto waiter = std::async(std::launch::async, [&] { return refusal("p"); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  admission.close();
  EXPECT_EQ(waiter.get(), "закрывается");
}

// An operation that enters again and again right after its own ticket ends does not keep a
// waiting one out: the waiting one comes first.
TEST_F(AdmissionTest, WaitersEnterInTheOrderTheyCame) {
  admission.setMarkWaitForTesting(5s);
  std::atomic<bool> stop{false};
  std::thread looping([&] {
    while (!stop) {
      Admission::Ticket t = mark("p", ProjectMark::edit);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(refusal("p"), "") << i;
  stop = true;
  looping.join();
}

TEST_F(AdmissionTest, CloseWaitsForEveryTicketAndItsExtraCount) {
  auto ticket = admission.enter("p", kTexts);
  ASSERT_TRUE(ticket.has_value());
  std::optional<Admission::Ticket> job = ticket->alsoCount();
  admission.close();
  auto closed = std::async(std::launch::async, [&] { admission.wait(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  { Admission::Ticket done = std::move(*ticket); }
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  job.reset();
  closed.get();
}

TEST_F(AdmissionTest, WhileAdmittedAndTheHookRunOnlyForAnAdmission) {
  std::vector<std::string> hooked;
  admission.setAdmittedHookForTesting([&](const std::string& p) { hooked.push_back(p); });
  int admitted = 0;
  Admission::Entry entry;
  entry.whileAdmitted = [&] { ++admitted; };
  ASSERT_TRUE(admission.enter("p", kTexts, entry).has_value());
  running.insert("p");
  EXPECT_EQ(refusal("p", kTexts, entry), "проверка");
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(hooked, (std::vector<std::string>{"p"}));
}

// A folder change adds the projects of its branch to its ticket: all of them or none, its own
// marks passing, and every mark ending with the ticket.
TEST_F(AdmissionTest, FurtherMarksAreAllOrNoneAndEndWithTheTicket) {
  auto own = mark("folder:f", ProjectMark::trashChange);
  auto other = mark("b", ProjectMark::edit);
  auto refused =
      admission.markAlso(own, {"a", "b"}, kTexts, ProjectMark::trashChange, Context::background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "правка");
  EXPECT_EQ(refusal("a"), "");  // not marked by the refused call

  running.insert("c");
  auto checked =
      admission.markAlso(own, {"a", "c"}, kTexts, ProjectMark::trashChange, Context::background());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "проверка");
  EXPECT_EQ(refusal("a"), "");
  running.clear();

  other = Admission::Ticket(std::move(own));  // ends b's mark, keeps the folder's
  ASSERT_TRUE(admission
                  .markAlso(other, {"a", "b", "folder:f"}, kTexts, ProjectMark::trashChange,
                            Context::background())
                  .has_value());
  for (const char* key : {"a", "b", "folder:f"})
    EXPECT_EQ(refusal(key), "корзина") << key;
  other = mark("z", ProjectMark::edit);
  for (const char* key : {"a", "b", "folder:f"})
    EXPECT_EQ(refusal(key), "") << key;
}

// A change of one run minds only the checks its entry names.
TEST_F(AdmissionTest, AnEntryMayTestRunningChecksItsOwnWay) {
  running.insert("p");
  Admission::Entry entry;
  entry.checkRunning = [](const std::string&) { return false; };
  EXPECT_EQ(refusal("p", kTexts, std::move(entry)), "");
  EXPECT_EQ(refusal("p"), "проверка");
}

// The import enters for the whole program: every check and every mark keeps it out at once, and
// while its ticket holds the import mark every entry with an import text is refused.
TEST_F(AdmissionTest, TheImportIsKeptOutByAnyCheckOrMarkAndKeepsOthersOut) {
  admission.setMarkWaitForTesting(10s);  // the import never waits for a mark
  struct Case {
    const char* name;
    bool closing, import, check;
    std::optional<ProjectMark> mark;
    std::string text;
  } cases[] = {
      {"all at once", true, true, true, ProjectMark::trashChange, "закрывается"},
      {"import", false, true, true, ProjectMark::trashChange, "импорт"},
      {"a check of another project", false, false, true, ProjectMark::trashChange, "проверка"},
      {"a trash change", false, false, false, ProjectMark::trashChange, "корзина"},
      {"an edit", false, false, false, ProjectMark::edit, "правка"},
      {"nothing", false, false, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission gate([](const std::string&) { return false; });
    gate.setMarkWaitForTesting(10s);
    std::optional<Admission::Ticket> held;
    if (c.mark) {
      Admission::Entry entry;
      entry.mark = *c.mark;
      auto ticket = gate.enter("q", {.closing = "x"}, std::move(entry));
      ASSERT_TRUE(ticket.has_value());
      held.emplace(std::move(*ticket));
    }
    gate.setImportRunningForTesting(c.import);
    if (c.closing) gate.close();
    Admission::Entry import;
    import.importChecksRunning = [&] { return c.check;
  };
  auto ticket = gate.enter("", kTexts, std::move(import));
  EXPECT_EQ(ticket ? std::string() : ticket.error().text(), c.text);
}

Admission::Entry import;
import.importChecksRunning = [] { return false;
};  // namespace
auto ticket = admission.enter("", kTexts, import);
ASSERT_TRUE(ticket.has_value());
EXPECT_EQ(refusal("p"), "импорт");
EXPECT_EQ(refusal("", kTexts, import), "импорт");
EXPECT_EQ(refusal("p", {.closing = "закрывается"}), "");  // no import text: not kept out
// Its extra count does not carry the mark; ending the mark early keeps the count.
std::optional<Admission::Ticket> count = ticket->alsoCount();
ticket->endImport();
EXPECT_EQ(refusal("p"), "");
admission.close();
auto closed = std::async(std::launch::async, [&] { admission.wait(); });
EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
{ Admission::Ticket done = std::move(*ticket); }
count.reset();
closed.get();
}  // namespace talvex::app

TEST_F(AdmissionTest, TheImportMarkEndsWithItsTicket) {
  Admission::Entry import;
  import.importChecksRunning = [] { return false;
};
{
  auto ticket = admission.enter("", kTexts, import);
  ASSERT_TRUE(ticket.has_value());
  Admission::Ticket moved = std::move(*ticket);
  EXPECT_EQ(refusal("p"), "импорт");
}
EXPECT_EQ(refusal("p"), "");
EXPECT_EQ(refusal("", kTexts, import), "");
}

}  // namespace
}  // namespace talvex::app

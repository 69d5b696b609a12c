/*
 * Drives a feedback controller against a fake HTTP service and an outbox file in a temporary
 * folder. A form is prepared into a message with a preview, the message is sent by its id, and the
 * outcome is checked in the returned state, in a state read afresh, in the file and in the
 * requests that the service received. The tests call open() before they use the controller, and
 * queue a special response before the send that is to get it. Tests of a running send start it on
 * another thread and wait for its request before they go on.
 */
#include "feedback/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "feedback/outbox.h"
#include "fixture.h"
#include "testkit/fake_feedback.h"
#include "testkit/temp_dir.h"

namespace talvex::feedback::testing {
namespace {

using namespace std::chrono_literals;
using testkit::FakeFeedbackService;
using testkit::FakeResponse;

// The text expected when a send ends without any answer; here closing the controller brings that
// about.
constexpr const char* kNoAnswer =
    "Получение не подтверждено. Сообщение сохранено; повторите отправку позже";

class ControllerTest : public testkit::TempDirTest {
protected:
  // The order matters: hanging answers are let go first so that a send still running can end,
  // since close() waits for it. The controller is gone before the base class tears down the folder
  // that holds its outbox. It is null if open() failed, hence the check.
  void TearDown() override {
    service.releaseHangs();
    if (controller) controller->close();
    controller.reset();
    TempDirTest::TearDown();
  }

  std::filesystem::path outbox() const { return dir() / "feedback" / "outbox.json"; }

  // Also serves as a restart of the program: a second call builds a new controller over the same
  // file, so whatever it knows must have come from disk.
  void open() {
    // The old controller goes before the new one is made, so two never work on one outbox.
    controller.reset();
    FeedbackControllerOptions o;
    o.path = outbox();
    o.endpoint = service.endpoint();
    auto made = newFeedbackController(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    controller = std::move(*made);
  }

  // Prepares the valid form; the state it returns.
  FeedbackState prepared(const FeedbackInput& form = validForm()) {
    // The diagnostics are handed over every time; the form's own flag decides whether they travel.
    // A failure is only recorded and an empty state returned, because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    auto state = controller->prepare(form, validDiagnostics());
    EXPECT_TRUE(state.has_value()) << state.error().text();
    return state ? *state : FeedbackState{};
  }

  // Reads the file through the loader, past the controller's memory, so it shows what a restarted
  // program would find.
  FeedbackDisk onDisk() {
    auto disk = loadFeedbackOutbox(outbox());
    EXPECT_TRUE(disk.has_value()) << disk.error().text();
    return disk ? *disk : FeedbackDisk{};
  }

  // Replaces the outbox by a folder that a rename cannot replace: every later write fails.
  void breakTheDisk() {
    // The file has to go first, because its path becomes the name of the folder. The file put
    // inside keeps that folder from being empty.
    std::filesystem::remove(outbox());
    writeAll(outbox() / "keep", "x");
  }

  // Sends `id` on a thread of its own.
  std::future<Result<FeedbackState>> sendAsync(const std::string& id) {
    // The async policy is needed: a deferred call would start only at get(), and a test waiting
    // for the request would wait in vain. The id is copied because the call may outlive the
    // caller's string.
    return std::async(std::launch::async,
                      [this, id] { return controller->send(Context::background(), id, true); });
  }

  // An answer the service holds back until releaseHangs(), which keeps a send running for as long
  // as a test needs.
  static FakeResponse hang() {
    FakeResponse r;
    r.hang = true;
    return r;
  }

  // Declared before the controller and so destroyed after it: the endpoint outlives its user.
  FakeFeedbackService service;
  std::unique_ptr<FeedbackController> controller;
};

TEST_F(ControllerTest, PreparingTheSameFormTwiceKeepsOneMessage) {
  open();
  FeedbackState first = prepared();
  ASSERT_TRUE(first.preview.has_value());
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].status, "ready");
  EXPECT_EQ(first.preview->id, first.items[0].id);
  EXPECT_EQ(first.preview->endpoint, service.endpoint());
  EXPECT_EQ(first.preview->payload.title, "Позиции не обновляются");
  // 24 characters ending in Z fit a UTC time with milliseconds, such as 2026-12-15T20:27:06.000Z.
  EXPECT_EQ(first.preview->createdAt.size(), 24u) << first.preview->createdAt;
  EXPECT_EQ(first.preview->createdAt.back(), 'Z');
  const std::string bytes = readAll(outbox());

  // Blanks around the texts are no change.
  FeedbackInput again = validForm();
  again.title = "  " + again.title + " ";
  FeedbackState second = prepared(again);
  ASSERT_TRUE(second.preview.has_value());
  EXPECT_EQ(second.preview->id, first.preview->id);
  EXPECT_EQ(second.items.size(), 1u);
  // Equal bytes show more than an equal id: a new creation time or a second record would change
  // the file.
  EXPECT_EQ(readAll(outbox()), bytes);

  FeedbackInput changed = validForm();
  // One character more is enough for a new message. The earlier one is kept beside it, so the
  // count goes to 2.
  changed.title += "!";
  FeedbackState third = prepared(changed);
  ASSERT_TRUE(third.preview.has_value());
  EXPECT_NE(third.preview->id, first.preview->id);
  ASSERT_EQ(third.items.size(), 2u);
  EXPECT_EQ(third.items[0].id, third.preview->id);  // newest first
  EXPECT_EQ(onDisk().records.size(), 2u);
}

TEST_F(ControllerTest, DraftRulesAndTheDroppedPreview) {
  open();
  // The stored draft unchanged: nothing is written.
  FeedbackInput fresh;
  // This type and category with all else at its default equal the draft that a controller without
  // an outbox starts from, so the save has nothing to store.
  fresh.type = "bug";
  fresh.category = "interface";
  ASSERT_TRUE(controller->saveForm(fresh).has_value());
  EXPECT_FALSE(std::filesystem::exists(outbox()));

  FeedbackInput draft = fresh;
  draft.title = "Ой";  // a draft may be short
  auto saved = controller->saveForm(draft);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(onDisk().form.title, "Ой");
  // Two letters take at least four bytes in UTF-8, so a minimum of 3 counted in bytes would let
  // this title pass. The refusal shows that characters are counted.
  auto refused = controller->prepare(draft, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Добавьте название: хотя бы 3 символа");

  FeedbackState state = prepared();
  const std::string id = state.preview->id;
  FeedbackInput edited = validForm();
  edited.description += " Ещё деталь.";
  auto dropped = controller->saveForm(edited);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->preview.has_value());
  // The preview is cleared in the file too, or a restart would bring back a preview that no longer
  // matches the draft.
  EXPECT_EQ(onDisk().previewId, "");
  // Knowing the id is not enough: send() takes only the message now in preview, so text changed
  // since the user looked at it cannot go out under the old confirmation.
  auto stale = controller->send(Context::background(), id, true);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(), "Сначала подготовьте и просмотрите сообщение");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ControllerTest, DeliveredMessageStaysThePreviewAndIsNotSentAgain) {
  open();
  const std::string id = prepared().preview->id;
  auto sent = controller->send(Context::background(), id, true);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->error, "");
  EXPECT_FALSE(sent->busy);
  ASSERT_EQ(sent->items.size(), 1u);
  EXPECT_EQ(sent->items[0].status, "delivered");
  ASSERT_TRUE(sent->items[0].receipt.has_value());
  EXPECT_EQ(sent->items[0].receipt->id, "TVX-20261215-000000000001");
  EXPECT_EQ(sent->items[0].receipt->duplicate, std::optional<bool>(false));
  ASSERT_TRUE(sent->preview.has_value());
  EXPECT_EQ(sent->preview->id, id);
  EXPECT_EQ(onDisk().records[0].item.status, "delivered");

  auto again = controller->send(Context::background(), id, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->error, "");
  // The second send succeeded from the stored receipt; the count of 1 proves that nothing was
  // posted again.
  EXPECT_EQ(service.requests().size(), 1u);
  // Only undelivered messages can be reopened.
  auto restore = controller->restore(id);
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().text(), "Неотправленное сообщение не найдено");

  // The receipt survives a restart of the program.
  open();
  FeedbackState reloaded = controller->state();
  ASSERT_EQ(reloaded.items.size(), 1u);
  EXPECT_EQ(reloaded.items[0].status, "delivered");
  EXPECT_EQ(reloaded.preview->id, id);
}

TEST_F(ControllerTest, AResendPostsIdenticalBytes) {
  open();
  const std::string id = prepared().preview->id;
  service.push(FakeResponse::json(R"({"code":"rate_limited"})", 429));
  // A refusal by the service is a normal outcome of the call: the result has a value, and the text
  // stands both in the state and on the item, where it is also saved.
  auto failed = controller->send(Context::background(), id, true);
  ASSERT_TRUE(failed.has_value()) << failed.error().text();  // reported through the state
  const char* limit = "Достигнут лимит отправки. Сообщение сохранено; повторите позже";
  EXPECT_EQ(failed->error, limit);
  EXPECT_EQ(failed->items[0].status, "error");
  EXPECT_EQ(failed->items[0].error, limit);
  EXPECT_EQ(onDisk().records[0].item.error, limit);

  // The user edits the draft, then reopens the failed message and sends it again.
  FeedbackInput other = validForm();
  other.title = "Совсем другое";
  ASSERT_TRUE(controller->saveForm(other).has_value());
  auto reopened = controller->restore(id);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  // Reopening puts the message's own form back in place of the edited draft and clears the error
  // of the failed attempt.
  EXPECT_EQ(reopened->form, validForm());
  EXPECT_EQ(reopened->error, "");
  // Preparing the unchanged form keeps the same message.
  EXPECT_EQ(prepared().preview->id, id);

  auto resent = controller->send(Context::background(), id, true);
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->items[0].status, "delivered");
  EXPECT_EQ(resent->items[0].error, "");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  // Both posts match the text stored in the record, so a resend uses the saved bytes and does not
  // build the message anew. The message number in them stays the same as well.
  EXPECT_EQ(requests[0].body, onDisk().records[0].wire);
  EXPECT_NE(requests[0].body.find(id), std::string::npos);
}

TEST_F(ControllerTest, WhileASendRunsOnlyConfirmationIsJudgedFirst) {
  open();
  const std::string id = prepared().preview->id;
  service.push(hang());
  auto pending = sendAsync(id);
  // Once the request has arrived the send is certainly under way; without this wait the checks
  // below could run before it began.
  ASSERT_TRUE(service.waitRequests(1));

  EXPECT_TRUE(controller->state().busy);
  // A missing confirmation is reported even though a send is running, so that check comes before
  // the busy one.
  auto unconfirmed = controller->send(Context::background(), id, false);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().text(), "Подтвердите отправку просмотренного сообщения");
  // The list is built in full before the loop body runs, so all four calls are made while the
  // answer still hangs.
  for (auto result :
       {controller->send(Context::background(), id, true), controller->saveForm(validForm()),
        controller->prepare(validForm(), {}), controller->restore(id)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Дождитесь завершения отправки");
  }
  service.releaseHangs();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto done = pending.get();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(done->busy);
}

TEST_F(ControllerTest, CloseDuringAHangingSendLeavesAnErrorItemOnDisk) {
  open();
  const std::string id = prepared().preview->id;
  service.push(hang());
  auto pending = sendAsync(id);
  ASSERT_TRUE(service.waitRequests(1));

  // Nobody lets the hanging answer go here: close() itself has to end the request.
  controller->close();  // returns once the send has ended and its outcome is written
  // The file is read before the sending thread's result is fetched, so the outcome must have been
  // written by the time close() returned.
  FeedbackDisk disk = onDisk();
  ASSERT_EQ(disk.records.size(), 1u);
  EXPECT_EQ(disk.records[0].item.status, "error");
  EXPECT_EQ(disk.records[0].item.error, kNoAnswer);

  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto ended = pending.get();
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(ended->error, kNoAnswer);
  // After close() the controller refuses with the same text as during a send.
  auto later = controller->saveForm(validForm());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "Дождитесь завершения отправки");
}

TEST_F(ControllerTest, FailedWritesPutMemoryBack) {
  open();
  // A first draft is stored while the disk still works, so there is a known older value to fall
  // back to.
  FeedbackInput draft = validForm();
  draft.title = "Первый черновик";
  ASSERT_TRUE(controller->saveForm(draft).has_value());
  breakTheDisk();

  FeedbackInput changed = draft;
  changed.title = "Второй черновик";
  auto saved = controller->saveForm(changed);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "Не удалось сохранить сообщение на диске");
  EXPECT_EQ(controller->state().form.title, "Первый черновик");

  auto prepared = controller->prepare(validForm(), {});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text(), "Не удалось сохранить сообщение на диске");
  // A prepare that succeeds sets the draft, adds an item and makes it the preview. After the
  // failed write all three must be as before.
  FeedbackState state = controller->state();
  EXPECT_FALSE(state.preview.has_value());
  EXPECT_TRUE(state.items.empty());
  EXPECT_EQ(state.form.title, "Первый черновик");
}

TEST_F(ControllerTest, AReceiptThatCannotBeStoredLeavesTheItemAsItWas) {
  open();
  const std::string id = prepared().preview->id;
  FakeResponse late = FakeFeedbackService::receipt(201, false);
  late.hang = true;
  service.push(late);
  auto pending = sendAsync(id);
  ASSERT_TRUE(service.waitRequests(1));
  // The disk breaks only after the request has arrived. The prepared message is already stored by
  // then, and what fails is the saving of the receipt.
  breakTheDisk();
  service.releaseHangs();  // the receipt arrives once the disk is gone
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto sent = pending.get();
  const char* notStored =
      "Сохранение квитанции не подтверждено. Сообщение можно повторить с тем же номером";
  // Unlike a refusal by the service, this is an error of the call itself, and the state carries
  // the same text.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), notStored);
  FeedbackState state = controller->state();
  EXPECT_EQ(state.error, notStored);
  // The item is ready again and still the preview, so the user can send it once more under the
  // same number.
  EXPECT_EQ(state.items[0].status, "ready");
  EXPECT_FALSE(state.items[0].receipt.has_value());
  EXPECT_EQ(state.preview->id, id);
}

TEST_F(ControllerTest, AFullHistoryRefusesNewMessagesButNotResends) {
  FeedbackDisk disk = freshFeedbackDisk();
  disk.installationId = "11111111-2222-4333-8444-555555555555";
  for (int i = 0; i < 100; ++i) {
    char id[40];
    // The prefix has 24 characters and the number 12 digits, 36 in all, or 37 with the terminator,
    // which fits the 40. For i = 99 the id ends in 000000000099.
    std::snprintf(id, sizeof id, "aaaaaaaa-bbbb-4ccc-9ddd-%012d", i);
    FeedbackInput form = validForm();
    form.title = "Сообщение " + std::to_string(i);
    disk.records.push_back(validRecord(disk.installationId, id, form));
  }
  // Written before open(), because the controller takes its records from the file when it is made.
  ASSERT_TRUE(writeFeedbackOutbox(outbox(), disk).has_value());
  open();

  FeedbackInput form = validForm();
  form.title = "Сто первое";
  auto full = controller->prepare(form, {});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "В истории уже 100 сообщений; обратитесь к владельцу программы");

  // The record added last. The file keeps the oldest first while the state lists the newest first,
  // so this one comes out as items[0].
  const std::string last = "aaaaaaaa-bbbb-4ccc-9ddd-000000000099";
  auto reopened = controller->restore(last);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(reopened->form.title, "Сообщение 99");
  EXPECT_EQ(reopened->items.size(), 100u);
  EXPECT_EQ(reopened->items[0].id, last);
  // A resend adds no record, so the limit of 100 does not stop it.
  auto sent = controller->send(Context::background(), last, true);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->items[0].status, "delivered");
}

TEST_F(ControllerTest, DiagnosticsTravelOnlyWhenAskedFor) {
  open();
  FeedbackInput form = validForm();
  form.includeDiagnostics = true;
  FeedbackState with = prepared(form);
  ASSERT_TRUE(with.preview->payload.diagnostics.has_value());
  EXPECT_EQ(with.preview->payload.diagnostics->providers.size(), 1u);

  form.includeDiagnostics = false;
  FeedbackState without = prepared(form);
  EXPECT_FALSE(without.preview->payload.diagnostics.has_value());
  // The second message is records[1], as the file keeps the oldest first. Diagnostics left out are
  // written as null; the member does not disappear.
  EXPECT_NE(onDisk().records[1].wire.find("\"diagnostics\":null"), std::string::npos);

  // A block that breaks the rules is never sent.
  FeedbackDiagnostics unsafe = validDiagnostics();
  unsafe.providers[0].id = "user-7";
  form.includeDiagnostics = true;
  // The new title keeps this form from equalling the first message, which also asked for
  // diagnostics.
  form.title = "Третье";
  auto refused = controller->prepare(form, unsafe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Не удалось подготовить безопасную диагностику");
  // The whole message is refused, not sent without its diagnostics, and no third item appears.
  EXPECT_EQ(controller->state().items.size(), 2u);
}

}  // namespace
}  // namespace talvex::feedback::testing

/*
 * Keeps one feedback form and an outbox of prepared messages, and sends a message only after it
 * has been previewed and confirmed. Preparing freezes the form into wire text stored with its
 * record; sending delivers that stored text, so later edits of the form cannot change it. One
 * mutex guards the state, and the Locked helpers expect it to be held. Changes are made in memory,
 * written to disk and undone if the write fails. The mutex is released only for the delivery
 * itself, when busy_ makes the editing calls and a second send fail at once.
 */
#include "feedback/controller.h"

#include <utility>

#include "core/json.h"
#include "core/version.h"
#include "feedback/delivery.h"
#include "feedback/errors.h"
#include "feedback/json.h"
#include "feedback/outbox.h"
#include "feedback/rules.h"

namespace talvex::feedback {

// The clock is picked from options_, since the parameter has already been moved from.
FeedbackController::FeedbackController(FeedbackControllerOptions options, FeedbackDisk disk)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::system()), client_(options_.http),
      disk_(std::move(disk)) {}

// The outbox is read while options still holds its path, before the move; a failed load is
// returned and no controller is made.
Result<std::unique_ptr<FeedbackController>>
newFeedbackController(FeedbackControllerOptions options) {
  auto disk = loadFeedbackOutbox(options.path);
  if (!disk) return fail(disk.error());
  return std::make_unique<FeedbackController>(std::move(options), std::move(*disk));
}

std::ptrdiff_t FeedbackController::findLocked(const std::string& id) const {
  for (std::size_t i = 0; i < disk_.records.size(); ++i) {
    if (disk_.records[i].item.id == id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Lists the newest message first: records stored as A, B, C come out as C, B, A. The preview is
// decoded from the stored wire text rather than the form, so it shows what would be sent; text
// that does not decode gives an empty payload.
FeedbackState FeedbackController::stateLocked() {
  FeedbackState state;
  state.form = disk_.form;
  for (auto it = disk_.records.rbegin(); it != disk_.records.rend(); ++it)
    state.items.push_back(it->item);
  state.busy = busy_;
  state.error = err_;
  if (!disk_.previewId.empty()) {
    if (std::ptrdiff_t i = findLocked(disk_.previewId); i >= 0) {
      FeedbackPayload payload;
      if (!feedbackDecode(disk_.records[static_cast<std::size_t>(i)].wire, payload))
        payload = FeedbackPayload{};
      FeedbackPreview preview;
      preview.id = payload.requestId;
      preview.createdAt = payload.createdAt;
      preview.endpoint = options_.endpoint;
      preview.payload = std::move(payload);
      state.preview = std::move(preview);
    }
  }
  return state;
}

Status FeedbackController::persistLocked() {
  return writeFeedbackOutbox(options_.path, disk_);
}

FeedbackState FeedbackController::state() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

Result<FeedbackState> FeedbackController::saveForm(const FeedbackInput& input) {
  std::lock_guard lock(mu_);
  if (busy_ || closed_) return fail(errors::kWaitForSend);
  auto form = feedbackNormalizeInput(false, input);
  if (!form) return fail(form.error());
  if (*form == disk_.form) return stateLocked();

  FeedbackInput previousForm = std::exchange(disk_.form, std::move(*form));
  // A changed form no longer matches the prepared message, so the preview is dropped. Its record
  // stays in the outbox, where restore can find it by id.
  std::string previousPreview = std::exchange(disk_.previewId, std::string());
  err_.clear();
  if (auto st = persistLocked(); !st) {
    disk_.form = std::move(previousForm);
    disk_.previewId = std::move(previousPreview);
    return fail(st.error());
  }
  return stateLocked();
}

Result<FeedbackState> FeedbackController::prepare(const FeedbackInput& input,
                                                  const FeedbackDiagnostics& diagnostics) {
  std::lock_guard lock(mu_);
  if (busy_ || closed_) return fail(errors::kWaitForSend);
  auto form = feedbackNormalizeInput(true, input);
  if (!form) return fail(form.error());
  // Preparing an unchanged form again keeps the current preview, so a repeated click adds no
  // second record.
  if (*form == disk_.form && !disk_.previewId.empty()) return stateLocked();
  // Delivered records count towards the limit too.
  if (disk_.records.size() >= kMaxOutboxRecords) return fail(errors::kHistoryFull);
  auto id = feedbackUUID();
  if (!id) return fail(id.error());

  FeedbackPayload payload;
  payload.schema = 2;
  payload.product = "talvex";
  payload.type = form->type;
  payload.requestId = *id;
  payload.installationId = disk_.installationId;
  payload.createdAt = formatFeedbackTime(clock_.now());
  payload.appVersion = kVersion;
  payload.category = form->category;
  payload.title = form->title;
  payload.description = form->description;
  payload.contactEmail = form->contactEmail;
  payload.consent = true;
  if (form->includeDiagnostics) payload.diagnostics = diagnostics;
  // Checked before any member changes, so a refusal here leaves the form, preview and outbox as
  // they were.
  if (auto st = validateFeedbackPayload(payload); !st)
    return fail(Error::withCause(errors::kUnsafeDiagnostics, st.error()));
  // The writer replaces invalid UTF-8 and cannot fail otherwise; the texts were checked above.
  std::string wire = dumpJson(toJson(payload));

  FeedbackRecord record;
  record.item.id = *id;
  record.item.type = payload.type;
  record.item.title = payload.title;
  record.item.createdAt = payload.createdAt;
  record.item.status = "ready";
  record.form = *form;
  record.wire = std::move(wire);

  FeedbackInput previousForm = std::exchange(disk_.form, std::move(*form));
  std::string previousPreview = std::exchange(disk_.previewId, *id);
  disk_.records.push_back(std::move(record));
  err_.clear();
  if (auto st = persistLocked(); !st) {
    disk_.records.pop_back();
    disk_.form = std::move(previousForm);
    disk_.previewId = std::move(previousPreview);
    return fail(st.error());
  }
  return stateLocked();
}

// Brings back an undelivered message's form and makes its existing record the preview again; no
// new id or wire text is made.
Result<FeedbackState> FeedbackController::restore(const std::string& id) {
  std::lock_guard lock(mu_);
  if (busy_ || closed_) return fail(errors::kWaitForSend);
  const FeedbackRecord* found = nullptr;
  for (const FeedbackRecord& record : disk_.records) {
    if (record.item.id == id && record.item.status != "delivered") {
      found = &record;
      break;
    }
  }
  if (found == nullptr) return fail(errors::kNotFoundUndelivered);

  FeedbackInput previousForm = std::exchange(disk_.form, found->form);
  std::string previousPreview = std::exchange(disk_.previewId, id);
  err_.clear();
  if (auto st = persistLocked(); !st) {
    disk_.form = std::move(previousForm);
    disk_.previewId = std::move(previousPreview);
    return fail(st.error());
  }
  return stateLocked();
}

Result<FeedbackState> FeedbackController::send(const Context& ctx, const std::string& id,
                                               bool confirmed) {
  std::unique_lock lock(mu_);
  if (!confirmed) return fail(errors::kConfirmSend);
  if (busy_ || closed_) return fail(errors::kWaitForSend);
  // Only the previewed message can be sent; an older one must first go through restore.
  const std::ptrdiff_t found = id == disk_.previewId ? findLocked(id) : -1;
  if (found < 0) return fail(errors::kPrepareFirst);
  const auto index = static_cast<std::size_t>(found);
  if (disk_.records[index].item.status == "delivered") return stateLocked();
  // On disk before it leaves: a message that reached the service is never lost locally.
  if (auto st = persistLocked(); !st) return fail(st.error());

  auto [sendCtx, cancel] = Context::withCancel(ctx);
  cancel_ = cancel;
  busy_ = true;
  err_.clear();
  // Added under the mutex that close takes to set closed_, so close either waits for this send or
  // makes it fail at the check above.
  wg_.add();
  const std::string wire = disk_.records[index].wire;
  lock.unlock();

  auto receipt = deliver(sendCtx, client_, options_.endpoint, wire);

  lock.lock();
  busy_ = false;
  cancel_ = nullptr;
  // Records are only ever appended, and not while busy: the index still names the message.
  FeedbackItem& item = disk_.records[index].item;
  const FeedbackItem previous = item;
  // A failed delivery is still a successful result here: the failure is reported through the
  // item's status and the state's error, and the message can be sent again.
  if (!receipt) {
    item.status = "error";
    item.error = receipt.error().text();
    err_ = receipt.error().text();
  } else {
    item.status = "delivered";
    item.error.clear();
    item.receipt = std::move(*receipt);
    err_.clear();
  }
  Result<FeedbackState> result;
  if (auto st = persistLocked(); !st) {
    // With the outcome unsaved, the item returns to its earlier status, for example "ready", and
    // another send would deliver the same wire text with the same request id.
    item = previous;
    err_ = errors::kReceiptNotStored;
    result = fail(Error::withCause(errors::kReceiptNotStored, st.error()));
  } else {
    result = stateLocked();
  }
  lock.unlock();
  // Last use of a member: once close stops waiting, only locals are touched here.
  wg_.done();
  cancel();
  return result;
}

void FeedbackController::cancelSend() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

// Refuses new work first, then cancels a running send and waits until it has recorded its outcome.
// The mutex is released before the wait because that send needs it to finish.
void FeedbackController::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
  }
  wg_.wait();
  client_.closeIdleConnections();
}

}  // namespace talvex::feedback

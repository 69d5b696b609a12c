// The feedback operations of the App: the controller made on first use from the outbox of the
// data directory in use, the diagnostics gathered outside its lock, and its stop at close.
#include <utility>

#include "app/app.h"
#include "feedback/controller.h"
#include "feedback/delivery.h"
#include "feedback/errors.h"
#include "feedback/rules.h"

namespace talvex::app {

// Creation happens under feedbackMu_, so simultaneous first calls end up with one controller. A
// failed load stores nothing, and the next call tries again. The caller's shared_ptr keeps the
// controller alive even if stopFeedback drops the App's reference meanwhile.
Result<std::shared_ptr<feedback::FeedbackController>> App::feedback() {
  std::lock_guard lock(feedbackMu_);
  // Tested before feedback_, which stopFeedback leaves empty: without the flag a late call would
  // build a new controller after close.
  if (feedbackClosed_) return fail(feedback::errors::kClosing);
  if (feedback_) return feedback_;
  feedback::FeedbackControllerOptions o;
  o.path = dataDirectory() / "feedback" / "outbox.json";
  o.endpoint = options_.feedbackEndpoint.empty() ? std::string(feedback::kFeedbackEndpoint)
                                                 : options_.feedbackEndpoint;
  o.clock = &clock_;
  auto loaded = feedback::newFeedbackController(std::move(o));
  if (!loaded) return fail(loaded.error());
  feedback_ = std::move(*loaded);
  return feedback_;
}

Result<feedback::FeedbackState> App::getFeedbackState() {
  auto controller = feedback();
  if (!controller) return fail(controller.error());
  return (*controller)->state();
}

Result<feedback::FeedbackState> App::saveFeedbackDraft(const feedback::FeedbackInput& form) {
  auto controller = feedback();
  if (!controller) return fail(controller.error());
  return (*controller)->saveForm(form);
}

Result<feedback::FeedbackState> App::prepareFeedback(const feedback::FeedbackInput& form) {
  auto controller = feedback();
  if (!controller) return fail(controller.error());
  // Stays default-constructed when the form leaves diagnostics out; prepare receives it either
  // way.
  feedback::FeedbackDiagnostics diagnostics;
  if (form.includeDiagnostics) {
    // Without the summaries no service is listed.
    auto services = providerSummaries(context());
    // The word the updates tab shows.
    diagnostics = feedback::buildFeedbackDiagnostics(
        services ? *services : std::vector<model::ProviderSummary>{}, getJobs(),
        getUpdateStatus().status, syncInfo());
  }
  return (*controller)->prepare(form, diagnostics);
}

Result<feedback::FeedbackState> App::sendFeedback(std::string_view id, bool confirmed) {
  auto controller = feedback();
  if (!controller) return fail(controller.error());
  // feedbackMu_ was released when feedback() returned, so cancelFeedbackSend can take it while a
  // send is in progress.
  return (*controller)->send(context(), std::string(id), confirmed);
}

Result<feedback::FeedbackState> App::restoreFeedback(std::string_view id) {
  auto controller = feedback();
  if (!controller) return fail(controller.error());
  return (*controller)->restore(std::string(id));
}

// Reads feedback_ directly rather than through feedback(), so cancelling never creates a
// controller; with none there is nothing to do.
void App::cancelFeedbackSend() {
  std::shared_ptr<feedback::FeedbackController> controller;
  {
    std::lock_guard lock(feedbackMu_);
    controller = feedback_;
  }
  if (controller) controller->cancelSend();
}

void App::stopFeedback() {
  std::shared_ptr<feedback::FeedbackController> controller;
  {
    std::lock_guard lock(feedbackMu_);
    // Set under the same lock as the move, so no call can see the emptied pointer with the flag
    // still false. A second stop finds null and does nothing.
    feedbackClosed_ = true;
    controller = std::move(feedback_);
  }
  // Runs outside the lock, so calls arriving during the close get kClosing without waiting for it.
  if (controller) controller->close();
}

}  // namespace talvex::app

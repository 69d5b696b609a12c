// The feedback controller: keeps the draft, freezes it into a prepared message for review, sends
// exactly the reviewed text after an explicit confirmation, stores the receipt, and reopens an
// undelivered message for a resend under the same request identifier. Every change is on disk
// before the operation reports success; a failed write puts memory back as it was.
//
// There are no retries and no background sends: a message leaves only through send.
//
// Thread contract: thread-safe. mu_ is held for each whole operation except the network exchange
// of a send, which runs with busy set; while busy every changing operation is refused. close
// cancels a running send and waits for it (its outcome is written first), so it never waits for
// more than the cancelled request.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "feedback/http_post.h"
#include "feedback/records.h"

namespace talvex::feedback {

struct FeedbackControllerOptions {
  // "outbox.json" in the data directory's "feedback" folder.
  std::filesystem::path path;
  // The address messages are posted to.
  std::string endpoint;
  HttpPostOptions http;
  // The clock of the messages' creation times; the system clock when null. Must outlive the
  // controller.
  Clock* clock = nullptr;
};

class FeedbackController {
public:
  explicit FeedbackController(FeedbackControllerOptions options, FeedbackDisk disk);
  FeedbackController(const FeedbackController&) = delete;
  FeedbackController& operator=(const FeedbackController&) = delete;

  // A copy that shares nothing with the controller.
  FeedbackState state();

  // Stores the draft (lenient rules); an unchanged draft writes nothing. A changed one drops the
  // preview. Errors: "Дождитесь завершения отправки", the form rules' texts, the outbox write's.
  [[nodiscard]] Result<FeedbackState> saveForm(const FeedbackInput& form);

  // Prepares a message from the form (strict rules) for review; `diagnostics` is attached when
  // the form asks for it. The same form with a preview set gives the same preview again.
  // Errors: "Дождитесь завершения отправки", the form rules' texts, "В истории уже 100
  // сообщений; обратитесь к владельцу программы", "Не удалось создать номер сообщения", "Не
  // удалось подготовить безопасную диагностику", the outbox write's.
  [[nodiscard]] Result<FeedbackState> prepare(const FeedbackInput& form,
                                              const FeedbackDiagnostics& diagnostics);

  // Makes an undelivered message the draft and the preview again. Errors: "Дождитесь завершения
  // отправки", "Неотправленное сообщение не найдено", the outbox write's.
  [[nodiscard]] Result<FeedbackState> restore(const std::string& id);

  // Sends the preview `id` under a child of `ctx`. A failed delivery is not an error here: the
  // state carries it, as does the item. Errors: "Подтвердите отправку просмотренного
  // сообщения" (tested first), "Дождитесь завершения отправки", "Сначала подготовьте и
  // просмотрите сообщение", the outbox write's before the send, and "Сохранение квитанции не
  // подтверждено. Сообщение можно повторить с тем же номером" when the outcome cannot be stored.
  [[nodiscard]] Result<FeedbackState> send(const Context& ctx, const std::string& id,
                                           bool confirmed);

  // Cancels a running send, which ends as a failed one (the message stays to be sent again); the
  // controller stays open. Does not wait.
  void cancelSend();

  // Marks the controller closed for good, cancels a running send, waits until it has ended and
  // closes the client's idle connections.
  void close();

private:
  FeedbackState stateLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status persistLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The index of the first record with `id`, or -1.
  std::ptrdiff_t findLocked(const std::string& id) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Constant after construction.
  const FeedbackControllerOptions options_;
  Clock& clock_;

  // Own synchronisation.
  HttpPostClient client_;
  WaitGroup wg_;  // a running send

  std::mutex mu_;
  FeedbackDisk disk_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string err_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
};

// Loads the outbox at `options.path` (loadFeedbackOutbox) and builds a controller over it; the
// loading's error otherwise.
[[nodiscard]] Result<std::unique_ptr<FeedbackController>>
newFeedbackController(FeedbackControllerOptions options);

}  // namespace talvex::feedback

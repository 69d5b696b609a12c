/*
 * Runs one transfer on a pair of libcurl handles, in a loop that the context or the caller can end
 * early. Each turn of runTransfer lets curl work, reads its messages, checks for a reason to stop
 * and then waits. The outcome records which exit was taken.
 */
#include "core/curl_transfer.h"

#include <mutex>

namespace talvex::curl {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle::~Handle() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

std::unique_ptr<Handle> newHandle() {
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  // When only one handle was made, the destructor of `h` frees it on this return.
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

TransferOutcome runTransfer(const Context& ctx, Handle& handle,
                            const std::function<std::optional<int>()>& nextWait) {
  TransferOutcome out;
  CURLM* multi = handle.multi;
  curl_multi_add_handle(multi, handle.easy);
  {
    // Wakes the wait below at once when the context ends.
    OnDoneGuard wake(ctx, [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        out.multiFailed = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          out.result = msg->data.result;
          out.finished = true;
        }
      }
      // Looked at before the context, so a transfer that completed just as the context ended
      // counts as finished, not cancelled.
      if (out.finished) break;
      if (ctx.done()) {
        out.cancelled = true;
        break;
      }
      int waitMs = 1000;
      if (nextWait) {
        auto wait = nextWait();
        if (!wait) {
          out.stopped = true;
          break;
        }
        waitMs = *wait;
      }
      // A wakeup sent before this call still ends it at once, so a context that ends after the
      // check above is not missed.
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
  }
  curl_multi_remove_handle(multi, handle.easy);
  return out;
}

}  // namespace talvex::curl

// The parts every libcurl client of the program shares: the library's one-time set-up, a
// transfer handle that can be woken from another thread, and the wait loop that ends with the
// caller's context.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"

namespace talvex::curl {

// curl_global_init, once per process.
void globalInit();

// An easy handle on a multi handle of its own, so a waiting transfer can be woken
// (curl_multi_wakeup) when its context ends; the multi handle keeps connections alive between
// requests.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
};

// Both handles, or nothing when libcurl cannot make them.
std::unique_ptr<Handle> newHandle();

struct TransferOutcome {
  CURLcode result = CURLE_OK;  // curl's result once finished
  bool finished = false;       // curl reported the transfer done
  bool cancelled = false;      // the context ended first
  bool stopped = false;        // the caller's `nextWait` asked to stop
  bool multiFailed = false;    // the multi interface itself failed
};

// Runs the easy handle's transfer on its multi handle until it finishes, the multi interface
// fails, the context ends or `nextWait` answers nothing. `nextWait` gives the longest wait in
// milliseconds before the next look (1,000 without it). The easy handle is added and removed
// here; its options and information stay for the caller.
TransferOutcome runTransfer(const Context& ctx, Handle& handle,
                            const std::function<std::optional<int>()>& nextWait = {});

}  // namespace talvex::curl

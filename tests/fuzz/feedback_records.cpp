// The feedback service's answers and the outbox file: strict reading of the receipt, the payload
// and the outbox, and the outbox loaded from disk as the program starts. Oracle: a record read
// and written again reads back equal.
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "feedback/json.h"
#include "feedback/outbox.h"
#include "fuzz/target.h"
#include "testkit/temp_dir.h"

namespace talvex::fuzz {
namespace {

template <typename T> void roundTrip(std::string_view bytes) {
  T value{};
  if (!feedback::feedbackDecode(bytes, value)) return;
  const std::string written = dumpJson(feedback::toJson(value));
  T again{};
  check(feedback::feedbackDecode(written, again).has_value(),
        "a record written again does not read");
  check(dumpJson(feedback::toJson(again)) == written,
        "a record written again reads back different");
  if constexpr (std::equality_comparable<T>) check(again == value, "a record reads back unequal");
}

}  // namespace

std::vector<std::string> seeds() {
  const feedback::FeedbackDisk disk = feedback::freshFeedbackDisk();
  feedback::FeedbackReceipt receipt;
  receipt.id = "00000000-0000-4000-8000-000000000000";
  return {dumpJson(feedback::toJson(disk)), dumpJson(feedback::toJson(receipt)),
          dumpJson(feedback::toJson(feedback::FeedbackPayload{}))};
}

}  // namespace talvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  talvex::fuzz::roundTrip<talvex::feedback::FeedbackDisk>(input);
  talvex::fuzz::roundTrip<talvex::feedback::FeedbackPayload>(input);
  talvex::fuzz::roundTrip<talvex::feedback::FeedbackReceipt>(input);
  (void)talvex::feedback::feedbackUniqueJSON(input);
  // The outbox as found on disk; a damaged one is kept aside, so each run has a folder of its own.
  static const fs::path folder =
      fs::temp_directory_path() / ("talvex-fuzz-outbox-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  talvex::testkit::writeAll(folder / "feedback.json", input);
  (void)talvex::feedback::loadFeedbackOutbox(folder / "feedback.json");
  fs::remove_all(folder);
  return 0;
}

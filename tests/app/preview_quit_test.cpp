// The preview ended by SIGTERM while a call waits on a service that never answers: the program
// ends at once in order, and what the call was doing is kept. The program under test is the entry
// built with the test key, which posts feedback to the address its environment names.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include "core/atomic_file.h"
#include "core/json.h"
#include "testkit/fake_feedback.h"
#include "testkit/preview_process.h"
#include "testkit/temp_dir.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PreviewQuit : public testkit::TempDirTest {};

TEST_F(PreviewQuit, SigtermDuringAFeedbackSendEndsAtOnceAndKeepsTheMessage) {
  testkit::FakeFeedbackService service;
  testkit::FakeResponse hang;
  hang.hang = true;
  service.push(hang);
  {
    testkit::PreviewProcess preview(dir() / "home", TALVEX_EXECUTABLE);
    preview.addEnvironment("TALVEX_TEST_FEEDBACK_ENDPOINT=" + service.endpoint());
    preview.start();
    ASSERT_FALSE(HasFatalFailure());
    const Json form = {{"type", "bug"},
                       {"category", "positions"},
                       {"title", "Позиции не обновляются"},
                       {"description", "После проверки позиции в отчёте остаются прежними."},
                       {"contactEmail", ""},
                       {"includeDiagnostics", false}};
    const Json prepared = preview.call("PrepareFeedback", Json::array({form}));
    ASSERT_TRUE(prepared.contains("preview")) << prepared.dump();
    const std::string id = prepared["preview"]["id"];
    auto sending = std::async(std::launch::async, [&] {
      return preview.call("SendFeedback", Json::array({id, true}));
    });
    ASSERT_TRUE(service.waitRequests(1));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(preview.stop(), 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    // A ceiling far below the feedback client's own limit of 25 s.
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    std::cout << "SIGTERM during a feedback send: ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the signal\n";
    (void)sending.get();

    auto text = readFileLimited(dir() / "home" / "Talvex" / "feedback" / "outbox.json", 1 << 20);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    auto disk = parseStrictJson(*text);
    ASSERT_TRUE(disk.has_value());
    ASSERT_EQ((*disk)["records"].size(), 1u);
    EXPECT_EQ((*disk)["records"][0]["item"]["id"], id);
    EXPECT_EQ((*disk)["records"][0]["item"]["status"], "error");
  }
  service.releaseHangs();
}

}  // namespace
}  // namespace talvex

// Downloading a release file over loopback HTTPS: sizes and digests checked while it streams,
// nothing left behind on failure, and a slow line that keeps moving is not cut off.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tls_fixture.h"
#include "updater/download.h"

namespace talvex::updater {
namespace {

using testing::TlsTest;
using testkit::TlsResponse;

// Tests serve a reply through the base fixture's route() and then compare the outcome with content
// and target. Since artifact() describes content, a test gets a mismatch by serving other bytes or
// by changing the returned copy.
class DownloadTest : public TlsTest {
protected:
  void SetUp() override {
    TlsTest::SetUp();
    content = std::string(200000, '\0');
    // The pattern repeats only after 251 bytes and neighbours differ: index 1 gives 7, index 36
    // gives 252 % 251 = 1. Lost or shifted bytes therefore change the data, which a constant fill
    // would hide.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 % 251);
    // The parent folders aren't created here. Tests that need an earlier file create them; the
    // others rely on the download to do it.
    target = dir() / "updates" / "0.5.0" / "talvex";
  }

  Artifact artifact(const std::string& path = "/talvex") const {
    Artifact a;
    a.os = "linux";
    a.arch = "amd64";
    a.url = url(path);
    a.sha256 = testkit::sha256Hex(content);
    a.size = static_cast<std::int64_t>(content.size());
    return a;
  }

  // The progress callback is left empty, so these calls also require that a download works without
  // one.
  std::string download(const Client& c, const Artifact& a, const Context& ctx = {}) {
    auto st = c.download(ctx, a, target, {});
    return st ? std::string("ok") : st.error().text();
  }

  std::string content;
  std::filesystem::path target;
};

TEST_F(DownloadTest, TheTable) {
  std::filesystem::create_directories(target.parent_path());
  struct Case {
    std::string name;
    TlsResponse response;
    std::string error;
  };
  TlsResponse cut = ok(content.substr(0, 70000));
  // 70000 + 130000 makes the full 200000, so this reply breaks off partway. "One byte less" is
  // instead a complete reply of 199999 bytes, and the two have different messages.
  cut.missingBytes = content.size() - 70000;
  std::string wrong = content;
  // Flipping one bit keeps the length, so the size check passes and only the digest can catch it.
  wrong[100] ^= 1;
  const std::vector<Case> cases = {
      {"one byte more", ok(content + "x"), "размер файла не совпадает с релизом"},
      {"one byte less", ok(content.substr(1)), "файл обновления получен не полностью"},
      {"wrong digest", ok(wrong), "контрольная сумма обновления не совпала"},
      {"cut off", cut, "скачивание обновления прервано"},
      {"not found", TlsResponse{404, {}, "", 0, {}, 0, {}}, "файл обновления: HTTP 404"},
  };
  for (const auto& [name, response, error] : cases) {
    // The earlier file is written again for each row, so damage done by one row can't carry over
    // into the next.
    writeAll(target, "earlier file");
    route("/talvex", response);
    EXPECT_EQ(download(client(), artifact()), error) << name;
    EXPECT_EQ(readAll(target), "earlier file") << name;
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part")) << name;
  }

  route("/talvex", ok(content));
  EXPECT_EQ(download(client(), artifact()), "ok");
  EXPECT_EQ(readAll(target), content);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the result must
  // be exactly rwx for the owner and nothing else. It is checked after replacing a file that
  // already existed.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(DownloadTest, ProgressRisesToTheSizeAndAnUpperCaseDigestMatches) {
  TlsResponse slow = ok(content);
  slow.chunk = 50000;
  // 200000 / 50000 gives four chunks, and the pause keeps them from arriving together. That is why
  // at least four progress reports are expected below.
  slow.pause = std::chrono::milliseconds(20);
  route("/talvex", slow);
  Artifact a = artifact();
  for (char& c : a.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::int64_t> seen;
  auto st = client().download(Context::background(), a, target,
                              [&](std::int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_GE(seen.size(), 4u);
  // is_sorted accepts equal neighbours, so a repeated count is allowed but a falling one is not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), a.size);
}

TEST_F(DownloadTest, ALeftoverPartIsReplaced) {
  std::filesystem::create_directories(target.parent_path());
  // Appending to this leftover would give 23 + 200000 bytes and fail the size check, so success
  // shows that the old part was discarded.
  writeAll(target.string() + ".part", "broken earlier download");
  route("/talvex", ok(content));
  EXPECT_EQ(download(client(), artifact()), "ok");
  EXPECT_EQ(readAll(target), content);
}

TEST_F(DownloadTest, CancelLeavesNothing) {
  std::filesystem::create_directories(target.parent_path());
  writeAll(target, "earlier file");
  TlsResponse stall = ok(content);
  stall.stallAfter = 100000;
  route("/talvex", stall);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> started{false};
  std::jthread canceller([&, cancel = cancel] {
    // Waiting for the first progress report makes sure that the cancel hits a running transfer,
    // which then stalls halfway at 100000 bytes. The flag is atomic because the callback sets it
    // while this thread reads it.
    while (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto st = client().download(ctx, artifact(), target, [&](std::int64_t) { started = true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "скачивание обновления прервано");
  EXPECT_EQ(readAll(target), "earlier file");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
}

TEST_F(DownloadTest, ASlowLineThatKeepsMovingOutlastsTheExchangeLimit) {
  // Served in 2.4 s, far above the speed floor; the catalog's whole-exchange limit of 1 s does not
  // bound a download.
  TlsResponse slow = ok(content);
  slow.chunk = 10000;
  // 10000 bytes every 120 ms is about 83000 bytes a second, against a floor of 1024.
  slow.pause = std::chrono::milliseconds(120);
  route("/talvex", slow);
  ClientOptions o = options();
  o.exchangeLimit = std::chrono::milliseconds(1000);
  o.lowSpeedBytes = 1024;
  o.lowSpeedTime = std::chrono::seconds(1);
  EXPECT_EQ(download(Client(testkit::testUpdatePublicKey(), o), artifact()), "ok");
  EXPECT_EQ(readAll(target), content);
}

TEST_F(DownloadTest, AStalledLineIsBrokenOffByTheSpeedFloor) {
  TlsResponse stall = ok(content);
  // After 1000 bytes nothing more comes, so the speed drops below 1024 bytes a second. Nothing
  // cancels the context here; the one-second floor has to end the transfer.
  stall.stallAfter = 1000;
  route("/talvex", stall);
  ClientOptions o = options();
  o.lowSpeedBytes = 1024;
  o.lowSpeedTime = std::chrono::seconds(1);
  EXPECT_EQ(download(Client(testkit::testUpdatePublicKey(), o), artifact()),
            "скачивание обновления прервано");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
}

TEST_F(DownloadTest, AFailedFinalMoveKeepsTheEarlierFile) {
  std::filesystem::create_directories(target.parent_path());
  writeAll(target, "earlier file");
  route("/talvex", ok(content));
  ClientOptions o = options();
  // The replacement fails only at the final move, after the content has been received and checked.
  // Its error text must reach the caller unchanged, and the part file must still be removed.
  o.rename = [](const std::filesystem::path&, const std::filesystem::path&) -> Status {
    return fail("заменить файл: нет места");
  };
  EXPECT_EQ(download(Client(testkit::testUpdatePublicKey(), o), artifact()),
            "заменить файл: нет места");
  EXPECT_EQ(readAll(target), "earlier file");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
}

TEST_F(DownloadTest, RefusesBeforeAnyRequest) {
  Artifact a = artifact();
  a.size = 0;
  EXPECT_EQ(download(client(), a), "неверный размер обновления");
  // A fresh artifact restores the valid size, so the plain HTTP address is the only thing left to
  // refuse.
  a = artifact();
  a.url = "http://127.0.0.1/talvex";
  EXPECT_EQ(download(client(), a), "для обновлений нужен полный HTTPS-адрес");
  // The count shows that both checks run before the server is contacted.
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(DownloadTest, VerifyFileAndDigest) {
  std::filesystem::create_directories(target.parent_path());
  writeAll(target, content);
  EXPECT_TRUE(verifyFile(target, artifact()).has_value());
  auto digest = fileSHA256(target);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, testkit::sha256Hex(content));
  // The extra byte changes both size and digest; verifyFile has one message for a file that no
  // longer matches.
  writeAll(target, content + "x");
  auto st = verifyFile(target, artifact());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "файл обновления изменён или повреждён");
}

}  // namespace
}  // namespace talvex::updater

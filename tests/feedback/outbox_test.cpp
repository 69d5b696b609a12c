/*
 * Checks how the outbox file is loaded and written, on real files under a temporary directory. The
 * tests share one sample outbox: it is written through writeFeedbackOutbox, or dumped to text,
 * damaged and handed to loadFeedbackOutbox. Refusals are compared by their exact text, so
 * rewording an error in the library means changing it here as well. After a refusal the tests also
 * look at the disk: the old bytes must still be there and no temporary file may stay in the
 * folder.
 */
#include "feedback/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/json.h"
#include "feedback/json.h"
#include "fixture.h"
#include "testkit/temp_dir.h"

namespace talvex::feedback::testing {
namespace {

// The ids here must have the version 4 form in lower case: the third group starts with 4, the
// fourth with 8, 9, a or b. The two message ids differ only in their last digit.
constexpr const char* kOutboxInstallation = "11111111-2222-4333-8444-555555555555";
constexpr const char* kFirst = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeee1";
constexpr const char* kSecond = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeee2";

class OutboxTest : public testkit::TempDirTest {
protected:
  // The "feedback" folder is not made in advance, so a test can see whether loading leaves it
  // absent and whether writing creates it.
  std::filesystem::path outbox() const { return dir() / "feedback" / "outbox.json"; }

  // Two messages, the second delivered and shown as the preview.
  static FeedbackDisk sample() {
    FeedbackDisk disk = freshFeedbackDisk();
    // A fixed id makes two calls of sample() equal, which the comparisons rely on. It must also be
    // the id inside both wires, or the loader refuses the records.
    disk.installationId = kOutboxInstallation;
    disk.form.title = "Черновик";
    disk.records.push_back(validRecord(kOutboxInstallation, kFirst));
    // The second message carries diagnostics and the first does not, so the sample covers both a
    // null and a filled diagnostics block in the wire.
    FeedbackInput withDiagnostics = validForm();
    withDiagnostics.includeDiagnostics = true;
    withDiagnostics.title = "Экспорт CSV";
    FeedbackRecord second = validRecord(kOutboxInstallation, kSecond, withDiagnostics);
    second.item.status = "delivered";
    // A delivered record needs a receipt that passes the receipt rules; without this one the
    // sample itself would be refused.
    second.item.receipt =
        FeedbackReceipt{"TVX-20261215-0123456789ab", "2026-12-15T20:27:07Z", false};
    disk.records.push_back(second);
    disk.previewId = kSecond;
    return disk;
  }

  // The exact bytes the writer is expected to put on disk, and the text the refusal table cuts
  // into.
  static std::string sampleText() { return dumpJson(toJson(sample())); }
};

// A missing file is a normal start, not an error. Loading only makes up the outbox in memory:
// nothing is written, so the new installation id lasts only if the caller writes the outbox, and
// two loads in a row give two ids.
TEST_F(OutboxTest, MissingFileGivesAFreshOutboxWithANewInstallationEachTime) {
  auto first = loadFeedbackOutbox(outbox());
  auto second = loadFeedbackOutbox(outbox());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->schema, 1);
  EXPECT_EQ(first->form.type, "bug");
  EXPECT_EQ(first->form.category, "interface");
  EXPECT_TRUE(first->form.title.empty());
  EXPECT_FALSE(first->form.includeDiagnostics);
  EXPECT_TRUE(first->previewId.empty());
  EXPECT_TRUE(first->records.empty());
  EXPECT_TRUE(isFeedbackIdentifier(first->installationId)) << first->installationId;
  EXPECT_NE(first->installationId, second->installationId);
  EXPECT_FALSE(std::filesystem::exists(dir() / "feedback"));
}

TEST_F(OutboxTest, WrittenOutboxLoadsBackOwnerOnly) {
  ASSERT_TRUE(writeFeedbackOutbox(outbox(), sample()).has_value());
  EXPECT_EQ(readAll(outbox()), sampleText());
  // Zeroed before use; stat fills them in.
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(outbox().c_str(), &file), 0);
  ASSERT_EQ(::stat(outbox().parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner on
  // the file, plus search on the folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(strayFiles(outbox().parent_path()).empty());

  auto loaded = loadFeedbackOutbox(outbox());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, sample());
}

// Each broken outbox is refused with its text, and the file keeps its bytes.
TEST_F(OutboxTest, RefusalTableLeavesTheFileUnchanged) {
  // Replaces the first match only. The check that the match exists keeps a case from running on
  // unchanged text after the JSON layout changes. A wire is a string inside the JSON, so its
  // quotes have to be searched for as \".
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Changes the structure and dumps it again, so the text stays well-formed with the right keys
  // and the refusal comes from a rule on the values, not from the outer parser.
  auto edited = [](const std::function<void(FeedbackDisk&)>& change) {
    FeedbackDisk disk = sample();
    change(disk);
    return dumpJson(toJson(disk));
  };
  const std::string text = sampleText();
  const char* corrupt = "Файл сообщений повреждён; исходный файл сохранён";
  const char* invalidRecord = "Некорректное сохранённое сообщение; исходный файл сохранён";
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // The cases go from the whole to the parts: text that does not parse strictly, then schema,
  // installation id and record count, then the draft, the messages, their status and receipt, the
  // preview, and last the file size. Apart from the damage named, the content is the valid sample,
  // so the error text shows which rule answered.
  const Case cases[] = {
      {"a key repeated in the draft",
       replaced(text, R"("form":{"type":"bug",)", R"("form":{"type":"bug","type":"idea",)"),
       corrupt},
      {"a key repeated in a receipt",
       replaced(text, R"("duplicate":false)", R"("duplicate":false,"duplicate":true)"), corrupt},
      {"an unknown key at the top", replaced(text, R"({"schema":1,)", R"({"schema":1,"extra":0,)"),
       corrupt},
      {"an unknown key in an item",
       replaced(text, R"("status":"ready",)", R"("status":"ready","sentAt":"",)"), corrupt},
      {"data after the object", text + "\n{}", corrupt},
      {"a second object glued on", text + "x", corrupt},
      {"not an object", "[]", corrupt},
      {"empty file", "", corrupt},
      {"schema 2", replaced(text, R"({"schema":1,)", R"({"schema":2,)"),
       "Некорректный файл сообщений; исходный файл сохранён"},
      {"installation id in upper case",
       replaced(text, R"("installationId":"11111111)", R"("installationId":"AAAAAAAA)"),
       "Некорректный файл сообщений; исходный файл сохранён"},
      {"101 records", edited([](FeedbackDisk& d) {
         // The preview names a record that is about to go; left in place, it would be a second
         // fault.
         d.previewId.clear();
         d.records.clear();
         for (int i = 0; i < 101; ++i) {
           char id[40];
           // The number fills the last group, so i = 7 ends in 000000000007. All 101 ids are valid
           // and distinct, which leaves the count as the only fault. An id takes 36 characters and
           // the closing NUL, within the 40 bytes.
           std::snprintf(id, sizeof id, "aaaaaaaa-bbbb-4ccc-9ddd-%012d", i);
           d.records.push_back(validRecord(kOutboxInstallation, id));
         }
       }),
       "Некорректный файл сообщений; исходный файл сохранён"},
      {"a draft with a form feed", edited([](FeedbackDisk& d) { d.form.title = "Черно\fвик"; }),
       "Некорректный черновик; исходный файл сохранён"},
      {"a wire text edited by hand",
       replaced(text, R"(\"title\":\"Позиции не обновляются\")",
                R"(\"title\":\"Позиции обновляются\")"),
       invalidRecord},
      {"a wire text that is not JSON", edited([](FeedbackDisk& d) { d.records[0].wire = "{"; }),
       invalidRecord},
      {"a wire text with a repeated key",
       edited([](FeedbackDisk& d) { d.records[0].wire.insert(1, R"("schema":2,)"); }),
       invalidRecord},
      {"an item title unlike its message",
       edited([](FeedbackDisk& d) { d.records[0].item.title = "Другое"; }), invalidRecord},
      {"a form unlike its message",
       edited([](FeedbackDisk& d) { d.records[0].form.includeDiagnostics = true; }), invalidRecord},
      {"a message of another installation", edited([](FeedbackDisk& d) {
         // Built anew for the other installation, so item, form and wire still agree and only the
         // outbox's own id differs.
         d.records[0] = validRecord("99999999-2222-4333-8444-555555555555", kFirst);
       }),
       invalidRecord},
      {"one message twice", edited([](FeedbackDisk& d) { d.records[1] = d.records[0]; }),
       invalidRecord},
      {"an unknown status", edited([](FeedbackDisk& d) { d.records[0].item.status = "sent"; }),
       "Некорректный статус сообщения"},
      {"delivered without a receipt",
       edited([](FeedbackDisk& d) { d.records[1].item.receipt.reset(); }),
       "Некорректная квитанция сообщения"},
      {"delivered with a bad receipt",
       edited([](FeedbackDisk& d) { d.records[1].item.receipt->id = "TVX-1"; }),
       "Некорректная квитанция сообщения"},
      {"a preview of no message",
       edited([](FeedbackDisk& d) { d.previewId = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeee9"; }),
       "Не найдено подготовленное сообщение"},
      {"one byte over 5 MiB", text + std::string(5242880 + 1 - text.size(), ' '),
       "Файл сообщений повреждён или слишком большой; исходный файл сохранён"},
  };
  for (const auto& [name, content, error] : cases) {
    writeAll(outbox(), content);
    auto loaded = loadFeedbackOutbox(outbox());
    // Stops the whole table at the first accepted case, since error() below has no meaning on a
    // loaded value.
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error().text(), error) << name;
    EXPECT_EQ(readAll(outbox()), content) << name;
    EXPECT_TRUE(strayFiles(outbox().parent_path()).empty()) << name;
  }
  // Trailing blanks up to the limit are still one object.
  writeAll(outbox(), text + std::string(5242880 - text.size(), ' '));
  // The file is now exactly 5242880 bytes, one space less than the refused case above, so the
  // limit is inclusive and it was the size, not the blanks, that was refused.
  EXPECT_TRUE(loadFeedbackOutbox(outbox()).has_value());
}

TEST_F(OutboxTest, UnreadableFileIsRefused) {
  std::filesystem::create_directories(outbox());  // a folder where the file should be
  auto loaded = loadFeedbackOutbox(outbox());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "Файл сообщений повреждён или слишком большой; исходный файл сохранён");
  writeAll(dir() / "plain", "x");  // a file where the folder should be
  // The path cannot exist beneath a plain file, yet this must not count as a missing outbox: a
  // fresh one would hide the read failure.
  auto beneath = loadFeedbackOutbox(dir() / "plain" / "outbox.json");
  ASSERT_FALSE(beneath.has_value());
  EXPECT_EQ(beneath.error().text(), "Не удалось прочитать сохранённые сообщения");
}

// Takes the write through three failures: content too large, a folder that cannot be made, and a
// rename that fails. The first has its own error text; the other two share one.
TEST_F(OutboxTest, FailedWritesLeaveTheFileAsItWas) {
  ASSERT_TRUE(writeFeedbackOutbox(outbox(), sample()).has_value());
  const std::string before = readAll(outbox());

  FeedbackDisk huge = sample();
  // The description alone is as long as the loader's limit, so with the JSON around it the file
  // would be one that could not be loaded again.
  huge.form.description = std::string(5242880, 'x');
  auto tooLarge = writeFeedbackOutbox(outbox(), huge);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().text(), "Не удалось сохранить сообщение");
  EXPECT_EQ(readAll(outbox()), before);

  // The folder cannot be made: a file stands in its place.
  writeAll(dir() / "blocked", "x");
  auto blocked = writeFeedbackOutbox(dir() / "blocked" / "outbox.json", sample());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "Не удалось сохранить сообщение на диске");

  // The rename fails: a non-empty folder stands where the file goes.
  std::filesystem::remove(outbox());
  // Creates outbox.json as a folder holding one file, which a rename of a plain file cannot
  // replace. The real file has to be removed first, as both use the same name.
  writeAll(outbox() / "keep", "x");
  auto renamed = writeFeedbackOutbox(outbox(), sample());
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().text(), "Не удалось сохранить сообщение на диске");
  EXPECT_TRUE(std::filesystem::is_directory(outbox()));
  // The folder named outbox.json is skipped by name, so anything found here would be a temporary
  // file left by the failed rename.
  EXPECT_TRUE(strayFiles(outbox().parent_path()).empty());
}

}  // namespace
}  // namespace talvex::feedback::testing

/*
 * Turns the stored outbox text into a checked FeedbackDisk and back. A load passes a chain of
 * gates: bounded read, strict decoding, file-level fields, draft form, then the records, and the
 * first gate that fails decides the error. Request identifiers gathered while the records are
 * checked serve again at the end to resolve the preview, so that step comes last. Writing limits
 * only the size, so the caller must pass a disk that meets the loading rules.
 */
#include "feedback/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/scope_exit.h"
#include "feedback/errors.h"
#include "feedback/json.h"
#include "feedback/rules.h"

namespace talvex::feedback {
namespace {

enum class ReadOutcome { ok, missing, unopenable, unreadable };

// Reads at most `limit` bytes of the file: one more than the largest outbox, so a larger file is
// recognised without reading it all.
ReadOutcome readAtMost(const std::filesystem::path& path, std::size_t limit, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unopenable;
  ScopeExit closer([&] { ::close(fd); });
  char buf[64 * 1024];
  while (out.size() < limit) {
    // The request never exceeds the room left, so `out` cannot grow past `limit`: with 5242881 the
    // last request after 80 full buffers is for one byte.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::unreadable;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return ReadOutcome::ok;
}

// Step by step what ties one stored message together: its wire text is a valid message of this
// installation whose item and form say what the text says.
bool recordConsistent(const FeedbackRecord& record, const std::string& installationId,
                      std::set<std::string>& requestIds) {
  FeedbackPayload payload;
  if (!feedbackDecode(record.wire, payload)) return false;
  if (!validateFeedbackPayload(payload)) return false;
  // A repeated request identifier refuses the whole file. The set filled here also answers the
  // preview lookup after the loop.
  if (!requestIds.insert(payload.requestId).second) return false;
  const FeedbackItem& item = record.item;
  // The form is compared exactly, without trimming, and its includeDiagnostics must be true just
  // when the wire text carries diagnostics.
  return item.id == payload.requestId && payload.installationId == installationId &&
         item.title == payload.title && item.type == payload.type &&
         item.createdAt == payload.createdAt && record.form == formOfPayload(payload);
}

}  // namespace

FeedbackDisk freshFeedbackDisk() {
  FeedbackDisk disk;
  disk.schema = 1;
  disk.form.type = "bug";
  disk.form.category = "interface";
  return disk;
}

Result<FeedbackDisk> loadFeedbackOutbox(const std::filesystem::path& path) {
  FeedbackDisk disk = freshFeedbackDisk();
  std::string text;
  switch (readAtMost(path, kMaxOutboxBytes + 1, text)) {
  case ReadOutcome::missing: {
    // The identifier lives only in the returned value until the caller writes it; another load
    // before that makes a different one.
    auto id = feedbackUUID();
    if (!id) return fail(id.error());
    disk.installationId = std::move(*id);
    return disk;
  }
  case ReadOutcome::unopenable:
    return fail(errors::kOutboxUnreadable);
  case ReadOutcome::unreadable:
    return fail(errors::kOutboxTooLarge);
  case ReadOutcome::ok:
    break;
  }
  if (text.size() > kMaxOutboxBytes) return fail(errors::kOutboxTooLarge);

  // Decoded into an empty value, not into `disk`, so missing keys do not pick up the fresh
  // defaults: without "schema" it stays 0 and is refused below.
  FeedbackDisk loaded;
  if (auto st = feedbackDecode(text, loaded); !st)
    return fail(Error::withCause(errors::kOutboxCorrupt, st.error()));
  if (loaded.schema != 1 || !isFeedbackIdentifier(loaded.installationId) ||
      loaded.records.size() > kMaxOutboxRecords) {
    return fail(errors::kOutboxInvalid);
  }
  // The draft is judged leniently, since it may be half written. The trimmed result is dropped and
  // the form is returned as stored.
  if (auto form = feedbackNormalizeInput(false, loaded.form); !form)
    return fail(Error::withCause(errors::kDraftInvalid, form.error()));

  std::set<std::string> requestIds;
  for (const FeedbackRecord& record : loaded.records) {
    if (!recordConsistent(record, loaded.installationId, requestIds))
      return fail(errors::kRecordInvalid);
  }
  // A second pass, so an inconsistent record anywhere is reported before a bad status in an
  // earlier one.
  for (const FeedbackRecord& record : loaded.records) {
    const FeedbackItem& item = record.item;
    if (item.status != "ready" && item.status != "error" && item.status != "delivered")
      return fail(errors::kRecordStatus);
    if (item.status == "delivered" && (!item.receipt || !validateFeedbackReceipt(*item.receipt)))
      return fail(errors::kRecordReceipt);
  }
  if (!loaded.previewId.empty() && !requestIds.contains(loaded.previewId))
    return fail(errors::kPreviewMissing);
  return loaded;
}

Status writeFeedbackOutbox(const std::filesystem::path& path, const FeedbackDisk& disk) {
  std::string text = dumpJson(toJson(disk));
  if (text.size() > kMaxOutboxBytes) return fail(errors::kCannotSave);
  if (auto st = ensureDir(path.parent_path(), kPrivateDirMode); !st)
    return fail(Error::withCause(errors::kCannotWrite, st.error()));
  if (auto st = writeFileAtomic(path, text, kDataFileMode, ".feedback-"); !st)
    return fail(Error::withCause(errors::kCannotWrite, st.error()));
  return ok();
}

}  // namespace talvex::feedback

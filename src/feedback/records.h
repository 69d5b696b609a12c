// The records of feedback: the form the user edits, the wire message posted to the maker's
// service with its diagnostics block, the service's receipt, the history items, and the outbox
// file that keeps them. JSON forms and readers are in feedback/json.h.
//
// Thread contract: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvex::feedback {

// The form the user edits (the draft). Texts are kept trimmed once they pass the form rules.
struct FeedbackInput {
  std::string type;      // "bug" or "idea"
  std::string category;  // "positions", "wordstat", "import", "interface", ...
  std::string title;
  std::string description;
  std::string contactEmail;
  bool includeDiagnostics = false;

  bool operator==(const FeedbackInput&) const = default;
};

struct FeedbackAppDiagnostics {
  std::string version;
  std::string platform;
  std::string arch;
  std::string runtimeVersion;
  std::string releaseChannel;

  bool operator==(const FeedbackAppDiagnostics&) const = default;
};

// Numbers of jobs by status.
struct FeedbackJobDiagnostics {
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::int64_t done = 0;
  std::int64_t error = 0;
  std::int64_t cancelled = 0;

  bool operator==(const FeedbackJobDiagnostics&) const = default;
};

// One search service: flags, counters and a status word; never a name, user or key.
struct FeedbackProviderDiagnostics {
  std::string id;
  bool enabled = false;
  bool configured = false;
  std::string status;
  std::uint64_t successfulRequests = 0;
  std::uint64_t failedRequests = 0;
  std::int64_t inFlight = 0;
  std::int64_t maxConcurrency = 0;

  bool operator==(const FeedbackProviderDiagnostics&) const = default;
};

struct FeedbackStatusDiagnostics {
  std::string status;

  bool operator==(const FeedbackStatusDiagnostics&) const = default;
};

struct FeedbackWorkspaceDiagnostics {
  bool enabled = false;
  std::string status;

  bool operator==(const FeedbackWorkspaceDiagnostics&) const = default;
};

struct FeedbackDiagnostics {
  FeedbackAppDiagnostics app;
  FeedbackJobDiagnostics jobs;
  std::vector<FeedbackProviderDiagnostics> providers;
  FeedbackStatusDiagnostics updater;
  FeedbackWorkspaceDiagnostics workspace;

  bool operator==(const FeedbackDiagnostics&) const = default;
};

// The wire message; every key is always written.
struct FeedbackPayload {
  std::int64_t schema = 0;
  std::string product;
  std::string type;
  std::string requestId;
  std::string installationId;
  std::string createdAt;
  std::string appVersion;
  std::string category;
  std::string title;
  std::string description;
  std::string contactEmail;
  bool consent = false;
  std::optional<FeedbackDiagnostics> diagnostics;
  // The number of entries of the attachments list: none in a valid message, whose list is
  // always written as [].
  std::size_t attachments = 0;

  bool operator==(const FeedbackPayload&) const = default;
};

// The service's answer to a delivered message.
struct FeedbackReceipt {
  std::string id;
  std::string receivedAt;
  // Absent when the answer said null (refused by delivery).
  std::optional<bool> duplicate;

  bool operator==(const FeedbackReceipt&) const = default;
};

// One message in the history.
struct FeedbackItem {
  std::string id;  // the message's request identifier
  std::string type;
  std::string title;
  std::string createdAt;
  std::string status;  // "ready", "error" or "delivered"
  std::string error;   // the last failed delivery's text, or empty
  std::optional<FeedbackReceipt> receipt;

  bool operator==(const FeedbackItem&) const = default;
};

// One prepared message: its history item, the form it was made from and the exact text posted.
struct FeedbackRecord {
  FeedbackItem item;
  FeedbackInput form;
  std::string wire;

  bool operator==(const FeedbackRecord&) const = default;
};

// The content of "outbox.json".
struct FeedbackDisk {
  std::int64_t schema = 0;
  std::string installationId;
  FeedbackInput form;
  std::string previewId;
  std::vector<FeedbackRecord> records;  // oldest first

  bool operator==(const FeedbackDisk&) const = default;
};

// The prepared message under review.
struct FeedbackPreview {
  std::string id;
  std::string createdAt;
  std::string endpoint;
  FeedbackPayload payload;
};

// What every feedback operation returns.
struct FeedbackState {
  FeedbackInput form;
  std::optional<FeedbackPreview> preview;
  std::vector<FeedbackItem> items;  // newest first
  bool busy = false;
  std::string error;
};

}  // namespace talvex::feedback

// Valid feedback records built in code, and file helpers for the tests of the feedback library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "feedback/json.h"
#include "feedback/records.h"
#include "feedback/rules.h"

namespace talvex::feedback::testing {

// Fits the strict form rules as it stands: no text needs trimming, and title and description are
// well over 3 and 20 characters. includeDiagnostics keeps its default, which leaves the payload's
// diagnostics null.
inline FeedbackInput validForm() {
  FeedbackInput f;
  f.type = "bug";
  f.category = "positions";
  f.title = "Позиции не обновляются";
  f.description = "После проверки позиции в отчёте остаются прежними.";
  f.contactEmail = "ivan@example.com";
  return f;
}

// Goes through the real builder, so the version, platform, arch and runtime are those of the
// running build and pass validateFeedbackPayload.
inline FeedbackDiagnostics validDiagnostics() {
  model::ProviderSummary river;
  river.id = "xmlriver";
  river.enabled = true;
  river.configured = true;
  river.status = "ready";
  model::SyncInfo sync;
  sync.status = "not_configured";
  return buildFeedbackDiagnostics({river}, {}, "current", sync);
}

// Copies the form's texts as given, without normalizing, so a caller's form must already be
// trimmed to make a valid payload.
inline FeedbackPayload validPayload(const std::string& installationId, const std::string& requestId,
                                    const FeedbackInput& form = validForm()) {
  FeedbackPayload p;
  p.schema = 2;
  p.product = "talvex";
  p.type = form.type;
  p.requestId = requestId;
  p.installationId = installationId;
  p.createdAt = "2026-12-15T20:27:06.123Z";
  // Must equal the version buildFeedbackDiagnostics reports; a payload whose two versions differ
  // is refused.
  p.appVersion = "0.4.12";
  p.category = form.category;
  p.title = form.title;
  p.description = form.description;
  p.contactEmail = form.contactEmail;
  p.consent = true;
  if (form.includeDiagnostics) p.diagnostics = validDiagnostics();
  return p;
}

// Item, form and wire all come from one payload, because the loader refuses a record whose parts
// disagree. A test that wants a broken record changes one part afterwards.
inline FeedbackRecord validRecord(const std::string& installationId, const std::string& requestId,
                                  const FeedbackInput& form = validForm()) {
  FeedbackPayload p = validPayload(installationId, requestId, form);
  FeedbackRecord r;
  r.item.id = requestId;
  r.item.type = p.type;
  r.item.title = p.title;
  r.item.createdAt = p.createdAt;
  r.item.status = "ready";
  r.form = form;
  r.wire = dumpJson(toJson(p));
  return r;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeAll(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every name in the folder but the outbox itself (temporary files left behind).
inline std::vector<std::string> strayFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // With the error code, a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename() != "outbox.json") names.push_back(e.path().filename().string());
  }
  return names;
}

}  // namespace talvex::feedback::testing

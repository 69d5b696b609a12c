// JSON forms of the feedback records and their strict reading.
//
// Writing: every key of a record, in record order; an absent optional is null and lists are
// written even when empty. Compact text through dumpJson.
//
// Strict reading (feedbackDecode), used for the outbox, every stored wire text and receipts: the
// core's strict reader (a key repeated in any object, trailing data and bad syntax refused), then
// the record's fields with exact key names; a key the record does not declare is refused, a
// value of another JSON type is refused, integers must be written without fraction or exponent,
// and a missing key or null leaves the field empty.
//
// Thread contract: thread-safe (pure functions).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"
#include "feedback/records.h"

namespace talvex::feedback {

Json toJson(const FeedbackInput& value);
Json toJson(const FeedbackDiagnostics& value);
Json toJson(const FeedbackPayload& value);
Json toJson(const FeedbackReceipt& value);
Json toJson(const FeedbackItem& value);
Json toJson(const FeedbackRecord& value);
Json toJson(const FeedbackDisk& value);
Json toJson(const FeedbackPreview& value);
Json toJson(const FeedbackState& value);

// The strict reading of a text into a record. Errors: "повтор поля JSON", "лишние данные JSON",
// "некорректный JSON" (a closing bracket where a value should begin), the core reader's text for
// other syntax errors, "неизвестное поле %q" and `поле "x": ожидается ...` of the field reader.
// `out` is left unchanged on error.
[[nodiscard]] Status feedbackDecode(std::string_view bytes, FeedbackDisk& out);
[[nodiscard]] Status feedbackDecode(std::string_view bytes, FeedbackPayload& out);
[[nodiscard]] Status feedbackDecode(std::string_view bytes, FeedbackReceipt& out);

// The structural half of feedbackDecode: one JSON value with no key repeated inside any object
// and nothing but blanks after it. The parsed value, or the errors above.
[[nodiscard]] Result<Json> feedbackUniqueJSON(std::string_view bytes);

// Strict reading of an already parsed value (the receipt, whose members delivery counts first).
[[nodiscard]] Status readStrict(const Json& json, FeedbackReceipt& out);

// The form as an operation's argument: the ordinary, lenient decoding (keys matched without
// regard to ASCII case, unknown keys ignored, null leaving the field empty).
[[nodiscard]] Result<FeedbackInput> readFeedbackInputArgument(const Json& json);

}  // namespace talvex::feedback

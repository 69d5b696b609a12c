// The rules every feedback record obeys: the form (lenient for drafts, strict for prepared
// messages), the wire message with its diagnostics, the receipt; the building of diagnostics from
// live state, and message identifiers.
//
// Thread contract: thread-safe (pure functions; feedbackUUID reads the secure random source).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "feedback/records.h"
#include "model/records.h"

namespace talvex::feedback {

// A new UUID version 4 text from the secure random source. Error: "Не удалось создать номер
// сообщения".
[[nodiscard]] Result<std::string> feedbackUUID();

// The identifier pattern of request and installation identifiers (lower-case UUID version 4).
bool isFeedbackIdentifier(std::string_view text);

// The form with its five texts trimmed, when it passes the rules (strict: those of a prepared
// message). The first failure's text: "Выберите ошибку или идею", "Выберите тему сообщения",
// "Название: до 140 символов, описание: до 4000, email: до 254", "Удалите управляющие символы из
// сообщения", and strict only "Добавьте название: хотя бы 3 символа", "Опишите сообщение: хотя
// бы 20 символов", "Проверьте контактный email".
[[nodiscard]] Result<FeedbackInput> feedbackNormalizeInput(bool strict, const FeedbackInput& form);

// Whether `text` is exactly one bare RFC 5322 address (local part "@" domain, no display name,
// angle brackets, comments or surrounding blanks).
bool isBareEmailAddress(std::string_view text);

// The form a payload was made from: its texts and whether it carries diagnostics.
FeedbackInput formOfPayload(const FeedbackPayload& payload);

// Errors: "некорректное сообщение", the time parser's text, "некорректная версия", the strict
// form rules' texts, "некорректная диагностика", "некорректные счётчики", "некорректный сервис",
// "некорректный статус".
[[nodiscard]] Status validateFeedbackPayload(const FeedbackPayload& payload);

// Errors: "некорректная квитанция", the time parser's text. Whether it is a duplicate is not
// judged here.
[[nodiscard]] Status validateFeedbackReceipt(const FeedbackReceipt& receipt);

// The diagnostics block of the program's live state: only words, flags and clamped counters.
// Always passes validateFeedbackPayload for a payload of the program's version.
FeedbackDiagnostics buildFeedbackDiagnostics(const std::vector<model::ProviderSummary>& services,
                                             const std::vector<model::JobInfo>& jobs,
                                             std::string_view updateStatus,
                                             const model::SyncInfo& sync);

// This build's runtime version text: the compiler's word and version, as "gcc12.2.0".
std::string feedbackRuntimeVersion();
// Whether `text` is a runtime version text of this build's compiler word.
bool isFeedbackRuntimeVersion(std::string_view text);

// UTC with exactly three fraction digits and "Z": "2026-12-15T20:27:06.123Z".
std::string formatFeedbackTime(TimePoint t);

}  // namespace talvex::feedback

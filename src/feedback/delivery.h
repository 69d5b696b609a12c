// Delivery of one prepared message to the maker's feedback service, and the strict judgement of
// its answer: only a well-formed receipt whose duplicate flag agrees with the status counts as
// received (201 for a new message, 200 for one the service already had).
//
// Thread contract: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "feedback/http_post.h"
#include "feedback/records.h"

namespace talvex::feedback {

// The path of the service on the maker's web site.
inline constexpr std::string_view kFeedbackPath = "/wp-json/talvex-feedback/v1/reports";
// The endpoint the program posts to unless its options name another.
inline constexpr std::string_view kFeedbackEndpoint =
    "https://talvex.ru/wp-json/talvex-feedback/v1/reports";

// Whether a "Content-Type" value names application/json (case ignored, well-formed parameters
// ignored).
bool isJSONMediaType(std::string_view contentType);

// Posts `wire` exactly as given and returns the service's receipt. Errors: "Не удалось отправить
// сообщение", "Получение не подтверждено. Сообщение сохранено; повторите отправку позже",
// "Сервис обнаружил конфликт номера сообщения. Сообщение сохранено", "Достигнут лимит отправки.
// Сообщение сохранено; повторите позже", "Сервис не подтвердил получение. Сообщение сохранено",
// "Квитанция не подтверждена. Сообщение сохранено".
[[nodiscard]] Result<FeedbackReceipt> deliver(const Context& ctx, HttpPostClient& client,
                                              const std::string& endpoint, const std::string& wire);

}  // namespace talvex::feedback

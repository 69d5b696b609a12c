// The outbox file "outbox.json" in the data directory's "feedback" folder: the draft form and
// every prepared message with its delivery state, at most 5 MiB and 100 messages.
//
// Loading checks everything that ties a stored message together (its wire text against its
// item and form, identifiers, statuses, receipts) and never touches the file: a file that fails
// any check stays exactly as it was, for the user or the maker to look at.
//
// Thread contract: thread-safe functions; callers serialise the writes of one outbox.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/error.h"
#include "feedback/records.h"

namespace talvex::feedback {

inline constexpr std::size_t kMaxOutboxBytes = 5242880;
inline constexpr std::size_t kMaxOutboxRecords = 100;

// The outbox of a first start: schema 1, no installation identifier yet, the form {bug,
// interface}, no preview, no records.
FeedbackDisk freshFeedbackDisk();

// Reads and checks the outbox at `path`. A missing file gives the fresh outbox with a new
// installation identifier (nothing is written). Errors: "Не удалось создать номер сообщения",
// "Не удалось прочитать сохранённые сообщения", "Файл сообщений повреждён или слишком большой;
// исходный файл сохранён", "Файл сообщений повреждён; исходный файл сохранён", "Некорректный
// файл сообщений; исходный файл сохранён", "Некорректный черновик; исходный файл сохранён",
// "Некорректное сохранённое сообщение; исходный файл сохранён", "Некорректный статус
// сообщения", "Некорректная квитанция сообщения", "Не найдено подготовленное сообщение".
[[nodiscard]] Result<FeedbackDisk> loadFeedbackOutbox(const std::filesystem::path& path);

// Writes the outbox as compact JSON through a temporary file ".feedback-*" beside it (0600,
// flushed to disk) renamed over it; the folder is made 0700. Errors: "Не удалось сохранить
// сообщение" (too large), "Не удалось сохранить сообщение на диске" (any step of the write); the
// file is unchanged then.
[[nodiscard]] Status writeFeedbackOutbox(const std::filesystem::path& path,
                                         const FeedbackDisk& disk);

}  // namespace talvex::feedback

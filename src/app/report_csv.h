// The CSV report of a project and the pure rules behind it: a file for spreadsheets (UTF-8 with a
// byte-order mark, ";" separated, CR LF line ends, Russian titles, text cells guarded against
// formula reading).
//
// Thread contract: pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json_fwd.h"
#include "model/records.h"

namespace talvex::app {

struct CSVReport {
  std::string filename;
  std::string content;
  std::int64_t rowCount = 0;

  bool operator==(const CSVReport&) const = default;
};
// {"filename", "content", "rowCount"}.
Json toJson(const CSVReport& report);

// The label and note the report shows: of the chosen run, or of the one history point whose time
// equals the summary's last-checked time; both empty otherwise.
std::pair<std::string, std::string> reportCheckText(std::string_view checkId,
                                                    const model::ProjectDetail& detail);

// A text that a spreadsheet would read as a formula (after blanks and control characters), or
// that starts with a tab or a line break, gets one "'" in front.
std::string csvReportText(std::string_view text);

// "Ошибка", "Позиция", "Не найден в ТОП N", "Не найден (глубина неизвестна)" or "Не проверен".
std::string reportEngineState(std::string_view status, std::optional<std::int64_t> position,
                              std::optional<std::int64_t> depth, std::string_view error);
// The position in decimal when the state is "Позиция", else empty.
std::string reportPosition(std::string_view status, std::optional<std::int64_t> position,
                           std::string_view error);
// previous − current ("+3", "0", "-2") when both are known, else empty.
std::string reportPositionChange(std::string_view status, std::optional<std::int64_t> position,
                                 std::optional<std::int64_t> previous, std::string_view error);

// "talvex-<domain or name>-<UTC date of the last run, or "без-съёма">.csv".
std::string reportCSVFilename(const model::ProjectSummary& summary);

// One CSV field as written between separators (quoted where needed, CR LF inside quotes).
std::string csvField(std::string_view field);

[[nodiscard]] Result<CSVReport> buildCSVReport(std::string_view label, std::string_view note,
                                               const model::ProjectDetail& detail);

// What the window shell's save dialog is asked.
struct SaveDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::string defaultDirectory;  // empty: the shell's choice
  std::string filterDisplayName;
  std::string filterPattern;
};

// The window shell's save-file dialog: the chosen path, empty when the user cancelled.
using SaveFileDialog = std::function<Result<std::string>(const SaveDialogOptions&)>;

}  // namespace talvex::app

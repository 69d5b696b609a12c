// The CSV report and the saving of report files.
#include "app/report_csv.h"

#include <unicode/uchar.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "app/errors.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "core/unicode.h"
#include "store/annotations.h"

namespace talvex::app {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::size_t kMaxReportBytes = 16u * 1024u * 1024u;

constexpr std::string_view kTitles[] = {
    "Проект",
    "Домен",
    "Группа",
    "Дата выбранного съёма",
    "Подпись съёма",
    "Заметка съёма",
    "Запрос",
    "Активен",
    "Частотность",
    "Регион требует подтверждения",
    "Яндекс: регион",
    "Яндекс: состояние",
    "Яндекс: позиция",
    "Яндекс: предыдущая позиция",
    "Яндекс: изменение",
    "Яндекс: глубина",
    "Яндекс: URL",
    "Яндекс: ошибка",
    "Google: регион",
    "Google: страна (ID)",
    "Google: состояние",
    "Google: позиция",
    "Google: предыдущая позиция",
    "Google: изменение",
    "Google: глубина",
    "Google: URL",
    "Google: ошибка",
};

std::string optionalNumber(std::optional<std::int64_t> v) {
  return v ? std::to_string(*v) : std::string();
}

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(";\"\r\n") != std::string_view::npos) return true;
  std::size_t width = 0;
  return isSpace(decodeRune(field, 0, width));
}

void writeRecord(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ';';
    out += csvField(fields[i]);
  }
  out += "\r\n";
}

// The state, position, previous position, change, depth, URL and error of one search column.
void appendSearchColumns(std::vector<std::string>& fields, const model::SearchCell& c) {
  fields.push_back(reportEngineState(c.status, c.position, c.depth, c.error));
  fields.push_back(reportPosition(c.status, c.position, c.error));
  fields.push_back(optionalNumber(c.previous.position));
  fields.push_back(reportPositionChange(c.status, c.position, c.previous.position, c.error));
  fields.push_back(optionalNumber(c.depth));
  fields.push_back(csvReportText(c.url));
  fields.push_back(csvReportText(c.error));
}

// The last path element, either separator counting.
std::string lastElement(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// From the last "." to the end, lower-cased; empty without a ".".
std::string lowerExtension(std::string_view element) {
  const std::size_t dot = element.rfind('.');
  if (dot == std::string_view::npos) return {};
  return toLower(element.substr(dot));
}

}  // namespace

Json toJson(const CSVReport& report) {
  Json j = Json::object();
  j["filename"] = report.filename;
  j["content"] = report.content;
  j["rowCount"] = report.rowCount;
  return j;
}

std::pair<std::string, std::string> reportCheckText(std::string_view checkId,
                                                    const model::ProjectDetail& detail) {
  if (!checkId.empty()) {
    for (const model::HistoryPoint& point : detail.history) {
      if (point.checkId == checkId) return {point.label, point.note};
    }
    return {};
  }
  if (!detail.project.lastCheckedAt) return {};
  const model::HistoryPoint* match = nullptr;
  int matches = 0;
  for (const model::HistoryPoint& point : detail.history) {
    if (point.checkedAt == *detail.project.lastCheckedAt) {
      match = &point;
      ++matches;
    }
  }
  if (matches != 1) return {};
  return {match->label, match->note};
}

std::string csvReportText(std::string_view text) {
  if (text.empty()) return {};
  bool guard = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t width = 0;
    const char32_t c = decodeRune(text, pos, width);
    pos += width;
    if (c == U'\t' || c == U'\r' || c == U'\n') {
      guard = true;
      break;
    }
    if (isSpace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF) continue;
    guard = c == U'=' || c == U'+' || c == U'-' || c == U'@';
    break;
  }
  if (!guard) return std::string(text);
  return "'" + std::string(text);
}

std::string reportEngineState(std::string_view status, std::optional<std::int64_t> position,
                              std::optional<std::int64_t> depth, std::string_view error) {
  // The search columns' rule (Yandex and Google share it); a row without a status word counts
  // as found when it has a position.
  const std::string_view word = model::cellStatus(
      model::kEngineYandex,
      {.exists = position.has_value(), .value = position, .error = error, .storedStatus = status});
  if (word == model::kStatusError) return "Ошибка";
  if (word == model::kStatusFound) return "Позиция";
  if (word == model::kStatusNotFound) {
    if (depth && *depth > 0) return fmt::format("Не найден в ТОП {}", *depth);
    return "Не найден (глубина неизвестна)";
  }
  return "Не проверен";
}

std::string reportPosition(std::string_view status, std::optional<std::int64_t> position,
                           std::string_view error) {
  if (reportEngineState(status, position, std::nullopt, error) != "Позиция") return {};
  return std::to_string(*position);
}

std::string reportPositionChange(std::string_view status, std::optional<std::int64_t> position,
                                 std::optional<std::int64_t> previous, std::string_view error) {
  if (reportPosition(status, position, error).empty() || !previous || *previous <= 0) return {};
  const std::int64_t change = *previous - *position;
  return change > 0 ? "+" + std::to_string(change) : std::to_string(change);
}

std::string reportCSVFilename(const model::ProjectSummary& summary) {
  const std::string& source = summary.domain.empty() ? summary.name : summary.domain;
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < source.size() && count < 80;) {
    std::size_t width = 0;
    const char32_t c = decodeRune(source, pos, width);
    const bool invalid = c == 0xFFFD && width == 1;
    pos += width;
    if (invalid) continue;
    if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) || c == U'-' ||
        c == U'.' || c == U'_') {
      appendRune(kept, c);
      ++count;
    }
  }
  const std::size_t first = kept.find_first_not_of(".-_");
  if (first == std::string::npos) {
    kept = "project";
  } else {
    kept = kept.substr(first, kept.find_last_not_of(".-_") - first + 1);
  }

  std::string date = "без-съёма";
  if (summary.lastCheckedAt) {
    auto parsed = parseRFC3339(*summary.lastCheckedAt);
    if (!parsed) {
      date = "дата-не-распознана";
    } else {
      const auto secs = std::chrono::floor<std::chrono::seconds>(*parsed);
      const auto day = std::chrono::floor<std::chrono::days>(secs);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss hms{secs - day};
      date = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}Z", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                         hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    }
  }
  return "talvex-" + kept + "-" + date + ".csv";
}

std::string csvField(std::string_view field) {
  if (!fieldNeedsQuotes(field)) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      out += "\r\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<CSVReport> buildCSVReport(std::string_view label, std::string_view note,
                                 const model::ProjectDetail& detail) {
  const model::ProjectSummary& p = detail.project;
  std::string out(kBOM);
  writeRecord(out, std::vector<std::string>(std::begin(kTitles), std::end(kTitles)));
  const std::string checkedAt = p.lastCheckedAt.value_or("");
  for (const model::KeywordRow& row : detail.keywords) {
    std::vector<std::string> fields = {
        csvReportText(p.name),
        csvReportText(p.domain),
        csvReportText(p.groupPath),
        csvReportText(checkedAt),
        csvReportText(label),
        csvReportText(note),
        csvReportText(row.phrase),
        row.active ? "Да" : "Нет",
        optionalNumber(row.frequency.value),
        p.regionNeedsReview ? "Да" : "Нет",
        csvReportText(p.yandexRegion),
    };
    appendSearchColumns(fields, row.yandex);
    fields.push_back(csvReportText(p.googleRegion));
    fields.push_back(p.googleCountryId > 0 ? std::to_string(p.googleCountryId) : "");
    appendSearchColumns(fields, row.google);
    writeRecord(out, fields);
  }
  CSVReport report;
  report.filename = reportCSVFilename(p);
  report.content = std::move(out);
  report.rowCount = static_cast<std::int64_t>(detail.keywords.size());
  return report;
}

Result<CSVReport> App::exportReportCSV(std::string_view projectIdIn, std::string_view checkIdIn) {
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectIdIn, [&]() -> Result<CSVReport> {
    const std::string projectId = trimSpace(projectIdIn);
    const std::string checkId = trimSpace(checkIdIn);
    auto detail = checkId.empty() ? getProject(projectId) : getProjectCheck(projectId, checkId);
    if (!detail) return fail(wrap(errors::kPrepareReport, std::move(detail.error())));
    auto [label, note] = reportCheckText(checkId, *detail);
    if (!checkId.empty()) {
      auto annotation = store::checkAnnotation(*store_, context(), projectId, checkId);
      if (annotation) {
        label = annotation->label;
        note = annotation->note;
      } else if (!is(annotation.error(), ErrNoRows)) {
        return fail(wrap(errors::kReadRunLabel, std::move(annotation.error())));
      }
    }
    return buildCSVReport(label, note, *detail);
  }());
}

Result<std::string> App::saveReportFile(std::string_view fileName, std::string_view content) {
  if (!ctx_ || !options_.services.saveFileDialog) {
    return fail(errors::kSaveNeedsDesktop);
  }
  const std::string element = lastElement(trimSpace(fileName));
  const std::string ext = lowerExtension(element);
  if ((ext != ".csv" && ext != ".html") || content.empty() || content.size() > kMaxReportBytes) {
    return fail(errors::kBadReportFile);
  }
  SaveDialogOptions dialog;
  dialog.title = "Сохранить отчёт";
  dialog.defaultFilename = element;
  dialog.filterDisplayName = ext == ".csv" ? "CSV таблица" : "HTML отчёт";
  dialog.filterPattern = "*" + ext;
  auto chosen = options_.services.saveFileDialog(dialog);
  if (!chosen) return fail(std::move(chosen.error()));
  if (chosen->empty()) return std::string();
  std::string path = *chosen;
  if (lowerExtension(lastElement(path)).empty()) path += ext;
  if (lowerExtension(lastElement(path)) != ext) {
    return fail(errors::kUseExtension + ext);
  }
  // Replaced whole, so a failed save never leaves a half-written report in place of the old one.
  if (auto st = writeFileAtomic(std::filesystem::path(path), content, kDataFileMode); !st) {
    return fail(wrap(errors::kSaveReport, std::move(st.error())));
  }
  return path;
}

}  // namespace talvex::app

// The CSV report and the saving of report files.
#include "app/report_csv.h"

#include <unicode/uchar.h>

#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/errors.h"
#include "app/report_places.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/json_string.h"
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

// `fields` written between separators, each after a ";" but the first when `leading` is false.
void appendFields(std::string& out, std::initializer_list<std::string_view> fields, bool leading) {
  for (std::string_view field : fields) {
    if (leading) out += ';';
    leading = true;
    out += csvField(field);
  }
}

// The state, position, previous position, change, depth, URL and error of one search column,
// each after a ";".
void appendSearchColumns(std::string& out, const model::SearchCell& c) {
  appendFields(out,
               {reportEngineState(c.status, c.position, c.depth, c.error),
                reportPosition(c.status, c.position, c.error), optionalNumber(c.previous.position),
                reportPositionChange(c.status, c.position, c.previous.position, c.error),
                optionalNumber(c.depth), csvReportText(c.url), csvReportText(c.error)},
               true);
}

// How a report's CSV text is written: as the file's bytes, or as the inside of the JSON string
// that the answer of an export carries (page-safe for the loopback).
struct CSVText {
  bool json = false;
  bool pageSafe = false;

  void append(std::string& out, std::string_view text) const {
    if (json) {
      appendJsonStringInside(out, text, pageSafe);
    } else {
      out.append(text);
    }
  }
  std::string of(std::string_view text) const {
    std::string out;
    append(out, text);
    return out;
  }
};

// The rows of a report as they come, before the project's fields are known: each row's own
// fields only (the phrase to the frequency, then each engine's columns), already in the form of
// the text they go into, so that a row read from the store is written and dropped at once.
// `finish` then lays the rows out in the same text, putting the project's fields around them, so
// that the whole report is held once.
class CSVRows {
public:
  explicit CSVRows(CSVText text = {}) : text_(text) {}

  void add(const model::KeywordRow& row, std::size_t keywords) {
    const std::size_t at = parts_.size();
    std::string field;
    appendFields(
        field,
        {csvReportText(row.phrase), row.active ? "Да" : "Нет", optionalNumber(row.frequency.value)},
        false);
    text_.append(parts_, field);
    const std::size_t own = parts_.size();
    field.clear();
    appendSearchColumns(field, row.yandex);
    text_.append(parts_, field);
    const std::size_t yandex = parts_.size();
    field.clear();
    appendSearchColumns(field, row.google);
    text_.append(parts_, field);
    lengths_.push_back({static_cast<std::uint32_t>(own - at),
                        static_cast<std::uint32_t>(yandex - own),
                        static_cast<std::uint32_t>(parts_.size() - yandex)});
    // The text gets room at once, judged by the first row and a guess of the project's fields
    // that each line repeats: a growing text would be copied into ever larger blocks, each copy
    // holding the old one beside it. Room never written is never resident.
    if (lengths_.size() == 1) {
      parts_.reserve(kLeadRoom + ((parts_.size() - at) * 5 / 4 + kLineGuess) * (keywords + 1));
      lengths_.reserve(keywords);
    }
  }

  // The file's bytes.
  CSVReport finish(std::string_view label, std::string_view note, const model::ProjectSummary& p) {
    CSVReport report;
    report.filename = reportCSVFilename(p);
    report.rowCount = static_cast<std::int64_t>(lengths_.size());
    report.content = layOut(label, note, p, std::string(kBOM), {});
    return report;
  }

  // The JSON text of the report's toJson, dumped, between `before` and `after`.
  std::string finishAnswer(std::string_view label, std::string_view note,
                           const model::ProjectSummary& p, std::string_view before,
                           std::string_view after) {
    std::string lead(before);
    lead += "{\"filename\":\"";
    text_.append(lead, reportCSVFilename(p));
    lead += "\",\"content\":\"";
    text_.append(lead, kBOM);
    std::string trail = fmt::format("\",\"rowCount\":{}}}", lengths_.size());
    trail += after;
    return layOut(label, note, p, std::move(lead), trail);
  }

private:
  static constexpr std::size_t kLeadRoom = 4096;
  static constexpr std::size_t kLineGuess = 256;

  // The whole text in the rows' own block: `lead`, the titles, each row's line with the
  // project's fields put between its parts, then `trail`. The rows move towards the end, the
  // last first, so that none is overwritten before it moved.
  std::string layOut(std::string_view label, std::string_view note, const model::ProjectSummary& p,
                     std::string lead, std::string_view trail) {
    std::string line;
    appendFields(line,
                 {csvReportText(p.name), csvReportText(p.domain), csvReportText(p.groupPath),
                  csvReportText(p.lastCheckedAt.value_or("")), csvReportText(label),
                  csvReportText(note)},
                 false);
    line += ';';
    const std::string head = text_.of(line);
    line.clear();
    appendFields(line, {p.regionNeedsReview ? "Да" : "Нет", csvReportText(p.yandexRegion)}, true);
    const std::string yandex = text_.of(line);
    line.clear();
    appendFields(line,
                 {csvReportText(p.googleRegion),
                  p.googleCountryId > 0 ? std::to_string(p.googleCountryId) : ""},
                 true);
    const std::string google = text_.of(line);
    const std::string end = text_.of("\r\n");
    line.clear();
    for (std::string_view title : kTitles)
      appendFields(line, {title}, !line.empty());
    line += "\r\n";
    text_.append(lead, line);

    const std::size_t rows = lengths_.size();
    const std::size_t stored = parts_.size();
    const std::size_t perLine = head.size() + yandex.size() + google.size() + end.size();
    const std::size_t whole = lead.size() + stored + rows * perLine + trail.size();
    if (parts_.capacity() < whole) parts_.reserve(whole);
    parts_.resize(whole);
    char* const text = parts_.data();
    auto put = [text](std::size_t at, std::string_view piece) {
      if (!piece.empty()) std::memcpy(text + at, piece.data(), piece.size());
    };
    std::size_t from = stored;
    for (std::size_t i = rows; i-- > 0;) {
      const auto [own, ownYandex, ownGoogle] = lengths_[i];
      from -= own + ownYandex + ownGoogle;
      std::size_t to = lead.size() + i * perLine + from + head.size() + own + yandex.size() +
                       ownYandex + google.size();
      std::memmove(text + to, text + from + own + ownYandex, ownGoogle);
      put(to + ownGoogle, end);
      to -= google.size();
      put(to, google);
      to -= ownYandex;
      std::memmove(text + to, text + from + own, ownYandex);
      to -= yandex.size();
      put(to, yandex);
      to -= own;
      std::memmove(text + to, text + from, own);
      put(to - head.size(), head);
    }
    put(0, lead);
    put(whole - trail.size(), trail);
    std::vector<std::array<std::uint32_t, 3>>().swap(lengths_);
    return std::move(parts_);
  }

  CSVText text_;
  std::string parts_;
  std::vector<std::array<std::uint32_t, 3>> lengths_;  // a row's own fields, Yandex's, Google's
};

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
  CSVRows rows;
  for (const model::KeywordRow& row : detail.keywords)
    rows.add(row, detail.keywords.size());
  return rows.finish(label, note, detail.project);
}

namespace {

// The report of the current view or of a run, read into `rows` as the store reads them, and the
// label and note it shows; `finish` makes the result of them.
template <typename R, typename Finish>
Result<R> exportedReport(App& app, store::Store& store, const Context& ctx,
                         std::string_view projectIdIn, std::string_view checkIdIn, CSVRows& rows,
                         Finish finish) {
  const std::string projectId = trimSpace(projectIdIn);
  const std::string checkId = trimSpace(checkIdIn);
  // A whole project's report, as the views are: one of the two read at once, written row by
  // row as the store reads them.
  ReportPlace place;
  auto each = [&rows](model::KeywordRow& row, std::size_t keywords) { rows.add(row, keywords); };
  auto detail = checkId.empty() ? app.getProjectRows(projectId, each)
                                : app.getProjectCheckRows(projectId, checkId, each);
  if (!detail) return fail(wrap(errors::kPrepareReport, std::move(detail.error())));
  auto [label, note] = reportCheckText(checkId, *detail);
  if (!checkId.empty()) {
    auto annotation = store::checkAnnotation(store, ctx, projectId, checkId);
    if (annotation) {
      label = annotation->label;
      note = annotation->note;
    } else if (!is(annotation.error(), ErrNoRows)) {
      return fail(wrap(errors::kReadRunLabel, std::move(annotation.error())));
    }
  }
  return finish(label, note, detail->project);
}

}  // namespace

Result<CSVReport> App::exportReportCSV(std::string_view projectIdIn, std::string_view checkIdIn) {
  CSVRows rows;
  // A missing or trashed project is refused in words, whatever step met it.
  return inWords(projectIdIn,
                 exportedReport<CSVReport>(
                     *this, *store_, context(), projectIdIn, checkIdIn, rows,
                     [&](std::string_view label, std::string_view note,
                         const model::ProjectSummary& p) { return rows.finish(label, note, p); }));
}

Result<std::string> App::exportReportCSVAnswer(std::string_view projectIdIn,
                                               std::string_view checkIdIn, std::string_view before,
                                               std::string_view after, bool pageSafe) {
  CSVRows rows(CSVText{.json = true, .pageSafe = pageSafe});
  return inWords(projectIdIn, exportedReport<std::string>(
                                  *this, *store_, context(), projectIdIn, checkIdIn, rows,
                                  [&](std::string_view label, std::string_view note,
                                      const model::ProjectSummary& p) {
                                    return rows.finishAnswer(label, note, p, before, after);
                                  }));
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

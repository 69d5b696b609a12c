// What the report reading's three files share: the layout of the report statement's rows, which
// report_statement.cpp writes and report_fold.cpp folds, and the keyword stages of the views
// (report_views.cpp). Internal to the store.
#pragma once

#include <string>

namespace talvex::store {

// The statement's rows, told apart by their first column: the stages (keywords, each once per
// run recorded for the revision that opens its era; the runs; then a mark that the stages are
// complete), and the cells, read by run (tags from kRunArm) or by keyword (from kKeywordArm).
constexpr int kKeywordRow = 0;
constexpr int kRunRow = 1;
constexpr int kStagesDone = 3;
constexpr int kRunArm = 10;
constexpr int kKeywordArm = 20;

// The columns: Yandex, Google, frequency; how many cells each shows.
constexpr int kKinds = 3;
constexpr int kWanted[kKinds] = {2, 2, 1};
constexpr int kCellTexts = 6;

// The cell sources. Within one run and column the corrected cell wins, then the stored one, then
// the carried one.
enum Source { kOverlaySource, kPositionSource, kFrequencySource, kCarrySource, kSources };
constexpr unsigned kSourceKinds[kSources] = {7u, 3u, 4u, 7u};
constexpr int kSourceRank[kSources] = {0, 1, 1, 2};

// The column a cell belongs to: 0 Yandex, 1 Google, 2 frequency, -1 none.
constexpr const char* kKindOfEngine = "CASE x.engine WHEN 'yandex' THEN 0 WHEN 'google' "
                                      "THEN 1 WHEN 'frequency' THEN 2 ELSE -1 END";
// A stored search cell's columns from the sixth on (see reportCellsSQL).
constexpr const char* kPositionColumns = "NULL, x.position, x.check_depth, x.url, x.provider, "
                                         "x.duration_ms, x.error, x.result_status, '', ''";

// The search cells of one run (?1) whose column is still open, as the statement's rows of
// stored search cells read by run (the fold's own read of a run).
std::string openCellsSQL();

// The keyword stages of the views (see reportCellsSQL's `stages`).
std::string chosenKeywordStages();
std::string currentKeywordStages(bool renamed);
std::string projectionStages(bool chosenRun, bool renamed);

}  // namespace talvex::store

// The domain records shared by the store, the check engine, the application and the sync folder.
//
// Plain value types: fields in the order their JSON and MessagePack forms write them (a report
// row's cells excepted: its flat JSON keys follow their own list; and a snapshot cell, ordered to
// pack tight because a snapshot holds millions of them), every field empty (zero, false,
// absent) when default-constructed. Their JSON forms are in model/json.h, their
// MessagePack forms in model/msgpack.h; this header pulls in neither library.
//
// Thread contract: thread-compatible (plain values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell_text.h"

namespace talvex::model {

// Engine words: the two search engines and the Wordstat frequency column.
inline constexpr std::string_view kEngineYandex = "yandex";
inline constexpr std::string_view kEngineGoogle = "google";
inline constexpr std::string_view kEngineFrequency = "frequency";

// Cell status words.
inline constexpr std::string_view kStatusFound = "found";
inline constexpr std::string_view kStatusNotFound = "not_found";
inline constexpr std::string_view kStatusNotChecked = "not_checked";
inline constexpr std::string_view kStatusError = "error";

// What is known of one cell of a report when its status word is decided.
struct CellFacts {
  bool exists = false;                // a result, corrected or carried value is stored for it
  std::optional<std::int64_t> value;  // the position, or in the frequency column the frequency
  std::string_view error;             // the stored error text
  std::string_view storedStatus;      // the status word stored with the value; may be empty
};

// The status word of a cell of the column named by `engine`, the one rule of the check engine,
// the reports and the CSV report. No cell: "not_checked"; else "error" with an error text,
// "found" with a value, otherwise "not_found". A stored word replaces the derived one (an unknown
// word reads "not_checked"); an error text always gives "error"; "found" needs a position of 1
// or more. The frequency column ("frequency") has no "not_found" (it reads "not_checked") and
// takes any frequency of 0 or more; it shows its value only when the word is "found".
std::string_view cellStatus(std::string_view engine, const CellFacts& facts);

// One project as listed (the project index, with or without its statistics).
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string domain;
  std::string groupPath;
  std::string parentId;  // tree node of the holding folder; empty at the root
  std::int64_t sortOrder = 0;
  std::string color;  // "#" and six hexadecimal digits, or empty
  std::int64_t yandexRegionId = 0;
  std::string yandexRegion;
  std::int64_t googleRegionId = 0;
  std::string googleRegion;
  std::int64_t googleCountryId = 0;
  bool regionNeedsReview = false;
  bool includeSubdomains = false;
  std::int64_t keywordCount = 0;
  std::optional<std::string> lastCheckedAt;  // start time of the newest finalized, visible run
  bool statsLoaded = false;                  // the five statistics below were computed
  std::int64_t top10 = 0;
  std::int64_t top30 = 0;
  std::optional<double> average;
  std::optional<double> delta;  // positive = better
  bool running = false;

  bool operator==(const ProjectSummary&) const = default;
};

// One column of an imported snapshot as a report lists it.
struct SourceColumnInfo {
  std::string tag;
  std::string name;
  bool enabled = false;
  std::int64_t rowCount = 0;
  std::map<std::string, std::string> settings;

  bool operator==(const SourceColumnInfo&) const = default;
};

// What every column of a report row holds besides its value: the status word, the error text
// and the run the value comes from.
struct RowCell {
  std::string status;
  std::string error;
  std::string checkId;             // internal: the run the cell belongs to
  std::string carriedFromCheckId;  // the run that fetched a carried value; empty otherwise
  std::string checkedAt;           // when a corrected or carried value was written; may be empty

  bool operator==(const RowCell&) const = default;
};

// The frequency column of a row.
struct FrequencyCell : RowCell {
  std::optional<std::int64_t> value;  // shown only when the status is "found"

  bool operator==(const FrequencyCell&) const = default;
};

// The cell of a search column before the current one, to compare with.
struct PreviousCell {
  std::optional<std::int64_t> position;
  std::string status;
  std::optional<std::int64_t> depth;
  std::string checkId;  // internal: the run that fetched it

  bool operator==(const PreviousCell&) const = default;
};

// A Yandex or Google column of a row: the current cell and the one before it.
struct SearchCell : RowCell {
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> depth;
  std::string url;
  PreviousCell previous;

  bool operator==(const SearchCell&) const = default;
};

// One phrase's row of a report, a cell per column. The run ids marked "internal" never reach
// JSON; the JSON object is flat, its keys named by column ("yandexPosition", "frequencyStatus").
struct KeywordRow {
  std::int64_t id = 0;
  std::string phrase;
  SearchCell yandex;
  SearchCell google;
  FrequencyCell frequency;
  std::string lastProvider;
  std::int64_t lastDurationMs = 0;
  std::string lastError;
  bool active = false;
  std::string color;

  // The search column of `engine` ("yandex" or "google", compared exactly); null for any other
  // word.
  SearchCell* search(std::string_view engine);
  const SearchCell* search(std::string_view engine) const;
  // The column of `engine` (the two search engines and "frequency"); null for any other word.
  RowCell* cell(std::string_view engine);
  const RowCell* cell(std::string_view engine) const;

  bool operator==(const KeywordRow&) const = default;
};

// One finalized, visible run in a project's history.
struct HistoryPoint {
  std::string checkId;
  std::string status;
  std::string error;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::string label;
  std::string note;
  std::string checkedAt;
  std::optional<double> yandexAverage;
  std::optional<double> googleAverage;
  std::int64_t top10 = 0;
  bool hasYandex = false;
  bool hasGoogle = false;
  bool hasFrequency = false;

  bool operator==(const HistoryPoint&) const = default;
};

// The report of one project at one run (or the current view).
struct ProjectDetail {
  std::string selectedCheckId;
  ProjectSummary project;
  std::vector<KeywordRow> keywords;
  std::vector<HistoryPoint> history;
  std::vector<SourceColumnInfo> sourceColumns;
  std::string sourceFormat;
  std::optional<bool> sourceActivityKnown;  // absent for runs of this program

  bool operator==(const ProjectDetail&) const = default;
};

// Options of the Wordstat frequency requests.
struct WordstatSettings {
  std::string mode;  // "basic", "phrase", "exact", "phrase_order" or "exact_order"
  std::vector<std::int64_t> regionIds;
  std::vector<std::string> devices;  // "desktop", "phone", "tablet"; empty for all

  bool operator==(const WordstatSettings&) const = default;
};

// The service ids allowed per column; an empty list allows every service of the column.
struct CheckSources {
  std::vector<std::string> yandex;
  std::vector<std::string> google;
  std::vector<std::string> frequency;

  // The list of the column named by `engine` ("yandex", "google", "frequency", compared exactly);
  // an empty list for any other word.
  std::vector<std::string> forEngine(std::string_view engine) const;

  bool operator==(const CheckSources&) const = default;
};

// A project's stored check options, the defaults of each of its runs.
struct ProjectCheckSettings {
  bool yandex = false;
  bool google = false;
  bool frequency = false;
  std::int64_t depth = 0;
  std::string searchMode;  // "live", "search_api" or "auto"
  bool smartRetry = false;
  bool verifyNotFound = false;
  WordstatSettings wordstat;
  CheckSources sources;

  bool operator==(const ProjectCheckSettings&) const = default;
};

// The settings of a project that stored none: all three columns, depth 100, search mode "live",
// smart retry and verification on, Wordstat mode "basic" without regions or devices, no service
// restrictions.
ProjectCheckSettings defaultProjectCheckSettings();

// The interface's request to store a project's check settings.
struct SaveProjectCheckSettingsInput {
  std::string projectId;
  ProjectCheckSettings settings;

  bool operator==(const SaveProjectCheckSettingsInput&) const = default;
};

// One search service's settings as the user edits them. `key` is input only: it goes to the
// credential store and is never written back out.
struct ProviderConfig {
  std::string id;
  bool enabled = false;
  std::string user;
  std::string key;  // a new API key; empty keeps the stored one
  std::int64_t priority = 0;
  std::int64_t maxConcurrency = 0;
  bool useMirror = false;

  bool operator==(const ProviderConfig&) const = default;
};

// The account facts of one search service as fetched from it.
struct ProviderAccount {
  std::string balanceCheckedAt;
  std::string currency;
  std::string tariff;
  std::map<std::string, double> costPer1000;             // by engine word
  std::map<std::string, std::int64_t> availableThreads;  // by engine word
  std::map<std::string, bool> engineAvailable;           // by engine word
  std::string accountStatus;                             // "ready", "error" or "unknown"
  std::string lastError;

  bool operator==(const ProviderAccount&) const = default;
};

// One search service as listed. Its JSON object is flat: the account's keys first.
struct ProviderSummary {
  ProviderAccount account;
  std::string id;
  std::string name;
  std::string user;
  bool enabled = false;
  bool configured = false;  // an API key is stored
  std::int64_t priority = 0;
  std::int64_t maxConcurrency = 0;
  std::optional<double> balance;
  std::string status;
  std::int64_t latencyMs = 0;
  double errorRate = 0;
  bool useMirror = false;
  std::uint64_t successfulRequests = 0;
  std::uint64_t failedRequests = 0;
  std::int64_t inFlight = 0;

  bool operator==(const ProviderSummary&) const = default;
};

// One node of the project tree; folders have no project id.
struct TreeNode {
  std::string id;
  std::string parentId;  // empty at the root
  std::int64_t sortOrder = 0;
  std::string name;
  std::string path;  // names from the root joined by "/"
  std::string projectId;

  bool operator==(const TreeNode&) const = default;
};

// A trashed folder batch: the folder at its top as it was when trashed.
struct TrashFolder {
  std::string batchId;
  std::string nodeId;
  std::string name;
  std::string path;
  std::int64_t projectCount = 0;  // member projects
  std::string archivedAt;         // UTC, RFC 3339 with nanoseconds

  bool operator==(const TrashFolder&) const = default;
};

// A project trashed by itself (not as a member of a folder batch).
struct TrashProject {
  std::string projectId;
  std::string name;
  std::string domain;
  std::string archivedAt;
  std::int64_t keywordCount = 0;  // active keywords
  std::int64_t checkCount = 0;    // all runs, trashed ones included

  bool operator==(const TrashProject&) const = default;
};

// A trashed run.
struct TrashCheck {
  std::string projectId;
  std::string checkId;
  std::string projectName;
  std::string domain;
  std::string label;  // of the run's annotation; empty without one
  std::string note;
  std::string startedAt;
  std::string archivedAt;
  std::string status;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  bool projectArchived = false;  // the run's project is in the trash too

  bool operator==(const TrashCheck&) const = default;
};

// This device's trash as the interface lists it; newest first in each list.
struct Trash {
  std::vector<TrashFolder> folders;
  std::string scope;  // always "device": the trash is never synchronised
  std::vector<TrashProject> projects;
  std::vector<TrashCheck> checks;

  bool operator==(const Trash&) const = default;
};

// The interface's request for a new project.
struct CreateProjectInput {
  std::string name;
  std::string domain;
  std::int64_t yandexRegionId = 0;
  std::string yandexRegion;
  std::int64_t googleRegionId = 0;
  std::string googleRegion;
  std::int64_t googleCountryId = 0;
  std::optional<bool> includeSubdomains;  // absent means true

  bool operator==(const CreateProjectInput&) const = default;
};

// The interface's request to copy a project under a new name.
struct CloneProjectInput {
  std::string sourceId;
  std::string name;

  bool operator==(const CloneProjectInput&) const = default;
};

// The interface's rename and recolour of a project.
struct ProjectMetadataInput {
  std::string projectId;
  std::string name;
  std::string color;

  bool operator==(const ProjectMetadataInput&) const = default;
};

// The interface's edit of a project's profile.
struct ProjectProfileInput {
  std::string projectId;
  std::string name;
  std::string color;
  std::string domain;
  bool includeSubdomains = false;

  bool operator==(const ProjectProfileInput&) const = default;
};

// The interface's edit of a project's regions.
struct ProjectRegionsInput {
  std::string projectId;
  std::int64_t yandexRegionId = 0;
  std::string yandexRegion;
  std::int64_t googleRegionId = 0;
  std::string googleRegion;
  std::int64_t googleCountryId = 0;
  bool includeSubdomains = false;

  bool operator==(const ProjectRegionsInput&) const = default;
};

// The interface's edit of one keyword; an absent colour or activity is left as it is, a present
// empty colour clears it.
struct UpdateKeywordInput {
  std::string projectId;
  std::int64_t keywordId = 0;
  std::string phrase;
  std::optional<std::string> color;
  std::optional<bool> active;

  bool operator==(const UpdateKeywordInput&) const = default;
};

// One cell to check again; built by the program only.
struct CheckTarget {
  std::int64_t keywordId = 0;
  std::string phrase;
  std::string engine;
  std::int64_t depth = 0;

  bool operator==(const CheckTarget&) const = default;
};

// The options of one check. `cellTargets` is filled by the program only and has no JSON form.
struct CheckOptions {
  std::string targetCheckId;  // the finalized run to correct; empty for a new run
  std::optional<WordstatSettings> wordstat;
  std::optional<CheckSources> sources;
  std::vector<CheckTarget> cellTargets;
  std::string searchMode;
  bool verifyNotFound = false;
  bool yandex = false;
  bool google = false;
  bool frequency = false;
  bool smartRetry = false;
  std::int64_t workers = 0;
  std::vector<std::int64_t> keywordIds;
  std::int64_t depth = 0;

  bool operator==(const CheckOptions&) const = default;
};

// A cell of a job that waits for its turn.
struct CheckCell {
  std::int64_t keywordId = 0;
  std::string engine;
  std::string status;  // "waiting"

  bool operator==(const CheckCell&) const = default;
};

// A cell a job is working on now.
struct ActiveCheckCell {
  std::int64_t keywordId = 0;
  std::string engine;
  std::int64_t retry = 0;
  std::string status;  // "checking" or "retry_wait"

  bool operator==(const ActiveCheckCell&) const = default;
};

// One check job as the interface sees it.
struct JobInfo {
  bool reportUpdate = false;
  std::string id;
  std::string projectId;
  std::string status;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::string startedAt;
  std::string checkId;
  std::string error;
  std::vector<ActiveCheckCell> activeCells;
  std::vector<CheckCell> pendingCells;

  bool operator==(const JobInfo&) const = default;
};

// One event of a running check ("start", "working", "result" or "done").
struct CheckEvent {
  bool reportUpdate = false;
  std::vector<CheckCell> pendingCells;
  std::string type;
  std::string jobId;
  std::string projectId;
  std::string checkId;
  std::int64_t keywordId = 0;
  std::string phrase;
  std::string engine;
  std::optional<std::int64_t> position;
  std::string resultStatus;
  std::optional<std::int64_t> previousPosition;
  std::string previousStatus;
  std::optional<std::int64_t> previousDepth;
  std::string previousCheckId;
  std::int64_t checkDepth = 0;
  std::optional<std::int64_t> frequency;
  std::string url;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::int64_t percent = 0;
  std::int64_t retry = 0;
  std::string status;

  bool operator==(const CheckEvent&) const = default;
};

// One corrected cell of a finished report. `keywordId` is local to this database and never
// packed: packages name the keyword by its phrase.
struct ReportCellCorrection {
  std::int64_t keywordId = 0;
  std::string phrase;
  std::string engine;
  std::optional<std::int64_t> position;
  std::optional<std::int64_t> frequency;
  std::string url;
  std::string provider;
  std::int64_t durationMs = 0;
  std::string error;
  std::string status;
  std::int64_t depth = 0;
  std::int64_t revisionNs = 0;  // Unix nanoseconds; of two corrections of one cell the larger wins
  std::string eventId;

  bool operator==(const ReportCellCorrection&) const = default;
};

// The sync state shown to the user.
struct SyncInfo {
  bool enabled = false;
  std::string path;
  std::string deviceId;
  std::string status;  // "not_configured", "syncing", "ready" or "error"
  std::string lastSyncAt;
  std::string lastError;
  std::int64_t applied = 0;  // packages applied since the manager was opened
  // What stays on this device for good though sync works (a run too large to travel); never an
  // error of the status.
  std::string notice;

  bool operator==(const SyncInfo&) const = default;
};

// The record of "config.json" in the data directory.
struct LocalConfig {
  std::string syncPath;
  std::string deviceId;

  bool operator==(const LocalConfig&) const = default;
};

// What the interface loads at start.
struct Bootstrap {
  std::vector<ProjectSummary> projects;
  std::vector<TreeNode> treeNodes;
  std::vector<JobInfo> jobs;
  std::vector<ProviderSummary> providers;
  std::string dataPath;
  std::string version;
  SyncInfo sync;

  bool operator==(const Bootstrap&) const = default;
};

// One keyword of a whole-project record.
struct ImportedKeyword {
  std::string phrase;
  bool active = false;
  std::string color;

  bool operator==(const ImportedKeyword&) const = default;
};

// One cell (one phrase in one column) of a snapshot of the other program. The stored values are
// kept as the file gave them, uninterpreted, so the archive holds everything the file said.
// Fields by size, not in the MessagePack order: 104 bytes instead of 128.
struct SourceSnapshotCell {
  std::int64_t position = 0;
  std::int64_t frequency = 0;
  std::int64_t checkedAt = 0;  // Unix seconds, 0 when unknown
  std::int64_t errorCode = 0;
  std::int64_t suffixCount = 0;
  std::int64_t suffixPosition = 0;
  std::int64_t suffixPosition2 = 0;
  CellText error;  // text format only
  CellText url;
  CellText title;
  CellText description;
  CellText extraString;
  bool valueKnown = false;  // text format only: a frequency of 0 or more
  std::uint8_t errorFlag = 0;
  std::uint8_t checkingState = 0;
  std::uint8_t extra = 0;
  std::uint8_t extra2 = 0;
  std::uint8_t suffixFlag = 0;
  std::uint8_t suffixFlag2 = 0;

  bool operator==(const SourceSnapshotCell&) const = default;
};

// One column of a snapshot: "YFrq" (kind 1), "Yand" (2), "Goog" (3) or "Mail" (4).
struct SourceSnapshotColumn {
  std::string tag;
  std::string name;
  std::uint8_t kind = 0;
  std::uint8_t sourceKind = 0;  // the kind byte as stored, 0 when the file left it to the tag
  bool enabled = false;
  bool enabledKnown = false;
  std::int64_t index = 0;
  std::uint8_t flags = 0;
  std::int64_t sort = 0;
  std::uint8_t flag = 0;
  std::string title;
  std::vector<SourceSnapshotCell> cells;        // one per keyword, in keyword order
  std::map<std::string, std::string> settings;  // the column's profile
  std::int64_t start = 0;  // file offset of the first cell (0 for the text format)
  std::int64_t end = 0;    // file offset just after the last cell (0 for the text format)

  bool operator==(const SourceSnapshotColumn&) const = default;
};

// A project as a whole record, handed to the store by project creation, the import and project
// packages.
struct ImportedProject {
  std::optional<ProjectCheckSettings> checkSettings;
  std::string id;
  std::string name;
  std::string domain;
  std::string groupPath;
  std::string parentId;
  std::int64_t sortOrder = 0;
  std::string color;
  std::vector<TreeNode> treeNodes;
  std::string sourcePath;  // the other program's project file; empty for a project of this program
  std::int64_t yandexRegionId = 0;
  std::string yandexRegion;
  std::int64_t googleRegionId = 0;
  std::string googleRegion;
  std::int64_t googleCountryId = 0;
  bool regionNeedsReview = false;
  std::optional<bool> includeSubdomains;
  std::vector<ImportedKeyword> keywords;

  bool operator==(const ImportedProject&) const = default;
};

// The parsed content of one snapshot file of the other program: "QXv2/0", "QXv2/1" or "QXv2/2"
// for the binary sub-formats, "Vantrel/legacy-text" for the text format, with
// "/columns-unparsed" appended for a draft kept by its keywords only.
struct SourceSnapshot {
  std::string format;
  std::vector<ImportedKeyword> keywords;
  std::vector<std::uint8_t> keywordFlags;  // the first byte of each binary keyword row
  bool activityKnown = false;              // the rows state which keywords are active
  std::vector<SourceSnapshotColumn> columns;
  std::map<std::string, std::string> settings;  // text format and preserved drafts only

  bool operator==(const SourceSnapshot&) const = default;
};

}  // namespace talvex::model

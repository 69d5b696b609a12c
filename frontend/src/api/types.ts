// The records as the program sends and receives them as JSON. A key marked optional ("?") is left
// out by the program when it is empty; `| null` marks a value the program writes as null when it
// has none.

export type Engine = "yandex" | "google" | "frequency";

export interface ProjectSummary {
  id: string;
  name: string;
  domain: string;
  groupPath: string;
  parentId?: string;
  sortOrder: number;
  color?: string;
  yandexRegionId: number;
  yandexRegion: string;
  googleRegionId: number;
  googleRegion: string;
  googleCountryId: number;
  regionNeedsReview: boolean;
  includeSubdomains: boolean;
  keywordCount: number;
  lastCheckedAt: string | null;
  statsLoaded: boolean;
  top10: number;
  top30: number;
  average: number | null;
  delta: number | null;
  running: boolean;
}

export interface SourceColumnInfo {
  tag: string;
  name: string;
  enabled: boolean;
  rowCount: number;
  settings?: Record<string, string>;
}

export interface KeywordRow {
  yandexCarriedFromCheckId?: string;
  googleCarriedFromCheckId?: string;
  frequencyCarriedFromCheckId?: string;
  yandexCheckedAt?: string;
  googleCheckedAt?: string;
  frequencyCheckedAt?: string;
  id: number;
  phrase: string;
  frequency: number | null;
  frequencyStatus: string;
  frequencyError: string;
  yandexPosition: number | null;
  yandexDepth: number | null;
  yandexPrevious: number | null;
  yandexPreviousStatus: string;
  yandexPreviousDepth: number | null;
  yandexUrl: string;
  yandexStatus: string;
  yandexError: string;
  googlePosition: number | null;
  googleDepth: number | null;
  googlePrevious: number | null;
  googlePreviousStatus: string;
  googlePreviousDepth: number | null;
  googleUrl: string;
  googleStatus: string;
  googleError: string;
  lastProvider: string;
  lastDurationMs: number;
  lastError: string;
  active: boolean;
  color: string;
}

export interface HistoryPoint {
  checkId: string;
  status: string;
  error?: string;
  completed: number;
  total: number;
  label: string;
  note: string;
  checkedAt: string;
  yandexAverage: number | null;
  googleAverage: number | null;
  top10: number;
  hasYandex: boolean;
  hasGoogle: boolean;
  hasFrequency: boolean;
}

export interface ProjectDetail {
  selectedCheckId?: string;
  project: ProjectSummary;
  keywords: KeywordRow[];
  history: HistoryPoint[];
  sourceColumns?: SourceColumnInfo[];
  sourceFormat?: string;
  sourceActivityKnown?: boolean;
}

export interface CheckCell {
  keywordId: number;
  engine: string;
  status: string;
}

export interface ActiveCheckCell {
  keywordId: number;
  engine: string;
  retry?: number;
  status: string;
}

export interface JobInfo {
  reportUpdate?: boolean;
  id: string;
  projectId: string;
  status: string;
  total: number;
  completed: number;
  startedAt: string;
  checkId: string;
  error?: string;
  activeCells?: ActiveCheckCell[];
  pendingCells?: CheckCell[];
}

export interface CheckEvent {
  reportUpdate?: boolean;
  pendingCells?: CheckCell[];
  type: "start" | "working" | "result" | "done" | string;
  jobId: string;
  projectId: string;
  checkId: string;
  keywordId?: number;
  phrase?: string;
  engine?: string;
  position?: number | null;
  resultStatus?: string;
  previousPosition: number | null;
  previousStatus?: string;
  previousDepth: number | null;
  previousCheckId?: string;
  checkDepth?: number;
  frequency?: number | null;
  url?: string;
  provider?: string;
  durationMs?: number;
  error?: string;
  completed: number;
  total: number;
  percent: number;
  retry?: number;
  status?: string;
}

export interface ProviderSummary {
  balanceCheckedAt: string;
  currency: string;
  tariff: string;
  costPer1000?: Record<string, number>;
  availableThreads?: Record<string, number>;
  engineAvailable?: Record<string, boolean>;
  accountStatus: string;
  lastError: string;
  id: string;
  name: string;
  user: string;
  enabled: boolean;
  configured: boolean;
  priority: number;
  maxConcurrency: number;
  balance: number | null;
  status: string;
  latencyMs: number;
  errorRate: number;
  useMirror: boolean;
  successfulRequests: number;
  failedRequests: number;
  inFlight: number;
}

/** A service's settings as the user saves them; `key` empty keeps the stored API key. */
export interface ProviderConfig {
  id: string;
  enabled: boolean;
  user: string;
  key: string;
  priority: number;
  maxConcurrency: number;
  useMirror: boolean;
}

export interface ProviderAccount {
  balanceCheckedAt: string;
  currency: string;
  tariff: string;
  costPer1000?: Record<string, number>;
  availableThreads?: Record<string, number>;
  engineAvailable?: Record<string, boolean>;
  accountStatus: string;
  lastError: string;
}

export interface SyncInfo {
  enabled: boolean;
  path: string;
  deviceId: string;
  status: string;
  lastSyncAt: string;
  lastError: string;
  applied: number;
  // What stays on this device though sync works (a run too large to travel).
  notice?: string;
}

export interface TreeNode {
  id: string;
  parentId: string;
  sortOrder: number;
  name: string;
  path: string;
  projectId: string;
}

/** A folder branch in the trash (one batch). */
export interface TrashFolder {
  batchId: string;
  nodeId: string;
  name: string;
  path: string;
  projectCount: number;
  archivedAt: string;
}

export interface TrashProject {
  projectId: string;
  name: string;
  domain: string;
  archivedAt: string;
  keywordCount: number;
  checkCount: number;
}

export interface TrashCheck {
  projectId: string;
  checkId: string;
  projectName: string;
  domain: string;
  label: string;
  note: string;
  startedAt: string;
  archivedAt: string;
  status: string;
  total: number;
  completed: number;
  projectArchived: boolean;
}

/** This computer's trash. */
export interface Trash {
  folders: TrashFolder[];
  projects: TrashProject[];
  checks: TrashCheck[];
}

export interface Bootstrap {
  projects: ProjectSummary[];
  treeNodes: TreeNode[];
  jobs: JobInfo[];
  providers: ProviderSummary[];
  dataPath: string;
  version: string;
  sync: SyncInfo;
}

export interface WordstatSettings {
  mode: string;
  regionIds: number[];
  devices: string[];
}

export interface CheckSources {
  yandex: string[];
  google: string[];
  frequency: string[];
}

export interface ProjectCheckSettings {
  yandex: boolean;
  google: boolean;
  frequency: boolean;
  depth: number;
  searchMode: string;
  smartRetry: boolean;
  verifyNotFound: boolean;
  wordstat: WordstatSettings;
  sources: CheckSources;
}

/** The options of one check; the page always sends its Wordstat options and service lists. */
export interface CheckOptions {
  targetCheckId?: string;
  wordstat: WordstatSettings;
  sources: CheckSources;
  searchMode: string;
  verifyNotFound: boolean;
  yandex: boolean;
  google: boolean;
  frequency: boolean;
  smartRetry: boolean;
  workers: number;
  keywordIds?: number[];
  depth: number;
}

export interface SaveProjectCheckSettingsInput {
  projectId: string;
  settings: ProjectCheckSettings;
}

export interface CreateProjectInput {
  name: string;
  domain: string;
  yandexRegionId: number;
  yandexRegion: string;
  googleRegionId: number;
  googleRegion: string;
  googleCountryId: number;
  includeSubdomains?: boolean;
}

export interface CloneProjectInput {
  sourceId: string;
  name: string;
}

export interface ProjectProfileInput {
  projectId: string;
  name: string;
  color: string;
  domain: string;
  includeSubdomains: boolean;
}

export interface ProjectRegionsInput {
  projectId: string;
  yandexRegionId: number;
  yandexRegion: string;
  googleRegionId: number;
  googleRegion: string;
  googleCountryId: number;
  includeSubdomains: boolean;
}

/** An absent colour or activity is left as it is; an empty colour clears it. */
export interface UpdateKeywordInput {
  projectId: string;
  keywordId: number;
  phrase: string;
  color?: string;
  active?: boolean;
}

export interface RegionPathItem {
  id: number;
  name: string;
}

export interface RegionOption {
  id: number;
  name: string;
  localizedName?: string;
  canonicalName: string;
  parentId: number | null;
  countryId: number | null;
  countryName?: string;
  countryCode?: string;
  targetType?: string;
  status: string;
  selectable: boolean;
  reason?: string;
  childrenCount: number;
  path: RegionPathItem[];
}

export interface RegionSearchRequest {
  engine: string;
  query: string;
  countryId: number;
  parentId: number | null;
  offset: number;
  limit: number;
}

export interface RegionSearchResult {
  items: RegionOption[];
  total: number;
  hasMore: boolean;
}

export interface FullImportReport {
  projectCount: number;
  snapshotCount: number;
  keywordCount?: number;
  skippedSnapshots?: number;
  sourceSnapshots?: number;
  createdSnapshots?: number;
  updatedSnapshots?: number;
  unchangedSnapshots?: number;
  rawBytes?: number;
  archiveBytes?: number;
  warnings?: string[] | null;
  sourceCutoff?: string;
  durationMs?: number;
}

export type ImportStatus = "running" | "completed" | "failed" | "cancelled";

export interface VantrelImportJob {
  id: string;
  status: ImportStatus | string;
  phase: string;
  completed: number;
  total: number;
  projects?: number;
  snapshots?: number;
  startedAt: string;
  backupPath?: string;
  report?: FullImportReport | null;
  error?: string;
}

export function emptySync(): SyncInfo {
  return { enabled: false, path: "", deviceId: "", status: "disabled", lastSyncAt: "", lastError: "", applied: 0 };
}

/** The start data before the first reply: every list empty, sync disabled. */
export function emptyBootstrap(): Bootstrap {
  return { projects: [], treeNodes: [], jobs: [], providers: [], dataPath: "", version: "", sync: emptySync() };
}

export function emptyProjectSummary(): ProjectSummary {
  return {
    id: "",
    name: "",
    domain: "",
    groupPath: "",
    sortOrder: 0,
    yandexRegionId: 0,
    yandexRegion: "",
    googleRegionId: 0,
    googleRegion: "",
    googleCountryId: 0,
    regionNeedsReview: false,
    includeSubdomains: false,
    keywordCount: 0,
    lastCheckedAt: null,
    statsLoaded: false,
    top10: 0,
    top30: 0,
    average: null,
    delta: null,
    running: false,
  };
}

/** The detail shown when no project is open: an empty project and empty lists. */
export function emptyProjectDetail(): ProjectDetail {
  return { project: emptyProjectSummary(), keywords: [], history: [] };
}

type Loose<T> = { [K in keyof T]?: T[K] | null };

function list<T>(value: T[] | null | undefined): T[] {
  return Array.isArray(value) ? value : [];
}

/** A start-data reply with every list that may arrive as null taken as empty. */
export function normalizeBootstrap(raw: Loose<Bootstrap> | null | undefined): Bootstrap {
  const value = raw ?? {};
  return {
    projects: list(value.projects),
    treeNodes: list(value.treeNodes),
    jobs: list(value.jobs),
    providers: list(value.providers),
    dataPath: value.dataPath ?? "",
    version: value.version ?? "",
    sync: value.sync ? { ...emptySync(), ...value.sync } : emptySync(),
  };
}

/** A project reply with its project record present and its lists defaulted to empty. */
export function normalizeDetail(raw: Loose<ProjectDetail> | null | undefined): ProjectDetail {
  const value = raw ?? {};
  const detail: ProjectDetail = {
    project: value.project ? { ...emptyProjectSummary(), ...value.project } : emptyProjectSummary(),
    keywords: list(value.keywords),
    history: list(value.history),
  };
  if (value.selectedCheckId) detail.selectedCheckId = value.selectedCheckId;
  if (value.sourceColumns) detail.sourceColumns = value.sourceColumns;
  if (value.sourceFormat) detail.sourceFormat = value.sourceFormat;
  if (typeof value.sourceActivityKnown === "boolean") detail.sourceActivityKnown = value.sourceActivityKnown;
  return detail;
}

/** A trash listing with every list that may be absent or null taken as empty. */
export function normalizeTrash(raw: Loose<Trash> | null | undefined): Trash {
  const value = raw ?? {};
  return { folders: list(value.folders), projects: list(value.projects), checks: list(value.checks) };
}

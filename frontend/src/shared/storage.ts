// Interface preferences in the browser's key-value storage. Storage is a convenience: a value that
// cannot be read gives the default and a write that fails is skipped, so a disabled or full
// storage only loses preferences.

export type StorageLike = Pick<Storage, "getItem" | "setItem">;

const PREFIX = "talvex-ui-";

/** The page's storage, or null when the browser refuses access to it. */
export function browserStorage(): StorageLike | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

function resolve(storage: StorageLike | null | undefined): StorageLike | null {
  return storage === undefined ? browserStorage() : storage;
}

export function readText(key: string, storage?: StorageLike | null): string | null {
  try {
    return resolve(storage)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string, storage?: StorageLike | null): void {
  try {
    resolve(storage)?.setItem(key, value);
  } catch {
    // A full or refused storage only loses the preference.
  }
}

function jsonType(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

/** A JSON value under a full key: missing, unreadable or of another JSON type than a non-null fallback → fallback. */
export function readJson<T>(key: string, fallback: T, storage?: StorageLike | null): T {
  const raw = readText(key, storage);
  if (raw === null) return fallback;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return fallback;
  }
  if (fallback !== null && jsonType(value) !== jsonType(fallback)) return fallback;
  return value as T;
}

export function writeJson(key: string, value: unknown, storage?: StorageLike | null): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeText(key, text, storage);
}

export function readStored<T>(name: string, fallback: T, storage?: StorageLike | null): T {
  return readJson(PREFIX + name, fallback, storage);
}

export function writeStored(name: string, value: unknown, storage?: StorageLike | null): void {
  writeJson(PREFIX + name, value, storage);
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

// ---- selection ----

export type View = "latest" | "history" | "current";
export interface Selection {
  projectId: string;
  checkId: string;
  view: View;
}

export function readSelection(storage?: StorageLike | null): Selection {
  const value = readStored<Record<string, unknown>>("selection", {}, storage);
  return {
    projectId: typeof value.projectId === "string" ? value.projectId : "",
    checkId: typeof value.checkId === "string" ? value.checkId : "",
    view: oneOf<View>(value.view, ["latest", "history", "current"], "latest"),
  };
}

export function writeSelection(selection: Selection, storage?: StorageLike | null): void {
  writeStored("selection", { projectId: selection.projectId, checkId: selection.checkId, view: selection.view }, storage);
}

// ---- search texts ----

export function readProjectQuery(storage?: StorageLike | null): string {
  return readStored("project-query", "", storage);
}

export function writeProjectQuery(query: string, storage?: StorageLike | null): void {
  writeStored("project-query", query, storage);
}

export function readTableQuery(projectId: string, storage?: StorageLike | null): string {
  return readStored("query-" + projectId, "", storage);
}

export function writeTableQuery(projectId: string, query: string, storage?: StorageLike | null): void {
  writeStored("query-" + projectId, query, storage);
}

// ---- keyword table ----

export type TableFilter = "all" | "top10" | "up" | "down" | "errors" | "unchecked";
const TABLE_FILTERS: readonly TableFilter[] = ["all", "top10", "up", "down", "errors", "unchecked"];

export function readTableFilter(projectId: string, storage?: StorageLike | null): TableFilter {
  return oneOf(readStored("filter-" + projectId, "all", storage), TABLE_FILTERS, "all");
}

export function writeTableFilter(projectId: string, filter: TableFilter, storage?: StorageLike | null): void {
  writeStored("filter-" + projectId, filter, storage);
}

export type SortColumn = "phrase" | "frequency" | "yandex" | "google";
export interface TableSort {
  column: SortColumn;
  descending: boolean;
}
const SORT_COLUMNS: readonly SortColumn[] = ["phrase", "frequency", "yandex", "google"];

export function readTableSort(projectId: string, storage?: StorageLike | null): TableSort | null {
  const value = readStored<unknown>("sort-" + projectId, null, storage);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { column, descending } = value as Record<string, unknown>;
  if (typeof column !== "string" || !(SORT_COLUMNS as readonly string[]).includes(column)) return null;
  if (typeof descending !== "boolean") return null;
  return { column: column as SortColumn, descending };
}

export function writeTableSort(projectId: string, sort: TableSort | null, storage?: StorageLike | null): void {
  writeStored("sort-" + projectId, sort, storage);
}

// ---- interface settings ----

export type Density = "compact" | "comfortable";

export function readDensity(storage?: StorageLike | null): Density {
  return readStored<string>("density", "compact", storage) === "comfortable" ? "comfortable" : "compact";
}

export function writeDensity(density: Density, storage?: StorageLike | null): void {
  writeStored("density", density, storage);
}

export type FlagName = "history-sources" | "table-shading" | "rank-colors";

export function readFlag(name: FlagName, storage?: StorageLike | null): boolean {
  return readStored(name, false, storage);
}

export function writeFlag(name: FlagName, on: boolean, storage?: StorageLike | null): void {
  writeStored(name, on, storage);
}

// ---- check workers ----

const DEFAULT_WORKERS = 24;

function validWorkers(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 64;
}

/** The interface-wide worker count; the older check-options object still supplies a fallback. */
export function readWorkers(storage?: StorageLike | null): number {
  const legacy = readJson<unknown>("talvex-check-options", null, storage);
  const legacyWorkers =
    typeof legacy === "object" && legacy !== null ? (legacy as Record<string, unknown>).workers : undefined;
  const fallback = validWorkers(legacyWorkers) ? legacyWorkers : DEFAULT_WORKERS;
  const stored = readStored<unknown>("workers", fallback, storage);
  return validWorkers(stored) ? stored : fallback;
}

export function writeWorkers(workers: number, storage?: StorageLike | null): void {
  writeStored("workers", workers, storage);
}

// ---- settings dialog ----

export type SettingsTab = "services" | "data" | "view" | "updates";

export function readSettingsTab(storage?: StorageLike | null): SettingsTab {
  return oneOf(readStored("settings-tab", "services", storage), ["services", "data", "view", "updates"], "services");
}

export function writeSettingsTab(tab: SettingsTab, storage?: StorageLike | null): void {
  writeStored("settings-tab", tab, storage);
}

/** The stored service when it is still listed, else the first listed one (empty without any). */
export function readSettingsProvider(listedIds: readonly string[], storage?: StorageLike | null): string {
  const stored = readStored("settings-provider", "", storage);
  return listedIds.includes(stored) ? stored : (listedIds[0] ?? "");
}

export function writeSettingsProvider(providerId: string, storage?: StorageLike | null): void {
  writeStored("settings-provider", providerId, storage);
}

// ---- charts and summary ----

export type SearchEngine = "yandex" | "google";

function readEngine(name: string, storage?: StorageLike | null): SearchEngine {
  return readStored<string>(name, "yandex", storage) === "google" ? "google" : "yandex";
}

export function readAnalyticsEngine(storage?: StorageLike | null): SearchEngine {
  return readEngine("analytics-engine", storage);
}

export function writeAnalyticsEngine(engine: SearchEngine, storage?: StorageLike | null): void {
  writeStored("analytics-engine", engine, storage);
}

export function readAnalyticsVisible(engine: SearchEngine, storage?: StorageLike | null): boolean {
  return readStored(`analytics-${engine}-visible`, true, storage);
}

export function writeAnalyticsVisible(engine: SearchEngine, visible: boolean, storage?: StorageLike | null): void {
  writeStored(`analytics-${engine}-visible`, visible, storage);
}

export type InsightTab = "tops" | "metrics" | "pages";

export function readInsightTab(storage?: StorageLike | null): InsightTab {
  return oneOf(readStored("insight-tab", "tops", storage), ["tops", "metrics", "pages"], "tops");
}

export function writeInsightTab(tab: InsightTab, storage?: StorageLike | null): void {
  writeStored("insight-tab", tab, storage);
}

export function readPagesEngine(storage?: StorageLike | null): SearchEngine {
  return readEngine("pages-engine", storage);
}

export function writePagesEngine(engine: SearchEngine, storage?: StorageLike | null): void {
  writeStored("pages-engine", engine, storage);
}

// ---- trash screen ----

export type TrashTab = "folders" | "projects" | "checks";

export function readTrashTab(storage?: StorageLike | null): TrashTab {
  return oneOf(readStored("trash-tab", "folders", storage), ["folders", "projects", "checks"], "folders");
}

export function writeTrashTab(tab: TrashTab, storage?: StorageLike | null): void {
  writeStored("trash-tab", tab, storage);
}

// ---- theme (plain text, not JSON) ----

export type Theme = "light" | "dark";

export function readTheme(storage?: StorageLike | null): Theme {
  return readText("talvex-theme", storage) === "dark" ? "dark" : "light";
}

export function writeTheme(theme: Theme, storage?: StorageLike | null): void {
  writeText("talvex-theme", theme, storage);
}

// The check options behind the top bar's engine toggles. Stored project settings come from the
// program (or from older versions of it), so every field is checked before it is used.
import type { CheckOptions, CheckSources, ProjectCheckSettings, WordstatSettings } from "../api/types";

const DEFAULT_WORKERS = 24;
const DEPTHS = [10, 30, 50, 100];

export function clampWorkers(workers: number): number {
  if (!Number.isFinite(workers)) return DEFAULT_WORKERS;
  return Math.min(64, Math.max(1, Math.round(workers)));
}

export function defaultCheckOptions(): CheckOptions {
  return {
    frequency: false,
    yandex: true,
    google: true,
    smartRetry: true,
    workers: DEFAULT_WORKERS,
    depth: 100,
    searchMode: "live",
    verifyNotFound: true,
    wordstat: { mode: "basic", regionIds: [], devices: [] },
    sources: { yandex: [], google: [], frequency: [] },
  };
}

type Loose<T> = { [K in keyof T]?: unknown };

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

function copyList<T>(value: unknown): T[] {
  return Array.isArray(value) ? [...(value as T[])] : [];
}

function normalizeWordstat(value: unknown): WordstatSettings {
  const w = (typeof value === "object" && value !== null ? value : {}) as Loose<WordstatSettings>;
  return {
    mode: typeof w.mode === "string" && w.mode !== "" ? w.mode : "basic",
    regionIds: copyList<number>(w.regionIds),
    devices: copyList<string>(w.devices),
  };
}

function normalizeSources(value: unknown): CheckSources {
  const s = (typeof value === "object" && value !== null ? value : {}) as Loose<CheckSources>;
  return { yandex: copyList(s.yandex), google: copyList(s.google), frequency: copyList(s.frequency) };
}

/** Stored settings as check options, with the interface's own worker count. */
export function normalizeCheckSettings(
  settings: Loose<ProjectCheckSettings> | null | undefined,
  workers: number,
): CheckOptions {
  const s = settings ?? {};
  const defaults = defaultCheckOptions();
  const sources = normalizeSources(s.sources);
  // "auto" is no longer offered; it used to pick Yandex services by itself.
  if (s.searchMode === "auto") sources.yandex = [];
  return {
    frequency: flag(s.frequency, defaults.frequency),
    yandex: flag(s.yandex, defaults.yandex),
    google: flag(s.google, defaults.google),
    smartRetry: flag(s.smartRetry, defaults.smartRetry),
    workers: clampWorkers(workers),
    depth: typeof s.depth === "number" && DEPTHS.includes(s.depth) ? s.depth : 100,
    searchMode: s.searchMode === "search_api" ? "search_api" : "live",
    verifyNotFound: flag(s.verifyNotFound, true),
    wordstat: normalizeWordstat(s.wordstat),
    sources,
  };
}

/** The project's settings to store: the options without workers (those belong to the interface). */
export function settingsFromOptions(options: CheckOptions): ProjectCheckSettings {
  return {
    yandex: options.yandex,
    google: options.google,
    frequency: options.frequency,
    depth: options.depth,
    searchMode: options.searchMode,
    smartRetry: options.smartRetry,
    verifyNotFound: options.verifyNotFound,
    wordstat: normalizeWordstat(options.wordstat),
    sources: normalizeSources(options.sources),
  };
}

// The open project and the report on screen: which view was asked for last (replies must still
// match it), which one is shown, the cache of recently seen views and the loading marks.

import { emptyProjectDetail, type CheckEvent, type KeywordRow, type ProjectDetail } from "../api/types";
import { applyResults } from "./rowResults";
import type { View } from "../shared/storage";

export type { View };

export const VIEW_CACHE_SIZE = 12;

/** One view as it was shown: its detail and how it was chosen. */
export interface ViewEntry {
  key: string;
  detail: ProjectDetail;
  view: View;
  checkId: string;
}

export interface ViewState {
  /** The open project (empty for none). */
  projectId: string;
  /** The view and run asked for last; a reply is applied only while they still match. */
  wantView: View;
  wantCheckId: string;
  /** The view and run on screen (the dates list marks this run). */
  view: View;
  checkId: string;
  detail: ProjectDetail;
  /** Cache key of the detail on screen; empty for a placeholder. */
  shownKey: string;
  /** The detail on screen is older than the start data (never put into the cache). */
  stale: boolean;
  /** The last load of this view failed and the error block replaces the report. */
  failed: boolean;
  /** Advanced by every view opening, forced reload and start-data reload. */
  generation: number;
  loading: boolean;
  loadError: string;
  refreshError: string;
  /** Most recently used last. */
  cache: ViewEntry[];
  selectedKeywords: number[];
  tableQuery: string;
}

export function viewKey(projectId: string, view: View, third: string): string {
  return JSON.stringify([projectId, view, third]);
}

/** The project a cache key belongs to. */
export function keyProject(key: string): string {
  try {
    const parts = JSON.parse(key) as unknown;
    return Array.isArray(parts) && typeof parts[0] === "string" ? parts[0] : "";
  } catch {
    return "";
  }
}

export function cachePut(cache: readonly ViewEntry[], entry: ViewEntry): ViewEntry[] {
  const rest = cache.filter((item) => item.key !== entry.key);
  rest.push(entry);
  return rest.length > VIEW_CACHE_SIZE ? rest.slice(rest.length - VIEW_CACHE_SIZE) : rest;
}

export function cacheGet(cache: readonly ViewEntry[], key: string): ViewEntry | null {
  return cache.find((item) => item.key === key) ?? null;
}

export function initialView(projectId = "", checkId = "", view: View = "latest", loading = false): ViewState {
  return {
    projectId,
    wantView: view,
    wantCheckId: checkId,
    view,
    checkId,
    detail: emptyProjectDetail(),
    shownKey: "",
    stale: false,
    failed: false,
    generation: 0,
    loading,
    loadError: "",
    refreshError: "",
    cache: [],
    selectedKeywords: [],
    tableQuery: "",
  };
}

/** What an opening decided; computed by the shell from the state before it. */
export interface ViewOpening {
  projectId: string;
  view: View;
  checkId: string;
  key: string;
  /** The cached copy shown at once, if any. */
  cached: ViewEntry | null;
  /** No loader: the cache holds the view, or the screen already shows something fit to keep. */
  showAtOnce: boolean;
  connected: boolean;
  /** For another project: its stored table query. */
  tableQuery: string | null;
  /** For another project with nothing cached (connected): what to show until the reply. */
  placeholder: ProjectDetail | null;
}

export type ViewAction =
  | { type: "view/forced"; projectId: string }
  | { type: "view/opening"; opening: ViewOpening }
  | { type: "view/loaded"; generation: number; entry: ViewEntry }
  | { type: "view/failed"; generation: number; key: string; error: string }
  | { type: "view/loadEnded"; generation: number }
  | { type: "view/startReplaced" }
  | { type: "view/loaderHidden" }
  | { type: "view/cleared" }
  | { type: "view/keywordsSelected"; ids: number[] }
  /** A running check's results: per cache key for cached views, and for the rows on screen. */
  | { type: "view/results"; cached: Record<string, CheckEvent[]>; shown: CheckEvent[] }
  | { type: "view/latestDropped"; projectId: string }
  /** The "current" view on screen follows a check that just started: only its run changes. */
  | { type: "view/currentRun"; checkId: string; key: string }
  | { type: "view/tableQuery"; query: string }
  /** A keyword saved by the editor, shown in the "current" view of its project. */
  | { type: "view/keywordReplaced"; projectId: string; row: KeywordRow };

/** May the screen show `key` without waiting (no loader)? */
export function canShowAtOnce(state: ViewState, projectId: string, view: View, key: string): boolean {
  if (cacheGet(state.cache, key)) return true;
  if (state.projectId !== projectId || state.failed || !state.shownKey) return false;
  return state.shownKey === key || (view !== "current" && state.view !== "current");
}

function shownEntry(state: ViewState): ViewEntry | null {
  if (!state.projectId || !state.shownKey || state.stale || state.failed) return null;
  if (state.detail.project.id !== state.projectId) return null;
  return { key: state.shownKey, detail: state.detail, view: state.view, checkId: state.checkId };
}

export function viewReducer(state: ViewState, action: ViewAction): ViewState {
  switch (action.type) {
    case "view/forced":
      return {
        ...state,
        generation: state.generation + 1,
        cache: state.cache.filter((entry) => keyProject(entry.key) !== action.projectId),
        stale: action.projectId === state.projectId ? true : state.stale,
      };
    case "view/opening": {
      const o = action.opening;
      const kept = shownEntry(state);
      let next: ViewState = {
        ...state,
        cache: kept ? cachePut(state.cache, kept) : state.cache,
        generation: state.generation + 1,
        loading: o.connected && !o.showAtOnce,
        loadError: "",
        refreshError: "",
      };
      const projectChanged = o.projectId !== state.projectId;
      if (projectChanged) {
        next.tableQuery = o.tableQuery ?? "";
        if (o.placeholder && !o.cached) {
          next = { ...next, detail: o.placeholder, shownKey: "", stale: false, failed: false };
        }
      }
      if (o.cached) {
        next = {
          ...next,
          detail: o.cached.detail,
          shownKey: o.cached.key,
          view: o.cached.view,
          checkId: o.cached.checkId,
          stale: false,
          failed: false,
        };
      }
      next.projectId = o.projectId;
      next.wantView = o.view;
      next.wantCheckId = o.checkId;
      if (!o.showAtOnce || o.view === "current") {
        next.view = o.view;
        next.checkId = o.checkId;
      }
      if (!o.showAtOnce || projectChanged) next.selectedKeywords = [];
      return next;
    }
    case "view/loaded": {
      if (action.generation !== state.generation) return state;
      const { entry } = action;
      return {
        ...state,
        detail: entry.detail,
        shownKey: entry.key,
        view: entry.view,
        checkId: entry.checkId,
        stale: false,
        failed: false,
        loadError: "",
        refreshError: "",
        cache: cachePut(state.cache, entry),
      };
    }
    case "view/failed": {
      if (action.generation !== state.generation) return state;
      if (state.shownKey === action.key && !state.failed) {
        return { ...state, refreshError: `Не удалось обновить данные: ${action.error}` };
      }
      return { ...state, loadError: action.error, refreshError: "", failed: true };
    }
    case "view/loadEnded":
      return action.generation === state.generation && state.loading ? { ...state, loading: false } : state;
    case "view/startReplaced":
      return { ...state, generation: state.generation + 1, cache: [], stale: true };
    case "view/loaderHidden":
      return state.loading ? { ...state, loading: false } : state;
    case "view/cleared":
      return {
        ...initialView(),
        generation: state.generation + 1,
      };
    case "view/keywordsSelected":
      return { ...state, selectedKeywords: action.ids };
    case "view/results": {
      let changed = false;
      const cache = state.cache.map((entry) => {
        const events = action.cached[entry.key];
        const detail = events ? applyResults(entry.detail, events) : entry.detail;
        if (detail === entry.detail) return entry;
        changed = true;
        return { ...entry, detail };
      });
      const detail = applyResults(state.detail, action.shown);
      if (!changed && detail === state.detail) return state;
      return { ...state, cache: changed ? cache : state.cache, detail };
    }
    case "view/latestDropped": {
      const cache = state.cache.filter((entry) => !(entry.view === "latest" && keyProject(entry.key) === action.projectId));
      return cache.length === state.cache.length ? state : { ...state, cache };
    }
    case "view/currentRun":
      return {
        ...state,
        checkId: action.checkId,
        wantCheckId: action.checkId,
        shownKey: state.shownKey ? action.key : state.shownKey,
      };
    case "view/tableQuery":
      return { ...state, tableQuery: action.query };
    case "view/keywordReplaced": {
      if (state.projectId !== action.projectId || state.view !== "current") return state;
      const at = state.detail.keywords.findIndex((row) => row.id === action.row.id);
      if (at < 0) return state;
      const keywords = [...state.detail.keywords];
      keywords[at] = action.row;
      return { ...state, detail: { ...state.detail, keywords } };
    }
  }
}

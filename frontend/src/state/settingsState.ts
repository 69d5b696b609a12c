// The check options of the open project and every project's stored check settings as far as the
// interface knows them: a cache, the last settings the program confirmed, a version per project
// (advanced by every change, so a slower reply never overwrites a newer change) and the projects
// whose save is still on its way.

import type { CheckOptions, ProjectCheckSettings } from "../api/types";
import { defaultCheckOptions, normalizeCheckSettings, settingsFromOptions } from "./checkOptions";

export interface SettingsState {
  options: CheckOptions;
  /** The project whose stored settings are applied to the options. */
  loadedFor: string;
  cache: Record<string, ProjectCheckSettings>;
  lastSaved: Record<string, ProjectCheckSettings>;
  versions: Record<string, number>;
  pending: string[];
}

export type SettingsAction =
  | { type: "settings/applied"; projectId: string; settings: ProjectCheckSettings; open: boolean }
  | { type: "settings/changed"; options: CheckOptions; saveFor: string }
  | { type: "settings/saved"; projectId: string; settings: ProjectCheckSettings }
  | { type: "settings/saveEnded"; projectId: string }
  | { type: "settings/dropped"; projectId: string }
  | { type: "settings/workers"; workers: number }
  | { type: "settings/projectChanged" };

export function initialSettings(workers: number): SettingsState {
  return {
    options: { ...defaultCheckOptions(), workers },
    loadedFor: "",
    cache: {},
    lastSaved: {},
    versions: {},
    pending: [],
  };
}

export function settingsVersion(state: SettingsState, projectId: string): number {
  return state.versions[projectId] ?? 0;
}

export function settingsReducer(state: SettingsState, action: SettingsAction): SettingsState {
  switch (action.type) {
    case "settings/applied": {
      const options = normalizeCheckSettings(action.settings, state.options.workers);
      const settings = settingsFromOptions(options);
      const next: SettingsState = { ...state, cache: { ...state.cache, [action.projectId]: settings } };
      if (!state.pending.includes(action.projectId)) {
        next.lastSaved = { ...state.lastSaved, [action.projectId]: settings };
      }
      if (action.open) {
        next.options = options;
        next.loadedFor = action.projectId;
      }
      return next;
    }
    case "settings/changed": {
      const next: SettingsState = { ...state, options: action.options };
      const p = action.saveFor;
      if (p) {
        next.versions = { ...state.versions, [p]: settingsVersion(state, p) + 1 };
        next.cache = { ...state.cache, [p]: settingsFromOptions(action.options) };
        if (!state.pending.includes(p)) next.pending = [...state.pending, p];
      }
      return next;
    }
    case "settings/saved":
      return { ...state, lastSaved: { ...state.lastSaved, [action.projectId]: action.settings } };
    case "settings/saveEnded":
      return state.pending.includes(action.projectId)
        ? { ...state, pending: state.pending.filter((id) => id !== action.projectId) }
        : state;
    case "settings/dropped": {
      const cache = { ...state.cache };
      delete cache[action.projectId];
      return { ...state, cache };
    }
    case "settings/workers":
      return { ...state, options: { ...state.options, workers: action.workers } };
    case "settings/projectChanged":
      return state.loadedFor ? { ...state, loadedFor: "" } : state;
  }
}

// The root state of the page and its reducer: each area has its own pure reducer and its own
// actions (named "<area>/<what>").

import { checksReducer, initialChecks, type ChecksAction, type ChecksState } from "./checksState";
import { importReducer, initialImport, type ImportAction, type ImportState } from "./importState";
import { settingsReducer, type SettingsAction, type SettingsState } from "./settingsState";
import { startDataReducer, type StartDataAction, type StartDataState } from "./startData";
import { uiReducer, type UiAction, type UiState } from "./uiState";
import { viewReducer, type ViewAction, type ViewState } from "./viewState";
import type { TransportMode } from "../transport";

export interface RootState {
  mode: TransportMode;
  start: StartDataState;
  view: ViewState;
  settings: SettingsState;
  checks: ChecksState;
  importJob: ImportState;
  ui: UiState;
}

export type Action = StartDataAction | ViewAction | SettingsAction | ChecksAction | ImportAction | UiAction;

export function rootReducer(state: RootState, action: Action): RootState {
  const area = action.type.slice(0, action.type.indexOf("/"));
  switch (area) {
    case "start":
      return swap(state, "start", startDataReducer(state.start, action as StartDataAction));
    case "view":
      return swap(state, "view", viewReducer(state.view, action as ViewAction));
    case "settings":
      return swap(state, "settings", settingsReducer(state.settings, action as SettingsAction));
    case "checks":
      return swap(state, "checks", checksReducer(state.checks, action as ChecksAction));
    case "import":
      return swap(state, "importJob", importReducer(state.importJob, action as ImportAction));
    case "ui":
      return swap(state, "ui", uiReducer(state.ui, action as UiAction));
  }
  return state;
}

function swap<K extends keyof RootState>(state: RootState, key: K, value: RootState[K]): RootState {
  return value === state[key] ? state : { ...state, [key]: value };
}

export { initialChecks, initialImport };

// The page frame's own state: toasts, the open dialog, the layout and the interface preferences.

import type { Layout } from "../frame/layout";
import { pushToast, type Toast } from "../frame/toastQueue";
import type { Density, SettingsTab, Theme } from "../shared/storage";

export type DialogName =
  | "settings"
  | "project-settings"
  | "new-project"
  | "folder"
  | "trash"
  | "annotate";

export type ProjectSettingsTab = "project" | "region" | "check" | "copy";

export interface Dialog {
  name: DialogName;
  /** Settings: the tab to open; project settings: its tab. */
  tab?: SettingsTab | ProjectSettingsTab;
  projectId?: string;
  checkId?: string;
  /** The field to focus ("note", "label", "name", "color"). */
  focus?: string;
}

export interface UiState {
  toasts: Toast[];
  dialog: Dialog | null;
  layout: Layout;
  theme: Theme;
  density: Density;
  tableShading: boolean;
  rankColors: boolean;
  historySources: boolean;
  projectQuery: string;
  visibleRows: number;
}

export type UiAction =
  | { type: "ui/toast"; toast: Toast }
  | { type: "ui/toastClosed"; id: number }
  | { type: "ui/dialog"; dialog: Dialog | null }
  | { type: "ui/layout"; layout: Layout }
  | { type: "ui/theme"; theme: Theme }
  | { type: "ui/density"; density: Density }
  | { type: "ui/projectQuery"; query: string }
  | { type: "ui/visibleRows"; count: number };

export function uiReducer(state: UiState, action: UiAction): UiState {
  switch (action.type) {
    case "ui/toast":
      return { ...state, toasts: pushToast(state.toasts, action.toast) };
    case "ui/toastClosed":
      return { ...state, toasts: state.toasts.filter((toast) => toast.id !== action.id) };
    case "ui/dialog":
      return { ...state, dialog: action.dialog };
    case "ui/layout":
      return { ...state, layout: action.layout };
    case "ui/theme":
      return { ...state, theme: action.theme };
    case "ui/density":
      return { ...state, density: action.density };
    case "ui/projectQuery":
      return { ...state, projectQuery: action.query };
    case "ui/visibleRows":
      return state.visibleRows === action.count ? state : { ...state, visibleRows: action.count };
  }
}

// The page frame's own state: toasts, the open dialog, the layout and the interface preferences.

import type { KeywordRow } from "../api/types";
import type { Layout } from "../ui/layout";
import { pushToast, type Toast } from "../ui/toastQueue";
import type { Density, FlagName, SearchEngine, SettingsTab, Theme } from "../shared/storage";

export type DialogName =
  | "settings"
  | "project-settings"
  | "new-project"
  | "folder"
  | "trash"
  | "annotate"
  | "keyword"
  | "add-keywords"
  | "move"
  | "trash-confirm"
  | "feedback";

export type ProjectSettingsTab = "project" | "region" | "check" | "copy";

/** The folder editor: a folder created under `nodeId` (empty: the root), or the folder `nodeId` renamed. */
export interface FolderTarget {
  mode: "create" | "rename";
  nodeId: string;
  /** The node's name and path: the parent's when creating, the folder's when renaming. */
  name: string;
  path: string;
}

/** What a trash confirmation would move to the trash. */
export type TrashTarget =
  | { kind: "project"; projectId: string; name: string }
  | { kind: "check"; projectId: string; checkId: string; title: string }
  | { kind: "folder"; nodeId: string; name: string; path: string; count: number };

export interface Dialog {
  name: DialogName;
  /** Settings: the tab to open; project settings: its tab. */
  tab?: SettingsTab | ProjectSettingsTab;
  projectId?: string;
  checkId?: string;
  /** The field to focus ("note", "label", "name", "color"). */
  focus?: string;
  /** The keyword editor: the row of the project's current list. */
  keyword?: KeywordRow;
  folder?: FolderTarget;
  trashTarget?: TrashTarget;
}

/** The positions a bar of the distribution chart stands for, and the cells without one. */
export type PositionRange = "1" | "2-3" | "4-10" | "11-30" | "31-100" | "over100" | "not_found" | "not_checked" | "error";

/** The rows of one bar of the distribution chart: the keyword table's filter picked on it. */
export interface AnalyticsFilter {
  engine: SearchEngine;
  range: PositionRange;
}

/** A distribution filter picked on the chart, for the view it was picked in ("<project>|<view>|<check id>"). */
export interface ShownAnalyticsFilter extends AnalyticsFilter {
  viewKey: string;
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
  analyticsFilter: ShownAnalyticsFilter | null;
}

export type UiAction =
  | { type: "ui/toast"; toast: Toast }
  | { type: "ui/toastClosed"; id: number }
  | { type: "ui/dialog"; dialog: Dialog | null }
  | { type: "ui/layout"; layout: Layout }
  | { type: "ui/theme"; theme: Theme }
  | { type: "ui/density"; density: Density }
  | { type: "ui/flag"; name: FlagName; on: boolean }
  | { type: "ui/projectQuery"; query: string }
  | { type: "ui/visibleRows"; count: number }
  | { type: "ui/analyticsFilter"; filter: ShownAnalyticsFilter | null };

const FLAG_FIELDS: Record<FlagName, "tableShading" | "rankColors" | "historySources"> = {
  "table-shading": "tableShading",
  "rank-colors": "rankColors",
  "history-sources": "historySources",
};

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
    case "ui/flag": {
      const field = FLAG_FIELDS[action.name];
      return state[field] === action.on ? state : { ...state, [field]: action.on };
    }
    case "ui/projectQuery":
      return { ...state, projectQuery: action.query };
    case "ui/visibleRows":
      return state.visibleRows === action.count ? state : { ...state, visibleRows: action.count };
    case "ui/analyticsFilter":
      return state.analyticsFilter === action.filter ? state : { ...state, analyticsFilter: action.filter };
  }
}

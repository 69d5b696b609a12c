// Sizes of the page's resizable bands. The stored sizes are what the user chose; the shown ones
// are cut to what the window allows, recomputed on every resize.
import { readJson, readStored, writeJson, writeStored, type StorageLike } from "../shared/storage";

export interface Layout {
  sidebarWidth: number;
  historyHeight: number;
  analyticsHeight: number;
  summaryHeight: number;
  sidebarOpen: boolean;
  historyOpen: boolean;
  overviewOpen: boolean;
  summaryOpen: boolean;
}

export const defaultLayout: Readonly<Layout> = Object.freeze({
  sidebarWidth: 248,
  historyHeight: 180,
  analyticsHeight: 202,
  summaryHeight: 124,
  sidebarOpen: true,
  historyOpen: true,
  overviewOpen: false,
  summaryOpen: true,
});

const LAYOUT_KEY = "talvex-layout-v1";
const COMPACT_SUMMARY_MARK = "compact-summary-v2";
const VERTICAL_METRICS_MARK = "vertical-metrics-v1";

function size(value: unknown, fallback: number, min: number, max: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

/** The stored layout with its sizes clamped; sets the two migration marks. */
export function readLayout(storage?: StorageLike | null): Layout {
  const stored = readJson<Record<string, unknown> | null>(LAYOUT_KEY, null, storage);
  const raw = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? stored : null;
  const d = defaultLayout;
  const layout: Layout = {
    sidebarWidth: size(raw?.sidebarWidth, d.sidebarWidth, 184, 480),
    historyHeight: size(raw?.historyHeight, d.historyHeight, 78, 480),
    analyticsHeight: size(raw?.analyticsHeight, d.analyticsHeight, 78, 480),
    summaryHeight: size(raw?.summaryHeight, d.summaryHeight, 78, 480),
    sidebarOpen: flag(raw?.sidebarOpen, d.sidebarOpen),
    historyOpen: flag(raw?.historyOpen, d.historyOpen),
    overviewOpen: flag(raw?.overviewOpen, d.overviewOpen),
    summaryOpen: flag(raw?.summaryOpen, d.summaryOpen),
  };
  if (raw) {
    // Older layouts kept a taller summary; both redesigns start it at its default height once.
    if (!readStored(COMPACT_SUMMARY_MARK, false, storage)) layout.summaryHeight = Math.min(layout.summaryHeight, 124);
    if (!readStored(VERTICAL_METRICS_MARK, false, storage)) layout.summaryHeight = 124;
  }
  writeStored(COMPACT_SUMMARY_MARK, true, storage);
  writeStored(VERTICAL_METRICS_MARK, true, storage);
  return layout;
}

export function writeLayout(layout: Layout, storage?: StorageLike | null): void {
  writeJson(LAYOUT_KEY, layout, storage);
}

export interface SplitterRange {
  min: number;
  max: number;
  value: number;
}

export interface LayoutLimits {
  /** Sizes to show. */
  sidebarWidth: number;
  historyHeight: number;
  analyticsHeight: number;
  summaryHeight: number;
  /** The range of each splitter. */
  sidebar: SplitterRange;
  history: SplitterRange;
  analytics: SplitterRange;
  summary: SplitterRange;
}

export function layoutLimits(layout: Layout, width: number, height: number): LayoutLimits {
  const sidebarMax = Math.max(184, Math.min(480, width - 540));
  const sidebarWidth = Math.min(layout.sidebarWidth, sidebarMax);

  const historyMax = Math.max(90, height - 250);
  const historyValue = Math.min(layout.historyHeight, historyMax);

  const analyticsMin = width <= 900 ? 270 : 155;
  const summaryRoom = layout.summaryOpen ? Math.min(layout.summaryHeight, 400) : 32;
  const analyticsMax = Math.max(analyticsMin, Math.min(420, height - 365 - summaryRoom));
  const analyticsHeight = Math.min(Math.max(analyticsMin, layout.analyticsHeight), analyticsMax);

  const analyticsRoom = layout.overviewOpen ? analyticsHeight + 5 : 0;
  const summaryMax = Math.max(78, Math.min(400, Math.round(height * 0.45), height - 365 - analyticsRoom));
  const summaryHeight = Math.min(layout.summaryHeight, summaryMax);

  return {
    sidebarWidth,
    historyHeight: layout.historyOpen ? historyValue : 28,
    analyticsHeight,
    summaryHeight,
    sidebar: { min: 184, max: sidebarMax, value: sidebarWidth },
    history: { min: 90, max: historyMax, value: historyValue },
    analytics: { min: analyticsMin, max: analyticsMax, value: analyticsHeight },
    summary: { min: 78, max: summaryMax, value: summaryHeight },
  };
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

/** The splitter's value after a key press, or null for a key it does not handle. */
export function splitterKey(key: string, value: number, min: number, max: number, growsUp: boolean): number | null {
  const step = growsUp ? -10 : 10;
  switch (key) {
    case "ArrowLeft":
    case "ArrowUp":
      return clamp(value - step, min, max);
    case "ArrowRight":
    case "ArrowDown":
      return clamp(value + step, min, max);
    case "Home":
      return min;
    case "End":
      return max;
    default:
      return null;
  }
}

/** The splitter's value while dragging: the value at the press moved with the pointer. */
export function splitterDrag(startValue: number, movement: number, min: number, max: number, growsUp: boolean): number {
  return clamp(startValue + (growsUp ? -movement : movement), min, max);
}

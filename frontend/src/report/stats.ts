// Figures over a report's rows: an engine's visibility, traffic and averages; the shares in the
// tops; the distribution of positions; the pages found.

import type { KeywordRow } from "../api/types";
import type { PositionRange } from "../state/uiState";
import {
  cellCtr,
  blankEngineCell,
  cellStatus,
  checkedDepth,
  countedPosition,
  knownFrequency,
  positionChange,
  previousCtr,
  readEngineCell,
  type EngineCell,
  type SearchEngine,
} from "./cells";

const TOP_CTR = 0.3;

function mean(sum: number, count: number): number | null {
  return count === 0 ? null : sum / count;
}

export interface EngineStats {
  /** Percent. */
  visibility: number | null;
  traffic: number | null;
  averagePosition: number | null;
  averageChange: number | null;
  /** Percentage points. */
  visibilityChange: number | null;
  trafficChange: number | null;
}

const NO_STATS: EngineStats = {
  visibility: null,
  traffic: null,
  averagePosition: null,
  averageChange: null,
  visibilityChange: null,
  trafficChange: null,
};

/** Over the active rows; every figure is absent when the rows' keyword activity is not known. */
export function engineStats(rows: readonly KeywordRow[], activityKnown: boolean, engine: SearchEngine): EngineStats {
  if (!activityKnown) return NO_STATS;
  let ctrSum = 0;
  let ctrCount = 0;
  let traffic = 0;
  let trafficCount = 0;
  let positionSum = 0;
  let positionCount = 0;
  let changeSum = 0;
  let changeCount = 0;
  let ctrDeltaSum = 0;
  let ctrDeltaCount = 0;
  let trafficDelta = 0;
  let trafficDeltaCount = 0;
  const cell = blankEngineCell();
  for (const row of rows) {
    if (!row.active) continue;
    readEngineCell(row, engine, cell);
    const ctr = cellCtr(cell);
    const before = previousCtr(cell);
    const frequency = knownFrequency(row);
    if (ctr !== null) {
      ctrSum += ctr;
      ctrCount++;
      if (frequency !== null) {
        traffic += frequency * ctr;
        trafficCount++;
      }
      if (before !== null) {
        ctrDeltaSum += ctr - before;
        ctrDeltaCount++;
        if (frequency !== null) {
          trafficDelta += frequency * (ctr - before);
          trafficDeltaCount++;
        }
      }
    }
    if (cellStatus(cell) === "found" && countedPosition(cell.position)) {
      positionSum += cell.position;
      positionCount++;
      if (countedPosition(cell.previous)) {
        changeSum += cell.previous - cell.position;
        changeCount++;
      }
    }
  }
  const visibility = mean(ctrSum, ctrCount);
  const visibilityChange = mean(ctrDeltaSum, ctrDeltaCount);
  return {
    visibility: visibility === null ? null : (visibility / TOP_CTR) * 100,
    traffic: trafficCount === 0 ? null : traffic,
    averagePosition: mean(positionSum, positionCount),
    averageChange: mean(changeSum, changeCount),
    visibilityChange: visibilityChange === null ? null : (visibilityChange / TOP_CTR) * 100,
    trafficChange: trafficDeltaCount === 0 ? null : trafficDelta,
  };
}

// ---- tops ----

export const TOP_LIMITS = [3, 5, 10, 20, 50, 100] as const;

export interface TopShare {
  limit: number;
  count: number;
  known: number;
  /** Percent; null when nothing is known. */
  share: number | null;
  /** Percentage points over the comparable rows; null without any. */
  change: number | null;
  comparable: number;
}

export interface TopStats {
  rows: number;
  found: number;
  notFound: number;
  checked: number;
  errors: number;
  withoutResult: number;
  rises: number;
  falls: number;
  unchanged: number;
  average: number | null;
  tops: TopShare[];
}

/** The rows are the active ones when keyword activity is known, else all of them. */
export function topStats(allRows: readonly KeywordRow[], activityKnown: boolean, engine: SearchEngine): TopStats {
  const rows = activityKnown ? allRows.filter((row) => row.active) : allRows;
  let found = 0;
  let notFound = 0;
  let errors = 0;
  let rises = 0;
  let falls = 0;
  let unchanged = 0;
  let positionSum = 0;
  const counts = TOP_LIMITS.map(() => ({ count: 0, known: 0, comparable: 0, nowIn: 0, beforeIn: 0 }));
  const cell = blankEngineCell();
  for (const row of rows) {
    readEngineCell(row, engine, cell);
    const status = cellStatus(cell);
    const change = positionChange(cell);
    if (change !== null) {
      if (change > 0) rises++;
      else if (change < 0) falls++;
      else unchanged++;
    }
    if (status === "error") errors++;
    const isFound = status === "found" && countedPosition(cell.position);
    const isNotFound = status === "not_found";
    if (isFound) {
      found++;
      positionSum += cell.position as number;
    } else if (isNotFound) {
      notFound++;
    } else {
      continue;
    }
    const depth = isNotFound ? checkedDepth(cell) : null;
    const before = countedPosition(cell.previous) ? cell.previous : null;
    TOP_LIMITS.forEach((limit, i) => {
      const top = counts[i];
      const within = isFound && (cell.position as number) <= limit;
      const known = isFound || (depth !== null && depth >= limit);
      if (within) top.count++;
      if (known) top.known++;
      if (known && before !== null) {
        top.comparable++;
        if (within) top.nowIn++;
        if (before <= limit) top.beforeIn++;
      }
    });
  }
  const checked = found + notFound;
  return {
    rows: rows.length,
    found,
    notFound,
    checked,
    errors,
    withoutResult: rows.length - checked - errors,
    rises,
    falls,
    unchanged,
    average: mean(positionSum, found),
    tops: TOP_LIMITS.map((limit, i) => {
      const top = counts[i];
      return {
        limit,
        count: top.count,
        known: top.known,
        share: top.known === 0 ? null : (top.count / top.known) * 100,
        change: top.comparable === 0 ? null : ((top.nowIn - top.beforeIn) / top.comparable) * 100,
        comparable: top.comparable,
      };
    }),
  };
}

/** Some top of some engine counts fewer known rows than rows. */
export function partialCoverage(stats: readonly TopStats[]): boolean {
  return stats.some((engine) => engine.tops.some((top) => top.known < engine.rows));
}

// ---- distribution ----

export const BAR_RANGES: readonly PositionRange[] = ["1", "2-3", "4-10", "11-30", "31-100", "over100"];

export const RANGE_LABELS: Record<PositionRange, string> = {
  "1": "1 место",
  "2-3": "2–3",
  "4-10": "4–10",
  "11-30": "11–30",
  "31-100": "31–100",
  over100: ">100",
  not_found: "Вне глубины",
  not_checked: "Без съёма",
  error: "Ошибки",
};

export function positionRange(row: KeywordRow, engine: SearchEngine): PositionRange {
  return cellRange(readEngineCell(row, engine, blankEngineCell()));
}

function cellRange(cell: EngineCell): PositionRange {
  const status = cellStatus(cell);
  if (status === "found" && countedPosition(cell.position)) {
    const p = cell.position;
    if (p === 1) return "1";
    if (p <= 3) return "2-3";
    if (p <= 10) return "4-10";
    if (p <= 30) return "11-30";
    if (p <= 100) return "31-100";
    return "over100";
  }
  if (status === "not_found") return "not_found";
  if (status === "error") return "error";
  return "not_checked";
}

export interface Distribution {
  counts: Record<PositionRange, number>;
  /** Distinct checked depths of the not-found rows, ascending. */
  notFoundDepths: number[];
  /** Some not-found rows have no checked depth. */
  notFoundWithoutDepth: boolean;
}

export function distribution(rows: readonly KeywordRow[], engine: SearchEngine): Distribution {
  const counts = { "1": 0, "2-3": 0, "4-10": 0, "11-30": 0, "31-100": 0, over100: 0, not_found: 0, not_checked: 0, error: 0 };
  const depths = new Set<number>();
  let withoutDepth = false;
  const cell = blankEngineCell();
  for (const row of rows) {
    const range = cellRange(readEngineCell(row, engine, cell));
    counts[range]++;
    if (range === "not_found") {
      const depth = checkedDepth(cell);
      if (depth === null) withoutDepth = true;
      else depths.add(depth);
    }
  }
  return { counts, notFoundDepths: [...depths].sort((a, b) => a - b), notFoundWithoutDepth: withoutDepth };
}

export function checkedDepthText(dist: Pick<Distribution, "notFoundDepths" | "notFoundWithoutDepth">): string {
  if (dist.notFoundDepths.length === 0) return "Глубина проверки не указана";
  const depths = dist.notFoundDepths.map((depth) => `ТОП-${depth}`).join(" / ");
  return `Проверенная глубина: ${depths}${dist.notFoundWithoutDepth ? "; у части запросов не указана" : ""}`;
}

export const BAR_MAX_PX = 48;

/**
 * A bar's height in px: count / largest × 48, at least 3 for a non-zero count. With every count 0
 * the division would give NaN; such bars are 0 high.
 */
export function barHeight(count: number, largest: number): number {
  if (count <= 0 || largest <= 0) return 0;
  return Math.max(3, (count / largest) * BAR_MAX_PX);
}

// ---- pages ----

export interface PageGroup {
  url: string;
  count: number;
  averagePosition: number;
}

/** Found rows with a URL grouped by URL: larger groups first, first appearance on ties. */
export function pagesSummary(rows: readonly KeywordRow[], engine: SearchEngine): PageGroup[] {
  const groups = new Map<string, { count: number; sum: number }>();
  const cell = blankEngineCell();
  for (const row of rows) {
    readEngineCell(row, engine, cell);
    if (cellStatus(cell) !== "found" || !countedPosition(cell.position) || !cell.url) continue;
    const group = groups.get(cell.url);
    if (group) {
      group.count++;
      group.sum += cell.position;
    } else {
      groups.set(cell.url, { count: 1, sum: cell.position });
    }
  }
  return [...groups]
    .map(([url, group]) => ({ url, count: group.count, averagePosition: group.sum / group.count }))
    .sort((a, b) => b.count - a.count);
}

// Geometry of the average-position chart: the last 40 readable runs on a 550 × 108 drawing, the
// better (smaller) average higher.

import type { HistoryPoint } from "../api/types";
import { compareTimes, parseTime } from "../shared/runTexts";
import type { SearchEngine } from "./cells";

export const CHART_WIDTH = 550;
export const CHART_HEIGHT = 108;
export const CHART_POINTS = 40;
const LEFT = 32;
const RIGHT = 534;
const SPAN = RIGHT - LEFT;
const TOP = 16;
const RANGE_PX = 68;

export interface ChartPoint {
  run: HistoryPoint;
  x: number;
  /** Per engine, the y of its average, or null without one. */
  y: Record<SearchEngine, number | null>;
  value: Record<SearchEngine, number | null>;
  hitX: number;
  hitWidth: number;
}

export interface ChartGrid {
  y: number;
  label: string;
}

export interface TrendChart {
  points: ChartPoint[];
  grid: ChartGrid[];
  /** Line paths per engine, broken where a point has no value ("" when nothing to draw). */
  paths: Record<SearchEngine, string>;
  low: number;
  high: number;
}

function usable(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

/** The charted runs: readable times, oldest first, the last 40. */
export function chartRuns(history: readonly HistoryPoint[]): HistoryPoint[] {
  const readable = history.filter((run) => parseTime(run.checkedAt) !== null);
  // A stable sort keeps runs of the same time in their listed order.
  readable.sort((a, b) => compareTimes(a.checkedAt, b.checkedAt));
  return readable.slice(-CHART_POINTS);
}

export function pointX(i: number, n: number): number {
  return n === 1 ? 280 : LEFT + (i / (n - 1)) * SPAN;
}

export function trendChart(history: readonly HistoryPoint[]): TrendChart {
  const runs = chartRuns(history);
  const n = runs.length;
  const values: number[] = [];
  for (const run of runs) {
    if (usable(run.yandexAverage)) values.push(run.yandexAverage);
    if (usable(run.googleAverage)) values.push(run.googleAverage);
  }
  const low = Math.min(1, ...values);
  const high = Math.max(10, ...values);
  const scale = Math.max(1, high - low);
  const yOf = (v: number) => TOP + ((v - low) / scale) * RANGE_PX;
  const hitWidth = n <= 1 ? 24 : Math.min(24, SPAN / (n - 1));
  const points = runs.map((run, i): ChartPoint => {
    const x = pointX(i, n);
    const yandex = usable(run.yandexAverage) ? run.yandexAverage : null;
    const google = usable(run.googleAverage) ? run.googleAverage : null;
    return {
      run,
      x,
      value: { yandex, google },
      y: { yandex: yandex === null ? null : yOf(yandex), google: google === null ? null : yOf(google) },
      hitX: x - hitWidth / 2,
      hitWidth,
    };
  });
  const middle = (low + high) / 2;
  return {
    points,
    grid: [low, middle, high].map((v) => ({ y: yOf(v), label: String(Math.round(v)) })),
    paths: { yandex: linePath(points, "yandex"), google: linePath(points, "google") },
    low,
    high,
  };
}

function round2(v: number): string {
  return String(Math.round(v * 100) / 100);
}

export function linePath(points: readonly ChartPoint[], engine: SearchEngine): string {
  let path = "";
  let pen = false;
  for (const point of points) {
    const y = point.y[engine];
    if (y === null) {
      pen = false;
      continue;
    }
    path += `${path ? " " : ""}${pen ? "L" : "M"}${round2(point.x)} ${round2(y)}`;
    pen = true;
  }
  return path;
}

/** Where the tooltip stands: the point's share of the width, kept within 20..80 %. */
export function tooltipLeftPercent(x: number): number {
  return Math.min(80, Math.max(20, (x / CHART_WIDTH) * 100));
}

const shortDate = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short" });

export function shortDateText(time: string): string {
  const parsed = parseTime(time);
  return parsed ? shortDate.format(new Date(parsed.ms)) : "";
}

export const CHART_EDGES = { left: LEFT, right: RIGHT, dateY: 105, hitTop: 8, hitHeight: 82 };

// Which rows the keyword table shows and in what order: the stored filter, the search, the
// distribution filter picked on the chart, and the column sort.

import type { KeywordRow } from "../api/types";
import type { SortColumn, TableFilter, TableSort } from "../shared/storage";
import { cellStatus, countedPosition, engineCell, frequencyStatus, positionChange, type SearchEngine } from "./cells";
import type { AnalyticsFilter } from "../state/uiState";
import { positionRange } from "./stats";

function inTop10(row: KeywordRow, engine: SearchEngine): boolean {
  const cell = engineCell(row, engine);
  return cellStatus(cell) === "found" && countedPosition(cell.position) && cell.position <= 10;
}

function change(row: KeywordRow, engine: SearchEngine): number {
  return positionChange(engineCell(row, engine)) ?? 0;
}

function hasError(row: KeywordRow): boolean {
  return (
    frequencyStatus(row) === "error" ||
    cellStatus(engineCell(row, "yandex")) === "error" ||
    cellStatus(engineCell(row, "google")) === "error" ||
    Boolean(row.yandexError || row.googleError || row.frequencyError || row.lastError)
  );
}

function unchecked(row: KeywordRow): boolean {
  return (["yandex", "google"] as const).every((engine) => {
    const cell = engineCell(row, engine);
    return cell.position === null && cellStatus(cell) !== "not_found";
  });
}

export function matchesFilter(row: KeywordRow, filter: TableFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "top10":
      return inTop10(row, "yandex") || inTop10(row, "google");
    case "up":
      return change(row, "yandex") > 0 || change(row, "google") > 0;
    case "down":
      return change(row, "yandex") < 0 || change(row, "google") < 0;
    case "errors":
      return hasError(row);
    case "unchecked":
      return unchecked(row);
  }
}

export interface TableQuery {
  filter: TableFilter;
  search: string;
  analytics: AnalyticsFilter | null;
  sort: TableSort | null;
}

const collator = new Intl.Collator("ru");

function sortValue(row: KeywordRow, column: Exclude<SortColumn, "phrase">): number | null {
  const value = column === "frequency" ? row.frequency : row[`${column}Position`];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** The rows in view: filtered, searched, and sorted (empty values last in either direction). */
export function visibleRows(rows: readonly KeywordRow[], query: TableQuery): KeywordRow[] {
  const needle = query.search.trim().toLowerCase();
  const { analytics, filter, sort } = query;
  const shown = rows.filter(
    (row) =>
      matchesFilter(row, filter) &&
      (needle === "" || row.phrase.toLowerCase().includes(needle)) &&
      (analytics === null || positionRange(row, analytics.engine) === analytics.range),
  );
  if (!sort) return shown;
  const direction = sort.descending ? -1 : 1;
  if (sort.column === "phrase") return shown.sort((a, b) => direction * collator.compare(a.phrase, b.phrase));
  const column = sort.column;
  const keyed = shown.map((row) => ({ row, value: sortValue(row, column) }));
  keyed.sort((a, b) => {
    if (a.value === null || b.value === null) return (a.value === null ? 1 : 0) - (b.value === null ? 1 : 0);
    return direction * (a.value - b.value);
  });
  return keyed.map((item) => item.row);
}

/** A column's sort button: not sorted by it → ascending → descending → not sorted. */
export function nextSort(sort: TableSort | null, column: SortColumn): TableSort | null {
  if (!sort || sort.column !== column) return { column, descending: false };
  return sort.descending ? null : { column, descending: true };
}

/** Phrases of the chosen rows (the selection in project order, else the visible rows), CR LF between. */
export function copyText(rows: readonly KeywordRow[], visible: readonly KeywordRow[], selected: ReadonlySet<number>): { text: string; count: number } {
  const chosen = exportRows(rows, visible, selected);
  return { text: chosen.map((row) => row.phrase).join("\r\n"), count: chosen.length };
}

/** The selected rows in the project's order, or without a selection the visible rows in their order. */
export function exportRows(rows: readonly KeywordRow[], visible: readonly KeywordRow[], selected: ReadonlySet<number>): KeywordRow[] {
  return selected.size > 0 ? rows.filter((row) => selected.has(row.id)) : [...visible];
}

/** A place of the table's one Tab stop: a row of the shown list and a stop within the row. */
export interface TableStop {
  row: number;
  column: number;
}

export interface StopBounds {
  rows: number;
  columns: number;
  /** How many rows PageUp and PageDown move. */
  page: number;
}

/** Where a key moves the table's Tab stop from `stop`, or null for a key that does not move it. */
export function keyStop(stop: TableStop, key: string, ctrl: boolean, { rows, columns, page }: StopBounds): TableStop | null {
  const row = Math.max(0, Math.min(stop.row, rows - 1));
  const column = stop.column;
  const moves: Record<string, [number, number] | undefined> = {
    ArrowDown: [row + 1, column],
    ArrowUp: [row - 1, column],
    ArrowRight: [row, column + 1],
    ArrowLeft: [row, column - 1],
    PageDown: [row + page, column],
    PageUp: [row - page, column],
    Home: ctrl ? [0, 0] : [row, 0],
    End: ctrl ? [rows - 1, columns - 1] : [row, columns - 1],
  };
  const move = Object.hasOwn(moves, key) ? moves[key] : undefined;
  if (!move) return null;
  return { row: Math.max(0, Math.min(rows - 1, move[0])), column: Math.max(0, Math.min(columns - 1, move[1])) };
}

// One keyword row read per engine: the cell's fields, its status, depth, texts, position change,
// colour band and CTR. Every screen and export reads the rows through these, so a rule lives in
// one place.

import type { KeywordRow } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { dateText } from "../shared/runTexts";

export type SearchEngine = "yandex" | "google";
export const SEARCH_ENGINES: readonly SearchEngine[] = ["yandex", "google"];

export type CellStatus = "found" | "not_found" | "not_checked" | "error" | string;

/** The fields of one engine's cell; `depth` is undefined when the row has no depth field at all. */
export interface EngineCell {
  position: number | null;
  status: string;
  depth: number | null | undefined;
  previous: number | null;
  previousStatus: string;
  previousDepth: number | null;
  url: string;
  error: string;
  carriedFromCheckId: string;
  checkedAt: string;
}

/** A cell with every field empty, to read rows into with `readEngineCell`. */
export function blankEngineCell(): EngineCell {
  return {
    position: null,
    status: "",
    depth: undefined,
    previous: null,
    previousStatus: "",
    previousDepth: null,
    url: "",
    error: "",
    carriedFromCheckId: "",
    checkedAt: "",
  };
}

/**
 * Reads the row's cell of `engine` into `into` and returns it. The report's sums go over tens of
 * thousands of rows before the table first shows: one cell read into row after row spares them a
 * new object for every row, and the fields are named, not looked up by a computed key, so that
 * each read stays a plain property load.
 */
export function readEngineCell(row: KeywordRow, engine: SearchEngine, into: EngineCell): EngineCell {
  if (engine === "yandex") {
    into.position = row.yandexPosition ?? null;
    into.status = row.yandexStatus ?? "";
    into.depth = row.yandexDepth;
    into.previous = row.yandexPrevious ?? null;
    into.previousStatus = row.yandexPreviousStatus ?? "";
    into.previousDepth = row.yandexPreviousDepth ?? null;
    into.url = row.yandexUrl ?? "";
    into.error = row.yandexError ?? "";
    into.carriedFromCheckId = row.yandexCarriedFromCheckId ?? "";
    into.checkedAt = row.yandexCheckedAt ?? "";
  } else {
    into.position = row.googlePosition ?? null;
    into.status = row.googleStatus ?? "";
    into.depth = row.googleDepth;
    into.previous = row.googlePrevious ?? null;
    into.previousStatus = row.googlePreviousStatus ?? "";
    into.previousDepth = row.googlePreviousDepth ?? null;
    into.url = row.googleUrl ?? "";
    into.error = row.googleError ?? "";
    into.carriedFromCheckId = row.googleCarriedFromCheckId ?? "";
    into.checkedAt = row.googleCheckedAt ?? "";
  }
  return into;
}

export function engineCell(row: KeywordRow, engine: SearchEngine): EngineCell {
  return readEngineCell(row, engine, blankEngineCell());
}

/** A position or depth that counts: an integer above 0. */
export function countedPosition(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isInteger(value) && value > 0;
}

function present(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function cellStatus(cell: Pick<EngineCell, "status" | "position">): CellStatus {
  if (cell.status) return cell.status;
  return present(cell.position) ? "found" : "not_checked";
}

export function frequencyStatus(row: Pick<KeywordRow, "frequency" | "frequencyStatus" | "frequencyError">): CellStatus {
  if (row.frequencyStatus) return row.frequencyStatus;
  if (row.frequencyError) return "error";
  return present(row.frequency) ? "found" : "not_checked";
}

/** The depth the cell was checked to; a row without a depth field counts as checked to 100. */
export function checkedDepth(cell: Pick<EngineCell, "status" | "position" | "depth">): number | null {
  const status = cellStatus(cell);
  if (status === "not_checked") return null;
  if (cell.depth !== undefined) return countedPosition(cell.depth) ? cell.depth : null;
  return status === "found" || status === "not_found" ? 100 : null;
}

export function positionText(cell: Pick<EngineCell, "status" | "position">): string {
  const status = cellStatus(cell);
  if (status === "error") return "Ошибка";
  if (status === "found") return present(cell.position) ? String(cell.position) : "—";
  return "—";
}

export function frequencyText(row: Pick<KeywordRow, "frequency" | "frequencyStatus" | "frequencyError">): string {
  const status = frequencyStatus(row);
  if (status === "error") return "Ошибка";
  if (status === "found") return present(row.frequency) ? String(row.frequency) : "—";
  return "—";
}

export function carriedText(carriedFromCheckId: string, checkedAt: string): string {
  if (!carriedFromCheckId) return "";
  return checkedAt ? `Из предыдущей проверки · ${dateText(checkedAt)}` : "Из предыдущей проверки";
}

function withCarried(text: string, carried: string): string {
  return carried ? `${text} · ${carried}` : text;
}

export function notFoundText(cell: Pick<EngineCell, "status" | "position" | "depth">): string {
  const depth = checkedDepth(cell);
  return depth !== null ? `Не найден в проверенном ТОП-${depth}` : "Не найден; глубина проверки не указана";
}

export function statusText(cell: EngineCell): string {
  const status = cellStatus(cell);
  const carried = carriedText(cell.carriedFromCheckId, cell.checkedAt);
  if (status === "not_found") return withCarried(notFoundText(cell), carried);
  if (status === "error") return cell.error ? `Ошибка: ${filterName(cell.error)}` : "Ошибка проверки";
  return withCarried(status === "found" && present(cell.position) ? "Найден" : "Не проверен", carried);
}

export function frequencyStatusText(row: KeywordRow): string {
  const status = frequencyStatus(row);
  let text: string;
  if (status === "error") {
    text = `Ошибка Wordstat: ${row.frequencyError ? filterName(row.frequencyError) : "Источник не вернул частотность"}`;
  } else if (status === "found") {
    text = "Частотность Wordstat";
  } else {
    text = "Частотность не проверена";
  }
  return withCarried(text, carriedText(row.frequencyCarriedFromCheckId ?? "", row.frequencyCheckedAt ?? ""));
}

/**
 * Positions gained (previous − current; positive is up), ±Infinity for a page that appeared or
 * dropped out within a depth both runs checked, or null when no change is known.
 */
export function positionChange(cell: EngineCell): number | null {
  const current = cell.error ? "error" : cellStatus(cell);
  const previous = cell.previousStatus || (present(cell.previous) ? "found" : "not_checked");
  const now = countedPosition(cell.position) ? cell.position : null;
  const before = countedPosition(cell.previous) ? cell.previous : null;
  if (current === "found" && now !== null) {
    if (previous === "found" && before !== null) return before - now;
    if (previous === "not_found" && present(cell.previousDepth) && cell.previousDepth >= now) return Infinity;
    return null;
  }
  if (current === "not_found" && previous === "found" && before !== null) {
    const depth = checkedDepth(cell);
    if (depth !== null && depth >= before) return -Infinity;
  }
  return null;
}

export function changeText(change: number | null): string {
  if (change === null) return "—";
  if (change === Infinity) return "+∞";
  if (change === -Infinity) return "−∞";
  if (change > 0) return `+${change}`;
  if (change < 0) return `−${-change}`;
  return "0";
}

export type Band = "top3" | "top10" | "top30" | "top100" | "over100";

export function positionBand(cell: EngineCell): Band | null {
  if (cell.error || cellStatus(cell) !== "found" || !countedPosition(cell.position)) return null;
  const position = cell.position;
  if (position <= 3) return "top3";
  if (position <= 10) return "top10";
  if (position <= 30) return "top30";
  if (position <= 100) return "top100";
  return "over100";
}

// ---- CTR model ----

const CTR_BY_POSITION = [0.3, 0.15, 0.1, 0.075, 0.06, 0.05, 0.04, 0.035, 0.03, 0.025, 0.013, 0.01, 0.008, 0.006];

/** Share of clicks at a position: the table for 1 to 14, 0.005 for 15 to 20, 0 further down. */
export function positionCtr(position: number): number {
  if (!countedPosition(position)) return 0;
  if (position <= CTR_BY_POSITION.length) return CTR_BY_POSITION[position - 1];
  return position <= 20 ? 0.005 : 0;
}

/**
 * The CTR the cell stands for, or null when unknown. A page not found within 20 or more results
 * gets 0; one not found in a shallower or unknown depth is unknown, not 0.
 */
export function cellCtr(cell: EngineCell): number | null {
  const status = cellStatus(cell);
  if (status === "found") return countedPosition(cell.position) ? positionCtr(cell.position) : null;
  if (status === "not_found") {
    if (cell.depth === undefined) return 0;
    return present(cell.depth) && cell.depth >= 20 ? 0 : null;
  }
  return null;
}

export function previousCtr(cell: Pick<EngineCell, "previous">): number | null {
  return countedPosition(cell.previous) ? positionCtr(cell.previous) : null;
}

export function knownFrequency(row: Pick<KeywordRow, "frequency" | "frequencyStatus" | "frequencyError">): number | null {
  return frequencyStatus(row) === "found" && present(row.frequency) && row.frequency >= 0 ? row.frequency : null;
}

// ---- keyword colour ----

const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const BLACK = new Set(["#000", "#000000", "#000000ff"]);

/** The colour of the keyword's dot, or null for none (empty, not a hex colour, or black). */
export function keywordDotColour(colour: string): string | null {
  const value = colour.trim().toLowerCase();
  return HEX_COLOUR.test(value) && !BLACK.has(value) ? value : null;
}

// What a table cell shows and says: its text, its readable label, its tooltip, its marks, and
// whether a double click re-checks it. Kept apart from the component so the texts are tested.

import type { KeywordRow } from "../api/types";
import { filterName } from "../shared/nameFilter";
import {
  carriedText,
  cellStatus,
  changeText,
  checkedDepth,
  countedPosition,
  engineCell,
  frequencyStatus,
  frequencyStatusText,
  frequencyText,
  notFoundText,
  positionBand,
  positionChange,
  type Band,
  type SearchEngine,
} from "./cells";
import { countText } from "./numbers";

/** A cell being checked: its status, retry number, service and the text of its state. */
export interface CellWork {
  status: string;
  retry?: number;
  service?: string;
  text: string;
}

export interface CellView {
  /** The visible value; empty while the waiting sign shows instead. */
  text: string;
  waiting: boolean;
  /** The cell's state in words (its accessible name). */
  label: string;
  tooltip: string;
  band: Band | null;
  error: boolean;
  carried: boolean;
  top: boolean;
  change: { text: string; up: boolean } | null;
  retry: number;
  /** A double click checks the cell again. */
  recheck: boolean;
}

const WAITING = new Set(["waiting", "queued", "retry_wait"]);

const ENGINE_IN: Record<SearchEngine, string> = { yandex: "Яндексе", google: "Google" };

function lines(...parts: string[]): string {
  return parts.filter(Boolean).join("\n");
}

export function positionCellView(row: KeywordRow, engine: SearchEngine, work: CellWork | undefined): CellView {
  const cell = engineCell(row, engine);
  const status = cellStatus(cell);
  const error = cell.error || (!cell.status ? row.lastError : "");
  const hasError = status === "error" || Boolean(error);
  const position = countedPosition(cell.position) ? cell.position : null;
  const change = positionChange(cell);
  const changePart = change !== null ? ` · изменение ${changeText(change)}` : "";
  const retryWait = work?.status === "retry_wait";
  const recheckHint = row.active && !retryWait ? `Двойной щелчок — обновить эту ячейку выбранного отчёта в ${ENGINE_IN[engine]}` : "";
  const view: CellView = {
    text: "—",
    waiting: false,
    label: "",
    tooltip: "",
    band: null,
    error: hasError,
    carried: Boolean(cell.carriedFromCheckId),
    top: false,
    change: change !== null && change !== 0 ? { text: changeText(change), up: change > 0 } : null,
    retry: 0,
    recheck: row.active && !retryWait,
  };
  if (work) {
    const lastFound = status === "found" && position !== null;
    if (retryWait && lastFound) view.text = String(position);
    else if (WAITING.has(work.status)) {
      view.text = "";
      view.waiting = true;
    } else view.text = "…";
    view.retry = work.retry && work.retry > 0 ? work.retry : 0;
    view.label = `${work.text}${work.service ? ` · ${work.service}` : ""}${lastFound ? ` · последняя позиция ${position}` : ""}`;
    view.change = null;
    view.error = false;
  } else {
    if (hasError && position === null) view.text = "!";
    else if (status === "not_found" || status === "not_checked" || position === null) view.text = "—";
    else view.text = String(position);
    view.top = position !== null && position <= 3 && view.text !== "!";
    view.band = positionBand(cell);
    if (hasError) view.label = error ? filterName(error) : "Ошибка проверки";
    else if (status === "not_found") view.label = `${notFoundText(cell)}${changePart}`;
    else if (position !== null) {
      const depth = checkedDepth(cell);
      view.label = `Позиция ${position}${changePart}${depth !== null ? ` · глубина ${depth}` : ""}`;
    } else view.label = "Нет результата проверки";
  }
  view.tooltip = lines(view.label, carriedText(cell.carriedFromCheckId, cell.checkedAt), cell.url, recheckHint);
  return view;
}

export function frequencyCellView(row: KeywordRow, work: CellWork | undefined): CellView {
  const status = frequencyStatus(row);
  const found = status === "found" && typeof row.frequency === "number" && Number.isFinite(row.frequency);
  const retryWait = work?.status === "retry_wait";
  const recheckHint = row.active && !retryWait ? "Двойной щелчок — перепроверить частотность этого запроса" : "";
  const view: CellView = {
    text: "—",
    waiting: false,
    label: "",
    tooltip: "",
    band: null,
    error: false,
    carried: Boolean(row.frequencyCarriedFromCheckId),
    top: false,
    change: null,
    retry: 0,
    recheck: row.active && !retryWait,
  };
  const value = found ? countText(row.frequency as number) : "";
  if (work) {
    if (retryWait && found) view.text = value;
    else if (WAITING.has(work.status)) {
      view.text = "";
      view.waiting = true;
    } else view.text = "…";
    view.label = `${work.text}${found ? ` · последняя частотность ${value}` : ""}`;
  } else {
    view.error = status === "error";
    view.text = view.error ? "!" : found ? value : frequencyText(row);
    const statusLine = frequencyStatusText(row);
    view.label = found ? `${value} · ${statusLine}` : statusLine;
  }
  view.tooltip = lines(work ? view.label : frequencyStatusText(row), recheckHint);
  return view;
}

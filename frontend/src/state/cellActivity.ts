// Which cells of the report on screen a running check is working on, waiting for, or has queued
// for afterwards: what the keyword table marks in its cells.

import type { ProjectDetail } from "../api/types";
import { newestRun } from "../shared/runTexts";
import { activeCellText } from "../shared/texts";
import type { View } from "../shared/storage";
import type { RunState, ShownRecheck } from "./checksState";
import { cellKey } from "./runMerge";

export interface CellActivity {
  /** "checking", "retry_wait", "waiting" (pending in the running check) or "queued". */
  status: string;
  retry?: number;
  service?: string;
  text: string;
}

/**
 * The cells of a view that are in work, keyed "<keyword id>:<engine>": a new check's cells show
 * in the "current" view, a correction's in the view of the run it corrects; queued re-checks in
 * the view of their target run. A cell in work wins over the same cell queued.
 */
export function cellActivity(
  run: RunState | undefined,
  queued: readonly ShownRecheck[] | undefined,
  view: View,
  checkId: string,
  history: ProjectDetail["history"],
): Map<string, CellActivity> {
  const cells = new Map<string, CellActivity>();
  const viewRun = checkId || (newestRun(history)?.checkId ?? "");
  for (const item of queued ?? []) {
    if (item.targetCheckId && item.targetCheckId === viewRun) {
      cells.set(cellKey(item.keywordId, item.engine), { status: "queued", text: activeCellText({ status: "queued" }) });
    }
  }
  const shown = run && (run.reportUpdate ? Boolean(viewRun) && run.checkId === viewRun : view === "current");
  if (run && shown) {
    for (const cell of run.pendingCells) {
      cells.set(cellKey(cell.keywordId, cell.engine), { status: "waiting", text: activeCellText({ status: "waiting" }) });
    }
    for (const cell of run.activeCells) {
      const activity: CellActivity = { status: cell.status, text: activeCellText(cell) };
      if (cell.retry) activity.retry = cell.retry;
      if (cell.service) activity.service = cell.service;
      cells.set(cellKey(cell.keywordId, cell.engine), activity);
    }
  }
  return cells;
}

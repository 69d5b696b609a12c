// The dates panel's list: the open project's runs, newest first, with the run of a check still
// going on top while the history does not hold it yet; and which of them is selected.

import type { HistoryPoint } from "../api/types";
import { compareTimes } from "../shared/runTexts";
import type { RunState } from "../state/checksState";
import type { View } from "../state/viewState";

export interface DatePoint extends HistoryPoint {
  /** The run of the check going on now, not yet in the history. */
  running: boolean;
}

/** Whether the running check's run still needs a row of its own: the history does not hold it yet. */
function runningRowNeeded(history: readonly HistoryPoint[], run: RunState | undefined): run is RunState {
  return run !== undefined && !history.some((point) => point.checkId === run.checkId);
}

export function datePoints(history: readonly HistoryPoint[], run: RunState | undefined): DatePoint[] {
  const points: DatePoint[] = history.map((point) => ({ ...point, running: false }));
  if (runningRowNeeded(history, run)) {
    points.push({
      checkId: run.checkId,
      status: "running",
      completed: run.completed,
      total: run.total,
      label: "",
      note: "",
      checkedAt: run.startedAt,
      yandexAverage: null,
      googleAverage: null,
      top10: 0,
      hasYandex: false,
      hasGoogle: false,
      hasFrequency: false,
      running: true,
    });
  }
  // Stable: runs of the same moment keep their order.
  return points.sort((a, b) => compareTimes(b.checkedAt, a.checkedAt));
}

/** How many rows the dates list shows: the runs, and the running check's run until it is among them. */
export function dateCount(history: readonly HistoryPoint[], run: RunState | undefined): number {
  return history.length + (runningRowNeeded(history, run) ? 1 : 0);
}

/**
 * The selected run's check id: the shown run (in the "current" view, the running check's when
 * none is shown); without a match none in the "current" view and the newest run otherwise.
 */
export function selectedPoint(points: readonly DatePoint[], view: View, checkId: string, runningCheckId: string): string {
  const wanted = checkId || (view === "current" ? runningCheckId : "");
  if (wanted && points.some((point) => point.checkId === wanted)) return wanted;
  if (view === "current") return "";
  return points[0]?.checkId ?? "";
}

// A check's results written into the rows the page holds (the report on screen and the cached
// views), so that cells fill in as they arrive instead of the whole report being read again.

import type { CheckEvent, KeywordRow, ProjectDetail } from "../api/types";
import { newestRun } from "../shared/runTexts";
import type { View } from "../shared/storage";

/**
 * Whether a result belongs in a view: a correction's in every view of the run it corrects (the
 * view's run, or the newest run of its history when it names none), a new check's in the
 * "current" view only.
 */
export function eventApplies(event: CheckEvent, view: View, checkId: string, history: ProjectDetail["history"]): boolean {
  if (event.reportUpdate) {
    const run = checkId || (newestRun(history)?.checkId ?? "");
    return Boolean(run) && event.checkId === run;
  }
  return view === "current";
}

/** The row with one "result" event written into its cell; the row itself for another keyword. */
export function applyResultToRow(row: KeywordRow, event: CheckEvent): KeywordRow {
  if (event.keywordId !== row.id) return row;
  const failed = Boolean(event.error);
  const next: KeywordRow = { ...row };
  switch (event.engine) {
    case "frequency": {
      delete next.frequencyCarriedFromCheckId;
      delete next.frequencyCheckedAt;
      const value = typeof event.frequency === "number" ? event.frequency : null;
      next.frequency = failed ? null : value;
      next.frequencyStatus = failed ? "error" : value === null ? "not_checked" : "found";
      next.frequencyError = event.error ?? "";
      return next;
    }
    case "yandex":
    case "google": {
      const e = event.engine;
      delete next[`${e}CarriedFromCheckId`];
      delete next[`${e}CheckedAt`];
      const position = typeof event.position === "number" ? event.position : null;
      if (!failed) next[`${e}Position`] = position;
      next[`${e}Url`] = event.url ?? "";
      next[`${e}Status`] = event.resultStatus || (failed ? "error" : position === null ? "not_found" : "found");
      next[`${e}Error`] = event.error ?? "";
      next[`${e}Depth`] = event.checkDepth || 100;
      next[`${e}Previous`] = typeof event.previousPosition === "number" ? event.previousPosition : null;
      next[`${e}PreviousStatus`] = event.previousStatus || "not_checked";
      next[`${e}PreviousDepth`] = typeof event.previousDepth === "number" ? event.previousDepth : null;
      return next;
    }
  }
  return row;
}

/**
 * The detail with these results written into its rows, in the order given (a later result of a
 * cell wins); the same detail when no row changed. One pass over the rows however many results.
 */
export function applyResults(detail: ProjectDetail, events: readonly CheckEvent[]): ProjectDetail {
  if (events.length === 0) return detail;
  const byKeyword = new Map<number, CheckEvent[]>();
  for (const event of events) {
    if (!event.keywordId) continue;
    const list = byKeyword.get(event.keywordId);
    if (list) list.push(event);
    else byKeyword.set(event.keywordId, [event]);
  }
  if (byKeyword.size === 0) return detail;
  let changed = false;
  const keywords = detail.keywords.map((row) => {
    const list = byKeyword.get(row.id);
    if (!list) return row;
    changed = true;
    return list.reduce(applyResultToRow, row);
  });
  return changed ? { ...detail, keywords } : detail;
}

/** The results of `events` that belong in a view, as `applyResults` takes them. */
export function applicable(events: Iterable<CheckEvent>, view: View, checkId: string, history: ProjectDetail["history"]): CheckEvent[] {
  const out: CheckEvent[] = [];
  for (const event of events) if (eventApplies(event, view, checkId, history)) out.push(event);
  return out;
}

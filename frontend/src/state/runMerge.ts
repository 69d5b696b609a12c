// The run state of one project's check, built from the check's events and from polled job
// records. Events and polls arrive in any order: a merge never takes back a finished cell, never
// lowers the completed count, and a state belongs to one job — what another job reports leaves it
// alone.

import type { ActiveCheckCell, CheckCell, CheckEvent, JobInfo } from "../api/types";
import type { RunCell, RunState } from "./checksState";

export function cellKey(keywordId: number, engine: string): string {
  return `${keywordId}:${engine}`;
}

/** 0 without a total, else completed of total in whole per cent, 0 to 100. */
export function percentOf(total: number, completed: number): number {
  if (!(total > 0)) return 0;
  const value = Math.round((completed / total) * 100);
  return Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
}

function without<T extends { keywordId: number; engine: string }>(cells: readonly T[], drop: (key: string) => boolean): T[] {
  return cells.filter((cell) => !drop(cellKey(cell.keywordId, cell.engine)));
}

function eventCell(event: CheckEvent): string {
  return event.keywordId && event.engine ? cellKey(event.keywordId, event.engine) : "";
}

/**
 * The project's run state after one check event; undefined once the check is over. `now` is the
 * start time a state gets when this event opens it.
 */
export function mergeEvent(prev: RunState | undefined, event: CheckEvent, now: string): RunState | undefined {
  if (event.type === "done") return prev && prev.jobId !== event.jobId ? prev : undefined;
  // An event of another job starts afresh (the handler drops those of a job it does not follow).
  if (prev && prev.jobId !== event.jobId) prev = undefined;
  const same = prev !== undefined;
  const cell = event.type === "result" || event.type === "working" ? eventCell(event) : "";

  let finished = same ? prev!.finishedCells : [];
  if (event.type === "result" && cell && !finished.includes(cell)) finished = [...finished, cell];

  let active: RunCell[] = same ? prev!.activeCells : [];
  if (cell) active = active.filter((item) => cellKey(item.keywordId, item.engine) !== cell);
  if (event.type === "working" && cell) {
    const added: RunCell = { keywordId: event.keywordId!, engine: event.engine!, status: event.status ?? "" };
    if (event.retry) added.retry = event.retry;
    if (event.provider) added.service = event.provider;
    active = [...active, added];
  }

  const knownBefore = same && prev!.pendingKnown;
  const pendingKnown = knownBefore || (event.type === "start" && event.total > 0);
  let pending: CheckCell[];
  if (knownBefore) {
    // The held pending cells already leave out every finished and active cell; only this
    // event's cell can have moved.
    pending = cell ? without(prev!.pendingCells, (key) => key === cell) : prev!.pendingCells;
  } else {
    const taken = new Set(finished);
    for (const item of active) taken.add(cellKey(item.keywordId, item.engine));
    pending = without(event.pendingCells ?? [], (key) => taken.has(key));
  }

  const completed = Math.min(Math.max(event.completed ?? 0, same ? prev!.completed : 0), event.total ?? 0);
  return {
    jobId: event.jobId,
    projectId: event.projectId,
    checkId: event.checkId,
    reportUpdate: Boolean(event.reportUpdate),
    status: "running",
    total: event.total ?? 0,
    completed,
    startedAt: same ? prev!.startedAt : now,
    percent: percentOf(event.total ?? 0, completed),
    activeCells: active,
    pendingCells: pending,
    pendingKnown,
    finishedCells: finished,
    error: event.error ?? "",
  };
}

/** The project's run state after a job record from a poll, a start or the start data. */
export function mergeJob(prev: RunState | undefined, job: JobInfo): RunState | undefined {
  if (prev && prev.jobId !== job.id) return prev;
  // A record taken before the run was planned knows no total yet; it must not hide one.
  if (prev && !(job.total > 0) && prev.total > 0) return prev;
  const finishedList = prev ? prev.finishedCells : [];
  const finished = new Set(finishedList);

  const jobActive: readonly ActiveCheckCell[] = job.activeCells ?? [];
  const jobPending: readonly CheckCell[] = job.pendingCells ?? [];
  const inJob = new Set<string>();
  for (const item of jobActive) inJob.add(cellKey(item.keywordId, item.engine));
  for (const item of jobPending) inJob.add(cellKey(item.keywordId, item.engine));

  // Events may be newer than the poll's picture, so a held active cell the job still counts stays.
  const byKey = new Map<string, RunCell>();
  const candidates: RunCell[] = [
    ...jobActive.map((item) => ({ ...item })),
    ...(prev ? prev.activeCells.filter((item) => inJob.has(cellKey(item.keywordId, item.engine))) : []),
  ];
  for (const item of candidates) {
    const key = cellKey(item.keywordId, item.engine);
    if (!finished.has(key)) byKey.set(key, item);
  }
  const active = [...byKey.values()];

  let pending = without(jobPending, (key) => finished.has(key) || byKey.has(key));
  if (prev?.pendingKnown) {
    const before = new Set(prev.pendingCells.map((item) => cellKey(item.keywordId, item.engine)));
    pending = without(pending, (key) => !before.has(key));
  }

  const total = Math.max(0, job.total ?? 0);
  const completed = Math.max(job.completed ?? 0, prev?.completed ?? 0);
  return {
    jobId: job.id,
    projectId: job.projectId,
    checkId: job.checkId || prev?.checkId || "",
    reportUpdate: Boolean(job.reportUpdate),
    status: "running",
    total,
    completed,
    startedAt: prev?.startedAt ?? job.startedAt,
    percent: percentOf(total, completed),
    activeCells: active,
    pendingCells: pending,
    pendingKnown: job.total > 0,
    finishedCells: finishedList,
    error: job.error ?? "",
  };
}

// Running checks as the interface follows them: per project the run state, the followed job and
// the run a correction job writes into; the jobs known to be over; the starts in flight; the
// re-check queue. The check flow (src/checks/) fills them from events, polls and starts.
//
// The last result of each cell per job (needed when a view opens during a check) is kept by the
// check flow itself, outside the store: nothing renders it and it changes with every result.

import type { ActiveCheckCell, CheckCell, CheckOptions, Engine } from "../api/types";

/** A cell a worker holds now, with the service that reported it when known. */
export type RunCell = ActiveCheckCell & { service?: string };

export interface RunState {
  jobId: string;
  projectId: string;
  checkId: string;
  reportUpdate: boolean;
  status: "running";
  total: number;
  completed: number;
  startedAt: string;
  percent: number;
  activeCells: RunCell[];
  pendingCells: CheckCell[];
  pendingKnown: boolean;
  /** Keys "<keyword id>:<engine>". */
  finishedCells: string[];
  error: string;
}

export interface QueuedRecheck {
  keywordId: number;
  engine: Engine;
  /** The whole options of its check: target run, this engine alone, this keyword. */
  options: CheckOptions;
}

export interface ShownRecheck {
  keywordId: number;
  engine: Engine;
  status: "queued";
  targetCheckId: string;
}

export interface ChecksState {
  runState: Record<string, RunState>;
  trackedJob: Record<string, string>;
  reportUpdateTarget: Record<string, string>;
  finishedJobs: string[];
  /** Projects whose start is in flight, with the view generation at which it was asked. */
  starting: Record<string, number>;
  /** Keys "<target check id>:<keyword id>:<engine>". */
  startingCells: string[];
  recheckQueue: Record<string, QueuedRecheck[]>;
  shownQueue: Record<string, ShownRecheck[]>;
}

export type ChecksAction =
  | { type: "checks/starting"; projectId: string; generation: number | null }
  | { type: "checks/startingCells"; add?: string[]; remove?: string[] }
  | { type: "checks/tracked"; projectId: string; jobId: string | null }
  | { type: "checks/target"; projectId: string; checkId: string | null }
  | { type: "checks/finished"; jobId: string }
  | { type: "checks/run"; projectId: string; run: RunState | undefined }
  | { type: "checks/queue"; projectId: string; queue: QueuedRecheck[] };

export function initialChecks(): ChecksState {
  return {
    runState: {},
    trackedJob: {},
    reportUpdateTarget: {},
    finishedJobs: [],
    starting: {},
    startingCells: [],
    recheckQueue: {},
    shownQueue: {},
  };
}

function put<T>(record: Record<string, T>, key: string, value: T | null | undefined): Record<string, T> {
  if (value === null || value === undefined) {
    if (!(key in record)) return record;
    const next = { ...record };
    delete next[key];
    return next;
  }
  return record[key] === value ? record : { ...record, [key]: value };
}

export function shownOf(queue: readonly QueuedRecheck[]): ShownRecheck[] {
  return queue.map((item) => ({
    keywordId: item.keywordId,
    engine: item.engine,
    status: "queued",
    targetCheckId: item.options.targetCheckId ?? "",
  }));
}

function swap<K extends keyof ChecksState>(state: ChecksState, key: K, value: ChecksState[K]): ChecksState {
  return value === state[key] ? state : { ...state, [key]: value };
}

export function checksReducer(state: ChecksState, action: ChecksAction): ChecksState {
  switch (action.type) {
    case "checks/starting":
      return swap(state, "starting", put(state.starting, action.projectId, action.generation));
    case "checks/startingCells": {
      const drop = new Set(action.remove ?? []);
      const kept = drop.size ? state.startingCells.filter((key) => !drop.has(key)) : state.startingCells;
      const added = (action.add ?? []).filter((key) => !kept.includes(key));
      if (kept === state.startingCells && added.length === 0) return state;
      return { ...state, startingCells: [...kept, ...added] };
    }
    case "checks/tracked":
      return swap(state, "trackedJob", put(state.trackedJob, action.projectId, action.jobId));
    case "checks/target":
      return swap(state, "reportUpdateTarget", put(state.reportUpdateTarget, action.projectId, action.checkId));
    case "checks/finished":
      return state.finishedJobs.includes(action.jobId) ? state : { ...state, finishedJobs: [...state.finishedJobs, action.jobId] };
    case "checks/run":
      return swap(state, "runState", put(state.runState, action.projectId, action.run));
    case "checks/queue": {
      const queue = action.queue.length ? action.queue : null;
      const next = swap(state, "recheckQueue", put(state.recheckQueue, action.projectId, queue));
      return swap(next, "shownQueue", put(next.shownQueue, action.projectId, queue ? shownOf(queue) : null));
    }
  }
}

/** The job of the project's running check, when the interface follows one. */
export function runningJobId(state: ChecksState, projectId: string): string {
  return state.runState[projectId]?.jobId ?? state.trackedJob[projectId] ?? "";
}

// Running checks as the interface follows them. The page keeps these slots from the start; the
// check flow that fills them (events, job polling, the re-check queue) builds on them.

import type { ActiveCheckCell, CheckCell, CheckEvent, CheckOptions, Engine } from "../api/types";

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
  activeCells: (ActiveCheckCell & { service?: string })[];
  pendingCells: CheckCell[];
  pendingKnown: boolean;
  /** Keys "<keyword id>:<engine>". */
  finishedCells: string[];
  error: string;
}

export interface QueuedRecheck {
  keywordId: number;
  engine: Engine;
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
  /** Per job, the last "result" event of each cell, keyed "<keyword id>:<engine>". */
  buffered: Record<string, Record<string, CheckEvent>>;
  /** Projects whose start is in flight, with the view generation at which it was asked. */
  starting: Record<string, number>;
  /** Keys "<target check id>:<keyword id>:<engine>". */
  startingCells: string[];
  recheckQueue: Record<string, QueuedRecheck[]>;
  shownQueue: Record<string, ShownRecheck[]>;
}

export type ChecksAction = { type: "checks/starting"; projectId: string; generation: number | null };

export function initialChecks(): ChecksState {
  return {
    runState: {},
    trackedJob: {},
    reportUpdateTarget: {},
    finishedJobs: [],
    buffered: {},
    starting: {},
    startingCells: [],
    recheckQueue: {},
    shownQueue: {},
  };
}

export function checksReducer(state: ChecksState, action: ChecksAction): ChecksState {
  switch (action.type) {
    case "checks/starting": {
      const starting = { ...state.starting };
      if (action.generation === null) delete starting[action.projectId];
      else starting[action.projectId] = action.generation;
      return { ...state, starting };
    }
  }
}

/** The job of the project's running check, when the interface follows one. */
export function runningJobId(state: ChecksState, projectId: string): string {
  return state.runState[projectId]?.jobId ?? state.trackedJob[projectId] ?? "";
}

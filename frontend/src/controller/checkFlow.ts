// How the page follows the checks that run in the program and starts new ones: "check:event"
// (its parts: the events in batches, and the starts with the re-check queue), and polling the
// job list so that missed events do no harm.

import { type CheckEvent, type Engine, type JobInfo, type ProjectDetail } from "../api/types";
import type { View } from "../shared/storage";
import type { Action, RootState } from "../state/root";
import { applicable } from "../state/rowResults";
import { mergeEvent, mergeJob } from "../state/runMerge";
import type { Store } from "../state/store";
import type { Dialog } from "../state/uiState";
import { errorText } from "../transport";
import { CheckEvents } from "./checkEvents";
import { CheckStarts } from "./checkStarts";
import type { Scheduler } from "./scheduler";

const POLL_MS = 15000;
const STATS_MS = 30000;
const UNKNOWN_JOB = "задача не найдена в текущем сеансе";
const ENDED = new Set(["completed", "failed", "cancelled", "error"]);

/** A view load in flight, as the check flow sees it: results for it wait in `buffer`. */
export interface LoadRecord {
  generation: number;
  projectId: string;
  view: View;
  checkId: string;
  key: string;
  /** The last result of each cell ("<keyword id>:<engine>") that arrived for this view. */
  buffer: Map<string, CheckEvent>;
}

/** What the flow needs of the page's shell. */
export interface CheckHost {
  readonly store: Store<RootState, Action>;
  readonly connected: boolean;
  call<T>(name: string, ...args: unknown[]): Promise<T>;
  subscribe(name: string, handler: (payload: unknown) => void, onOpen?: () => void): () => void;
  toast(tone: "ok" | "error", text: string): void;
  openDialog(dialog: Dialog): void;
  openView(projectId: string, checkId?: string, view?: View, force?: boolean): Promise<void>;
  reloadStartData(projectId?: string, view?: View): Promise<void>;
  refreshStats(): Promise<void>;
  settingsSaved(projectId: string): Promise<boolean>;
  /** The view load in flight, if any; the flow may add results to its buffer. */
  pendingLoad(): LoadRecord | null;
  /** Switching to the "current" view at the run of a check that just started. */
  switchToCurrent(projectId: string, checkId: string): void;
  /** The current time as RFC 3339. */
  nowText(): string;
}

export interface CellRecheck {
  keywordId: number;
  engine: Engine;
}

function cleanError(text: string): string {
  return text.replace(/^\s*Error:\s*/i, "").trim();
}

export class CheckFlow {
  readonly host: CheckHost;
  readonly scheduler: Scheduler;
  readonly events: CheckEvents;
  readonly starts: CheckStarts;
  /** Per job, the last "result" event of each cell. */
  readonly buffers = new Map<string, Map<string, CheckEvent>>();
  /** Per project, the view generation at which this page last asked for a start. */
  readonly askedAt = new Map<string, number>();
  /** Projects whose last start asked by this page was refused; the refused job's "done" may come later. */
  readonly refusedStarts = new Set<string>();
  private polling = false;
  private runCount = 0;
  private stops: (() => void)[] = [];

  constructor(host: CheckHost, scheduler: Scheduler) {
    this.host = host;
    this.scheduler = scheduler;
    this.events = new CheckEvents(this);
    this.starts = new CheckStarts(this);
  }

  get state(): RootState {
    return this.host.store.getState();
  }

  dispatch(action: Action): void {
    this.host.store.dispatch(action);
  }

  /** Events, polling on visibility and every 15 seconds, statistics while checks run. */
  listen(): void {
    if (!this.host.connected) return;
    this.stops.push(
      this.host.subscribe("check:event", (payload) => this.events.eventReceived(payload), () => void this.poll()),
      this.scheduler.onVisible(() => void this.poll()),
      this.scheduler.every(POLL_MS, () => {
        if (Object.keys(this.state.checks.trackedJob).length > 0) void this.poll();
      }),
      this.scheduler.every(STATS_MS, () => {
        if (Object.keys(this.state.checks.trackedJob).length > 0) void this.host.refreshStats();
      }),
      this.host.store.subscribe(() => {
        const count = Object.keys(this.state.checks.runState).length;
        if (count === this.runCount) return;
        this.runCount = count;
        void this.host.refreshStats();
      }),
    );
  }

  close(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.events.close();
  }

  finished(jobId: string): boolean {
    return this.state.checks.finishedJobs.includes(jobId);
  }

  /** The buffered results a view opening takes along: those of the job that writes into it. */
  bufferFor(projectId: string, view: View, checkId: string): Map<string, CheckEvent> {
    const checks = this.state.checks;
    const tracked = checks.trackedJob[projectId];
    if (!tracked) return new Map();
    const target = checks.reportUpdateTarget[projectId];
    const writes = view === "current" || (Boolean(target) && (view === "latest" || checkId === target));
    return writes ? new Map(this.buffers.get(tracked)) : new Map();
  }

  /** The buffered results that belong in a detail that just arrived. */
  static resultsFor(buffer: Map<string, CheckEvent>, view: View, checkId: string, detail: ProjectDetail): CheckEvent[] {
    return applicable(buffer.values(), view, checkId, detail.history);
  }

  // ---- jobs ----

  /** A running job from a poll, a start or the start data becomes the project's followed job. */
  adoptJob(job: JobInfo): void {
    const p = job.projectId;
    if (!p || !job.id || this.finished(job.id)) return;
    const tracked = this.state.checks.trackedJob[p];
    if (tracked && tracked !== job.id) return;
    this.follow(job);
  }

  adoptJobs(jobs: readonly JobInfo[]): void {
    for (const job of jobs) if (job.status === "running") this.adoptJob(job);
  }

  follow(job: JobInfo): void {
    const p = job.projectId;
    this.dispatch({ type: "checks/tracked", projectId: p, jobId: job.id });
    this.dispatch({ type: "checks/target", projectId: p, checkId: job.reportUpdate ? job.checkId : null });
    this.dispatch({ type: "checks/run", projectId: p, run: mergeJob(this.state.checks.runState[p], job) });
  }

  /** The job is over (ended or unknown to the program): the interface lets go of it. */
  private closeJob(projectId: string, jobId: string, job: JobInfo | null): void {
    this.dispatch({ type: "checks/finished", jobId });
    if (this.state.checks.trackedJob[projectId] === jobId) this.dispatch({ type: "checks/tracked", projectId, jobId: null });
    this.dispatch({ type: "checks/target", projectId, checkId: null });
    this.buffers.delete(jobId);
    const closing: CheckEvent = {
      type: "done",
      jobId,
      projectId,
      checkId: job?.checkId ?? "",
      previousPosition: null,
      previousDepth: null,
      completed: job?.completed ?? 0,
      total: job?.total ?? 0,
      percent: 0,
    };
    this.dispatch({ type: "checks/run", projectId, run: mergeEvent(this.state.checks.runState[projectId], closing, this.host.nowText()) });
  }

  /** Reads the job list; at most one poll at a time; failures are silent. */
  async poll(): Promise<void> {
    if (!this.host.connected || this.polling) return;
    this.polling = true;
    try {
      const noted = Object.entries(this.state.checks.trackedJob);
      const viewGeneration = this.state.view.generation;
      const listed = await this.host.call<JobInfo[] | null>("GetJobs");
      const running = new Map<string, JobInfo>();
      for (const job of Array.isArray(listed) ? listed : []) {
        if (job && job.status === "running" && job.projectId) running.set(job.projectId, job);
      }
      this.events.flushEvents();
      for (const job of running.values()) this.adoptJob(job);

      const reload: string[] = [];
      for (const [projectId, jobId] of noted) {
        if (running.get(projectId)?.id === jobId) continue;
        if (this.state.checks.trackedJob[projectId] !== jobId) continue;
        let job: JobInfo | null = null;
        let unknown = false;
        try {
          job = await this.host.call<JobInfo>("GetJob", jobId);
        } catch (error) {
          if (cleanError(errorText(error)) !== UNKNOWN_JOB) continue;
          unknown = true;
        }
        if (this.state.checks.trackedJob[projectId] !== jobId) continue;
        if (job && job.status === "running") {
          this.dispatch({ type: "checks/run", projectId, run: mergeJob(this.state.checks.runState[projectId], job) });
          continue;
        }
        if (job && !ENDED.has(job.status)) continue;
        this.closeJob(projectId, jobId, job);
        const cancelled = unknown || job?.status === "cancelled";
        if (cancelled) this.starts.clearQueue(projectId);
        const other = running.get(projectId);
        if (other && other.id !== jobId) this.adoptJob(other);
        else if (!cancelled) this.starts.drain(projectId);
        if (projectId === this.state.view.projectId) reload.push(projectId);
      }
      for (const projectId of reload) {
        const v = this.state.view;
        if (v.generation !== viewGeneration || v.projectId !== projectId) continue;
        void this.host.reloadStartData(projectId, v.view === "history" ? "history" : "latest");
      }
    } catch {
      // A later poll or an event settles what this one could not read.
    } finally {
      this.polling = false;
    }
  }
}

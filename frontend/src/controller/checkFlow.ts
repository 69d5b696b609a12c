// How the page follows the checks that run in the program and starts new ones: "check:event",
// polling the job list so that missed events do no harm, starting checks and single-cell
// re-checks, the re-check queue and stopping.
//
// Events are applied in batches once per animation frame: a check of a large project sends
// hundreds of results a second, and the keyword table must not re-render for each one.

import {
  normalizeBootstrap,
  type Bootstrap,
  type CheckEvent,
  type CheckOptions,
  type Engine,
  type JobInfo,
  type ProjectDetail,
} from "../api/types";
import { newestRun } from "../shared/runTexts";
import type { View } from "../shared/storage";
import { errorText } from "../transport";
import type { QueuedRecheck } from "../state/checksState";
import type { Action, RootState } from "../state/root";
import type { Store } from "../state/store";
import type { Dialog } from "../state/uiState";
import { keyProject, viewKey } from "../state/viewState";
import { takeBatch } from "../state/recheckQueue";
import { applicable, eventApplies } from "../state/rowResults";
import { cellKey, mergeEvent, mergeJob } from "../state/runMerge";

const POLL_MS = 15000;
const STATS_MS = 30000;
/** When the page is hidden the browser holds animation frames back; events still get applied. */
const FRAME_FALLBACK_MS = 250;
const UNKNOWN_JOB = "задача не найдена в текущем сеансе";
const ENDED = new Set(["completed", "failed", "cancelled", "error"]);
const ENGINES: Engine[] = ["frequency", "yandex", "google"];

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

/** Timers of the page; tests give fakes. */
export interface Scheduler {
  /** Runs `work` at the next animation frame; the result cancels it. */
  frame(work: () => void): () => void;
  every(ms: number, work: () => void): () => void;
  /** Calls `work` whenever the page becomes visible; the result removes the listener. */
  onVisible(work: () => void): () => void;
}

export function browserScheduler(): Scheduler {
  if (typeof window === "undefined" || typeof document === "undefined") return detachedScheduler();
  return {
    frame(work) {
      let done = false;
      const run = () => {
        if (done) return;
        done = true;
        window.cancelAnimationFrame(frame);
        window.clearTimeout(timer);
        work();
      };
      const frame = window.requestAnimationFrame(run);
      const timer = window.setTimeout(run, FRAME_FALLBACK_MS);
      return () => {
        done = true;
        window.cancelAnimationFrame(frame);
        window.clearTimeout(timer);
      };
    },
    every(ms, work) {
      const timer = window.setInterval(work, ms);
      return () => window.clearInterval(timer);
    },
    onVisible(work) {
      const listener = () => {
        if (document.visibilityState === "visible") work();
      };
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
  };
}

/** Without a page (tests that bring no scheduler): frames are timeouts, and nothing repeats. */
function detachedScheduler(): Scheduler {
  return {
    frame(work) {
      const timer = setTimeout(work, 0);
      return () => clearTimeout(timer);
    },
    every: () => () => undefined,
    onVisible: () => () => undefined,
  };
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
  private readonly host: CheckHost;
  private readonly scheduler: Scheduler;
  private queue: CheckEvent[] = [];
  private cancelFrame: (() => void) | null = null;
  /** Per job, the last "result" event of each cell. */
  private readonly buffers = new Map<string, Map<string, CheckEvent>>();
  /** Per project, the view generation at which this page last asked for a start. */
  private readonly askedAt = new Map<string, number>();
  private readonly draining = new Set<string>();
  /** Projects whose last start asked by this page was refused; the refused job's "done" may come later. */
  private readonly refusedStarts = new Set<string>();
  private polling = false;
  private runCount = 0;
  private stops: (() => void)[] = [];
  /** Results of the current batch waiting to reach the store, per cache key and for the screen. */
  private heldCached: Record<string, CheckEvent[]> = {};
  private heldShown: CheckEvent[] = [];

  constructor(host: CheckHost, scheduler: Scheduler) {
    this.host = host;
    this.scheduler = scheduler;
  }

  private get state(): RootState {
    return this.host.store.getState();
  }

  private dispatch(action: Action): void {
    this.host.store.dispatch(action);
  }

  /** Events, polling on visibility and every 15 seconds, statistics while checks run. */
  listen(): void {
    if (!this.host.connected) return;
    this.stops.push(
      this.host.subscribe("check:event", (payload) => this.eventReceived(payload), () => void this.poll()),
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
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  // ---- events ----

  eventReceived(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const event = payload as CheckEvent;
    if (typeof event.jobId !== "string" || typeof event.projectId !== "string" || !event.jobId || !event.projectId) return;
    this.queue.push(event);
    this.cancelFrame ??= this.scheduler.frame(() => this.flushEvents());
  }

  /** Applies every event received since the last frame, with one notice to the screen. */
  flushEvents(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
    const events = this.queue.splice(0);
    if (events.length === 0) return;
    this.host.store.batch(() => {
      for (const event of events) {
        try {
          this.handle(event);
        } catch (error) {
          // One malformed event must not lose the others.
          console.error(error);
        }
      }
      this.releaseResults();
    });
  }

  private finished(jobId: string): boolean {
    return this.state.checks.finishedJobs.includes(jobId);
  }

  private handle(event: CheckEvent): void {
    const p = event.projectId;
    const job = event.jobId;
    const done = event.type === "done";
    const result = event.type === "result" && Boolean(event.keywordId) && Boolean(event.engine);
    // Results of one batch reach the store together; anything else may change the views, so
    // what is held goes first.
    if (!result) this.releaseResults();

    const tracked = this.state.checks.trackedJob[p];
    if (done && this.refusedStart(event, tracked)) {
      // The start's own refusal is the one notice; there is no run to show or to reload for.
      this.dispatch({ type: "checks/finished", jobId: job });
      this.buffers.delete(job);
      return;
    }
    if (!done && tracked && tracked !== job) {
      void this.poll();
      return;
    }
    if (done) {
      this.dispatch({ type: "checks/finished", jobId: job });
      if (tracked === job) this.dispatch({ type: "checks/tracked", projectId: p, jobId: null });
    } else if (!this.finished(job)) {
      this.dispatch({ type: "checks/tracked", projectId: p, jobId: job });
    }
    if (!done && this.finished(job)) return;

    if (!done) this.dispatch({ type: "checks/target", projectId: p, checkId: event.reportUpdate ? event.checkId : null });
    else if (!this.state.checks.trackedJob[p]) this.dispatch({ type: "checks/target", projectId: p, checkId: null });

    if (result) {
      const key = cellKey(event.keywordId!, event.engine!);
      let buffer = this.buffers.get(job);
      if (!buffer) this.buffers.set(job, (buffer = new Map()));
      buffer.set(key, event);
      this.holdForCache(event);
    }
    if ((event.type === "start" || done) && !event.reportUpdate) this.dispatch({ type: "view/latestDropped", projectId: p });
    if (done) this.buffers.delete(job);

    this.dispatch({ type: "checks/run", projectId: p, run: mergeEvent(this.state.checks.runState[p], event, this.host.nowText()) });

    const v = this.state.view;
    if (event.type === "start" && !event.reportUpdate && p === v.projectId) {
      const asked = this.askedAt.get(p);
      const openedSince = v.view === "history" && asked !== undefined && v.generation > asked;
      if (!openedSince) this.host.switchToCurrent(p, event.checkId);
    }
    if (result && p === v.projectId && eventApplies(event, v.view, v.checkId, v.detail.history)) {
      const load = this.host.pendingLoad();
      if (load && load.projectId === p && (!load.checkId || load.checkId === event.checkId)) {
        load.buffer.set(cellKey(event.keywordId!, event.engine!), event);
      }
      if (!load || v.shownKey === load.key) this.heldShown.push(event);
    }
    if (done) this.finishRun(event);
  }

  /**
   * A "done" with an error of a job this page never followed, while its start is in flight or
   * right after the start was refused: the program's end of that refused start.
   */
  private refusedStart(event: CheckEvent, tracked: string | undefined): boolean {
    const p = event.projectId;
    if (!event.error || tracked === event.jobId || this.state.checks.runState[p]?.jobId === event.jobId) return false;
    if (this.state.checks.starting[p] !== undefined) return true;
    return this.refusedStarts.delete(p);
  }

  /** Step "done": reopen the finished run, drain the queue, tell the user, refresh. */
  private finishRun(event: CheckEvent): void {
    const p = event.projectId;
    const v = this.state.view;
    let reopened = false;
    if (
      !event.reportUpdate &&
      p === v.projectId &&
      v.view === "current" &&
      (!v.checkId || v.checkId === event.checkId) &&
      !this.state.checks.trackedJob[p]
    ) {
      reopened = true;
      // A start that failed has no run to show; the newest one is shown instead.
      if (event.checkId) void this.host.openView(p, event.checkId, "history", true);
      else void this.host.openView(p, "", "latest", true);
    }
    if (!this.state.checks.trackedJob[p]) this.askedAt.delete(p);
    this.drain(p);
    // A stop the user asked for is no failure, whatever text the run keeps.
    if (event.status === "cancelled") this.host.toast("ok", `Проверка остановлена. Получено результатов: ${event.completed ?? 0}`);
    else if (event.error) this.host.toast("error", event.error);
    else this.host.toast("ok", `Получено результатов: ${event.completed ?? 0}`);
    void this.refreshAfterRun(reopened);
  }

  private async refreshAfterRun(reopened: boolean): Promise<void> {
    const viewGeneration = this.state.view.generation;
    this.dispatch({ type: "start/requested" });
    const generation = this.state.start.generation;
    let data: Bootstrap;
    try {
      data = normalizeBootstrap(await this.host.call<Bootstrap>("Bootstrap"));
    } catch (error) {
      if (this.state.start.generation === generation) this.host.toast("error", `Не удалось обновить результаты: ${errorText(error)}`);
      return;
    }
    if (this.state.start.generation !== generation) return;
    this.dispatch({ type: "start/replaced", data });
    this.adoptJobs(data.jobs);
    const v = this.state.view;
    if (reopened || v.generation !== viewGeneration || !v.projectId) return;
    await this.host.openView(v.projectId, v.checkId, v.view === "history" ? "history" : "latest", true);
  }

  /** Notes where a result goes among the cached views of its project. */
  private holdForCache(event: CheckEvent): void {
    const p = event.projectId;
    const currentKey = viewKey(p, "current", event.jobId);
    for (const entry of this.state.view.cache) {
      const fits = event.reportUpdate
        ? keyProject(entry.key) === p && eventApplies(event, entry.view, entry.checkId, entry.detail.history)
        : entry.key === currentKey;
      if (fits) (this.heldCached[entry.key] ??= []).push(event);
    }
  }

  private releaseResults(): void {
    if (this.heldShown.length === 0 && Object.keys(this.heldCached).length === 0) return;
    const cached = this.heldCached;
    const shown = this.heldShown;
    this.heldCached = {};
    this.heldShown = [];
    this.dispatch({ type: "view/results", cached, shown });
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

  private follow(job: JobInfo): void {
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
      this.flushEvents();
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
        if (cancelled) this.clearQueue(projectId);
        const other = running.get(projectId);
        if (other && other.id !== jobId) this.adoptJob(other);
        else if (!cancelled) this.drain(projectId);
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

  // ---- starting ----

  /**
   * Starts a check of the project (a correction of `runId`'s errors when given); true when a job
   * was started. Refused while the project is starting or followed.
   */
  async startCheck(projectId: string, options: CheckOptions, runId = ""): Promise<boolean> {
    const checks = this.state.checks;
    if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) return false;
    const generation = this.state.view.generation;
    this.refusedStarts.delete(projectId);
    this.dispatch({ type: "checks/starting", projectId, generation });
    this.askedAt.set(projectId, generation);
    let cells: string[] = [];
    if (!runId && options.keywordIds?.length) {
      const target = options.targetCheckId ?? "";
      cells = ENGINES.filter((engine) => options[engine]).flatMap((engine) =>
        options.keywordIds!.map((id) => `${target}:${id}:${engine}`),
      );
      this.dispatch({ type: "checks/startingCells", add: cells });
    }
    try {
      const job = runId
        ? await this.host.call<JobInfo>("RecheckErrors", projectId, runId)
        : await this.host.call<JobInfo>("StartCheck", projectId, options);
      if (job && job.id) {
        // Events of the job may have come first, even its end: a finished job is not followed.
        this.flushEvents();
        const tracked = this.state.checks.trackedJob[projectId];
        if (!this.finished(job.id) && (!tracked || tracked === job.id)) {
          this.follow({ ...job, projectId: job.projectId || projectId });
          const v = this.state.view;
          if (!job.reportUpdate && v.projectId === projectId && v.generation === generation) {
            this.host.switchToCurrent(projectId, job.checkId);
          }
        }
      }
      return true;
    } catch (error) {
      this.refusedStarts.add(projectId);
      this.host.toast("error", `Не удалось начать проверку: ${errorText(error)}`);
      return false;
    } finally {
      this.dispatch({ type: "checks/starting", projectId, generation: null });
      if (cells.length) this.dispatch({ type: "checks/startingCells", remove: cells });
      this.drain(projectId);
    }
  }

  /**
   * The Run action: "Проверить" without arguments, or a re-check of one cell of the report on
   * screen (a double click or the row menu of the table).
   */
  async run(recheck?: CellRecheck): Promise<void> {
    const { view } = this.state;
    const projectId = view.projectId;
    if (!projectId) return;
    let target = "";
    if (recheck) {
      target = view.checkId || (newestRun(view.detail.history)?.checkId ?? "");
      if (!target) {
        this.host.toast("error", "Сначала создайте отчёт верхней кнопкой «Проверить»");
        return;
      }
    }
    if (this.host.connected && this.state.settings.loadedFor !== projectId) {
      this.host.toast("error", "Дождитесь загрузки настроек проекта");
      return;
    }
    if (!(await this.host.settingsSaved(projectId))) {
      this.host.toast("error", "Сначала сохраните настройки проверки");
      return;
    }
    const { options } = this.state.settings;
    if (!recheck && !options.frequency && !options.yandex && !options.google) {
      this.host.toast("error", "Выберите хотя бы один столбец для проверки");
      return;
    }
    if (this.state.view.projectId !== projectId) return;
    if (recheck?.engine === "google" && options.searchMode === "search_api") {
      this.host.toast("error", "Для проверки Google выберите живую выдачу в настройках");
      return;
    }
    const project =
      this.state.start.data.projects.find((item) => item.id === projectId) ??
      (this.state.view.detail.project.id === projectId ? this.state.view.detail.project : null);
    if (project?.regionNeedsReview) {
      const frequencyOnly = recheck ? recheck.engine === "frequency" : options.frequency && !options.yandex && !options.google;
      const wordstatRegion = options.wordstat.regionIds[0];
      const hasRegion = (Number.isInteger(wordstatRegion) && wordstatRegion >= 0) || project.yandexRegionId > 0;
      if (!frequencyOnly || !hasRegion) {
        this.host.openDialog({ name: "project-settings", tab: "region", projectId });
        this.host.toast("error", "Уточните регион проекта перед первой проверкой");
        return;
      }
    }
    if (!this.host.connected) {
      this.host.toast("ok", "Это демонстрационные данные. Реальная проверка доступна в приложении с подключённым API-сервисом.");
      return;
    }

    const sent: CheckOptions = { ...options };
    delete sent.keywordIds;
    delete sent.targetCheckId;
    if (recheck) {
      sent.targetCheckId = target;
      for (const engine of ENGINES) sent[engine] = engine === recheck.engine;
      sent.keywordIds = [recheck.keywordId];
    } else if (this.state.view.selectedKeywords.length > 0) {
      sent.keywordIds = [...this.state.view.selectedKeywords];
    }

    const checks = this.state.checks;
    if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) {
      if (!recheck) {
        this.host.toast("error", "Проверка этого проекта уже идёт. Отдельные запросы можно добавить в очередь.");
        return;
      }
      const { keywordId, engine } = recheck;
      const queue = checks.recheckQueue[projectId] ?? [];
      const startingCell = checks.startingCells.includes(`${target}:${keywordId}:${engine}`);
      const queued = queue.some(
        (item) => item.keywordId === keywordId && item.engine === engine && (item.options.targetCheckId ?? "") === target,
      );
      if (startingCell || queued) return;
      const entry: QueuedRecheck = { keywordId, engine, options: sent };
      this.dispatch({ type: "checks/queue", projectId, queue: [...queue, entry] });
      this.host.toast("ok", "Запрос добавлен в очередь перепроверки");
      return;
    }
    await this.startCheck(projectId, sent);
  }

  /** "Повторить ошибки": the cells in error of the run on screen, checked again into that run. */
  async recheckErrors(): Promise<void> {
    const { view } = this.state;
    const projectId = view.projectId;
    if (!projectId) return;
    if (!this.host.connected) {
      this.host.toast("ok", "Перепроверка работает в подключённом приложении");
      return;
    }
    const runId = view.checkId || (newestRun(view.detail.history)?.checkId ?? "");
    if (!runId) {
      this.host.toast("error", "Сначала создайте отчёт верхней кнопкой «Проверить»");
      return;
    }
    await this.startCheck(projectId, this.state.settings.options, runId);
  }

  /** "Стоп": the queue is dropped and the program asked to cancel; the run ends through events. */
  async stopCheck(projectId: string): Promise<void> {
    this.clearQueue(projectId);
    const checks = this.state.checks;
    const jobId = checks.runState[projectId]?.jobId ?? checks.trackedJob[projectId] ?? "";
    if (!jobId || !this.host.connected) return;
    try {
      await this.host.call<null>("CancelCheck", jobId);
    } catch (error) {
      this.host.toast("error", errorText(error));
    }
  }

  clearQueue(projectId: string): void {
    if (this.state.checks.recheckQueue[projectId]) this.dispatch({ type: "checks/queue", projectId, queue: [] });
  }

  /** Starts the queued re-checks batch by batch while the project is free. */
  drain(projectId: string): void {
    if (this.draining.has(projectId)) return;
    this.draining.add(projectId);
    try {
      for (;;) {
        const checks = this.state.checks;
        if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) break;
        const batch = takeBatch(checks.recheckQueue[projectId] ?? []);
        if (!batch) break;
        this.dispatch({ type: "checks/queue", projectId, queue: batch.rest });
        void this.startCheck(projectId, batch.options);
      }
    } finally {
      this.draining.delete(projectId);
    }
  }
}

// The check's events: applied in batches once per animation frame, since a check of a large project
// sends hundreds of results a second and the keyword table must not re-render for each one.
// Results go into the views on screen, the cached views and the view load in flight; a "done"
// reopens the finished run and reads the start data again.

import { normalizeBootstrap, type Bootstrap, type CheckEvent } from "../api/types";
import { eventApplies } from "../state/rowResults";
import { cellKey, mergeEvent } from "../state/runMerge";
import { keyProject, viewKey } from "../state/viewState";
import { errorText } from "../transport";
import type { CheckFlow } from "./checkFlow";

export class CheckEvents {
  private readonly flow: CheckFlow;
  private queue: CheckEvent[] = [];
  private cancelFrame: (() => void) | null = null;
  /** Results of the current batch waiting to reach the store, per cache key and for the screen. */
  private heldCached: Record<string, CheckEvent[]> = {};
  private heldShown: CheckEvent[] = [];

  constructor(flow: CheckFlow) {
    this.flow = flow;
  }

  close(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  eventReceived(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const event = payload as CheckEvent;
    if (typeof event.jobId !== "string" || typeof event.projectId !== "string" || !event.jobId || !event.projectId) return;
    this.queue.push(event);
    this.cancelFrame ??= this.flow.scheduler.frame(() => this.flushEvents());
  }

  /** Applies every event received since the last frame, with one notice to the screen. */
  flushEvents(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
    const events = this.queue.splice(0);
    if (events.length === 0) return;
    this.flow.host.store.batch(() => {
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

  private handle(event: CheckEvent): void {
    const p = event.projectId;
    const job = event.jobId;
    const done = event.type === "done";
    const result = event.type === "result" && Boolean(event.keywordId) && Boolean(event.engine);
    // Results of one batch reach the store together; anything else may change the views, so
    // what is held goes first.
    if (!result) this.releaseResults();

    const tracked = this.flow.state.checks.trackedJob[p];
    if (done && this.refusedStart(event, tracked)) {
      // The start's own refusal is the one notice; there is no run to show or to reload for.
      this.flow.dispatch({ type: "checks/finished", jobId: job });
      this.flow.buffers.delete(job);
      return;
    }
    if (!done && tracked && tracked !== job) {
      void this.flow.poll();
      return;
    }
    if (done) {
      this.flow.dispatch({ type: "checks/finished", jobId: job });
      if (tracked === job) this.flow.dispatch({ type: "checks/tracked", projectId: p, jobId: null });
    } else if (!this.flow.finished(job)) {
      this.flow.dispatch({ type: "checks/tracked", projectId: p, jobId: job });
    }
    if (!done && this.flow.finished(job)) return;

    if (!done) this.flow.dispatch({ type: "checks/target", projectId: p, checkId: event.reportUpdate ? event.checkId : null });
    else if (!this.flow.state.checks.trackedJob[p]) this.flow.dispatch({ type: "checks/target", projectId: p, checkId: null });

    if (result) {
      const key = cellKey(event.keywordId!, event.engine!);
      let buffer = this.flow.buffers.get(job);
      if (!buffer) this.flow.buffers.set(job, (buffer = new Map()));
      buffer.set(key, event);
      this.holdForCache(event);
    }
    if ((event.type === "start" || done) && !event.reportUpdate) this.flow.dispatch({ type: "view/latestDropped", projectId: p });
    if (done) this.flow.buffers.delete(job);

    this.flow.dispatch({ type: "checks/run", projectId: p, run: mergeEvent(this.flow.state.checks.runState[p], event, this.flow.host.nowText()) });

    const v = this.flow.state.view;
    if (event.type === "start" && !event.reportUpdate && p === v.projectId) {
      const asked = this.flow.askedAt.get(p);
      const openedSince = v.view === "history" && asked !== undefined && v.generation > asked;
      if (!openedSince) this.flow.host.switchToCurrent(p, event.checkId);
    }
    if (result && p === v.projectId && eventApplies(event, v.view, v.checkId, v.detail.history)) {
      const load = this.flow.host.pendingLoad();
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
    if (!event.error || tracked === event.jobId || this.flow.state.checks.runState[p]?.jobId === event.jobId) return false;
    if (this.flow.state.checks.starting[p] !== undefined) return true;
    return this.flow.refusedStarts.delete(p);
  }

  /** Step "done": reopen the finished run, drain the queue, tell the user, refresh. */
  private finishRun(event: CheckEvent): void {
    const p = event.projectId;
    const v = this.flow.state.view;
    let reopened = false;
    if (
      !event.reportUpdate &&
      p === v.projectId &&
      v.view === "current" &&
      (!v.checkId || v.checkId === event.checkId) &&
      !this.flow.state.checks.trackedJob[p]
    ) {
      reopened = true;
      // A start that failed has no run to show; the newest one is shown instead.
      if (event.checkId) void this.flow.host.openView(p, event.checkId, "history", true);
      else void this.flow.host.openView(p, "", "latest", true);
    }
    if (!this.flow.state.checks.trackedJob[p]) this.flow.askedAt.delete(p);
    this.flow.starts.drain(p);
    // A stop the user asked for is no failure, whatever text the run keeps.
    if (event.status === "cancelled") this.flow.host.toast("ok", `Проверка остановлена. Получено результатов: ${event.completed ?? 0}`);
    else if (event.error) this.flow.host.toast("error", event.error);
    else this.flow.host.toast("ok", `Получено результатов: ${event.completed ?? 0}`);
    void this.refreshAfterRun(reopened);
  }

  private async refreshAfterRun(reopened: boolean): Promise<void> {
    const viewGeneration = this.flow.state.view.generation;
    this.flow.dispatch({ type: "start/requested" });
    const generation = this.flow.state.start.generation;
    let data: Bootstrap;
    try {
      data = normalizeBootstrap(await this.flow.host.call<Bootstrap>("Bootstrap"));
    } catch (error) {
      if (this.flow.state.start.generation === generation) this.flow.host.toast("error", `Не удалось обновить результаты: ${errorText(error)}`);
      return;
    }
    if (this.flow.state.start.generation !== generation) return;
    this.flow.dispatch({ type: "start/replaced", data });
    this.flow.adoptJobs(data.jobs);
    const v = this.flow.state.view;
    if (reopened || v.generation !== viewGeneration || !v.projectId) return;
    await this.flow.host.openView(v.projectId, v.checkId, v.view === "history" ? "history" : "latest", true);
  }

  /** Notes where a result goes among the cached views of its project. */
  private holdForCache(event: CheckEvent): void {
    const p = event.projectId;
    const currentKey = viewKey(p, "current", event.jobId);
    for (const entry of this.flow.state.view.cache) {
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
    this.flow.dispatch({ type: "view/results", cached, shown });
  }

}

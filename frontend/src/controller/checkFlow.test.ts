import { describe, expect, it } from "vitest";
import {
  emptyProjectSummary,
  type Bootstrap,
  type CheckEvent,
  type HistoryPoint,
  type JobInfo,
  type KeywordRow,
  type ProjectCheckSettings,
  type ProjectDetail,
} from "../api/types";
import { AppController } from "./controller";
import type { Transport } from "../transport";
import type { Scheduler } from "./scheduler";

// ---- fixtures: the program behind a fake transport, timers by hand ----

interface Call {
  name: string;
  args: unknown[];
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  settled: boolean;
}

class FakeTransport implements Transport {
  readonly mode = "http" as const;
  readonly calls: Call[] = [];
  readonly handlers = new Map<string, { handler: (payload: unknown) => void; onOpen?: () => void }>();

  call<T>(name: string, ...args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        name,
        args,
        settled: false,
        resolve: (value) => {
          call.settled = true;
          resolve(value as T);
        },
        reject: (error) => {
          call.settled = true;
          reject(error);
        },
      };
      this.calls.push(call);
    });
  }

  subscribe(name: string, handler: (payload: unknown) => void, onOpen?: () => void): () => void {
    this.handlers.set(name, { handler, onOpen });
    return () => this.handlers.delete(name);
  }

  emit(name: string, payload: unknown): void {
    this.handlers.get(name)?.handler(payload);
  }

  next(name: string, first?: unknown): Call {
    const call = this.calls.find((c) => !c.settled && c.name === name && (first === undefined || c.args[0] === first));
    if (!call) throw new Error(`no pending ${name}; calls: ${this.names().join(", ")}`);
    return call;
  }

  has(name: string): boolean {
    return this.calls.some((c) => !c.settled && c.name === name);
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  names(): string[] {
    return this.calls.map((c) => `${c.name}${c.settled ? "" : "…"}`);
  }
}

class ManualScheduler implements Scheduler {
  frames: (() => void)[] = [];
  intervals: { ms: number; work: () => void }[] = [];
  visible: (() => void)[] = [];
  frame(work: () => void) {
    this.frames.push(work);
    return () => {
      this.frames = this.frames.filter((item) => item !== work);
    };
  }
  every(ms: number, work: () => void) {
    const entry = { ms, work };
    this.intervals.push(entry);
    return () => {
      this.intervals = this.intervals.filter((item) => item !== entry);
    };
  }
  onVisible(work: () => void) {
    this.visible.push(work);
    return () => undefined;
  }
  runFrames() {
    const frames = this.frames.splice(0);
    for (const frame of frames) frame();
  }
  tick(ms: number) {
    for (const entry of this.intervals) if (entry.ms === ms) entry.work();
  }
}

const flush = async () => {
  for (let i = 0; i < 12; i++) await Promise.resolve();
};

function keyword(id: number, patch: Partial<KeywordRow> = {}): KeywordRow {
  return {
    id,
    phrase: `запрос ${id}`,
    frequency: null,
    frequencyStatus: "not_checked",
    frequencyError: "",
    yandexPosition: 20,
    yandexDepth: 100,
    yandexPrevious: null,
    yandexPreviousStatus: "not_checked",
    yandexPreviousDepth: null,
    yandexUrl: "",
    yandexStatus: "found",
    yandexError: "",
    googlePosition: null,
    googleDepth: 100,
    googlePrevious: null,
    googlePreviousStatus: "not_checked",
    googlePreviousDepth: null,
    googleUrl: "",
    googleStatus: "error",
    googleError: "сбой сервиса",
    lastProvider: "",
    lastDurationMs: 0,
    lastError: "",
    active: true,
    color: "",
    ...patch,
  };
}

function point(checkId: string, checkedAt: string): HistoryPoint {
  return {
    checkId,
    status: "completed",
    completed: 4,
    total: 4,
    label: "",
    note: "",
    checkedAt,
    yandexAverage: null,
    googleAverage: null,
    top10: 0,
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: false,
  };
}

const HISTORY = [point("c1", "2026-09-22T09:30:00+03:00"), point("c2", "2026-09-23T09:30:00+03:00")];

function detail(projectId: string, selectedCheckId = "c2"): ProjectDetail {
  return {
    selectedCheckId,
    project: { ...emptyProjectSummary(), id: projectId, name: projectId, domain: "example.ru", yandexRegionId: 213 },
    keywords: [keyword(1), keyword(2)],
    history: HISTORY,
  };
}

function bootstrap(jobs: JobInfo[] = []): Bootstrap {
  return {
    projects: ["p1", "p2"].map((id) => ({ ...emptyProjectSummary(), id, name: id, domain: "example.ru", yandexRegionId: 213 })),
    treeNodes: [],
    jobs,
    providers: [],
    dataPath: "/data",
    version: "0.4.12",
    sync: { enabled: false, path: "", deviceId: "d", status: "not_configured", lastSyncAt: "", lastError: "", applied: 0 },
  };
}

function settings(patch: Partial<ProjectCheckSettings> = {}): ProjectCheckSettings {
  return {
    yandex: true,
    google: true,
    frequency: false,
    depth: 100,
    searchMode: "live",
    smartRetry: true,
    verifyNotFound: true,
    wordstat: { mode: "basic", regionIds: [], devices: [] },
    sources: { yandex: [], google: [], frequency: [] },
    ...patch,
  };
}

function ev(type: string, patch: Partial<CheckEvent> = {}): CheckEvent {
  return {
    type,
    jobId: "j1",
    projectId: "p1",
    checkId: "c3",
    previousPosition: null,
    previousDepth: null,
    completed: 0,
    total: 4,
    percent: 0,
    ...patch,
  };
}

const PLANNED = [1, 2].flatMap((id) => ["yandex", "google"].map((engine) => ({ keywordId: id, engine, status: "waiting" })));
const startEv = (patch: Partial<CheckEvent> = {}) => ev("start", { pendingCells: PLANNED, ...patch });
const workingEv = (keywordId: number, engine: string, patch: Partial<CheckEvent> = {}) =>
  ev("working", { keywordId, engine, status: "checking", ...patch });
const resultEv = (keywordId: number, engine: string, position: number, patch: Partial<CheckEvent> = {}) =>
  ev("result", { keywordId, engine, position, resultStatus: "found", completed: 1, ...patch });
const doneEv = (patch: Partial<CheckEvent> = {}) => ev("done", { status: "completed", completed: 4, ...patch });

function job(patch: Partial<JobInfo> = {}): JobInfo {
  return { id: "j1", projectId: "p1", status: "running", total: 4, completed: 0, startedAt: "2026-10-01T10:00:00+03:00", checkId: "c3", ...patch };
}

/** The page started on p1's latest view (run c2) with p1's settings loaded. */
async function ready(options: { jobs?: JobInfo[]; settings?: ProjectCheckSettings } = {}) {
  const transport = new FakeTransport();
  const scheduler = new ManualScheduler();
  const controller = new AppController({ transport, storage: null, scheduler });
  void controller.start();
  transport.next("Bootstrap").resolve(bootstrap(options.jobs));
  await flush();
  transport.next("GetProjectCheckSettings", "p1").resolve(options.settings ?? settings());
  const latest = transport.calls.find((c) => !c.settled && (c.name === "GetLatestProject" || c.name === "GetProject"));
  latest?.resolve(detail("p1"));
  await flush();
  const send = async (...events: CheckEvent[]) => {
    for (const event of events) transport.emit("check:event", event);
    scheduler.runFrames();
    await flush();
  };
  const toasts = () => controller.state.ui.toasts.map((t) => `${t.tone}: ${t.text}`);
  const checks = () => controller.state.checks;
  return { transport, scheduler, controller, send, toasts, checks };
}

type Env = Awaited<ReturnType<typeof ready>>;

// ---- events ----

describe("check events", () => {
  it.each([
    {
      name: "a start follows the job and knows its cells",
      events: [startEv()],
      tracked: "j1",
      run: { jobId: "j1", total: 4, completed: 0, pending: 4, active: 0 },
      polled: false,
    },
    {
      name: "cells in work and finished",
      events: [startEv(), workingEv(1, "yandex"), resultEv(1, "yandex", 3), workingEv(1, "google")],
      tracked: "j1",
      run: { jobId: "j1", total: 4, completed: 1, pending: 2, active: 1 },
      polled: false,
    },
    {
      name: "done ends the run state and the following",
      events: [startEv(), resultEv(1, "yandex", 3), doneEv()],
      tracked: undefined,
      run: null,
      polled: false,
    },
    {
      name: "a late working after done changes nothing",
      events: [startEv(), doneEv(), workingEv(2, "google", { completed: 3 })],
      tracked: undefined,
      run: null,
      polled: false,
    },
    {
      name: "another job's event asks for the jobs and is otherwise dropped",
      events: [startEv(), workingEv(1, "yandex"), resultEv(2, "google", 5, { jobId: "j2", completed: 3 })],
      tracked: "j1",
      run: { jobId: "j1", total: 4, completed: 0, pending: 3, active: 1 },
      polled: true,
    },
    {
      name: "another job's done leaves the followed job alone",
      events: [startEv(), doneEv({ jobId: "j2" })],
      tracked: "j1",
      run: { jobId: "j1", total: 4, completed: 0, pending: 4, active: 0 },
      polled: false,
    },
    {
      name: "a working seen first (the start missed) follows the job without known pending cells",
      events: [workingEv(1, "yandex", { completed: 2 })],
      tracked: "j1",
      run: { jobId: "j1", total: 4, completed: 2, pending: 0, active: 1 },
      polled: false,
    },
  ])("$name", async ({ events, tracked, run, polled }) => {
    const env = await ready();
    await env.send(...events);
    expect(env.checks().trackedJob.p1).toBe(tracked);
    const state = env.checks().runState.p1;
    if (run === null) expect(state).toBeUndefined();
    else {
      expect({
        jobId: state.jobId,
        total: state.total,
        completed: state.completed,
        pending: state.pendingCells.length,
        active: state.activeCells.length,
      }).toEqual(run);
    }
    expect(env.transport.has("GetJobs")).toBe(polled);
  });

  it("applies a frame's results to the screen with one notice", async () => {
    const env = await ready();
    await env.send(startEv());
    expect(env.controller.state.view.view).toBe("current");
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await flush();
    let notices = 0;
    env.controller.store.subscribe(() => notices++);
    for (const [id, engine, position] of [
      [1, "yandex", 3],
      [1, "google", 5],
      [2, "yandex", 7],
    ] as const) {
      env.transport.emit("check:event", workingEv(id, engine));
      env.transport.emit("check:event", resultEv(id, engine, position));
    }
    expect(notices).toBe(0);
    env.scheduler.runFrames();
    expect(notices).toBe(1);
    const rows = env.controller.state.view.detail.keywords;
    expect(rows.map((r) => [r.yandexPosition, r.googlePosition])).toEqual([
      [3, 5],
      [7, null],
    ]);
    expect(env.checks().runState.p1.finishedCells).toEqual(["1:yandex", "1:google", "2:yandex"]);
  });

  it("switches to the current view at a start and reopens the run in history at its end", async () => {
    const env = await ready();
    await env.send(startEv());
    let v = env.controller.state.view;
    expect([v.view, v.checkId]).toEqual(["current", "c3"]);
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await flush();
    await env.send(resultEv(1, "yandex", 3, { completed: 4 }), doneEv());
    v = env.controller.state.view;
    expect([v.view, v.checkId]).toEqual(["history", "c3"]);
    expect(env.transport.next("GetProjectCheck").args).toEqual(["p1", "c3"]);
    expect(env.toasts()).toEqual(["ok: Получено результатов: 4"]);
    expect(env.transport.has("Bootstrap")).toBe(true);
  });

  it("results of a view still loading wait for its reply", async () => {
    const env = await ready();
    await env.send(startEv(), resultEv(2, "google", 8));
    // The current view opened at the start; its reply comes after the result.
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await flush();
    expect(env.controller.state.view.detail.keywords[1].googlePosition).toBe(8);
  });

  it("shows the run's error when it ends with one", async () => {
    const env = await ready();
    await env.send(startEv(), doneEv({ status: "failed", error: "Ошибки получения данных: 1 из 4 результатов." }));
    expect(env.toasts()).toEqual(["error: Ошибки получения данных: 1 из 4 результатов."]);
  });

  it("a stopped run is told without an error", async () => {
    const env = await ready();
    await env.send(startEv(), doneEv({ status: "cancelled", error: "проверка остановлена", completed: 2 }));
    expect(env.toasts()).toEqual(["ok: Проверка остановлена. Получено результатов: 2"]);
  });

  it("a correction's results reach every cached view of its run, a new check's only its current view", async () => {
    const env = await ready();
    // Cached: p1 latest (c2) and history c1; on screen: history c2.
    void env.controller.openView("p1", "c1", "history");
    env.transport.next("GetProjectCheck").resolve(detail("p1", "c1"));
    await flush();
    void env.controller.openView("p1", "c2", "history");
    env.transport.next("GetProjectCheck").resolve(detail("p1", "c2"));
    await flush();
    const positions = () =>
      Object.fromEntries(
        env.controller.state.view.cache.map((entry) => [JSON.parse(entry.key).slice(1).join(" "), entry.detail.keywords[0].yandexPosition]),
      );
    expect(positions()).toEqual({ "latest ": 20, "history c1": 20, "history c2": 20 });

    // A correction of c2 writes into the views of c2: its history view and the latest view.
    const fix = { jobId: "j5", checkId: "c2", reportUpdate: true };
    await env.send(ev("start", { ...fix, total: 1 }), resultEv(1, "yandex", 2, fix));
    expect(positions()).toEqual({ "latest ": 2, "history c1": 20, "history c2": 2 });
    expect(env.controller.state.view.detail.keywords[0].yandexPosition).toBe(2);
    await env.send(doneEv(fix));
    // Its end reloads the view on screen; the reply shows what the program stored.
    env.transport.next("Bootstrap").resolve(bootstrap());
    await flush();
    env.transport.next("GetProjectCheck").resolve(detail("p1", "c2"));
    await flush();

    // (The forced reload dropped the project's other cached views.) A new check writes into its
    // current view only.
    await env.send(startEv({ jobId: "j6", checkId: "c3" }));
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await flush();
    await env.send(resultEv(1, "yandex", 1, { jobId: "j6", checkId: "c3" }));
    expect(positions()).toEqual({ "history c2": 20, "current j6": 1 });
    expect(env.controller.state.view.detail.keywords[0].yandexPosition).toBe(1);
  });
});

// ---- polling ----

describe("polling the jobs", () => {
  async function poll(env: Env, running: JobInfo[]) {
    env.scheduler.tick(15000);
    env.transport.next("GetJobs").resolve(running);
    await flush();
  }

  it("polls every 15 seconds only while a job is followed, one poll at a time", async () => {
    const env = await ready();
    env.scheduler.tick(15000);
    expect(env.transport.count("GetJobs")).toBe(0);
    await env.send(startEv());
    env.scheduler.tick(15000);
    env.scheduler.tick(15000);
    env.scheduler.visible.forEach((work) => work());
    expect(env.transport.count("GetJobs")).toBe(1);
  });

  it("polls when the event stream opens", async () => {
    const env = await ready();
    env.transport.handlers.get("check:event")?.onOpen?.();
    expect(env.transport.has("GetJobs")).toBe(true);
  });

  it("a polled total of 0 does not overwrite a known total", async () => {
    const env = await ready();
    await env.send(startEv(), resultEv(1, "yandex", 3));
    await poll(env, [job({ total: 0, completed: 0 })]);
    expect(env.checks().runState.p1).toMatchObject({ total: 4, completed: 1, percent: 25 });
  });

  it("merges a running job's picture", async () => {
    const env = await ready();
    await env.send(startEv());
    await poll(env, [job({ completed: 2, activeCells: [{ keywordId: 2, engine: "yandex", status: "checking" }], pendingCells: [PLANNED[3]] })]);
    const run = env.checks().runState.p1;
    expect(run.completed).toBe(2);
    expect(run.activeCells.map((c) => `${c.keywordId}:${c.engine}`)).toEqual(["2:yandex"]);
    expect(run.pendingCells.map((c) => `${c.keywordId}:${c.engine}`)).toEqual(["2:google"]);
  });

  it.each([
    { name: "ended", answer: (call: Call) => call.resolve(job({ status: "completed", completed: 4 })), queueKept: true },
    { name: "cancelled", answer: (call: Call) => call.resolve(job({ status: "cancelled", completed: 1 })), queueKept: false },
    { name: "unknown", answer: (call: Call) => call.reject(new Error("Error: задача не найдена в текущем сеансе")), queueKept: false },
  ])("closes a job the poll no longer lists: $name", async ({ answer, queueKept }) => {
    const env = await ready();
    await env.send(startEv());
    void env.controller.queueRecheck("p1", 1, "yandex");
    await flush();
    expect(env.checks().recheckQueue.p1).toHaveLength(1);
    await poll(env, []);
    answer(env.transport.next("GetJob", "j1"));
    await flush();
    expect(env.checks().trackedJob.p1).toBeUndefined();
    expect(env.checks().runState.p1).toBeUndefined();
    expect(env.checks().finishedJobs).toContain("j1");
    // A job that ended lets the queue go out; a cancelled or unknown one drops it.
    expect(env.transport.has("StartCheck")).toBe(queueKept);
    expect(env.checks().recheckQueue.p1).toBeUndefined();
    // The open project's start data is read again.
    expect(env.transport.has("Bootstrap")).toBe(true);
  });

  it("keeps following a job whose status cannot be read", async () => {
    const env = await ready();
    await env.send(startEv());
    await poll(env, []);
    env.transport.next("GetJob", "j1").reject(new Error("нет связи"));
    await flush();
    expect(env.checks().trackedJob.p1).toBe("j1");
    expect(env.checks().runState.p1).toBeDefined();
  });

  it("adopts a running job of the start data and of a poll", async () => {
    const env = await ready({ jobs: [job({ pendingCells: PLANNED })] });
    expect(env.checks().trackedJob.p1).toBe("j1");
    expect(env.checks().runState.p1.pendingCells).toHaveLength(4);
    // The project's latest view opens as its current view while the job runs.
    expect(env.controller.state.view.view).toBe("current");
    await poll(env, [job({ id: "j9", projectId: "p2" })]);
    expect(env.checks().trackedJob).toEqual({ p1: "j1", p2: "j9" });
  });
});

// ---- starting, the queue, stopping ----

describe("starting checks and the re-check queue", () => {
  it("starts a whole check, follows the returned job and opens its current view", async () => {
    const env = await ready();
    const running = env.controller.runCheck();
    await flush();
    const call = env.transport.next("StartCheck");
    expect(call.args[0]).toBe("p1");
    expect(call.args[1]).toMatchObject({ yandex: true, google: true, frequency: false });
    expect((call.args[1] as object as { keywordIds?: number[] }).keywordIds).toBeUndefined();
    expect(env.checks().starting.p1).toBeDefined();
    call.resolve(job({ pendingCells: PLANNED }));
    await running;
    expect(env.checks().starting.p1).toBeUndefined();
    expect(env.checks().trackedJob.p1).toBe("j1");
    expect(env.checks().runState.p1.pendingCells).toHaveLength(4);
    expect([env.controller.state.view.view, env.controller.state.view.checkId]).toEqual(["current", "c3"]);
  });

  it("does not follow a job whose end came before the start's reply", async () => {
    const env = await ready();
    const running = env.controller.runCheck();
    await flush();
    await env.send(startEv(), doneEv());
    env.transport.next("StartCheck").resolve(job());
    await running;
    expect(env.checks().trackedJob.p1).toBeUndefined();
    expect(env.checks().runState.p1).toBeUndefined();
  });

  // The program ends a start that failed with a "done" of a job the page never followed, before
  // or after its refusal reaches the page: one notice, and the view the user edits stays.
  it.each([
    ["before the refusal", true],
    ["after the refusal", false],
  ])("a failed start's done %s gives one toast and no reload", async (_, doneFirst) => {
    const env = await ready();
    void env.controller.openView("p1", "", "current");
    env.transport.next("GetProject").resolve(detail("p1", ""));
    await flush();
    const calls = env.transport.calls.length;
    const failedDone = doneEv({ jobId: "j9", checkId: "", status: "failed", completed: 0, total: 0, error: "нет настроенных сервисов" });
    const running = env.controller.runCheck();
    await flush();
    if (doneFirst) await env.send(failedDone);
    env.transport.next("StartCheck").reject(new Error("нет настроенных сервисов"));
    await running;
    if (!doneFirst) await env.send(failedDone);
    await flush();
    expect(env.toasts()).toEqual(["error: Не удалось начать проверку: нет настроенных сервисов"]);
    expect(env.transport.calls.slice(calls).map((c) => c.name)).toEqual(["StartCheck"]);
    expect([env.controller.state.view.view, env.controller.state.view.checkId]).toEqual(["current", ""]);
    expect(env.checks().trackedJob.p1).toBeUndefined();
    expect(env.checks().runState.p1).toBeUndefined();
  });

  it("queues cell re-checks during a run and sends them after it by engine", async () => {
    const env = await ready();
    await env.send(startEv());
    env.transport.next("GetProject").resolve(detail("p1", ""));
    await flush();
    void env.controller.openView("p1", "c2", "history");
    env.transport.next("GetProjectCheck").resolve(detail("p1", "c2"));
    await flush();

    for (const [id, engine] of [
      [1, "yandex"],
      [2, "yandex"],
      [1, "yandex"],
      [2, "google"],
    ] as const) {
      await env.controller.queueRecheck("p1", id, engine);
    }
    expect(env.toasts()).toEqual(Array(3).fill("ok: Запрос добавлен в очередь перепроверки"));
    expect(env.checks().shownQueue.p1).toEqual([
      { keywordId: 1, engine: "yandex", status: "queued", targetCheckId: "c2" },
      { keywordId: 2, engine: "yandex", status: "queued", targetCheckId: "c2" },
      { keywordId: 2, engine: "google", status: "queued", targetCheckId: "c2" },
    ]);
    expect(env.transport.has("StartCheck")).toBe(false);

    await env.send(doneEv());
    let start = env.transport.next("StartCheck");
    expect(start.args[1]).toMatchObject({ targetCheckId: "c2", yandex: true, google: false, frequency: false, keywordIds: [1, 2] });
    expect(env.checks().shownQueue.p1).toHaveLength(1);
    // A second start for the project waits for this one.
    expect(env.transport.count("StartCheck")).toBe(1);
    start.reject(new Error("этот проект уже проверяется"));
    await flush();
    start = env.transport.next("StartCheck");
    expect(start.args[1]).toMatchObject({ targetCheckId: "c2", yandex: false, google: true, keywordIds: [2] });
    expect(env.checks().shownQueue.p1).toBeUndefined();
  });

  it("refuses a whole check while one runs", async () => {
    const env = await ready();
    await env.send(startEv());
    await env.controller.runCheck();
    expect(env.toasts()).toEqual(["error: Проверка этого проекта уже идёт. Отдельные запросы можно добавить в очередь."]);
    expect(env.transport.has("StartCheck")).toBe(false);
  });

  it.each([
    {
      name: "a Google re-check in the search-API mode",
      settings: settings({ google: false, searchMode: "search_api" }),
      engine: "google" as const,
      toast: "error: Для проверки Google выберите живую выдачу в настройках",
    },
    {
      name: "a Yandex re-check of a project whose region needs review",
      settings: settings(),
      engine: "yandex" as const,
      review: true,
      toast: "error: Уточните регион проекта перед первой проверкой",
    },
  ])("refuses $name", async ({ settings: stored, engine, review, toast }) => {
    const env = await ready({ settings: stored });
    if (review) {
      const data = env.controller.state.start.data;
      env.controller.store.dispatch({
        type: "start/replaced",
        data: { ...data, projects: data.projects.map((p) => ({ ...p, regionNeedsReview: true, yandexRegionId: 0 })) },
      });
    }
    await env.controller.queueRecheck("p1", 1, engine);
    expect(env.toasts()).toEqual([toast]);
    expect(env.transport.has("StartCheck")).toBe(false);
  });

  it("starts a single re-check at once when nothing runs, into the run on screen", async () => {
    const env = await ready();
    void env.controller.queueRecheck("p1", 2, "google");
    await flush();
    expect(env.transport.next("StartCheck").args[1]).toMatchObject({ targetCheckId: "c2", google: true, yandex: false, keywordIds: [2] });
    // The same cell asked again while it is being started is ignored silently.
    await env.controller.queueRecheck("p1", 2, "google");
    expect(env.toasts()).toEqual([]);
    expect(env.checks().recheckQueue.p1).toBeUndefined();
  });

  it("re-checks the errors of the run on screen", async () => {
    const env = await ready();
    void env.controller.recheckErrors();
    await flush();
    expect(env.transport.next("RecheckErrors").args).toEqual(["p1", "c2"]);
  });

  it("«Стоп» drops the queue and cancels the running job; a failure shows its error", async () => {
    const env = await ready();
    await env.send(startEv());
    await env.controller.queueRecheck("p1", 1, "google");
    const stopping = env.controller.stopCheck();
    expect(env.checks().recheckQueue.p1).toBeUndefined();
    const cancel = env.transport.next("CancelCheck");
    expect(cancel.args).toEqual(["j1"]);
    cancel.reject(new Error("активная задача не найдена"));
    await stopping;
    expect(env.toasts().at(-1)).toBe("error: активная задача не найдена");
    // The run goes on until its end is reported.
    expect(env.checks().trackedJob.p1).toBe("j1");
  });
});

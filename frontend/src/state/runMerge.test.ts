import { describe, expect, it } from "vitest";
import type { CheckEvent, JobInfo } from "../api/types";
import type { RunState } from "./checksState";
import { mergeEvent, mergeJob, percentOf } from "./runMerge";

const NOW = "2026-10-01T10:00:00.000Z";

function ev(type: string, patch: Partial<CheckEvent> = {}): CheckEvent {
  return {
    type,
    jobId: "j1",
    projectId: "p1",
    checkId: "c1",
    previousPosition: null,
    previousDepth: null,
    completed: 0,
    total: 4,
    percent: 0,
    ...patch,
  };
}

const start = ev("start", {
  pendingCells: [
    { keywordId: 1, engine: "yandex", status: "waiting" },
    { keywordId: 1, engine: "google", status: "waiting" },
    { keywordId: 2, engine: "yandex", status: "waiting" },
    { keywordId: 2, engine: "google", status: "waiting" },
  ],
});
const working = (id: number, engine: string, patch: Partial<CheckEvent> = {}) =>
  ev("working", { keywordId: id, engine, status: "checking", ...patch });
const result = (id: number, engine: string, completed: number) => ev("result", { keywordId: id, engine, completed, position: 3 });

function fold(events: CheckEvent[], from?: RunState): RunState | undefined {
  return events.reduce<RunState | undefined>((run, event) => mergeEvent(run, event, NOW), from);
}

const keys = (cells: readonly { keywordId: number; engine: string }[]) => cells.map((c) => `${c.keywordId}:${c.engine}`);

describe("merging check events", () => {
  it.each([
    {
      name: "start knows every planned cell",
      events: [start],
      pending: ["1:yandex", "1:google", "2:yandex", "2:google"],
      active: [],
      finished: [],
      completed: 0,
    },
    {
      name: "a cell in work leaves the pending cells",
      events: [start, working(1, "yandex")],
      pending: ["1:google", "2:yandex", "2:google"],
      active: ["1:yandex"],
      finished: [],
      completed: 0,
    },
    {
      name: "a result finishes its cell and ends its work",
      events: [start, working(1, "yandex"), result(1, "yandex", 1)],
      pending: ["1:google", "2:yandex", "2:google"],
      active: [],
      finished: ["1:yandex"],
      completed: 1,
    },
    {
      name: "a second working of one cell leaves one active cell",
      events: [start, working(2, "google"), working(2, "google", { status: "retry_wait", retry: 1 })],
      pending: ["1:yandex", "1:google", "2:yandex"],
      active: ["2:google"],
      finished: [],
      completed: 0,
    },
    {
      name: "a result arriving before its working is not put back to work",
      events: [start, result(1, "google", 1), working(1, "yandex", { completed: 0 })],
      pending: ["2:yandex", "2:google"],
      active: ["1:yandex"],
      finished: ["1:google"],
      completed: 1,
    },
    {
      name: "results out of order never lower the count",
      events: [start, result(1, "yandex", 2), result(1, "google", 1)],
      pending: ["2:yandex", "2:google"],
      active: [],
      finished: ["1:yandex", "1:google"],
      completed: 2,
    },
    {
      name: "without a start the pending cells stay unknown",
      events: [working(1, "yandex"), result(1, "yandex", 1)],
      pending: [],
      active: [],
      finished: ["1:yandex"],
      completed: 1,
    },
  ])("$name", ({ events, pending, active, finished, completed }) => {
    const run = fold(events)!;
    expect(keys(run.pendingCells)).toEqual(pending);
    expect(keys(run.activeCells)).toEqual(active);
    expect(run.finishedCells).toEqual(finished);
    expect(run.completed).toBe(completed);
    expect(run.percent).toBe(percentOf(4, completed));
  });

  it("keeps the active cell's retry, status and service", () => {
    const run = fold([start, working(2, "google", { status: "retry_wait", retry: 2, provider: "xmlriver" })])!;
    expect(run.activeCells).toEqual([{ keywordId: 2, engine: "google", status: "retry_wait", retry: 2, service: "xmlriver" }]);
  });

  it("caps the count at the event's total and keeps the first start time", () => {
    const first = mergeEvent(undefined, start, "2026-10-01T09:00:00.000Z")!;
    const run = mergeEvent(first, result(1, "yandex", 9), NOW)!;
    expect(run.completed).toBe(4);
    expect(run.percent).toBe(100);
    expect(run.startedAt).toBe("2026-10-01T09:00:00.000Z");
  });

  it("removes the state at its job's end and leaves another job's state alone", () => {
    const run = fold([start, result(1, "yandex", 1)]);
    expect(mergeEvent(run, ev("done", { status: "completed" }), NOW)).toBeUndefined();
    expect(mergeEvent(run, ev("done", { jobId: "j2" }), NOW)).toBe(run);
  });
});

describe("merging a polled job", () => {
  const job = (patch: Partial<JobInfo> = {}): JobInfo => ({
    id: "j1",
    projectId: "p1",
    status: "running",
    total: 4,
    completed: 1,
    startedAt: "2026-10-01T09:59:00+03:00",
    checkId: "c1",
    ...patch,
  });

  it("does not let a total of 0 hide a known total", () => {
    const run = fold([start, result(1, "yandex", 1)])!;
    expect(mergeJob(run, job({ total: 0, completed: 0, pendingCells: [] }))).toBe(run);
  });

  it("leaves another job's state alone", () => {
    const run = fold([start])!;
    expect(mergeJob(run, job({ id: "j2" }))).toBe(run);
  });

  it("keeps finished cells and the larger count, and pending cells only among those pending before", () => {
    const run = fold([start, working(1, "yandex"), result(1, "yandex", 2)])!;
    const merged = mergeJob(
      run,
      job({
        completed: 1,
        activeCells: [{ keywordId: 2, engine: "yandex", status: "checking" }],
        // The program's list still holds a finished cell and one this page never saw planned.
        pendingCells: [
          { keywordId: 1, engine: "yandex", status: "waiting" },
          { keywordId: 2, engine: "google", status: "waiting" },
          { keywordId: 9, engine: "google", status: "waiting" },
        ],
      }),
    )!;
    expect(merged.finishedCells).toEqual(["1:yandex"]);
    expect(keys(merged.activeCells)).toEqual(["2:yandex"]);
    expect(keys(merged.pendingCells)).toEqual(["2:google"]);
    expect(merged.completed).toBe(2);
    expect(merged.pendingKnown).toBe(true);
  });

  it("keeps a held active cell the job still counts, with what the events told of it", () => {
    const run = fold([start, working(1, "google", { status: "retry_wait", retry: 1, provider: "xmlriver" })])!;
    const merged = mergeJob(
      run,
      job({ activeCells: [{ keywordId: 1, engine: "google", status: "checking" }], pendingCells: [] }),
    )!;
    expect(merged.activeCells).toEqual([{ keywordId: 1, engine: "google", status: "retry_wait", retry: 1, service: "xmlriver" }]);
  });

  it("opens a state for a job seen first in a poll, with the job's start time", () => {
    const merged = mergeJob(undefined, job({ total: 10, completed: 3, pendingCells: [{ keywordId: 5, engine: "yandex", status: "waiting" }] }))!;
    expect(merged.percent).toBe(30);
    expect(merged.startedAt).toBe("2026-10-01T09:59:00+03:00");
    expect(keys(merged.pendingCells)).toEqual(["5:yandex"]);
  });
});

describe("percent", () => {
  it.each([
    [0, 0, 0],
    [0, 5, 0],
    [3, 1, 33],
    [3, 2, 67],
    [4, 9, 100],
    [4, -1, 0],
  ])("total %i, completed %i gives %i", (total, completed, percent) => {
    expect(percentOf(total, completed)).toBe(percent);
  });
});

import { describe, expect, it } from "vitest";
import type { HistoryPoint } from "../api/types";
import type { RunState } from "../state/checksState";
import { dateCount, datePoints, selectedPoint } from "./dates";

function point(checkId: string, checkedAt: string): HistoryPoint {
  return {
    checkId,
    status: "completed",
    completed: 4,
    total: 4,
    label: "",
    note: "",
    checkedAt,
    yandexAverage: 3,
    googleAverage: 5,
    top10: 2,
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: false,
  };
}

function running(checkId: string, startedAt: string): RunState {
  return {
    jobId: "job",
    projectId: "p",
    checkId,
    reportUpdate: false,
    status: "running",
    total: 10,
    completed: 3,
    startedAt,
    percent: 30,
    activeCells: [],
    pendingCells: [],
    pendingKnown: true,
    finishedCells: [],
    error: "",
  };
}

const history = [point("old", "2026-09-01T10:00:00Z"), point("new", "2026-09-03T10:00:00Z"), point("mid", "2026-09-02T10:00:00Z")];

describe("the dates list", () => {
  it("orders runs newest first", () => {
    expect(datePoints(history, undefined).map((p) => p.checkId)).toEqual(["new", "mid", "old"]);
  });

  it("puts a running check's run on top until the history holds it", () => {
    const points = datePoints(history, running("live", "2026-09-04T08:00:00Z"));
    expect(points.map((p) => [p.checkId, p.running])).toEqual([["live", true], ["new", false], ["mid", false], ["old", false]]);
    expect(points[0]).toMatchObject({ status: "running", total: 10, completed: 3, top10: 0, yandexAverage: null, hasYandex: false });
    const listed = datePoints([...history, point("live", "2026-09-04T08:00:00Z")], running("live", "2026-09-04T08:00:00Z"));
    expect(listed.filter((p) => p.checkId === "live").map((p) => p.running)).toEqual([false]);
  });

  it("counts the running check's row beside the runs", () => {
    const live = running("live", "2026-09-04T08:00:00Z");
    expect(dateCount([], live)).toBe(1);
    expect(dateCount(history, live)).toBe(4);
    expect(dateCount([...history, point("live", "2026-09-04T08:00:00Z")], live)).toBe(4);
    expect(dateCount(history, undefined)).toBe(3);
  });

  it.each<[string, string, string, string, string]>([
    ["a shown run", "history", "mid", "", "mid"],
    ["the running run in the current view", "current", "", "live", "live"],
    ["the current view without a match", "current", "", "", ""],
    ["the newest run in the latest view without a match", "latest", "gone", "", "live"],
  ])("selects %s", (_, view, checkId, runningId, expected) => {
    const points = datePoints(history, running("live", "2026-09-04T08:00:00Z"));
    expect(selectedPoint(points, view as "latest" | "history" | "current", checkId, runningId)).toBe(expected);
  });
});

import { describe, expect, it } from "vitest";
import { saveReportFile, type SaveDeps } from "./save";

function deps(desktop: boolean, answer: () => Promise<unknown>) {
  const downloads: string[][] = [];
  const calls: unknown[][] = [];
  const d: SaveDeps = {
    desktop,
    call: (name, ...args) => {
      calls.push([name, ...args]);
      return answer();
    },
    download: (...args) => downloads.push(args),
  };
  return { d, downloads, calls };
}

describe("saving a report file", () => {
  it("downloads in a browser and names the file", async () => {
    const { d, downloads, calls } = deps(false, () => Promise.resolve(""));
    expect(await saveReportFile(d, "talvex.csv", "x", "text/csv;charset=utf-8")).toEqual({ kind: "saved", path: "talvex.csv", desktop: false });
    expect(downloads).toEqual([["talvex.csv", "x", "text/csv;charset=utf-8"]]);
    expect(calls).toEqual([]);
  });

  it.each([
    ["a saved path", () => Promise.resolve("/home/u/talvex.csv"), { kind: "saved", path: "/home/u/talvex.csv", desktop: true }],
    ["no path: cancelled", () => Promise.resolve(""), { kind: "cancelled" }],
    ["nothing: cancelled", () => Promise.resolve(null), { kind: "cancelled" }],
    ["a cancel error", () => Promise.reject(new Error("Сохранение ОТМЕНЕНО пользователем")), { kind: "cancelled" }],
    ["another error", () => Promise.reject(new Error("диск переполнен")), { kind: "failed", error: "диск переполнен" }],
  ])("desktop: %s", async (_name, answer, outcome) => {
    const { d, calls } = deps(true, answer);
    expect(await saveReportFile(d, "talvex.csv", "x", "text/csv;charset=utf-8")).toEqual(outcome);
    expect(calls).toEqual([["SaveReportFile", "talvex.csv", "x"]]);
  });
});

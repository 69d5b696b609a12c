import { describe, expect, it } from "vitest";
import type { HistoryPoint } from "../api/types";
import { chartRuns, linePath, pointX, tooltipLeftPercent, trendChart } from "./chart";

function run(day: number, yandex: number | null, google: number | null, patch: Partial<HistoryPoint> = {}): HistoryPoint {
  return {
    checkId: `c-${day}`,
    status: "completed",
    completed: 1,
    total: 1,
    label: "",
    note: "",
    checkedAt: `2026-09-${String(day).padStart(2, "0")}T06:30:00Z`,
    yandexAverage: yandex,
    googleAverage: google,
    top10: 0,
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: false,
    ...patch,
  };
}

describe("trend chart", () => {
  it.each([
    [0, 1, 280],
    [0, 2, 32],
    [1, 2, 534],
    [1, 3, 283],
  ])("point %s of %s stands at x %s", (i, n, x) => {
    expect(pointX(i, n)).toBe(x);
  });

  it("charts readable runs in time order, the last 40", () => {
    const many = Array.from({ length: 45 }, (_, i) => ({ ...run(1, 10, 10), checkId: `r${i}`, checkedAt: `2026-10-01T${String(i % 24).padStart(2, "0")}:${String(i).padStart(2, "0")}:00Z` }));
    const charted = chartRuns([run(3, 1, 1), { ...run(2, 1, 1), checkedAt: "вчера" }, run(1, 1, 1), ...many]);
    expect(charted).toHaveLength(40);
    expect(charted.map((r) => r.checkedAt)).toEqual([...charted.map((r) => r.checkedAt)].sort());
    expect(chartRuns([run(3, 1, 1), { ...run(2, 1, 1), checkedAt: "вчера" }, run(1, 1, 1)]).map((r) => r.checkId)).toEqual(["c-1", "c-3"]);
  });

  it("maps the range of both engines' averages, better averages higher", () => {
    const chart = trendChart([run(1, 5, null), run(2, 15, 25)]);
    expect([chart.low, chart.high]).toEqual([1, 25]);
    expect(chart.points.map((p) => [p.x, p.y.yandex, p.y.google])).toEqual([
      [32, 16 + (4 / 24) * 68, null],
      [534, 16 + (14 / 24) * 68, 84],
    ]);
    expect(chart.grid).toEqual([
      { y: 16, label: "1" },
      { y: 50, label: "13" },
      { y: 84, label: "25" },
    ]);
    expect(chart.points[0].hitWidth).toBe(24);
  });

  it("keeps the range 1 to 10 at least and ignores values that are not above 0", () => {
    const chart = trendChart([run(1, 3, 0), run(2, null, Number.NaN)]);
    expect([chart.low, chart.high]).toEqual([1, 10]);
    expect(chart.points[0].y.google).toBeNull();
    expect(chart.points[0].y.yandex).toBeCloseTo(16 + (2 / 9) * 68);
  });

  it("narrows the hit areas of many points and centres one point", () => {
    const many = trendChart(Array.from({ length: 40 }, (_, i) => ({ ...run(1, 5, 5), checkId: `r${i}`, checkedAt: `2026-10-01T00:${String(i).padStart(2, "0")}:00Z` })));
    expect(many.points[0].hitWidth).toBeCloseTo(502 / 39);
    const one = trendChart([run(1, 5, 5)]);
    expect(one.points[0]).toMatchObject({ x: 280, hitX: 268, hitWidth: 24 });
  });

  it("breaks a line where a point has no value", () => {
    const chart = trendChart([run(1, 5, 5), run(2, null, 5), run(3, 7, 5)]);
    expect(linePath(chart.points, "yandex")).toMatch(/^M32 [\d.]+ M534 [\d.]+$/);
    expect(linePath(chart.points, "google")).toMatch(/^M32 [\d.]+ L283 [\d.]+ L534 [\d.]+$/);
    expect(trendChart([]).paths).toEqual({ yandex: "", google: "" });
  });

  it.each([
    [32, 20],
    [275, 50],
    [534, 80],
  ])("a tooltip for x %s stands at %s %%", (x, percent) => {
    expect(tooltipLeftPercent(x)).toBe(percent);
  });
});

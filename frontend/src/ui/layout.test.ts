import { describe, expect, it } from "vitest";
import type { StorageLike } from "../shared/storage";
import { defaultLayout, layoutLimits, readLayout, splitterDrag, splitterKey, writeLayout, type Layout } from "./layout";

function memory(entries: Record<string, string> = {}): StorageLike & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
}

const MARKS = { "talvex-ui-compact-summary-v2": "true", "talvex-ui-vertical-metrics-v1": "true" };

function storedLayout(layout: Record<string, unknown>, marks: Record<string, string> = MARKS) {
  return memory({ "talvex-layout-v1": JSON.stringify(layout), ...marks });
}

describe("readLayout", () => {
  it("gives the defaults without a stored layout", () => {
    expect(readLayout(memory())).toEqual({
      sidebarWidth: 248,
      historyHeight: 180,
      analyticsHeight: 202,
      summaryHeight: 124,
      sidebarOpen: true,
      historyOpen: true,
      overviewOpen: false,
      summaryOpen: true,
    });
  });

  it.each([
    ["sidebar too wide", { sidebarWidth: 1000 }, { sidebarWidth: 480 }],
    ["sidebar too narrow", { sidebarWidth: 20 }, { sidebarWidth: 184 }],
    ["sidebar as text", { sidebarWidth: "300" }, { sidebarWidth: 248 }],
    ["a fraction kept", { historyHeight: 200.5 }, { historyHeight: 200.5 }],
    ["dates too low", { historyHeight: 10 }, { historyHeight: 78 }],
    ["analytics too high", { analyticsHeight: 9000 }, { analyticsHeight: 480 }],
    ["analytics null", { analyticsHeight: null }, { analyticsHeight: 202 }],
    ["flags", { sidebarOpen: false, historyOpen: false, overviewOpen: true, summaryOpen: false }, { sidebarOpen: false, historyOpen: false, overviewOpen: true, summaryOpen: false }],
    ["a flag as text", { overviewOpen: "true" }, { overviewOpen: false }],
  ])("%s", (_, stored, expected) => {
    expect(readLayout(storedLayout(stored))).toMatchObject(expected);
  });

  it.each([
    ["unreadable JSON", "{"],
    ["a list", "[1,2]"],
    ["a number", "5"],
  ])("%s gives the defaults", (_, raw) => {
    expect(readLayout(memory({ "talvex-layout-v1": raw }))).toEqual(defaultLayout);
  });

  it.each([
    ["no marks, tall summary", {}, 300, 124],
    ["no marks, low summary", {}, 90, 124],
    ["only the compact mark", { "talvex-ui-compact-summary-v2": "true" }, 90, 124],
    ["only the vertical mark, tall summary", { "talvex-ui-vertical-metrics-v1": "true" }, 300, 124],
    ["only the vertical mark, low summary", { "talvex-ui-vertical-metrics-v1": "true" }, 90, 90],
    ["both marks", MARKS, 300, 300],
    ["marks stored false", { "talvex-ui-compact-summary-v2": "false", "talvex-ui-vertical-metrics-v1": "false" }, 300, 124],
  ])("migration: %s", (_, marks, stored, expected) => {
    expect(readLayout(storedLayout({ summaryHeight: stored }, marks)).summaryHeight).toBe(expected);
  });

  it("sets both marks on every read, so a summary chosen afterwards stays", () => {
    const storage = memory();
    readLayout(storage);
    expect(storage.data.get("talvex-ui-compact-summary-v2")).toBe("true");
    expect(storage.data.get("talvex-ui-vertical-metrics-v1")).toBe("true");
    writeLayout({ ...defaultLayout, summaryHeight: 300 }, storage);
    expect(readLayout(storage).summaryHeight).toBe(300);
  });

  it("works without storage", () => {
    expect(readLayout(null)).toEqual(defaultLayout);
  });
});

function layout(overrides: Partial<Layout> = {}): Layout {
  return { ...defaultLayout, ...overrides };
}

describe("layoutLimits", () => {
  it.each([
    ["700 wide, widest stored", 480, 700, 184, 184],
    ["700 wide, narrowest stored", 184, 700, 184, 184],
    ["900 wide", 480, 900, 360, 360],
    ["1280 wide", 300, 1280, 300, 480],
    ["1280 wide, widest stored", 480, 1280, 480, 480],
  ])("sidebar: %s", (_, stored, width, shown, max) => {
    const limits = layoutLimits(layout({ sidebarWidth: stored }), width, 920);
    expect(limits.sidebarWidth).toBe(shown);
    expect(limits.sidebar).toEqual({ min: 184, max, value: shown });
  });

  it.each([
    ["open", true, 920, 180, 180, 670],
    ["open in a low window", true, 300, 180, 90, 90],
    ["closed", false, 920, 180, 28, 670],
  ])("dates: %s", (_, historyOpen, height, stored, shown, max) => {
    const limits = layoutLimits(layout({ historyOpen, historyHeight: stored }), 1280, height);
    expect(limits.historyHeight).toBe(shown);
    expect(limits.history.min).toBe(90);
    expect(limits.history.max).toBe(max);
  });

  it.each([
    [700, 270],
    [900, 270],
    [901, 155],
    [1280, 155],
  ])("analytics minimum in a window %s wide is %s", (width, min) => {
    const limits = layoutLimits(layout({ overviewOpen: true, analyticsHeight: 78 }), width, 920);
    expect(limits.analytics.min).toBe(min);
    expect(limits.analyticsHeight).toBe(min);
  });

  it.each([
    ["summary open", true, 124, 800, 311],
    ["summary closed counts 32", false, 124, 800, 403],
    ["summary taller than 400 counts 400", true, 480, 1200, 420],
    ["a tall window stops at 420", false, 124, 1200, 420],
    ["a low window keeps the minimum", true, 124, 600, 155],
  ])("analytics maximum: %s", (_, summaryOpen, summaryHeight, height, max) => {
    const limits = layoutLimits(layout({ overviewOpen: true, summaryOpen, summaryHeight, analyticsHeight: 480 }), 1280, height);
    expect(limits.analytics.max).toBe(max);
    expect(limits.analyticsHeight).toBe(max);
  });

  it.each([
    ["analytics closed", false, 800, 480, 360],
    ["analytics open takes its shown height and 5", true, 800, 480, 275],
    ["a low window keeps 78", true, 500, 480, 78],
    ["a tall window stops at 400", false, 1400, 480, 400],
  ])("summary maximum: %s", (_, overviewOpen, height, stored, max) => {
    const limits = layoutLimits(layout({ overviewOpen, summaryHeight: stored, analyticsHeight: 202 }), 1280, height);
    expect(limits.summary).toEqual({ min: 78, max, value: max });
    expect(limits.summaryHeight).toBe(max);
  });

  it("a summary lower than its maximum shows as stored", () => {
    expect(layoutLimits(layout({ summaryHeight: 124 }), 1280, 920).summaryHeight).toBe(124);
  });
});

describe("splitter keys", () => {
  it.each([
    ["ArrowRight", false, 210],
    ["ArrowDown", false, 210],
    ["ArrowLeft", false, 190],
    ["ArrowUp", false, 190],
    ["ArrowUp", true, 210],
    ["ArrowLeft", true, 210],
    ["ArrowDown", true, 190],
    ["ArrowRight", true, 190],
    ["Home", false, 100],
    ["End", false, 300],
    ["Home", true, 100],
    ["End", true, 300],
    ["Enter", false, null],
    ["a", true, null],
  ])("%s (grows up: %s)", (key, growsUp, expected) => {
    expect(splitterKey(key, 200, 100, 300, growsUp)).toBe(expected);
  });

  it.each([
    ["ArrowLeft", 105, 100],
    ["ArrowRight", 295, 300],
    ["ArrowRight", 203.4, 213],
  ])("%s from %s stays within the range", (key, value, expected) => {
    expect(splitterKey(key, value, 100, 300, false)).toBe(expected);
  });

  it.each([
    [200, 37.6, false, 238],
    [200, 37.6, true, 162],
    [200, 500, false, 300],
    [200, 500, true, 100],
  ])("drag from %s by %s (grows up: %s) → %s", (start, movement, growsUp, expected) => {
    expect(splitterDrag(start, movement, 100, 300, growsUp)).toBe(expected);
  });
});

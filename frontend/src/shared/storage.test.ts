import { describe, expect, it } from "vitest";
import {
  readAnalyticsEngine,
  readAnalyticsVisible,
  readDensity,
  readFlag,
  readInsightTab,
  readPagesEngine,
  readProjectQuery,
  readSelection,
  readSettingsProvider,
  readSettingsTab,
  readStored,
  readTableFilter,
  readTableQuery,
  readTableSort,
  readTheme,
  readTrashTab,
  readWorkers,
  writeSelection,
  writeStored,
  writeTheme,
  writeWorkers,
  type StorageLike,
} from "./storage";

function memory(entries: Record<string, string> = {}): StorageLike & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
  };
}

const broken: StorageLike = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
};

describe("the common read rule", () => {
  it.each([
    ["missing key", undefined, "x"],
    ["unreadable JSON", "{oops", "x"],
    ["number for a text default", "5", "x"],
    ["array for a text default", '["a"]', "x"],
    ["null for a text default", "null", "x"],
    ["matching type", '"stored"', "stored"],
  ])("%s", (_, raw, expected) => {
    const storage = memory(raw === undefined ? {} : { "talvex-ui-some": raw });
    expect(readStored("some", "x", storage)).toBe(expected);
  });

  it("an object default refuses an array and a null default takes anything", () => {
    const storage = memory({ "talvex-ui-a": "[1]", "talvex-ui-b": "[1]" });
    expect(readStored("a", {}, storage)).toEqual({});
    expect(readStored("b", null, storage)).toEqual([1]);
  });

  it("a storage that throws gives defaults and swallows writes", () => {
    expect(readStored("some", "x", broken)).toBe("x");
    expect(readWorkers(broken)).toBe(24);
    expect(readTheme(broken)).toBe("light");
    expect(() => writeStored("some", 1, broken)).not.toThrow();
    expect(() => writeTheme("dark", broken)).not.toThrow();
  });

  it("no storage at all gives defaults", () => {
    expect(readSelection(null)).toEqual({ projectId: "", checkId: "", view: "latest" });
    expect(() => writeWorkers(5, null)).not.toThrow();
  });

  it("writes JSON under the prefix", () => {
    const storage = memory();
    writeStored("density", "comfortable", storage);
    expect(storage.data.get("talvex-ui-density")).toBe('"comfortable"');
  });
});

describe("workers", () => {
  it.each([
    ["12 as text", { "talvex-ui-workers": '"12"' }, 24],
    ["0", { "talvex-ui-workers": "0" }, 24],
    ["64", { "talvex-ui-workers": "64" }, 64],
    ["65", { "talvex-ui-workers": "65" }, 24],
    ["a fraction", { "talvex-ui-workers": "7.5" }, 24],
    ["1", { "talvex-ui-workers": "1" }, 1],
    ["missing, legacy 8", { "talvex-check-options": '{"workers":8,"depth":30}' }, 8],
    ["65 with legacy 8", { "talvex-ui-workers": "65", "talvex-check-options": '{"workers":8}' }, 8],
    ["text with legacy 8", { "talvex-ui-workers": '"12"', "talvex-check-options": '{"workers":8}' }, 8],
    ["stored wins over legacy", { "talvex-ui-workers": "40", "talvex-check-options": '{"workers":8}' }, 40],
    ["legacy 0", { "talvex-check-options": '{"workers":0}' }, 24],
    ["legacy workers as text", { "talvex-check-options": '{"workers":"8"}' }, 24],
    ["legacy unreadable", { "talvex-check-options": "{" }, 24],
    ["legacy an array", { "talvex-check-options": "[8]" }, 24],
  ])("%s", (_, entries, expected) => {
    expect(readWorkers(memory(entries))).toBe(expected);
  });
});

describe("selection", () => {
  it.each([
    ["whole", '{"projectId":"p1","checkId":"c1","view":"history"}', { projectId: "p1", checkId: "c1", view: "history" }],
    ["bad view", '{"projectId":"p1","checkId":"c1","view":"archive"}', { projectId: "p1", checkId: "c1", view: "latest" }],
    ["non-text ids", '{"projectId":5,"checkId":null,"view":"current"}', { projectId: "", checkId: "", view: "current" }],
    ["an array", '["p1"]', { projectId: "", checkId: "", view: "latest" }],
    ["bad JSON", "{", { projectId: "", checkId: "", view: "latest" }],
  ])("%s", (_, raw, expected) => {
    expect(readSelection(memory({ "talvex-ui-selection": raw }))).toEqual(expected);
  });

  it("reads back what it writes", () => {
    const storage = memory();
    writeSelection({ projectId: "p2", checkId: "", view: "current" }, storage);
    expect(readSelection(storage)).toEqual({ projectId: "p2", checkId: "", view: "current" });
  });
});

describe("keys with their own check", () => {
  it.each([
    ["project query", "project-query", '"мебель"', (s: StorageLike) => readProjectQuery(s), "мебель"],
    ["table query", "query-p1", '"диван"', (s: StorageLike) => readTableQuery("p1", s), "диван"],
    ["table query of another project", "query-p2", '"диван"', (s: StorageLike) => readTableQuery("p1", s), ""],
    ["filter", "filter-p1", '"errors"', (s: StorageLike) => readTableFilter("p1", s), "errors"],
    ["unknown filter", "filter-p1", '"broken"', (s: StorageLike) => readTableFilter("p1", s), "all"],
    ["sort", "sort-p1", '{"column":"yandex","descending":true}', (s: StorageLike) => readTableSort("p1", s), { column: "yandex", descending: true }],
    ["sort with a bad column", "sort-p1", '{"column":"url","descending":true}', (s: StorageLike) => readTableSort("p1", s), null],
    ["sort with a text flag", "sort-p1", '{"column":"phrase","descending":"yes"}', (s: StorageLike) => readTableSort("p1", s), null],
    ["sort as a list", "sort-p1", '["phrase"]', (s: StorageLike) => readTableSort("p1", s), null],
    ["density", "density", '"comfortable"', (s: StorageLike) => readDensity(s), "comfortable"],
    ["other density", "density", '"roomy"', (s: StorageLike) => readDensity(s), "compact"],
    ["flag on", "table-shading", "true", (s: StorageLike) => readFlag("table-shading", s), true],
    ["flag as text", "rank-colors", '"true"', (s: StorageLike) => readFlag("rank-colors", s), false],
    ["settings tab", "settings-tab", '"updates"', (s: StorageLike) => readSettingsTab(s), "updates"],
    ["unknown settings tab", "settings-tab", '"feedback"', (s: StorageLike) => readSettingsTab(s), "services"],
    ["analytics engine", "analytics-engine", '"google"', (s: StorageLike) => readAnalyticsEngine(s), "google"],
    ["other analytics engine", "analytics-engine", '"frequency"', (s: StorageLike) => readAnalyticsEngine(s), "yandex"],
    ["hidden Google series", "analytics-google-visible", "false", (s: StorageLike) => readAnalyticsVisible("google", s), false],
    ["Yandex series by default", "analytics-google-visible", "false", (s: StorageLike) => readAnalyticsVisible("yandex", s), true],
    ["insight tab", "insight-tab", '"pages"', (s: StorageLike) => readInsightTab(s), "pages"],
    ["unknown insight tab", "insight-tab", '"charts"', (s: StorageLike) => readInsightTab(s), "tops"],
    ["pages engine", "pages-engine", '"google"', (s: StorageLike) => readPagesEngine(s), "google"],
    ["trash tab", "trash-tab", '"checks"', (s: StorageLike) => readTrashTab(s), "checks"],
    ["unknown trash tab", "trash-tab", '"runs"', (s: StorageLike) => readTrashTab(s), "folders"],
  ])("%s", (_, name, raw, read, expected) => {
    expect(read(memory({ ["talvex-ui-" + name]: raw }))).toEqual(expected);
  });

  it.each([
    ["listed", '"xmlstock"', ["xmlriver", "xmlstock"], "xmlstock"],
    ["no longer listed", '"gone"', ["xmlriver", "xmlstock"], "xmlriver"],
    ["nothing listed", '"xmlstock"', [], ""],
  ])("settings provider %s", (_, raw, listed, expected) => {
    expect(readSettingsProvider(listed, memory({ "talvex-ui-settings-provider": raw }))).toBe(expected);
  });
});

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ['"dark"', "light"],
    ["Dark", "light"],
    ["", "light"],
  ])("%j reads %s", (raw, expected) => {
    expect(readTheme(memory({ "talvex-theme": raw }))).toBe(expected);
  });

  it("is written as plain text", () => {
    const storage = memory();
    writeTheme("dark", storage);
    expect(storage.data.get("talvex-theme")).toBe("dark");
  });
});

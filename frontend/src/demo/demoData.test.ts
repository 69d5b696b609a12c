import { describe, expect, it } from "vitest";
import { demoBootstrap, demoHistory, demoProjectDetail } from "./demoData";

describe("demo start data", () => {
  const boot = demoBootstrap();

  it("has 18 projects demo-1 … demo-18 with distinct names and domains", () => {
    expect(boot.projects).toHaveLength(18);
    expect(boot.projects.map((p) => p.id)).toEqual(Array.from({ length: 18 }, (_, i) => `demo-${i + 1}`));
    expect(new Set(boot.projects.map((p) => p.name)).size).toBe(18);
    expect(new Set(boot.projects.map((p) => p.domain)).size).toBe(18);
  });

  it.each([
    [0, { yandexRegionId: 213, yandexRegion: "Москва", googleRegionId: 1000004, googleRegion: "Moscow, Russia", groupPath: "Интернет-магазины", color: "#0083ce", keywordCount: 240, top10: 82, top30: 164, average: 18.7, delta: -0.8 }],
    [1, { yandexRegionId: 2, yandexRegion: "Санкт-Петербург", googleRegionId: 1012045, googleRegion: "Saint Petersburg, Russia", color: "#34ba47", keywordCount: 144, top10: 86, top30: 170, average: 19, delta: 1.4 }],
    [4, { yandexRegionId: 2, groupPath: "Интернет-магазины", color: "#0083ce", keywordCount: 216, delta: 1.4 }],
    [5, { yandexRegionId: 213, groupPath: "Услуги / Москва", color: "#34ba47", delta: 1.4 }],
    [10, { groupPath: "Услуги / Санкт-Петербург", color: "#9171ff", delta: 1.4 }],
    [17, { groupPath: "Региональные проекты", color: "#34ba47", keywordCount: 528, top10: 150, top30: 266, average: 23.8, delta: 1.4 }],
  ])("project %i", (i, expected) => {
    expect(boot.projects[i]).toMatchObject({ googleCountryId: 2643, includeSubdomains: true, statsLoaded: true, running: false, ...expected });
  });

  it("every project has the same last-checked time", () => {
    expect(new Set(boot.projects.map((p) => p.lastCheckedAt)).size).toBe(1);
  });

  it("lists three disabled services without keys, in priority order", () => {
    expect(boot.providers.map((p) => [p.name, p.priority, p.maxConcurrency])).toEqual([
      ["XMLRiver", 10, 16],
      ["XMLStock", 20, 12],
      ["XMLProxy", 30, 5],
    ]);
    for (const p of boot.providers) {
      expect(p).toMatchObject({ enabled: false, configured: false, balance: null, status: "not_configured" });
    }
  });

  it("has the demo folder, version and a disabled sync", () => {
    expect(boot.dataPath).toBe("Локальная папка данных");
    expect(boot.version).toBe("0.4.10");
    expect(boot.sync).toMatchObject({ enabled: false, deviceId: "demo-device" });
    expect(boot.treeNodes).toEqual([]);
    expect(boot.jobs).toEqual([]);
  });
});

describe("demo report", () => {
  const detail = demoProjectDetail("demo-2");
  const row = (i: number) => detail.keywords[i];

  it("has 240 rows with ids 1 to 240 and the project asked for", () => {
    expect(detail.keywords).toHaveLength(240);
    expect(detail.keywords.map((k) => k.id)).toEqual(Array.from({ length: 240 }, (_, i) => i + 1));
    expect(detail.project.id).toBe("demo-2");
    expect(detail.sourceActivityKnown).toBe(true);
    expect(detail.selectedCheckId).toBe("demo-check-18");
  });

  it("an unknown project shows the first project's record", () => {
    expect(demoProjectDetail("gone").project.id).toBe("demo-1");
  });

  it("row 0 has no positions, the fallback previous values and frequency 0", () => {
    expect(row(0)).toMatchObject({
      phrase: "купить диван",
      yandexPosition: null,
      yandexStatus: "not_found",
      yandexPrevious: 78,
      yandexUrl: "",
      googlePosition: null,
      googleStatus: "not_found",
      googlePrevious: 89,
      frequency: 0,
      frequencyStatus: "found",
      color: "",
    });
  });

  it("row 19 has no Yandex position but a Google one", () => {
    expect(row(19)).toMatchObject({
      phrase: "купить стеллаж",
      yandexPosition: null,
      yandexStatus: "not_found",
      yandexPrevious: 78,
      googlePosition: 19,
      googleStatus: "found",
      googlePrevious: 16,
      googleUrl: "https://divan-city.example/catalog/stellazhi/",
      frequency: 1346,
    });
  });

  it("row 1 has both positions and their previous values", () => {
    expect(row(1)).toMatchObject({
      yandexPosition: 10,
      yandexPrevious: 8,
      yandexDepth: 100,
      yandexPreviousDepth: 100,
      yandexPreviousStatus: "found",
      googlePosition: 15,
      googlePrevious: 12,
      frequency: 1454,
      active: true,
    });
  });

  it("row 134 clamps its previous Yandex position to 1", () => {
    expect(row(134)).toMatchObject({ yandexPosition: 1, yandexPrevious: 1 });
  });

  it("row 239 has the last ending and the smallest frequency", () => {
    expect(row(239)).toMatchObject({
      phrase: "купить журнальный столик от производителя",
      yandexPosition: 78,
      yandexPrevious: 76,
      frequency: 26,
    });
    expect(row(230).frequency).toBe(0);
  });

  it.each([
    [2, "#34ba47"],
    [4, "#ff7401"],
    [7, "#9171ff"],
    [15, "#34ba47"],
    [3, ""],
  ])("row %i colour %j", (i, color) => {
    expect(row(i).color).toBe(color);
  });

  it("builds phrases from 24 bases and ten endings", () => {
    expect(row(24).phrase).toBe("купить диван в москве");
    expect(new Set(detail.keywords.map((k) => k.phrase)).size).toBe(240);
  });
});

describe("demo runs", () => {
  const history = demoHistory();

  it("has 18 completed runs a day apart at 06:30 UTC, oldest first", () => {
    expect(history).toHaveLength(18);
    expect(history[0]).toMatchObject({ checkId: "demo-check-1", checkedAt: "2026-09-22T06:30:00Z", label: "" });
    expect(history[17]).toMatchObject({ checkId: "demo-check-18", checkedAt: "2026-10-09T06:30:00Z", label: "После обновления страниц" });
    for (const run of history) {
      expect(run).toMatchObject({ status: "completed", completed: 720, total: 720, hasYandex: true, hasGoogle: true, hasFrequency: true });
    }
  });

  it("follows the average and top-10 formulas", () => {
    expect(history[0].yandexAverage).toBeCloseTo(28, 10);
    expect(history[0].googleAverage).toBeCloseTo(38.1, 10);
    expect(history[0].top10).toBe(112);
    expect(history[1].yandexAverage).toBeCloseTo(28.6296, 3);
    expect(history[1].googleAverage).toBeCloseTo(37.2518, 3);
    expect(history[1].top10).toBe(122);
  });
});

import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import { barHeight, checkedDepthText, distribution, engineStats, pagesSummary, partialCoverage, topStats } from "./stats";
import { foundYandex, keywordRow, withoutYandexDepth } from "./testRows";

const notFound = (depth: number | null, patch: Partial<KeywordRow> = {}) =>
  keywordRow({ yandexStatus: "not_found", yandexDepth: depth, ...patch });

describe("engine statistics", () => {
  const rows = [
    foundYandex(1, 2, { frequencyStatus: "found", frequency: 1000 }),
    // Position 25 is worth no clicks, now and before, yet it is a known result and counts.
    foundYandex(25, 25, { frequencyStatus: "found", frequency: 200 }),
    notFound(10),
    notFound(null),
    notFound(30),
    withoutYandexDepth(notFound(null)),
    foundYandex(3, 4, { active: false }),
  ];

  it("counts known results of active rows", () => {
    const stats = engineStats(rows, true, "yandex");
    expect(stats.visibility).toBeCloseTo(25);
    expect(stats.traffic).toBeCloseTo(300);
    expect(stats.averagePosition).toBeCloseTo(13);
    expect(stats.averageChange).toBeCloseTo(0.5);
    expect(stats.visibilityChange).toBeCloseTo(25);
    expect(stats.trafficChange).toBeCloseTo(150);
  });

  it.each([
    ["keyword activity unknown", rows, false],
    ["nothing qualifies", [notFound(10), keywordRow()], true],
  ])("every figure is absent: %s", (_name, list, known) => {
    expect(engineStats(list, known, "yandex")).toEqual({
      visibility: null,
      traffic: null,
      averagePosition: null,
      averageChange: null,
      visibilityChange: null,
      trafficChange: null,
    });
  });
});

describe("top statistics", () => {
  const rows = [
    foundYandex(2, 5),
    foundYandex(8, 2),
    foundYandex(40),
    notFound(10, { yandexPrevious: 3, yandexPreviousStatus: "found" }),
    notFound(100, { yandexPrevious: 60, yandexPreviousStatus: "found" }),
    keywordRow({ yandexStatus: "error", yandexError: "сбой" }),
    keywordRow(),
    foundYandex(1, null, { active: false }),
  ];

  it("counts the active rows and the shares among known results", () => {
    const stats = topStats(rows, true, "yandex");
    expect({ ...stats, tops: undefined, average: undefined }).toEqual({
      rows: 7,
      found: 3,
      notFound: 2,
      checked: 5,
      errors: 1,
      withoutResult: 1,
      rises: 1,
      falls: 3,
      unchanged: 0,
      tops: undefined,
      average: undefined,
    });
    expect(stats.average).toBeCloseTo(50 / 3);
    const tops = stats.tops.map((top) => [top.limit, top.count, top.known, top.share, top.comparable, top.change]);
    expect(tops).toEqual([
      [3, 1, 5, 20, 4, -25],
      [5, 1, 5, 20, 4, -50],
      [10, 2, 5, 40, 4, -25],
      [20, 2, 4, 50, 3, 0],
      [50, 3, 4, 75, 3, 0],
      [100, 3, 4, 75, 3, expect.closeTo(-100 / 3, 9)],
    ]);
  });

  it("counts every row when keyword activity is unknown", () => {
    const stats = topStats(rows, false, "yandex");
    expect(stats.rows).toBe(8);
    expect(stats.found).toBe(4);
    expect(stats.average).toBeCloseTo(12.75);
    expect(engineStats(rows, false, "yandex").averagePosition).toBeNull();
  });

  it("has no share or change without known rows", () => {
    const stats = topStats([keywordRow(), notFound(10)], true, "yandex");
    expect(stats.tops[5]).toEqual({ limit: 100, count: 0, known: 0, share: null, change: null, comparable: 0 });
    expect(stats.tops[0].known).toBe(1);
  });

  it("reports partial coverage when some top knows fewer rows than there are", () => {
    expect(partialCoverage([topStats([foundYandex(3)], true, "yandex")])).toBe(false);
    expect(partialCoverage([topStats([foundYandex(3), notFound(10)], true, "yandex")])).toBe(true);
  });
});

describe("distribution", () => {
  const rows = [
    ...[1, 2, 3, 4, 10, 11, 30, 31, 100, 101].map((p) => foundYandex(p)),
    notFound(10),
    notFound(30),
    notFound(null),
    notFound(30, { active: false }),
    keywordRow({ yandexStatus: "error" }),
    keywordRow(),
    keywordRow({ yandexStatus: "found" }),
  ];

  it("puts every row of the view in one range", () => {
    const dist = distribution(rows, "yandex");
    expect(dist.counts).toEqual({
      "1": 1,
      "2-3": 2,
      "4-10": 2,
      "11-30": 2,
      "31-100": 2,
      over100: 1,
      not_found: 4,
      not_checked: 2,
      error: 1,
    });
    expect(checkedDepthText(dist)).toBe("Проверенная глубина: ТОП-10 / ТОП-30; у части запросов не указана");
  });

  it.each([
    [[notFound(100)], "Проверенная глубина: ТОП-100"],
    [[notFound(null)], "Глубина проверки не указана"],
    [[], "Глубина проверки не указана"],
  ])("checked depth text %#", (list, text) => {
    expect(checkedDepthText(distribution(list, "yandex"))).toBe(text);
  });

  it.each([
    ["every count 0", 0, 0, 0],
    ["a zero count", 0, 10, 0],
    ["the largest", 10, 10, 48],
    ["half the largest", 5, 10, 24],
    ["a tiny count", 1, 100, 3],
  ])("bar height: %s", (_name, count, largest, px) => {
    expect(barHeight(count, largest)).toBe(px);
  });
});

describe("pages summary", () => {
  it("groups found rows by page, larger groups first, ties in order of appearance", () => {
    const page = (position: number, url: string) => foundYandex(position, null, { yandexUrl: url });
    const rows = [
      page(2, "https://a.example/"),
      page(4, "https://b.example/"),
      page(1, "https://c.example/"),
      page(6, "https://a.example/"),
      page(8, "https://b.example/"),
      page(9, ""),
      notFound(100, { yandexUrl: "https://d.example/" }),
    ];
    expect(pagesSummary(rows, "yandex")).toEqual([
      { url: "https://a.example/", count: 2, averagePosition: 4 },
      { url: "https://b.example/", count: 2, averagePosition: 6 },
      { url: "https://c.example/", count: 1, averagePosition: 1 },
    ]);
    expect(pagesSummary(rows, "google")).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import type { ProjectCheckSettings } from "../api/types";
import { clampWorkers, defaultCheckOptions, normalizeCheckSettings, settingsFromOptions } from "./checkOptions";

function stored(overrides: Partial<Record<keyof ProjectCheckSettings, unknown>> = {}) {
  return {
    yandex: true,
    google: false,
    frequency: true,
    depth: 30,
    searchMode: "live",
    smartRetry: false,
    verifyNotFound: false,
    wordstat: { mode: "exact", regionIds: [213], devices: ["phone"] },
    sources: { yandex: ["xmlriver"], google: ["xmlstock"], frequency: ["xmlriver"] },
    ...overrides,
  };
}

describe("defaults", () => {
  it("match the form's defaults", () => {
    expect(defaultCheckOptions()).toEqual({
      frequency: false,
      yandex: true,
      google: true,
      smartRetry: true,
      workers: 24,
      depth: 100,
      searchMode: "live",
      verifyNotFound: true,
      wordstat: { mode: "basic", regionIds: [], devices: [] },
      sources: { yandex: [], google: [], frequency: [] },
    });
  });

  it("nothing stored gives the defaults with the given workers", () => {
    expect(normalizeCheckSettings(null, 8)).toEqual({ ...defaultCheckOptions(), workers: 8 });
  });
});

describe("normalizeCheckSettings", () => {
  it("keeps valid stored values", () => {
    expect(normalizeCheckSettings(stored(), 12)).toEqual({
      frequency: true,
      yandex: true,
      google: false,
      smartRetry: false,
      workers: 12,
      depth: 30,
      searchMode: "live",
      verifyNotFound: false,
      wordstat: { mode: "exact", regionIds: [213], devices: ["phone"] },
      sources: { yandex: ["xmlriver"], google: ["xmlstock"], frequency: ["xmlriver"] },
    });
  });

  it.each([
    ["depth 42", { depth: 42 }, { depth: 100 }],
    ["depth 10", { depth: 10 }, { depth: 10 }],
    ["depth 50", { depth: 50 }, { depth: 50 }],
    ["depth as text", { depth: "30" }, { depth: 100 }],
    ["search mode search_api", { searchMode: "search_api" }, { searchMode: "search_api" }],
    ["an unknown search mode", { searchMode: "xml" }, { searchMode: "live" }],
    ["verification missing", { verifyNotFound: undefined }, { verifyNotFound: true }],
    ["verification null", { verifyNotFound: null }, { verifyNotFound: true }],
    ["Wordstat mode missing", { wordstat: { regionIds: [2] } }, { wordstat: { mode: "basic", regionIds: [2], devices: [] } }],
    ["Wordstat missing", { wordstat: null }, { wordstat: { mode: "basic", regionIds: [], devices: [] } }],
    ["sources with a null list", { sources: { yandex: null, google: ["a"] } }, { sources: { yandex: [], google: ["a"], frequency: [] } }],
    ["an engine flag as text", { google: "true" }, { google: true }],
  ])("%s", (_, overrides, expected) => {
    expect(normalizeCheckSettings(stored(overrides), 24)).toMatchObject(expected);
  });

  it('"auto" becomes live and empties only the Yandex service list', () => {
    const options = normalizeCheckSettings(stored({ searchMode: "auto" }), 24);
    expect(options.searchMode).toBe("live");
    expect(options.sources).toEqual({ yandex: [], google: ["xmlstock"], frequency: ["xmlriver"] });
  });

  it("copies the lists instead of sharing them", () => {
    const settings = stored() as ProjectCheckSettings;
    const options = normalizeCheckSettings(settings, 24);
    options.sources.yandex.push("xmlproxy");
    options.wordstat.regionIds.push(2);
    options.wordstat.devices.push("tablet");
    expect(settings.sources.yandex).toEqual(["xmlriver"]);
    expect(settings.wordstat.regionIds).toEqual([213]);
    expect(settings.wordstat.devices).toEqual(["phone"]);
  });

  it.each([
    [0, 1],
    [65, 64],
    [7.6, 8],
    [Number.NaN, 24],
  ])("workers %s become %s", (workers, expected) => {
    expect(normalizeCheckSettings(null, workers).workers).toBe(expected);
    expect(clampWorkers(workers)).toBe(expected);
  });
});

describe("settingsFromOptions", () => {
  it("leaves workers out and copies the lists", () => {
    const options = normalizeCheckSettings(stored(), 40);
    const settings = settingsFromOptions(options);
    expect(settings).not.toHaveProperty("workers");
    expect(settings).toEqual({ ...stored(), depth: 30 });
    settings.sources.google.push("x");
    expect(options.sources.google).toEqual(["xmlstock"]);
  });

  it("round-trips through normalisation", () => {
    const options = { ...defaultCheckOptions(), workers: 9 };
    expect(normalizeCheckSettings(settingsFromOptions(options), 9)).toEqual(options);
  });
});

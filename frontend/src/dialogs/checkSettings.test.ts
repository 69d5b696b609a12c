import { describe, expect, it } from "vitest";
import type { ProjectCheckSettings, ProviderSummary } from "../api/types";
import { defaultCheckOptions, settingsFromOptions } from "../state/checkOptions";
import {
  checkSettingsSavable,
  firstSources,
  listedServices,
  searchModeChanged,
  sourceToggled,
  unverifiableColumns,
  verificationNote,
  wordstatRegionChoice,
  wordstatRegionIds,
} from "./checkSettings";

function settings(patch: Partial<ProjectCheckSettings> = {}): ProjectCheckSettings {
  return { ...settingsFromOptions(defaultCheckOptions()), ...patch };
}

function provider(id: string, configured: boolean, enabled: boolean): ProviderSummary {
  return {
    balanceCheckedAt: "",
    currency: "",
    tariff: "",
    accountStatus: "",
    lastError: "",
    id,
    name: id,
    user: "",
    enabled,
    configured,
    priority: 0,
    maxConcurrency: 1,
    balance: null,
    status: "",
    latencyMs: 0,
    errorRate: 0,
    useMirror: false,
    successfulRequests: 0,
    failedRequests: 0,
    inFlight: 0,
  };
}

describe("the search mode", () => {
  it("turns to the Search API: Yandex on, Google and verification off, Yandex services emptied", () => {
    const before = settings({ yandex: false, google: true, verifyNotFound: true, sources: { yandex: ["xmlriver"], google: ["xmlstock"], frequency: ["xmlriver"] } });
    const after = searchModeChanged(before, "search_api");
    expect(after).toMatchObject({ searchMode: "search_api", yandex: true, google: false, verifyNotFound: false });
    expect(after.sources).toEqual({ yandex: [], google: ["xmlstock"], frequency: ["xmlriver"] });
  });

  it("back to live leaves Google and verification off until turned on again", () => {
    const after = searchModeChanged(searchModeChanged(settings(), "search_api"), "live");
    expect(after).toMatchObject({ searchMode: "live", yandex: true, google: false, verifyNotFound: false });
  });
});

describe("the Wordstat region", () => {
  it.each<[string, number[], string]>([
    ["no ids: as the project's Yandex region", [], "project"],
    ["the single id 0: all regions", [0], "all"],
    ["a region picked", [213], "pick"],
    ["chosen, not picked yet", [-1], "pick"],
  ])("%s", (_, ids, choice) => {
    expect(wordstatRegionChoice(ids)).toBe(choice);
  });

  it.each<[string, "project" | "all" | "pick", number[], number[]]>([
    ["as the project's region", "project", [213], []],
    ["all regions", "all", [213], [0]],
    ["pick keeps a region already picked", "pick", [213], [213]],
    ["pick without one waits at −1", "pick", [0], [-1]],
    ["pick from the project's region waits at −1", "pick", [], [-1]],
  ])("%s", (_, choice, before, after) => {
    expect(wordstatRegionIds(choice, before)).toEqual(after);
  });

  it("keeps saving disabled while the region is chosen but not picked", () => {
    const waiting = settings({ wordstat: { mode: "basic", regionIds: wordstatRegionIds("pick", []), devices: [] } });
    expect(checkSettingsSavable(waiting, false)).toBe(false);
    expect(checkSettingsSavable({ ...waiting, wordstat: { ...waiting.wordstat, regionIds: [213] } }, false)).toBe(true);
  });

  it.each<[string, Partial<ProjectCheckSettings>, boolean, boolean]>([
    ["the defaults", {}, false, true],
    ["no engine on", { yandex: false, google: false, frequency: false }, false, false],
    ["frequency alone", { yandex: false, google: false, frequency: true }, false, true],
    ["a disabled form", {}, true, false],
  ])("saves %s: %s", (_, patch, disabled, savable) => {
    expect(checkSettingsSavable(settings(patch), disabled)).toBe(savable);
  });
});

describe("services per column", () => {
  const providers = [provider("xmlstock", true, true), provider("xmlproxy", true, false), provider("xmlriver", true, false)];

  it.each<[string, "yandex" | "google" | "frequency", string, string[]]>([
    ["Yandex, live", "yandex", "live", ["xmlriver", "xmlstock"]],
    ["Yandex, Search API", "yandex", "search_api", ["xmlproxy"]],
    ["Google", "google", "live", ["xmlriver", "xmlstock"]],
    ["Wordstat", "frequency", "live", ["xmlriver"]],
  ])("offers %s", (_, column, mode, ids) => {
    expect(listedServices(column, mode, providers).map((item) => item.id)).toEqual(ids);
  });

  it.each<[string, "yandex" | "frequency", string, ProviderSummary[], string[]]>([
    ["the first set-up and enabled one", "yandex", "live", providers, ["xmlstock"]],
    ["else the first compatible one", "frequency", "live", providers, ["xmlriver"]],
    ["none when no compatible service is listed", "yandex", "search_api", [provider("xmlriver", true, true)], []],
  ])("starts a chosen list with %s", (_, column, mode, listed, ids) => {
    expect(firstSources(column, mode, listed)).toEqual(ids);
  });

  it("adds and removes one service", () => {
    const one = sourceToggled(settings(), "google", "xmlstock", true);
    expect(one.sources.google).toEqual(["xmlstock"]);
    expect(sourceToggled(one, "google", "xmlstock", true).sources.google).toEqual(["xmlstock"]);
    expect(sourceToggled(sourceToggled(one, "google", "xmlriver", true), "google", "xmlstock", false).sources.google).toEqual(["xmlriver"]);
  });
});

describe("the verification note", () => {
  const river = provider("xmlriver", true, true);
  const stock = provider("xmlstock", true, true);
  it.each<[string, Partial<ProjectCheckSettings>, ProviderSummary[], string | null]>([
    ["one live service", {}, [river], "Перепроверка не сработает: для Яндекса и Google нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["two live services", {}, [river, stock], null],
    ["the second one disabled", {}, [river, provider("xmlstock", true, false)], "Перепроверка не сработает: для Яндекса и Google нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["the second one without a key", {}, [river, provider("xmlstock", false, true)], "Перепроверка не сработает: для Яндекса и Google нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["Google limited to one service", { sources: { yandex: [], google: ["xmlriver"], frequency: [] } }, [river, stock], "Перепроверка не сработает: для Google нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["Google off", { google: false }, [river], "Перепроверка не сработает: для Яндекса нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["the Search API service does not count", {}, [river, provider("xmlproxy", true, true)], "Перепроверка не сработает: для Яндекса и Google нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку."],
    ["verification off", { verifyNotFound: false }, [river], null],
    ["Search API mode", { searchMode: "search_api", google: false }, [river], null],
  ])("%s", (_name, patch, providers, want) => {
    expect(verificationNote(unverifiableColumns(settings({ yandex: true, google: true, verifyNotFound: true, ...patch }), providers))).toBe(want);
  });
});

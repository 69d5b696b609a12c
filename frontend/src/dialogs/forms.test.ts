import { describe, expect, it } from "vitest";
import type { KeywordRow, RegionOption } from "../api/types";
import { emptyProjectSummary } from "../api/types";
import { dateText } from "../shared/runTexts";
import {
  cleanDomain,
  copyName,
  createAllowed,
  domainLines,
  domainUsable,
  googleCountryChosen,
  googleRegionChosen,
  keywordChanged,
  keywordUpdate,
  labelFits,
  NEW_PROJECT_REGIONS,
  phraseCount,
  phraseValid,
  pickerStart,
  profileValid,
  projectRegions,
  regionsValid,
  savedLabel,
} from "./forms";

function row(patch: Partial<KeywordRow> = {}): KeywordRow {
  return {
    id: 7,
    phrase: "купить окна",
    frequency: null,
    frequencyStatus: "",
    frequencyError: "",
    yandexPosition: null,
    yandexDepth: null,
    yandexPrevious: null,
    yandexPreviousStatus: "",
    yandexPreviousDepth: null,
    yandexUrl: "",
    yandexStatus: "",
    yandexError: "",
    googlePosition: null,
    googleDepth: null,
    googlePrevious: null,
    googlePreviousStatus: "",
    googlePreviousDepth: null,
    googleUrl: "",
    googleStatus: "",
    googleError: "",
    lastProvider: "",
    lastDurationMs: 0,
    lastError: "",
    active: true,
    color: "",
    ...patch,
  };
}

function region(patch: Partial<RegionOption>): RegionOption {
  return { id: 1, name: "", canonicalName: "", parentId: null, countryId: null, status: "", selectable: true, childrenCount: 0, path: [], ...patch };
}

describe("the keyword editor's phrase", () => {
  it.each<[string, string, boolean]>([
    ["a plain phrase", "купить окна", true],
    ["exactly 500 characters", "я".repeat(500), true],
    ["500 characters with blanks around", `  ${"я".repeat(500)}  `, true],
    ["501 characters", "я".repeat(501), false],
    ["500 characters outside the basic plane (one each)", "😀".repeat(500), true],
    ["blank", "   ", false],
    ["a line break", "купить\nокна", false],
    ["a tab", "купить\tокна", false],
    ["a DEL", "купить\u007fокна", false],
    ["a C1 control", "купить\u0085окна", false],
    ["a no-break space", "купить\u00a0окна", true],
  ])("%s", (_, text, valid) => {
    expect(phraseValid(text)).toBe(valid);
  });

  it("sends the colour or the activity only when it changed", () => {
    const kept = row({ color: "#34ba47" });
    expect(keywordUpdate("p", kept, { phrase: " купить окна ", color: "#ff0008", active: true })).toEqual({ projectId: "p", keywordId: 7, phrase: "купить окна", color: "#ff0008" });
    expect(keywordUpdate("p", kept, { phrase: "окна", color: "#34ba47", active: false })).toEqual({ projectId: "p", keywordId: 7, phrase: "окна", active: false });
    expect(keywordUpdate("p", kept, { phrase: "окна", color: "", active: true })).toEqual({ projectId: "p", keywordId: 7, phrase: "окна", color: "" });
  });

  it.each<[string, Partial<KeywordRow>, { phrase: string; color: string; active: boolean }, boolean]>([
    ["nothing", {}, { phrase: "купить окна", color: "", active: true }, false],
    ["only blanks around the phrase", {}, { phrase: " купить окна  ", color: "", active: true }, false],
    ["the phrase", {}, { phrase: "купить двери", color: "", active: true }, true],
    ["the colour", {}, { phrase: "купить окна", color: "#9171ff", active: true }, true],
    ["the activity", {}, { phrase: "купить окна", color: "", active: false }, true],
  ])("counts a change of %s", (_, patch, draft, changed) => {
    expect(keywordChanged(row(patch), draft)).toBe(changed);
  });
});

describe("the run label", () => {
  const checkedAt = "2026-09-22T06:30:00Z";
  const date = dateText(checkedAt);

  it.each<[string, string, string]>([
    ["the run title keeps only the label", `${date} · После обновления`, "После обновления"],
    ["only the date saves an empty label", date, ""],
    ["a label without a date stays", "Новая выдача", "Новая выдача"],
  ])("%s", (_, label, saved) => {
    expect(savedLabel(label, checkedAt)).toBe(saved);
  });

  it.each<[string, string, boolean]>([
    ["120 characters after the date", `${date} · ${"а".repeat(120)}`, true],
    ["121 characters after the date", `${date} · ${"а".repeat(121)}`, false],
    ["121 characters without a date", "а".repeat(121), false],
  ])("allows %s: %s", (_, label, fits) => {
    expect(labelFits(label, checkedAt)).toBe(fits);
  });
});

describe("the project's profile", () => {
  it("lists the domains one per line", () => {
    expect(domainLines(" okna.ru, www.okna.ru ,,spb.okna.ru")).toBe("okna.ru\nwww.okna.ru\nspb.okna.ru");
  });

  it.each<[string, { name: string; domains: string; color: string }, boolean]>([
    ["a name and a domain", { name: "Окна", domains: "okna.ru", color: "" }, true],
    ["a colour picked freely", { name: "Окна", domains: "okna.ru", color: "#A1b2C3" }, true],
    ["a colour that is not six hex digits", { name: "Окна", domains: "okna.ru", color: "#abc" }, false],
    ["a blank name", { name: "  ", domains: "okna.ru", color: "" }, false],
    ["120 characters of name", { name: "я".repeat(120), domains: "okna.ru", color: "" }, true],
    ["121 characters of name", { name: "я".repeat(121), domains: "okna.ru", color: "" }, false],
    ["blank domains", { name: "Окна", domains: " \n ", color: "" }, false],
    ["4,096 bytes of domains", { name: "Окна", domains: "a".repeat(4096), color: "" }, true],
    ["2,049 Cyrillic letters: 4,098 bytes", { name: "Окна", domains: "я".repeat(2049), color: "" }, false],
  ])("%s", (_, draft, valid) => {
    expect(profileValid(draft)).toBe(valid);
  });

  it.each([
    ["a short name", "Окна", "Окна — копия"],
    ["a long name cut at 110 characters", "я".repeat(130), `${"я".repeat(110)} — копия`],
  ])("names a copy after %s", (_, name, expected) => {
    expect(copyName(name)).toBe(expected);
  });

  it.each([
    ["a colour of the form", "#34ba47", "#34ba47"],
    ["no colour", "", "#9171ff"],
    ["a colour of another form", "red", "#9171ff"],
  ])("starts the free picker at %s", (_, color, expected) => {
    expect(pickerStart(color)).toBe(expected);
  });
});

describe("regions", () => {
  const start = NEW_PROJECT_REGIONS;

  it.each<[string, Partial<RegionOption>, { google: number; country: number; countryName: string }]>([
    ["a city sets its country", { id: 1000004, name: "Moscow, Russia", targetType: "City", countryId: 2643, countryName: "Россия" }, { google: 1000004, country: 2643, countryName: "Россия" }],
    ["a region of target type Country is its own country", { id: 2112, name: "Belarus", targetType: "Country", countryId: null }, { google: 2112, country: 2112, countryName: "Belarus" }],
    ["the type is compared in any case", { id: 2276, name: "Germany", targetType: "COUNTRY", countryId: 9 }, { google: 2276, country: 2276, countryName: "Germany" }],
    ["a region naming no country leaves none", { id: 5, name: "Somewhere", targetType: "Region", countryId: null }, { google: 5, country: 0, countryName: "" }],
  ])("%s", (_, patch, expected) => {
    const next = googleRegionChosen(start, region(patch));
    expect({ google: next.google.id, country: next.country.id, countryName: next.country.name }).toEqual(expected);
  });

  it("makes a chosen Google country the Google region too, by its localized name", () => {
    const next = googleCountryChosen(start, region({ id: 2398, name: "Kazakhstan", localizedName: "Казахстан" }));
    expect(next.country).toEqual({ id: 2398, name: "Казахстан" });
    expect(next.google).toEqual({ id: 2398, name: "Казахстан" });
    expect(next.yandex).toEqual(start.yandex);
  });

  it("needs all three ids and both region names to save", () => {
    expect(regionsValid(start)).toBe(true);
    expect(regionsValid({ ...start, country: { id: 0, name: "" } })).toBe(false);
    expect(regionsValid({ ...start, google: { id: 2643, name: " " } })).toBe(false);
    // The country's name is only shown; it is looked up by id.
    expect(regionsValid({ ...start, country: { id: 2643, name: "" } })).toBe(true);
  });

  it("starts a project waiting for its region's review empty", () => {
    const project = { ...emptyProjectSummary(), yandexRegionId: 213, yandexRegion: "Москва", googleRegionId: 1000004, googleRegion: "Moscow", googleCountryId: 2643 };
    expect(projectRegions({ ...project, regionNeedsReview: true })).toEqual({ yandex: { id: 0, name: "" }, google: { id: 0, name: "" }, country: { id: 0, name: "" } });
    expect(projectRegions(project).yandex).toEqual({ id: 213, name: "Москва" });
  });
});

describe("the new project", () => {
  it.each<[string, string, string, boolean]>([
    ["a bare host", "okna.ru", "okna.ru", true],
    ["a full web address", "  HTTPS://WWW.Okna.ru/catalog/page?x=1 ", "Okna.ru", true],
    ["http and www", "http://www.okna.ru", "okna.ru", true],
    ["a path after the host", "okna.ru/spb", "okna.ru", true],
    ["www only once", "www.www.okna.ru", "www.okna.ru", true],
    ["no dot", "localhost", "localhost", false],
    ["only a scheme", "https://", "", false],
  ])("cleans %s", (_, input, domain, usable) => {
    expect(cleanDomain(input)).toBe(domain);
    expect(domainUsable(cleanDomain(input))).toBe(usable);
  });

  it("starts at Russia in both engines and needs every id", () => {
    expect(NEW_PROJECT_REGIONS).toEqual({ yandex: { id: 225, name: "Россия" }, google: { id: 2643, name: "Россия" }, country: { id: 2643, name: "Россия" } });
    expect(createAllowed(NEW_PROJECT_REGIONS)).toBe(true);
    expect(createAllowed({ ...NEW_PROJECT_REGIONS, yandex: { id: 0, name: "" } })).toBe(false);
  });

  it.each([
    ["lines at LF", "окна\nдвери\nполы", 3],
    ["lines at CR LF with blank ones", "окна\r\n\r\n  \r\nдвери\r\n", 2],
    ["nothing", "  \n ", 0],
  ])("counts phrases of %s", (_, text, count) => {
    expect(phraseCount(text)).toBe(count);
  });
});

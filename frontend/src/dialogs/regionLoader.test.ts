import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RegionOption, RegionSearchRequest, RegionSearchResult } from "../api/types";
import { currentRegionOption, matchingCountries, RegionLoader, type PickerList, type PickerRequest } from "./regionLoader";

function region(id: number, name: string, patch: Partial<RegionOption> = {}): RegionOption {
  return { id, name, canonicalName: name, parentId: null, countryId: null, status: "active", selectable: true, childrenCount: 0, path: [], ...patch };
}

interface Asked {
  request: RegionSearchRequest;
  resolve(result: RegionSearchResult): void;
  reject(error: unknown): void;
}

function fakeSource() {
  const asked: Asked[] = [];
  const countries = vi.fn(async () => [
    region(2643, "Russia", { localizedName: "Россия", countryCode: "RU" }),
    region(2112, "Belarus", { localizedName: "Беларусь", countryCode: "BY" }),
    region(2398, "Kazakhstan", { localizedName: "Казахстан", countryCode: "KZ" }),
  ]);
  const search = (request: RegionSearchRequest) =>
    new Promise<RegionSearchResult>((resolve, reject) => asked.push({ request, resolve, reject }));
  return { asked, countries, source: { countries, search } };
}

function request(patch: Partial<PickerRequest> = {}): PickerRequest {
  return { engine: "yandex", countries: false, query: "", offset: 0, countryId: 0, parentId: null, retry: 0, ...patch };
}

const page = (items: RegionOption[], total = items.length, hasMore = false): RegionSearchResult => ({ items, total, hasMore });

describe("the region picker's loading", () => {
  let lists: PickerList[];
  beforeEach(() => {
    vi.useFakeTimers();
    lists = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const last = () => lists[lists.length - 1];

  it("asks at once without a query and 180 ms after the last keystroke with one", async () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request());
    expect(asked.map((a) => a.request.query)).toEqual([""]);
    asked[0].resolve(page([region(225, "Россия")]));
    await vi.runAllTimersAsync();

    loader.load(request({ query: "мо" }));
    vi.advanceTimersByTime(100);
    loader.load(request({ query: "моск" }));
    vi.advanceTimersByTime(179);
    expect(asked).toHaveLength(1);
    expect(last()).toMatchObject({ loading: true, items: [], error: "" });
    vi.advanceTimersByTime(1);
    expect(asked.map((a) => a.request)).toEqual([
      { engine: "yandex", query: "", countryId: 0, parentId: null, offset: 0, limit: 50 },
      { engine: "yandex", query: "моск", countryId: 0, parentId: null, offset: 0, limit: 50 },
    ]);
  });

  it("drops a reply to a superseded request, in whatever order the replies come", async () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request({ query: "пит" }));
    vi.advanceTimersByTime(180);
    loader.load(request({ query: "москва" }));
    vi.advanceTimersByTime(180);
    asked[1].resolve(page([region(213, "Москва")], 1));
    await vi.runAllTimersAsync();
    asked[0].resolve(page([region(2, "Санкт-Петербург")], 1));
    asked[0].reject(new Error("late"));
    await vi.runAllTimersAsync();
    expect(last()).toMatchObject({ loading: false, loaded: true, error: "", total: 1 });
    expect(last().items.map((item) => item.name)).toEqual(["Москва"]);
  });

  it("appends later pages and replaces on a first page", async () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request());
    asked[0].resolve(page([region(1, "a")], 120, true));
    await vi.runAllTimersAsync();
    loader.load(request({ offset: 50 }));
    expect(last().items.map((item) => item.id)).toEqual([1]);
    asked[1].resolve(page([region(2, "b")], 120, true));
    await vi.runAllTimersAsync();
    expect(last().items.map((item) => item.id)).toEqual([1, 2]);
    expect(asked[1].request.offset).toBe(50);
    loader.load(request());
    expect(last().items).toEqual([]);
  });

  it("keeps a failure as the error text until the next request clears it", async () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request());
    asked[0].reject(new Error("справочник недоступен"));
    await vi.runAllTimersAsync();
    expect(last()).toMatchObject({ loading: false, error: "справочник недоступен", loaded: false });
    loader.load(request({ retry: 1 }));
    expect(last()).toMatchObject({ loading: true, error: "" });
  });

  it("applies nothing after the list closed", async () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request({ query: "моск" }));
    loader.close();
    vi.advanceTimersByTime(500);
    expect(asked).toHaveLength(0);
    loader.load(request());
    loader.close();
    asked[0].resolve(page([region(213, "Москва")]));
    await vi.runAllTimersAsync();
    expect(last()).toMatchObject({ loading: false, loaded: false, items: [] });
  });

  it("sends Google's country always, and the browsed region only without a query", () => {
    const { asked, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request({ engine: "google", countryId: 2643, parentId: 20950 }));
    loader.load(request({ engine: "google", countryId: 2643, parentId: 20950, query: "moscow" }));
    vi.advanceTimersByTime(180);
    loader.load(request({ engine: "yandex", countryId: 2643, parentId: 20950 }));
    expect(asked.map((a) => [a.request.countryId, a.request.parentId])).toEqual([
      [2643, 20950],
      [2643, null],
      [0, null],
    ]);
  });

  it("fetches the countries once per picker and filters them here", async () => {
    const { asked, countries, source } = fakeSource();
    const loader = new RegionLoader(source, (list) => lists.push(list));
    loader.load(request({ engine: "google", countries: true }));
    await vi.runAllTimersAsync();
    expect(last()).toMatchObject({ total: 3, hasMore: false, loading: false });
    loader.load(request({ engine: "google", countries: true, query: "kz" }));
    await vi.runAllTimersAsync();
    expect(last().items.map((item) => item.id)).toEqual([2398]);
    expect(countries).toHaveBeenCalledTimes(1);
    expect(asked).toHaveLength(0);
  });
});

describe("countries matching a query", () => {
  const list = [
    region(2643, "Russia", { localizedName: "Россия", canonicalName: "Russian Federation", countryCode: "RU" }),
    region(2112, "Belarus", { localizedName: "Беларусь", countryCode: "BY" }),
  ];
  it.each([
    ["an empty query keeps all", "  ", [2643, 2112]],
    ["a two-letter code", "by", [2112]],
    ["the localized name in any case", "РОССИЯ", [2643]],
    ["the canonical name", "federation", [2643]],
    ["the id", "2112", [2112]],
  ])("%s", (_, query, ids) => {
    expect(matchingCountries(list, query).map((item) => item.id)).toEqual(ids);
  });
});

describe("the chosen region on top of an opened list", () => {
  const page = [region(1, "Абакан"), region(2, "Санкт-Петербург")];
  const russia = { id: 225, name: "Россия" };
  it.each([
    { name: "missing from the first page: shown", items: page, value: russia, query: "", browsing: false, shown: 225 },
    { name: "on the page already: marked there", items: [...page, region(225, "Россия")], value: russia, query: "", browsing: false, shown: null },
    { name: "while searching: what the search finds", items: page, value: russia, query: "Абак", browsing: false, shown: null },
    { name: "while browsing a region: its regions", items: page, value: russia, query: "", browsing: true, shown: null },
    { name: "nothing chosen", items: page, value: { id: 0, name: "" }, query: "", browsing: false, shown: null },
    { name: "a choice to confirm (no name)", items: page, value: { id: 225, name: " " }, query: "", browsing: false, shown: null },
  ])("$name", ({ items, value, query, browsing, shown }) => {
    const option = currentRegionOption(items, value, query, browsing);
    expect(option?.id ?? null).toBe(shown);
    if (option) expect([option.name, option.selectable]).toEqual(["Россия", true]);
  });
});

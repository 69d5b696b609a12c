// The region picker's list: one page of 50 regions at a time, asked 180 ms after the last
// keystroke (at once without a query), a reply of a superseded request dropped by its
// generation. In countries mode the engine's country list is fetched once per picker and
// filtered here.

import type { RegionOption, RegionSearchRequest, RegionSearchResult } from "../api/types";
import { errorText } from "../transport/errors";

export const PAGE_SIZE = 50;
export const SEARCH_DELAY_MS = 180;

export interface PickerRequest {
  engine: string;
  countries: boolean;
  query: string;
  /** A multiple of 50. */
  offset: number;
  /** Google: the chosen country (0 for none). */
  countryId: number;
  /** Google: the region being browsed (null for the top). */
  parentId: number | null;
  /** Advanced by "Повторить", so the same request is asked again. */
  retry: number;
}

export interface PickerList {
  items: RegionOption[];
  total: number;
  hasMore: boolean;
  loading: boolean;
  error: string;
  /** A page has arrived since the picker opened. */
  loaded: boolean;
}

export interface RegionSource {
  countries(engine: string): Promise<RegionOption[]>;
  search(request: RegionSearchRequest): Promise<RegionSearchResult>;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(timer: unknown): void;
}

const browserTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export function emptyList(): PickerList {
  return { items: [], total: 0, hasMore: false, loading: false, error: "", loaded: false };
}

/** Countries whose "<id> <name> <localized name> <canonical name> <country code>" holds the query. */
export function matchingCountries(countries: readonly RegionOption[], query: string): RegionOption[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...countries];
  return countries.filter((country) =>
    `${country.id} ${country.name} ${country.localizedName ?? ""} ${country.canonicalName} ${country.countryCode ?? ""}`.toLowerCase().includes(needle),
  );
}

export function searchRequest(request: PickerRequest): RegionSearchRequest {
  const google = request.engine === "google";
  return {
    engine: request.engine,
    query: request.query,
    countryId: google && request.countryId > 0 ? request.countryId : 0,
    parentId: google && request.parentId !== null && request.query === "" ? request.parentId : null,
    offset: request.offset,
    limit: PAGE_SIZE,
  };
}

export class RegionLoader {
  private generation = 0;
  private timer: unknown = null;
  private list: PickerList = emptyList();
  private countryList: Promise<RegionOption[]> | null = null;
  private countryEngine = "";

  constructor(
    private readonly source: RegionSource,
    private readonly onChange: (list: PickerList) => void,
    private readonly timers: Timers = browserTimers,
  ) {}

  get current(): PickerList {
    return this.list;
  }

  /** Shows loading at once (dropping the items for a first page), then asks for the page. */
  load(request: PickerRequest): void {
    this.cancelTimer();
    const generation = ++this.generation;
    this.set({ ...this.list, loading: true, error: "", items: request.offset === 0 ? [] : this.list.items });
    const run = () => {
      this.timer = null;
      void this.fetch(request, generation);
    };
    if (request.query !== "") this.timer = this.timers.set(run, SEARCH_DELAY_MS);
    else run();
  }

  /** The list closed: nothing in flight is applied any more. */
  close(): void {
    this.cancelTimer();
    this.generation++;
    this.set({ ...this.list, loading: false });
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private set(list: PickerList): void {
    this.list = list;
    this.onChange(list);
  }

  private countries(engine: string): Promise<RegionOption[]> {
    if (!this.countryList || this.countryEngine !== engine) {
      this.countryEngine = engine;
      const asked = this.source.countries(engine).then((list) => (Array.isArray(list) ? list : []));
      // A failed fetch is asked again next time.
      asked.catch(() => {
        if (this.countryList === asked) this.countryList = null;
      });
      this.countryList = asked;
    }
    return this.countryList;
  }

  private async page(request: PickerRequest): Promise<RegionSearchResult> {
    if (request.countries) {
      const found = matchingCountries(await this.countries(request.engine), request.query);
      const items = found.slice(request.offset, request.offset + PAGE_SIZE);
      return { items, total: found.length, hasMore: request.offset + PAGE_SIZE < found.length };
    }
    return this.source.search(searchRequest(request));
  }

  private async fetch(request: PickerRequest, generation: number): Promise<void> {
    try {
      const page = await this.page(request);
      if (generation !== this.generation) return;
      const items = Array.isArray(page?.items) ? page.items : [];
      this.set({
        items: request.offset === 0 ? items : [...this.list.items, ...items],
        total: typeof page?.total === "number" ? page.total : items.length,
        hasMore: Boolean(page?.hasMore),
        loading: false,
        error: "",
        loaded: true,
      });
    } catch (error) {
      if (generation !== this.generation) return;
      this.set({ ...this.list, loading: false, error: errorText(error) });
    }
  }
}

/**
 * The chosen region shown at the top of an opened list, marked, when the list would not show it:
 * only without a query and at the catalogue's top (a search or a browsed region shows what it
 * finds), and only for a region that is chosen. Null when there is nothing to add.
 */
export function currentRegionOption(items: RegionOption[], value: { id: number; name: string }, query: string, browsing: boolean): RegionOption | null {
  if (value.id <= 0 || !value.name.trim() || query.trim() !== "" || browsing) return null;
  if (items.some((item) => item.id === value.id)) return null;
  return { id: value.id, name: value.name, canonicalName: value.name, parentId: null, countryId: null, status: "", selectable: true, childrenCount: 0, path: [] };
}

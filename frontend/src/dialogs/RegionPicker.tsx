import { Check, ChevronDown, ChevronRight, LoaderCircle, Search, X } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { RegionOption, RegionSearchRequest, RegionSearchResult } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { useAppState, useController } from "../controller/react";
import { regionName, type RegionValue } from "./forms";
import { currentRegionOption, emptyList, PAGE_SIZE, RegionLoader, type PickerList } from "./regionLoader";
import { countWith, NESTED_REGIONS, REGIONS } from "../shared/plural";

interface RegionPickerProps {
  label: string;
  engine: "yandex" | "google";
  /** "Страна Google": the engine's countries, filtered here. */
  countries?: boolean;
  /** Google: search within this country (0 for all). */
  countryId?: number;
  value: RegionValue;
  disabled?: boolean;
  onChoose(region: RegionOption): void;
}

function optionNote(region: RegionOption, countries: boolean): string {
  const path = region.path ?? [];
  const base =
    !countries && path.length > 1
      ? path
          .slice(0, -1)
          .map((item) => item.name)
          .join(" / ")
      : (region.targetType || region.countryCode || "");
  return !region.selectable && region.reason ? `${base} · ${region.reason}` : base;
}

/** A region field: the chosen region's name, and a searchable list of the engine's catalogue. */
export function RegionPicker({ label, engine, countries = false, countryId = 0, value, disabled = false, onChoose }: RegionPickerProps) {
  const controller = useController();
  const connected = useAppState((state) => state.mode !== "demo");
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [offset, setOffset] = useState(0);
  const [parent, setParent] = useState<RegionOption | null>(null);
  const [retry, setRetry] = useState(0);
  const [list, setList] = useState<PickerList>(emptyList);
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const combo = useRef<HTMLButtonElement>(null);
  // "Показать ещё" goes away while the next page loads: the focus waits on the last option and
  // then moves to the first new one, so that it never leaves the list.
  const focusFrom = useRef<number | null>(null);
  const listId = useId();
  const labelId = useId();

  const loader = useMemo(
    () =>
      new RegionLoader(
        {
          countries: (name) => controller.callApp<RegionOption[]>("GetRegionCountries", name),
          search: (request: RegionSearchRequest) => controller.callApp<RegionSearchResult>("SearchRegions", request),
        },
        setList,
      ),
    [controller],
  );
  const google = engine === "google";
  const browsing = google && !countries ? parent : null;

  useEffect(() => {
    if (!open) return;
    loader.load({ engine, countries, query, offset, countryId: google ? countryId : 0, parentId: browsing?.id ?? null, retry });
  }, [open, engine, countries, query, offset, countryId, google, browsing, retry, loader]);

  useEffect(() => {
    const from = focusFrom.current;
    if (from === null || list.loading) return;
    focusFrom.current = null;
    const options = root.current?.querySelectorAll<HTMLElement>(".region-option:not([disabled])") ?? [];
    const active = document.activeElement;
    if (options.length > 0 && (!active || active === document.body || root.current?.contains(active))) (options[Math.min(from, options.length - 1)] ?? options[0]).focus();
  }, [list]);

  useEffect(() => {
    if (!open) {
      loader.close();
      return;
    }
    search.current?.focus();
    const outside = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open, loader]);

  const toggle = () => {
    setQuery("");
    setOffset(0);
    setParent(null);
    setOpen((was) => !was);
  };
  // The list goes away with the focus in it: the field's own button takes it back.
  const closeList = () => {
    setOpen(false);
    combo.current?.focus();
  };
  const choose = (region: RegionOption) => {
    closeList();
    onChoose(region);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape" && open) {
      // The dialog around the picker stays open.
      event.stopPropagation();
      closeList();
      return;
    }
    if (!open || (event.key !== "ArrowDown" && event.key !== "ArrowUp")) return;
    // Down from the search field goes into the list; Up from its first option goes back.
    const options = [...(root.current?.querySelectorAll<HTMLElement>(".region-option:not([disabled])") ?? [])];
    const at = options.findIndex((option) => option === document.activeElement);
    if (event.target === search.current && event.key === "ArrowDown" && options.length > 0) {
      event.preventDefault();
      options[0].focus();
    } else if (at === 0 && event.key === "ArrowUp") {
      event.preventDefault();
      search.current?.focus();
    } else if (at >= 0) {
      event.preventDefault();
      options[Math.min(options.length - 1, at + (event.key === "ArrowDown" ? 1 : -1))].focus();
    }
  };

  // The catalogue's first page starts with «Абакан»: the chosen region is shown and marked on top.
  const current = currentRegionOption(list.items, value, query, browsing !== null);
  const nothing = list.loaded && !list.loading && !list.error && list.items.length === 0;
  const footer = list.loading ? "Загрузка справочника…" : !list.loaded || list.error ? "Справочник не загружен" : `${countWith(list.total, REGIONS)} · официальный справочник`;

  return (
    <div className="region-picker field" ref={root} onKeyDown={onKeyDown}>
      <span className="field-label" id={labelId}>
        {label}
      </span>
      <button
        type="button"
        ref={combo}
        role="combobox"
        className="region-value"
        aria-label={label}
        aria-expanded={open}
        aria-haspopup="listbox"
        aria-controls={open ? listId : undefined}
        disabled={disabled || !connected}
        onClick={toggle}
      >
        <span className={`row-text${value.name ? "" : " placeholder"}`}>{value.name || "Выберите регион"}</span>
        <ChevronDown aria-hidden="true" size={14} />
      </button>
      {open ? (
        <div className="region-popup">
          <div className="region-search">
            <Search aria-hidden="true" size={13} className="search-icon" />
            <input
              ref={search}
              type="search"
              value={query}
              placeholder={countries ? "Страна или код" : "Название или ID региона"}
              aria-label={`Поиск: ${label}`}
              onKeyDown={(event) => {
                // Enter searches as typing does; it never submits the dialog's form.
                if (event.key === "Enter") event.preventDefault();
              }}
              onChange={(event) => {
                setQuery(event.target.value);
                setOffset(0);
              }}
            />
            {query ? (
              <button
                type="button"
                className="icon-button search-clear"
                aria-label="Очистить поиск регионов"
                title="Очистить поиск регионов"
                onClick={() => {
                  setQuery("");
                  setOffset(0);
                  search.current?.focus();
                }}
              >
                <X aria-hidden="true" size={13} />
              </button>
            ) : null}
          </div>
          {browsing ? (
            <div className="region-path">
              <button
                type="button"
                className="link-button"
                onClick={() => {
                  setParent(null);
                  setOffset(0);
                }}
              >
                Все регионы
              </button>
              <ChevronRight aria-hidden="true" size={12} />
              <span className="row-text">{regionName(browsing)}</span>
            </div>
          ) : null}
          <ul className="region-options" id={listId} role="listbox" aria-labelledby={labelId}>
            {current ? (
              <li className="region-option-row" role="none">
                {/* Chosen already: taking it again only closes the list. */}
                <button type="button" role="option" aria-selected={true} className="region-option on" title={current.name} onClick={closeList}>
                  <span className="region-texts">
                    <span className="region-name row-text">{current.name}</span>
                    <span className="region-note row-text">Текущий выбор</span>
                  </span>
                  <span className="region-id">{current.id}</span>
                  <Check aria-hidden="true" size={13} className="region-tick" />
                </button>
              </li>
            ) : null}
            {list.items.map((region) => {
              const name = regionName(region);
              const chosen = region.id === value.id;
              return (
                // role="none": a list item between the listbox and its options would hide them
                // from assistive technology (heard as buttons, without their selected state).
                <li key={`${region.id}`} className="region-option-row" role="none">
                  <button
                    type="button"
                    role="option"
                    aria-selected={chosen}
                    className={`region-option${chosen ? " on" : ""}`}
                    disabled={!region.selectable}
                    title={region.reason || region.canonicalName || region.name}
                    onClick={() => choose(region)}
                  >
                    <span className="region-texts">
                      <span className="region-name row-text">{name}</span>
                      <span className="region-note row-text">{optionNote(region, countries)}</span>
                    </span>
                    <span className="region-id">{region.id}</span>
                    {chosen ? <Check aria-hidden="true" size={13} className="region-tick" /> : null}
                  </button>
                  {google && !countries && region.childrenCount > 0 ? (
                    <button
                      type="button"
                      className="icon-button region-browse"
                      aria-label={`Регионы внутри: ${name}`}
                      title={`Открыть ${countWith(region.childrenCount, NESTED_REGIONS)}`}
                      onClick={() => {
                        setParent(region);
                        setQuery("");
                        setOffset(0);
                      }}
                    >
                      <ChevronRight aria-hidden="true" size={14} />
                    </button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {nothing ? <p className="region-message">{`Не найдено. ${google ? "Попробуйте название латиницей или ID." : "Проверьте название или ID."}`}</p> : null}
          {list.error ? (
            <p className="region-message error">
              <span>{filterName(list.error)}</span>
              <button type="button" className="button button-small" onClick={() => setRetry((n) => n + 1)}>
                Повторить
              </button>
            </p>
          ) : null}
          {list.loading ? (
            <p className="region-message">
              <LoaderCircle aria-hidden="true" size={13} className="spin" />
              <span>Загружаем справочник…</span>
            </p>
          ) : null}
          {list.hasMore && !list.loading ? (
            <button
              type="button"
              className="button button-small region-more"
              onClick={() => {
                const options = root.current?.querySelectorAll<HTMLElement>(".region-option:not([disabled])") ?? [];
                focusFrom.current = options.length;
                (options[options.length - 1] ?? search.current)?.focus();
                setOffset((at) => at + PAGE_SIZE);
              }}
            >
              Показать ещё
            </button>
          ) : null}
          <p className="region-footer">{footer}</p>
        </div>
      ) : null}
    </div>
  );
}

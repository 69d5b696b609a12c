import { useVirtualizer } from "@tanstack/react-virtual";
import { useDrawnStop } from "../ui/drawnStop";
import { ArrowDown, ArrowUp, ArrowUpDown, Copy, Download, Plus, Search, X } from "lucide-react";
import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type RefObject } from "react";
import type { Engine, KeywordRow } from "../api/types";
import type { CellActivity } from "../state/cellActivity";
import {
  readTableFilter,
  readTableSort,
  writeTableFilter,
  writeTableSort,
  type SortColumn,
  type TableFilter,
  type TableSort,
} from "../shared/storage";
import { initialScrollRect } from "../shared/scrollRect";
import { ExportDialog, RowMenu } from "./screens";
import { useAppState, useController } from "../controller/react";
import { useAnalyticsFilter, useCellWork, useProjectPreference, useShownViewKey } from "./hooks";
import { countText } from "./numbers";
import type { RowMenuState } from "./RowMenu";
import { RANGE_LABELS } from "./stats";
import { copyText, exportRows, keyStop, nextSort, visibleRows, type TableStop } from "./table";
import { ROW_STOPS, TableRow, type RecheckEngine, type RowHandlers } from "./TableRow";

const FILTERS: { value: TableFilter; label: string }[] = [
  { value: "all", label: "Все запросы" },
  { value: "top10", label: "В ТОП-10" },
  { value: "up", label: "Выросли" },
  { value: "down", label: "Снизились" },
  { value: "errors", label: "С ошибками" },
  { value: "unchecked", label: "Без позиций" },
];

const COLUMNS: { engine: Engine; sort: SortColumn; label: string; mark: string; className: string }[] = [
  { engine: "frequency", sort: "frequency", label: "Частота", mark: "Ч", className: "col-frequency" },
  { engine: "yandex", sort: "yandex", label: "Яндекс", mark: "Я", className: "col-yandex" },
  { engine: "google", sort: "google", label: "Google", mark: "G", className: "col-google" },
];

const ROW_OVERSCAN = 18;
// The sticky header's height (.kw-header in report.css): the rows start below it in the scroller,
// and it covers the scroller's top edge.
const HEAD_HEIGHT = 28;

/** Through a hidden text field when the clipboard interface refuses. */
async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.className = "clipboard-field";
    document.body.append(field);
    field.select();
    const copied = document.execCommand("copy");
    field.remove();
    if (!copied) throw new Error("Не удалось скопировать запросы");
  }
}

function SortButton({ column, label, sort, onSort }: { column: SortColumn; label: string; sort: TableSort | null; onSort(column: SortColumn): void }) {
  const active = sort?.column === column;
  const Icon = !active ? ArrowUpDown : sort.descending ? ArrowDown : ArrowUp;
  const state = !active ? "" : sort.descending ? " (по убыванию)" : " (по возрастанию)";
  return (
    <button
      type="button"
      className={`sort-button${active ? " on" : ""}`}
      aria-label={`Сортировать: ${label}${state}`}
      title={`Сортировать: ${label}`}
      onClick={() => onSort(column)}
    >
      <Icon aria-hidden="true" size={12} />
    </button>
  );
}

function EmptyTable({ hasKeywords, onAdd }: { hasKeywords: boolean; onAdd(): void }) {
  if (hasKeywords) {
    return (
      <div className="kw-empty">
        <p className="kw-empty-title">Нет подходящих запросов</p>
        <p>Измените поиск или фильтр</p>
      </div>
    );
  }
  return (
    <div className="kw-empty">
      <p className="kw-empty-title">В проекте пока нет запросов</p>
      <p>Вставьте запросы списком — по одному на строку</p>
      <button type="button" className="button button-primary" onClick={onAdd}>
        <Plus aria-hidden="true" size={15} />
        <span>Добавить запросы</span>
      </button>
    </div>
  );
}

/** "Запросы и позиции": the toolbar, the sortable header and the virtualised rows. */
export function KeywordTable() {
  const controller = useController();
  const projectId = useAppState((state) => state.view.projectId);
  const view = useAppState((state) => state.view.view);
  const rows = useAppState((state) => state.view.detail.keywords);
  const selectedIds = useAppState((state) => state.view.selectedKeywords);
  const search = useAppState((state) => state.view.tableQuery);
  const density = useAppState((state) => state.ui.density);
  const options = useAppState((state) => state.settings.options);
  // Re-rendered with the followed checks and the listed jobs, from which the running job comes.
  useAppState((state) => state.checks.runState);
  useAppState((state) => state.checks.starting);
  useAppState((state) => state.checks.trackedJob);
  useAppState((state) => state.start.data.jobs);
  useAppState((state) => state.settings.loadedFor);
  const checkRuns = Boolean(controller.runningJob(projectId));
  const locked = controller.optionsLocked();
  const analytics = useAnalyticsFilter();
  const viewKey = useShownViewKey();
  const work = useCellWork();
  const [filter, setFilter] = useProjectPreference(projectId, readTableFilter, writeTableFilter);
  const [sort, setSort] = useProjectPreference(projectId, readTableSort, writeTableSort);
  const [menu, setMenu] = useState<RowMenuState | null>(null);
  const [exporting, setExporting] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = density === "compact" ? 18 : 32;

  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const visible = useMemo(() => visibleRows(rows, { filter, search, analytics, sort }), [rows, filter, search, analytics, sort]);

  useEffect(() => {
    controller.setVisibleRows(visible.length);
  }, [controller, visible.length]);

  useEffect(() => () => controller.setVisibleRows(0), [controller]);

  // Another search, filter or sort starts at the top. A table just drawn is there already, and
  // scrolling it would force a layout of the whole page before its first paint.
  const drawn = useRef(false);
  useEffect(() => {
    if (drawn.current) scroller.current?.scrollTo({ top: 0 });
    drawn.current = true;
  }, [search, filter, sort, analytics]);

  // The chart's filter belongs to the view it was picked in.
  const held = useAppState((state) => state.ui.analyticsFilter);
  useEffect(() => {
    if (held && held.viewKey !== viewKey) controller.setAnalyticsFilter(null);
  }, [controller, held, viewKey]);

  // Handlers read the newest state through a ref, so the memoised rows keep one handler object.
  const latest = useRef({ selectedIds, rows });
  latest.current = { selectedIds, rows };
  const handlers = useMemo<RowHandlers>(
    () => ({
      toggleSelected(id, on) {
        const now = latest.current.selectedIds;
        const next = on ? (now.includes(id) ? now : [...now, id]) : now.filter((item) => item !== id);
        controller.selectKeywords(next);
      },
      editKeyword(id) {
        void controller.openKeywordEditor(id);
      },
      recheck(id, engine) {
        void controller.queueRecheck(controller.state.view.projectId, id, engine);
      },
      openMenu(row, button) {
        setMenu({ row, button });
      },
    }),
    [controller],
  );
  const closeMenu = useCallback(() => setMenu(null), []);

  const allVisibleSelected = visible.length > 0 && visible.every((row) => selected.has(row.id));
  const toggleAllVisible = () => {
    const ids = new Set(visible.map((row) => row.id));
    if (allVisibleSelected) controller.selectKeywords(selectedIds.filter((id) => !ids.has(id)));
    else controller.selectKeywords([...selectedIds, ...visible.filter((row) => !selected.has(row.id)).map((row) => row.id)]);
  };

  const copy = async () => {
    const { text, count } = copyText(rows, visible, selected);
    try {
      await writeClipboard(text);
      controller.toast("ok", `Скопировано запросов: ${countText(count)}`);
    } catch (error) {
      controller.toast("error", error instanceof Error ? error.message : "Не удалось скопировать запросы");
    }
  };

  const addKeywords = () => controller.openDialog({ name: "add-keywords", projectId });
  const onSort = (column: SortColumn) => setSort(nextSort(sort, column));
  const engineOn = (engine: Engine) => options[engine];

  return (
    <section className="keyword-table" aria-label="Запросы и позиции">
      <div className="table-toolbar">
        <span className="toolbar-title">
          Запросы <span className="count">{countText(visible.length)}</span>
        </span>
        {selectedIds.length > 0 ? (
          <span className="selection-chip">
            <span>{`Выбрано ${countText(selectedIds.length)}`}</span>
            <button type="button" className="chip-clear" aria-label="Снять выделение" title="Снять выделение" onClick={() => controller.selectKeywords([])}>
              <X aria-hidden="true" size={12} />
            </button>
          </span>
        ) : null}
        <select className="table-filter" aria-label="Фильтр запросов" value={filter} onChange={(event) => setFilter(event.target.value as TableFilter)}>
          {FILTERS.map((item) => (
            <option key={item.value} value={item.value}>
              {item.label}
            </option>
          ))}
        </select>
        {analytics ? (
          <button
            type="button"
            className="analytics-chip"
            title="Сбросить фильтр распределения позиций"
            aria-label={`${analytics.engine === "yandex" ? "Я" : "G"} · ${RANGE_LABELS[analytics.range]}: сбросить фильтр распределения позиций`}
            onClick={() => controller.setAnalyticsFilter(null)}
          >
            <span>{`${analytics.engine === "yandex" ? "Я" : "G"} · ${RANGE_LABELS[analytics.range]}`}</span>
            <X aria-hidden="true" size={12} />
          </button>
        ) : null}
        <label className="table-search">
          <Search aria-hidden="true" size={13} />
          <input
            type="search"
            aria-label="Поиск по запросам"
            placeholder="Найти запрос"
            value={search}
            onChange={(event) => controller.setTableQuery(event.target.value)}
          />
        </label>
        <span className="toolbar-spacer" />
        <button
          type="button"
          className="icon-button"
          aria-label={selectedIds.length > 0 ? "Копировать выбранные запросы" : "Копировать запросы"}
          title={selectedIds.length > 0 ? "Копировать выбранные запросы" : "Копировать запросы"}
          onClick={() => void copy()}
        >
          <Copy aria-hidden="true" size={15} />
        </button>
        <button type="button" className="icon-button" aria-label="Экспорт таблицы в CSV" title="Экспорт таблицы в CSV" onClick={() => setExporting(true)}>
          <Download aria-hidden="true" size={15} />
        </button>
        <button type="button" className="button button-small" aria-label="Добавить запросы" title="Добавить запросы" onClick={addKeywords}>
          <Plus aria-hidden="true" size={13} />
          <span>Запросы</span>
        </button>
      </div>
      <div
        ref={scroller}
        className="kw-scroll"
        role="grid"
        aria-label="Запросы и позиции"
        aria-rowcount={visible.length + 1}
        style={{ "--number-digits": String(visible.length).length } as CSSProperties}
        data-frequency-on={options.frequency ? "on" : "off"}
        data-yandex-on={options.yandex ? "on" : "off"}
        data-google-on={options.google ? "on" : "off"}
      >
        <div role="rowgroup" className="kw-head">
          <div role="row" aria-rowindex={1} className="kw-row kw-header">
            <div role="columnheader" className="kw-cell col-check">
              <input type="checkbox" aria-label="Выбрать все видимые запросы" checked={allVisibleSelected} disabled={visible.length === 0} onChange={toggleAllVisible} />
            </div>
            <div role="columnheader" className="kw-cell col-number">
              №
            </div>
            <div role="columnheader" className="kw-cell col-phrase" aria-sort={sortState(sort, "phrase")}>
              <span>Запрос</span>
              <SortButton column="phrase" label="Запрос" sort={sort} onSort={onSort} />
            </div>
            {COLUMNS.map((column) => (
              <div
                key={column.engine}
                role="columnheader"
                className={`kw-cell ${column.className}${engineOn(column.engine) ? " engine-on" : ""}`}
                aria-sort={sortState(sort, column.sort)}
              >
                <button
                  type="button"
                  className={`column-toggle${engineOn(column.engine) ? " on" : ""}`}
                  aria-pressed={engineOn(column.engine)}
                  aria-label={`Проверять столбец ${column.label}`}
                  title={`${engineOn(column.engine) ? "Исключить из проверки:" : "Включить в проверку:"} ${column.label}`}
                  disabled={locked}
                  onClick={() => controller.toggleEngine(column.engine)}
                >
                  <span className="engine-mark" aria-hidden="true">
                    {column.mark}
                  </span>
                  <span aria-hidden="true">{column.label}</span>
                </button>
                <SortButton column={column.sort} label={column.label} sort={sort} onSort={onSort} />
              </div>
            ))}
          </div>
        </div>
        {visible.length === 0 ? (
          <EmptyTable hasKeywords={rows.length > 0} onAdd={addKeywords} />
        ) : (
          <TableBody
            scroller={scroller}
            visible={visible}
            rowHeight={rowHeight}
            selected={selected}
            showInactive={view === "current"}
            work={work}
            handlers={handlers}
          />
        )}
      </div>
      {menu ? (
        <Suspense fallback={null}>
          <RowMenu
            menu={menu}
            checkRuns={checkRuns}
            searchApi={options.searchMode === "search_api"}
            onEdit={(row) => handlers.editKeyword(row.id)}
            onRecheck={(row, engine: RecheckEngine) => handlers.recheck(row.id, engine)}
            onClose={closeMenu}
          />
        </Suspense>
      ) : null}
      {exporting ? (
        <Suspense fallback={null}>
          <ExportDialog rows={exportRows(rows, visible, selected)} fromSelection={selected.size > 0} onClose={() => setExporting(false)} />
        </Suspense>
      ) : null}
    </section>
  );
}

interface TableBodyProps {
  scroller: RefObject<HTMLDivElement | null>;
  visible: readonly KeywordRow[];
  rowHeight: number;
  selected: ReadonlySet<number>;
  showInactive: boolean;
  work: ReadonlyMap<string, CellActivity>;
  handlers: RowHandlers;
}

/** The rows in view and 18 beyond on each side; re-rendered alone while the table scrolls. */
function TableBody({ scroller, visible, rowHeight, selected, showInactive, work, handlers }: TableBodyProps) {
  // The body is one Tab stop whatever its length (so that what follows the table stays within
  // reach), and the arrows move that stop. Its row is always drawn: the focus is not lost when it
  // scrolls away, and Tab comes back into the table where the user left it.
  // A key's move is made on the newest stop (an update from the one before it), so keys are
  // taken in order however fast they come; `byKey` asks for the focus to follow.
  const [stop, setStop] = useState<TableStop & { byKey: boolean }>({ row: 0, column: 0, byKey: false });
  const stopRow = Math.min(stop.row, Math.max(0, visible.length - 1));
  const followed = useRef<TableStop | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const rangeExtractor = useDrawnStop(stopRow);
  const virtualizer = useVirtualizer({
    count: visible.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: ROW_OVERSCAN,
    // Offsets are the scroller's, so that a row scrolled to by the keys lands in the part of the
    // view the header leaves free, at either edge.
    scrollMargin: HEAD_HEIGHT,
    scrollPaddingStart: HEAD_HEIGHT,
    rangeExtractor,
    getItemKey: (index) => visible[index]?.id ?? index,
    initialRect: initialScrollRect(),
  });

  useEffect(() => {
    virtualizer.measure();
  }, [virtualizer, rowHeight]);

  // The focus follows each key's stop once, from the render that holds that stop. The list also
  // draws itself when its scroll settles, and that drawing's effects may run only after the next
  // key: they hold an older stop, which was followed already, and leave the key's own to it.
  useEffect(() => {
    if (!stop.byKey || followed.current === stop) return;
    const target = body.current?.querySelector<HTMLElement>(`[aria-rowindex="${stopRow + 2}"] [data-stop="${stop.column}"]`);
    if (!target) return;
    followed.current = stop;
    virtualizer.scrollToIndex(stopRow, { align: "auto" });
    target.focus({ preventScroll: true });
  });

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.metaKey || event.defaultPrevented) return;
    const bounds = {
      rows: visible.length,
      columns: ROW_STOPS,
      page: Math.max(1, Math.floor((scroller.current?.clientHeight ?? rowHeight) / rowHeight) - 2),
    };
    const ctrl = event.ctrlKey;
    if (!keyStop(stop, event.key, ctrl, bounds)) return;
    event.preventDefault();
    const key = event.key;
    setStop((now) => ({ ...(keyStop(now, key, ctrl, bounds) ?? now), byKey: true }));
  };

  return (
    <div
      ref={body}
      role="rowgroup"
      className="kw-body"
      style={{ height: virtualizer.getTotalSize() }}
      onKeyDown={onKeyDown}
      onFocus={(event) => {
        // A click or a Tab into the table puts the stop where the focus is.
        const index = Number(event.target.closest("[role=row]")?.getAttribute("aria-rowindex"));
        const column = Number(event.target.getAttribute("data-stop"));
        if (Number.isInteger(index) && index >= 2 && Number.isInteger(column) && event.target.hasAttribute("data-stop")) {
          const row = index - 2;
          setStop((now) => (now.row === row && now.column === column ? now : { row, column, byKey: false }));
        }
      }}
    >
      {virtualizer.getVirtualItems().map((item) => {
        const row = visible[item.index];
        return (
          <TableRow
            key={row.id}
            row={row}
            index={item.index}
            start={item.start - HEAD_HEIGHT}
            height={rowHeight}
            selected={selected.has(row.id)}
            showInactive={showInactive}
            frequencyWork={work.get(`${row.id}:frequency`)}
            yandexWork={work.get(`${row.id}:yandex`)}
            googleWork={work.get(`${row.id}:google`)}
            handlers={handlers}
            stop={item.index === stopRow ? stop.column : null}
          />
        );
      })}
    </div>
  );
}

function sortState(sort: TableSort | null, column: SortColumn): "ascending" | "descending" | undefined {
  if (sort?.column !== column) return undefined;
  return sort.descending ? "descending" : "ascending";
}

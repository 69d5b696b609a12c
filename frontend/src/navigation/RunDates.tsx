import { useVirtualizer } from "@tanstack/react-virtual";
import { useDrawnStop } from "../ui/drawnStop";
import { listKeyTarget } from "../shared/listKeys";
import { Ellipsis, LoaderCircle, StickyNote, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { filterName } from "../shared/nameFilter";
import { dateText, runHasProblems, runningCheckTooltip, runSources, runStateWord, runTitle, runTooltip } from "../shared/runTexts";
import { initialScrollRect } from "../shared/scrollRect";
import { useAppState, useController } from "../controller/react";
import { ContextMenu, type MenuAt } from "./ContextMenu";
import { datePoints, selectedPoint, type DatePoint } from "./dates";
import { DATE_MENU_BOX } from "./menus";

const OVERSCAN = 5;

function sourceMarks(point: DatePoint): string {
  return `${point.hasYandex ? "Я" : ""}${point.hasGoogle ? " G" : ""}${point.hasFrequency ? " Ч" : ""}`.trim();
}

interface MenuState {
  point: DatePoint;
  at: MenuAt;
}

/** The open project's check dates, newest first; the running check's run on top until it is in the history. */
export function RunDates() {
  const controller = useController();
  const history = useAppState((state) => state.view.detail.history);
  const projectId = useAppState((state) => state.view.projectId);
  const checkId = useAppState((state) => state.view.checkId);
  const view = useAppState((state) => state.view.view);
  const run = useAppState((state) => state.checks.runState[state.view.projectId]);
  const density = useAppState((state) => state.ui.density);
  const showSources = useAppState((state) => state.ui.historySources);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const points = useMemo(() => datePoints(history, run), [history, run]);
  const selected = selectedPoint(points, view, checkId, run?.checkId ?? "");

  // The list is one Tab stop whatever the number of runs, as the tree is: the run last focused,
  // else the selected one, else the newest. That row is always drawn. The rest is reached with
  // the arrows, PageUp and PageDown, Home and End; a row's note and actions through its menu.
  const [focusedId, setFocusedId] = useState("");
  const stopIndex = useMemo(() => {
    const at = focusedId ? points.findIndex((point) => point.checkId === focusedId) : -1;
    if (at >= 0) return at;
    return Math.max(0, points.findIndex((point) => point.checkId === selected));
  }, [points, focusedId, selected]);
  const rangeExtractor = useDrawnStop(stopIndex);
  // A key moved to a row that is drawn only after the scroll: it takes the focus once drawn.
  const focusWanted = useRef("");

  const rowHeight = density === "comfortable" ? 28 : 24;
  const virtualizer = useVirtualizer({
    count: points.length,
    rangeExtractor,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: OVERSCAN,
    getItemKey: (index) => points[index]?.checkId ?? index,
    initialRect: initialScrollRect(),
  });
  useEffect(() => {
    virtualizer.measure();
  }, [rowHeight, virtualizer]);
  const selectedIndex = points.findIndex((point) => point.checkId === selected);
  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: "auto" });
  }, [selected, selectedIndex, virtualizer]);

  useLayoutEffect(() => {
    const id = focusWanted.current;
    if (!id) return;
    const row = scroller.current?.querySelector<HTMLElement>(`.run-row[data-check="${CSS.escape(id)}"]`);
    if (!row) return;
    focusWanted.current = "";
    row.focus();
  });

  const closeMenu = useCallback(() => setMenu(null), []);
  const openMenu = (event: MouseEvent<HTMLElement>, point: DatePoint, fromButton: boolean) => {
    event.preventDefault();
    event.stopPropagation();
    const target = event.currentTarget;
    if (fromButton) {
      const box = target.getBoundingClientRect();
      setMenu({ point, at: { x: box.left, y: box.bottom, returnTo: target } });
    } else {
      setMenu({ point, at: { x: event.clientX, y: event.clientY, returnTo: target.querySelector<HTMLElement>(".run-row") } });
    }
  };
  const onListKey = (event: KeyboardEvent<HTMLElement>) => {
    const row = (event.target as HTMLElement).closest<HTMLElement>(".run-row");
    const at = row ? points.findIndex((point) => point.checkId === row.dataset.check) : -1;
    if (row && at >= 0 && (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) && !event.altKey && !event.ctrlKey && !event.metaKey) {
      // The actions of the run, under its actions button; the running check has none.
      event.preventDefault();
      if (points[at].running) return;
      const button = row.parentElement?.querySelector<HTMLElement>(".date-menu-button");
      const box = (button ?? row).getBoundingClientRect();
      setMenu({ point: points[at], at: { x: box.left, y: box.bottom, returnTo: row } });
      return;
    }
    const page = Math.floor((scroller.current?.clientHeight ?? 0) / rowHeight) - 1;
    const next = listKeyTarget(event.key, event.altKey || event.ctrlKey || event.metaKey || event.shiftKey, at, points.length, page);
    if (next === null) return;
    event.preventDefault();
    const id = points[next].checkId;
    focusWanted.current = id;
    setFocusedId(id);
    virtualizer.scrollToIndex(next, { align: "auto" });
    const drawn = scroller.current?.querySelector<HTMLElement>(`.run-row[data-check="${CSS.escape(id)}"]`);
    if (drawn) {
      focusWanted.current = "";
      drawn.focus();
    }
  };
  const annotate = (point: DatePoint, focus: "label" | "note") => controller.openDialog({ name: "annotate", projectId, checkId: point.checkId, focus });

  if (points.length === 0) {
    return (
      <div className="dates-list" ref={scroller}>
        <p className="list-note">{projectId ? "Даты появятся после первой проверки" : "Выберите проект"}</p>
      </div>
    );
  }
  return (
    <div className="dates-list" ref={scroller}>
      <div
        className="date-rows"
        role="list"
        aria-label="Даты проверок"
        style={{ height: virtualizer.getTotalSize() }}
        onKeyDown={onListKey}
        onFocus={(event) => {
          const id = (event.target as HTMLElement).dataset.check;
          if (id !== undefined && id !== focusedId) setFocusedId(id);
        }}
      >
        {virtualizer.getVirtualItems().map((item) => {
          const point = points[item.index];
          const isSelected = point.checkId === selected;
          const title = runTitle(point);
          const tabIndex = item.index === stopIndex ? 0 : -1;
          if (point.running && run) {
            return (
              <div key={item.key} role="listitem" className="date-row" style={{ transform: `translateY(${item.start}px)` }}>
                <button
                  type="button"
                  className={`run-row running${isSelected ? " selected" : ""}`}
                  data-check={point.checkId}
                  tabIndex={tabIndex}
                  aria-current={isSelected ? "true" : undefined}
                  disabled={!projectId}
                  title={`${dateText(point.checkedAt)} · Текущая проверка · ${runningCheckTooltip(run)}`}
                  onClick={() => void controller.openView(projectId, point.checkId, "current")}
                >
                  <span className="row-text">{title}</span>
                  <LoaderCircle aria-hidden="true" size={13} className="spin run-spinner" />
                </button>
              </div>
            );
          }
          const problems = runHasProblems(point);
          return (
            <div
              key={item.key}
              role="listitem"
              className="date-row"
              style={{ transform: `translateY(${item.start}px)` }}
              onContextMenu={(event) => openMenu(event, point, false)}
            >
              <button
                type="button"
                className={`run-row${isSelected ? " selected" : ""}${problems ? " problem" : ""}`}
                data-check={point.checkId}
                tabIndex={tabIndex}
                aria-current={isSelected ? "true" : undefined}
                title={runTooltip(point)}
                onClick={() => void controller.openView(projectId, point.checkId, "history")}
              >
                <span className="row-text">{title}</span>
                {problems ? (
                  <span className="run-problem">
                    <TriangleAlert aria-hidden="true" size={13} />
                    <span className="sr-only">{runStateWord(point)}</span>
                  </span>
                ) : null}
                {showSources ? (
                  <span className="run-sources" title={runSources(point)}>
                    {sourceMarks(point)}
                  </span>
                ) : null}
              </button>
              {point.note ? (
                <button
                  type="button"
                  className="icon-button date-action"
                  tabIndex={-1}
                  aria-label={`Заметка к ${title}`}
                  title={filterName(point.note)}
                  onClick={() => annotate(point, "note")}
                >
                  <StickyNote aria-hidden="true" size={13} />
                </button>
              ) : null}
              <button
                type="button"
                className="icon-button date-action date-menu-button"
                tabIndex={-1}
                aria-label={`Действия проверки: ${title}`}
                title="Название, заметка и корзина"
                aria-haspopup="menu"
                aria-expanded={menu?.point.checkId === point.checkId}
                onClick={(event) => openMenu(event, point, true)}
              >
                <Ellipsis aria-hidden="true" size={13} />
              </button>
            </div>
          );
        })}
      </div>
      {menu ? (
        <ContextMenu
          label={`Действия проверки: ${runTitle(menu.point)}`}
          at={menu.at}
          box={DATE_MENU_BOX}
          items={[
            { label: "Изменить подпись", onSelect: () => annotate(menu.point, "label") },
            { label: "Заметка", onSelect: () => annotate(menu.point, "note") },
            {
              label: "В корзину",
              danger: true,
              onSelect: () =>
                controller.openDialog({ name: "trash-confirm", trashTarget: { kind: "check", projectId, checkId: menu.point.checkId, title: runTitle(menu.point) } }),
            },
          ]}
          onClose={closeMenu}
        />
      ) : null}
    </div>
  );
}

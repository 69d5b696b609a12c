import { useVirtualizer } from "@tanstack/react-virtual";
import { moveFocusAmong } from "../shared/listKeys";
import { Ellipsis, LoaderCircle, StickyNote, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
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

  const rowHeight = density === "comfortable" ? 28 : 24;
  const virtualizer = useVirtualizer({
    count: points.length,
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
        onKeyDown={(event) => moveFocusAmong(event, event.currentTarget, ".run-row")}
      >
        {virtualizer.getVirtualItems().map((item) => {
          const point = points[item.index];
          const isSelected = point.checkId === selected;
          const title = runTitle(point);
          if (point.running && run) {
            return (
              <div key={item.key} role="listitem" className="date-row" style={{ transform: `translateY(${item.start}px)` }}>
                <button
                  type="button"
                  className={`run-row running${isSelected ? " selected" : ""}`}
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

import { useEffect, useRef, type KeyboardEvent } from "react";
import type { KeywordRow } from "../api/types";
import { chooseMenuItem, returnMenuFocus } from "../ui/menuFocus";
import type { RecheckEngine } from "./TableRow";

export interface RowMenuState {
  row: KeywordRow;
  /** The menu button, which gets the focus back. */
  button: HTMLElement;
}

interface RowMenuProps {
  menu: RowMenuState;
  /** A check of the project runs: re-checks go into the queue. */
  checkRuns: boolean;
  searchApi: boolean;
  onEdit(row: KeywordRow): void;
  onRecheck(row: KeywordRow, engine: RecheckEngine): void;
  onClose(): void;
}

const MENU_WIDTH = 230;
const MENU_HEIGHT = 125;

/** Where the menu stands: at its button, but never past the window's right or bottom edge. */
export function menuPosition(button: DOMRect, windowWidth: number, windowHeight: number): { left: number; top: number } {
  return {
    left: Math.max(0, Math.min(button.left, windowWidth - MENU_WIDTH)),
    top: Math.max(0, Math.min(button.bottom, windowHeight - MENU_HEIGHT)),
  };
}

/** The row's actions: edit the phrase, or check one of its cells again. */
export function RowMenu({ menu, checkRuns, searchApi, onEdit, onRecheck, onClose }: RowMenuProps) {
  const element = useRef<HTMLDivElement>(null);
  const { row } = menu;
  const position = menuPosition(menu.button.getBoundingClientRect(), window.innerWidth, window.innerHeight);

  useEffect(() => {
    element.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
    // Any click closes the menu, also one on an item (after its action) or outside the page's rows.
    const close = () => onClose();
    const timer = window.setTimeout(() => document.addEventListener("click", close), 0);
    const escape = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    document.addEventListener("keydown", escape);
    window.addEventListener("resize", close);
    const button = menu.button;
    const own = element.current;
    // The rows are drawn apart from the menu's state: its button is marked here.
    button.setAttribute("aria-expanded", "true");
    return () => {
      button.setAttribute("aria-expanded", "false");
      window.clearTimeout(timer);
      document.removeEventListener("click", close);
      document.removeEventListener("keydown", escape);
      window.removeEventListener("resize", close);
      returnMenuFocus(button, own);
    };
  }, [menu.button, onClose]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    const items = [...(element.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      event.key === "Home" ? 0 : event.key === "End" ? items.length - 1 : event.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  };

  const recheckTitle = (frequency: boolean) =>
    checkRuns
      ? "Добавить этот запрос в очередь перепроверки"
      : frequency
        ? "Перепроверить только частотность этого запроса"
        : "Перепроверить только этот запрос";
  const googleBlocked = searchApi;

  return (
    <div
      ref={element}
      className="row-menu"
      role="menu"
      aria-label={`Действия запроса: ${row.phrase}`}
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
    >
      <button type="button" role="menuitem" onClick={() => chooseMenuItem(menu.button, onClose, () => onEdit(row))}>
        Изменить запрос
      </button>
      <button type="button" role="menuitem" disabled={!row.active} title={recheckTitle(true)} onClick={() => chooseMenuItem(menu.button, onClose, () => onRecheck(row, "frequency"))}>
        Перепроверить частотность
      </button>
      <button type="button" role="menuitem" disabled={!row.active} title={recheckTitle(false)} onClick={() => chooseMenuItem(menu.button, onClose, () => onRecheck(row, "yandex"))}>
        Перепроверить в Яндексе
      </button>
      <button
        type="button"
        role="menuitem"
        disabled={!row.active || googleBlocked}
        title={googleBlocked ? "Для Google выберите живую выдачу в настройках" : recheckTitle(false)}
        onClick={() => chooseMenuItem(menu.button, onClose, () => onRecheck(row, "google"))}
      >
        Перепроверить в Google
      </button>
    </div>
  );
}

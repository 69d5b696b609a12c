import { useEffect, useRef, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { chooseMenuItem, returnMenuFocus } from "../ui/menuFocus";
import { menuPlace, type MenuBox } from "./menus";

export interface MenuItem {
  label: string;
  danger?: boolean;
  onSelect(): void;
}

export interface MenuAt {
  x: number;
  y: number;
  /** Gets the focus back when the menu closes (the menu button, or the row's button). */
  returnTo: HTMLElement | null;
}

interface ContextMenuProps {
  label: string;
  at: MenuAt;
  box: MenuBox;
  items: readonly MenuItem[];
  onClose(): void;
}

/** A menu at the pointer or its button, kept inside the window; any click, Escape or leaving the window closes it. */
export function ContextMenu({ label, at, box, items, onClose }: ContextMenuProps) {
  const element = useRef<HTMLDivElement>(null);
  const place = menuPlace(at.x, at.y, window.innerWidth, window.innerHeight, box);

  useEffect(() => {
    element.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const close = () => onClose();
    // The click that opened the menu must not close it again.
    const timer = window.setTimeout(() => document.addEventListener("click", close), 0);
    const escape = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("keydown", escape);
    document.addEventListener("contextmenu", close, true);
    window.addEventListener("blur", close);
    window.addEventListener("resize", close);
    const returnTo = at.returnTo;
    const own = element.current;
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("click", close);
      document.removeEventListener("keydown", escape);
      document.removeEventListener("contextmenu", close, true);
      window.removeEventListener("blur", close);
      window.removeEventListener("resize", close);
      returnMenuFocus(returnTo, own);
    };
  }, [at.returnTo, onClose]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    const list = [...(element.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const index = list.indexOf(document.activeElement as HTMLElement);
    const next =
      event.key === "Home" ? 0 : event.key === "End" ? list.length - 1 : event.key === "ArrowDown" ? (index + 1) % list.length : (index - 1 + list.length) % list.length;
    list[next]?.focus();
  };

  // In the page's body: no scrolling or clipping box of the lists holds it.
  return createPortal(
    <div ref={element} className="context-menu" role="menu" aria-label={label} style={{ left: place.left, top: place.top }} onKeyDown={onKeyDown}>
      {items.map((item) => (
        <button key={item.label} type="button" role="menuitem" className={item.danger ? "danger" : undefined} onClick={() => chooseMenuItem(at.returnTo, onClose, () => item.onSelect())}>
          {item.label}
        </button>
      ))}
    </div>,
    document.body,
  );
}

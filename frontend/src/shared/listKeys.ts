import type { KeyboardEvent } from "react";

/**
 * Up and Down move the focus to the previous or next item of a list (Home and End to its first
 * and last drawn item); `selector` names the item controls inside `container`. Returns whether
 * the key was used.
 */
export function moveFocusAmong(event: KeyboardEvent<HTMLElement>, container: HTMLElement | null, selector: string): boolean {
  if (!container || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return false;
  if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return false;
  const items = [...container.querySelectorAll<HTMLElement>(selector)].filter((item) => !item.hasAttribute("disabled"));
  if (items.length === 0) return false;
  const at = items.findIndex((item) => item === document.activeElement || item.contains(document.activeElement));
  let next: number;
  if (event.key === "Home") next = 0;
  else if (event.key === "End") next = items.length - 1;
  else if (at < 0) next = 0;
  else next = Math.max(0, Math.min(items.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)));
  event.preventDefault();
  items[next].focus();
  return true;
}

/**
 * The item a key moves to in a list of `count` items, from item `at` (−1 for none): Up and Down
 * one item, PageUp and PageDown `page` items, Home and End the first and the last; null for
 * other keys (or with a modifier) and for an empty list. For lists that draw only some items.
 */
export function listKeyTarget(key: string, modified: boolean, at: number, count: number, page: number): number | null {
  if (modified || count <= 0) return null;
  const last = count - 1;
  const step = Math.max(1, page);
  const from = Math.max(0, Math.min(last, at));
  switch (key) {
    case "ArrowDown":
      return at < 0 ? 0 : Math.min(last, from + 1);
    case "ArrowUp":
      return at < 0 ? 0 : Math.max(0, from - 1);
    case "PageDown":
      return Math.min(last, from + step);
    case "PageUp":
      return Math.max(0, from - step);
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

/**
 * The tab a key moves to in a row of `count` tabs from tab `at`: Left and Right one tab, wrapping
 * round, Home and End the first and the last; null for other keys or with a modifier.
 */
export function tabListTarget(key: string, modified: boolean, at: number, count: number): number | null {
  if (modified || count <= 0) return null;
  const from = Math.max(0, Math.min(count - 1, at));
  switch (key) {
    case "ArrowRight":
      return (from + 1) % count;
    case "ArrowLeft":
      return (from - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

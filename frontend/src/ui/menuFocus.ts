// The one focus rule of every menu (the tree's, the dates', the table rows'): the focus goes back
// to what opened the menu, but never away from a sheet that an item opened.

/**
 * An item was chosen: the focus goes back to the opener before the item acts, so that a sheet the
 * item opens takes it from there (and hands it back there on closing); then the menu closes.
 */
export function chooseMenuItem(opener: HTMLElement | null, close: () => void, act: () => void): void {
  if (opener?.isConnected) opener.focus();
  close();
  act();
}

/** The menu is gone: its opener gets the focus back unless the focus moved on (into a sheet, or where a click put it). */
export function returnMenuFocus(opener: HTMLElement | null, menu: HTMLElement | null): void {
  const active = document.activeElement;
  if (opener?.isConnected && (!active || active === document.body || Boolean(menu?.contains(active)))) opener.focus();
}

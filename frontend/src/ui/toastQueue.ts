// Notices at the bottom right: at most three at once, each gone after TOAST_MS.
import { filterName } from "../shared/nameFilter";

export const TOAST_MS = 3600;

export type ToastTone = "ok" | "error";

export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}

let made = 0;

export function makeToast(tone: ToastTone, text: string): Toast {
  // Steps of 1/1024 are exact in a double until the year 2109: an id never rounds up to the next
  // millisecond's, and 1,024 toasts in a row never share one, so closing one never closes another.
  const fraction = (made++ % 1024) / 1024;
  return { id: Date.now() + fraction, tone, text: filterName(text) };
}

/** The new toast after the last two shown; older ones drop out. */
export function pushToast(list: readonly Toast[], toast: Toast): Toast[] {
  return [...list.slice(-2), toast];
}

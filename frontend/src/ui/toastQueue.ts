// Notices at the bottom right: at most three at once, each gone after TOAST_MS.
import { filterName } from "../shared/nameFilter";

export const TOAST_MS = 3600;

export type ToastTone = "ok" | "error";

export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}

export function makeToast(tone: ToastTone, text: string): Toast {
  return { id: Date.now() + Math.random(), tone, text: filterName(text) };
}

/** The new toast after the last two shown; older ones drop out. */
export function pushToast(list: readonly Toast[], toast: Toast): Toast[] {
  return [...list.slice(-2), toast];
}

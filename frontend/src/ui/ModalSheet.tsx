import { LoaderCircle, X } from "lucide-react";
import { createContext, useContext, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";

interface ModalSheetProps {
  title: string;
  subtitle?: string;
  /** Asked to close (Escape, the close button, a press outside); the dialog may refuse. */
  onClose: () => void;
  children: ReactNode;
  /** The close button's name and tooltip, a spinner on it, or the button disabled. */
  closeLabel?: string;
  closeTitle?: string;
  closing?: boolean;
  closeDisabled?: boolean;
  /** The sheet holds typed input not yet saved: a stray press outside must not throw it away. */
  holdsInput?: boolean;
}

/** The forms of the sheet that hold unsaved input (useHeldInput), and what to tell when they change. */
interface HeldForms {
  forms: Set<symbol>;
  changed: () => void;
}
const HeldInputs = createContext<HeldForms | null>(null);

/**
 * Told whenever an open sheet starts or stops holding typed input (and, as not holding, when it
 * closes): the page waits with replacing what such a sheet shows. Each sheet tells under its own key.
 */
export const SheetInputReport = createContext<((sheet: symbol, held: boolean) => void) | null>(null);

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "a[href]",
].join(",");

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.closest("[hidden]"));
}

/** The sheet that keys go to: the last one opened (the feedback dialog can stand over settings). */
function isTopSheet(panel: HTMLElement): boolean {
  const sheets = document.querySelectorAll("[role=dialog][aria-modal=true]");
  return sheets[sheets.length - 1] === panel;
}

/** Tab and Shift+Tab walk the panel's controls in a ring; from outside the panel they enter it. */
function cycleFocus(panel: HTMLElement, back: boolean): void {
  const items = focusables(panel);
  if (items.length === 0) {
    panel.focus();
    return;
  }
  const index = items.indexOf(document.activeElement as HTMLElement);
  const next = back ? (index <= 0 ? items[items.length - 1] : items[index - 1]) : index === -1 || index === items.length - 1 ? items[0] : items[index + 1];
  next.focus();
}

/**
 * The rest of the page leaves the keyboard's and assistive technology's reach while a sheet is
 * open: every sibling on the way from the layer up to the body becomes inert. The toasts stay, so
 * that they are still announced. Gives back what undoes it.
 */
function makeRestInert(layer: HTMLElement): () => void {
  const made: HTMLElement[] = [];
  for (let node: HTMLElement | null = layer; node && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement?.children ?? []) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      if (sibling.hasAttribute("aria-live") || sibling.tagName === "SCRIPT") continue;
      sibling.inert = true;
      made.push(sibling);
    }
  }
  return () => {
    for (const element of made) element.inert = false;
  };
}

// The open sheets, the last opened on top: only the top one's surroundings are inert, also while
// one sheet replaces another (the old one's clean-up may come after the new one opened).
const openLayers: HTMLElement[] = [];
let undoInert: () => void = () => undefined;

function updateInert(): void {
  undoInert();
  const top = openLayers.at(-1);
  undoInert = top ? makeRestInert(top) : () => undefined;
}

/**
 * Where the focus goes when the sheet closes: back to its opener, or, when the opener is gone (a
 * project or run moved to the trash), to the control that took its place in the nearest part of
 * the page that is still there (the tree, the dates list, the sidebar).
 */
interface FocusHome {
  opener: HTMLElement | null;
  /** Where the opener stood on the screen. */
  at: { x: number; y: number };
  places: HTMLElement[];
}

function focusHome(opener: HTMLElement | null): FocusHome {
  const places: HTMLElement[] = [];
  for (let node = opener?.parentElement ?? null; node && node !== document.body; node = node.parentElement) {
    if (node.matches("[role=list],[role=tree],[role=grid],[role=table],aside,nav,main,header,.sidebar,.main-column")) places.push(node);
  }
  const box = opener?.getBoundingClientRect();
  return { opener, at: box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : { x: 0, y: 0 }, places };
}

/** The opener, or the control of the nearest remaining place that now stands closest to where it stood. */
function returnFocus(home: FocusHome): void {
  if (home.opener?.isConnected) {
    home.opener.focus();
    return;
  }
  for (const place of home.places) {
    if (!place.isConnected) continue;
    let best: HTMLElement | null = null;
    let bestDistance = Infinity;
    for (const item of focusables(place)) {
      const box = item.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const distance = Math.abs(box.top + box.height / 2 - home.at.y) * 4 + Math.abs(box.left + box.width / 2 - home.at.x);
      if (distance < bestDistance) {
        best = item;
        bestDistance = distance;
      }
    }
    if (best) {
      best.focus();
      return;
    }
  }
}

/** The frame of every dialog: a side panel over a dimmed layer. */
export function ModalSheet({ title, subtitle, onClose, children, closeLabel, closeTitle, closing, closeDisabled, holdsInput = false }: ModalSheetProps) {
  const titleId = useId();
  const subtitleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const pressedOutside = useRef(false);
  const layer = useRef<HTMLDivElement>(null);
  const report = useContext(SheetInputReport);
  const [sheetKey] = useState(() => Symbol("sheet"));
  const holds = useRef(holdsInput);
  holds.current = holdsInput;
  const told = useRef(false);
  const shown = useRef(false);
  const [heldForms] = useState<HeldForms>(() => ({
    forms: new Set<symbol>(),
    changed: () => undefined,
  }));
  heldForms.changed = () => {
    // A form's clean-up after the sheet's own (it closes) tells nothing more.
    const held = shown.current && (holds.current || heldForms.forms.size > 0);
    if (held === told.current) return;
    told.current = held;
    report?.(sheetKey, held);
  };
  useLayoutEffect(() => heldForms.changed(), [heldForms, holdsInput]);
  useLayoutEffect(() => {
    shown.current = true;
    heldForms.changed();
    return () => {
      shown.current = false;
      heldForms.changed();
    };
  }, [heldForms]);

  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const home = focusHome(document.activeElement instanceof HTMLElement ? document.activeElement : null);
    const element = panel.current;
    if (!element) return;
    const own = layer.current;
    if (own) openLayers.push(own);
    updateInert();
    if (!element.contains(document.activeElement)) {
      const autofocus = element.querySelector<HTMLElement>("[data-autofocus]");
      (autofocus ?? focusables(element).find((item) => !item.classList.contains("sheet-close")) ?? element).focus();
    }
    // Keys are taken at the document: with the focused control gone (a button disabled while it
    // works, a list closed) the focus is on the page's body, and Escape and Tab must still work.
    // Controls that use Escape themselves (the region list) stop it before it gets here.
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.defaultPrevented || !isTopSheet(element)) return;
      if (event.key === "Escape") {
        event.preventDefault();
        close.current();
      } else if (event.key === "Tab") {
        event.preventDefault();
        cycleFocus(element, event.shiftKey);
      }
    };
    // The focus back into the panel when its control went away (removed or disabled).
    let check = 0;
    const recover = () => {
      window.clearTimeout(check);
      check = window.setTimeout(() => {
        const active = document.activeElement;
        if (element.isConnected && isTopSheet(element) && (!active || active === document.body)) element.focus();
      }, 0);
    };
    const watcher = new MutationObserver(recover);
    watcher.observe(element, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
    element.addEventListener("focusout", recover);
    document.addEventListener("keydown", onKey);
    return () => {
      window.clearTimeout(check);
      watcher.disconnect();
      element.removeEventListener("focusout", recover);
      document.removeEventListener("keydown", onKey);
      const at = own ? openLayers.indexOf(own) : -1;
      if (at >= 0) openLayers.splice(at, 1);
      updateInert();
      returnFocus(home);
      // The opener may go only with the reload the sheet's action started: the focus follows
      // it once, unless the user put the focus somewhere meanwhile.
      const focused = document.activeElement;
      const follow = new MutationObserver(() => {
        const active = document.activeElement;
        if (active && active !== document.body && active !== focused) {
          follow.disconnect();
        } else if (!focused || !focused.isConnected) {
          follow.disconnect();
          returnFocus({ ...home, opener: null });
        }
      });
      follow.observe(document.body, { subtree: true, childList: true });
      window.setTimeout(() => follow.disconnect(), 5000);
    };
  }, []);

  return (
    <div
      ref={layer}
      className="sheet-layer"
      onPointerDown={(event) => {
        pressedOutside.current = event.target === event.currentTarget && !holdsInput && heldForms.forms.size === 0;
      }}
      onClick={(event) => {
        if (pressedOutside.current && event.target === event.currentTarget) onClose();
        pressedOutside.current = false;
      }}
    >
      <div
        ref={panel}
        className="sheet"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={subtitle ? subtitleId : undefined}
        tabIndex={-1}
      >
        <div className="sheet-header">
          <div className="sheet-titles">
            <h2 id={titleId}>{title}</h2>
            {subtitle ? <p id={subtitleId}>{subtitle}</p> : null}
          </div>
          <button
            type="button"
            className="icon-button sheet-close"
            aria-label={closeLabel ?? "Закрыть панель"}
            title={closeTitle ?? "Закрыть"}
            disabled={closeDisabled}
            onClick={onClose}
          >
            {closing ? <LoaderCircle aria-hidden="true" size={18} className="spin" /> : <X aria-hidden="true" size={18} />}
          </button>
        </div>
        <div className="sheet-body">
          <HeldInputs.Provider value={heldForms}>{children}</HeldInputs.Provider>
        </div>
      </div>
    </div>
  );
}

/**
 * A form inside a sheet says whether it holds input that differs from what is saved. Kept in a
 * set the sheet reads when pressed outside; set in the commit of the keystroke itself, so that
 * a press right after typing already finds it.
 */
export function useHeldInput(held: boolean): void {
  const sheet = useContext(HeldInputs);
  const [id] = useState(() => Symbol("form"));
  useLayoutEffect(() => {
    if (!sheet) return;
    if (held) sheet.forms.add(id);
    else sheet.forms.delete(id);
    sheet.changed();
    return () => {
      sheet.forms.delete(id);
      sheet.changed();
    };
  }, [sheet, held, id]);
}

import { LoaderCircle, X } from "lucide-react";
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";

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
}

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

/** The frame of every dialog: a side panel over a dimmed layer. */
export function ModalSheet({ title, subtitle, onClose, children, closeLabel, closeTitle, closing, closeDisabled }: ModalSheetProps) {
  const titleId = useId();
  const subtitleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const pressedOutside = useRef(false);

  useEffect(() => {
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const element = panel.current;
    if (element && !element.contains(document.activeElement)) {
      const autofocus = element.querySelector<HTMLElement>("[data-autofocus]");
      (autofocus ?? focusables(element).find((item) => !item.classList.contains("sheet-close")) ?? element).focus();
    }
    return () => {
      if (returnTo && returnTo.isConnected) returnTo.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    const items = focusables(panel.current);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const index = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? index <= 0 ? items[items.length - 1] : items[index - 1]
      : index === -1 || index === items.length - 1 ? items[0] : items[index + 1];
    event.preventDefault();
    next.focus();
  };

  return (
    <div
      className="sheet-layer"
      onPointerDown={(event) => {
        pressedOutside.current = event.target === event.currentTarget;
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
        onKeyDown={onKeyDown}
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
        <div className="sheet-body">{children}</div>
      </div>
    </div>
  );
}

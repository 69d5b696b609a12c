import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { splitterDrag, splitterKey, type SplitterRange } from "./layout";

interface SplitterProps {
  label: string;
  /** "vertical" for the line between the sidebar and the main column. */
  orientation: "vertical" | "horizontal";
  range: SplitterRange;
  defaultValue: number;
  /** The band it sizes lies above it, so dragging upwards makes it larger. */
  growsUp?: boolean;
  onChange: (value: number) => void;
  className?: string;
}

const RESIZING = "layout-resizing";

export function Splitter({ label, orientation, range, defaultValue, growsUp = false, onChange, className }: SplitterProps) {
  const drag = useRef<{ pointer: number; start: number; value: number } | null>(null);
  const axis = (event: PointerEvent) => (orientation === "vertical" ? event.clientX : event.clientY);

  const end = (event: PointerEvent<HTMLDivElement>) => {
    if (!drag.current || drag.current.pointer !== event.pointerId) return;
    drag.current = null;
    document.body.classList.remove(RESIZING);
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  };

  return (
    <div
      role="separator"
      tabIndex={0}
      className={`splitter splitter-${orientation}${className ? ` ${className}` : ""}`}
      aria-label={label}
      aria-orientation={orientation}
      aria-valuemin={range.min}
      aria-valuemax={range.max}
      aria-valuenow={range.value}
      title={`${label}: перетяните разделитель. Двойной щелчок — исходный размер.`}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.currentTarget.setPointerCapture(event.pointerId);
        drag.current = { pointer: event.pointerId, start: axis(event), value: range.value };
        document.body.classList.add(RESIZING);
      }}
      onPointerMove={(event) => {
        const d = drag.current;
        if (!d || d.pointer !== event.pointerId) return;
        const value = splitterDrag(d.value, axis(event) - d.start, range.min, range.max, growsUp);
        if (value !== range.value) onChange(value);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onKeyDown={(event: KeyboardEvent<HTMLDivElement>) => {
        const value = splitterKey(event.key, range.value, range.min, range.max, growsUp);
        if (value === null) return;
        event.preventDefault();
        onChange(value);
      }}
      onDoubleClick={() => onChange(defaultValue)}
    />
  );
}

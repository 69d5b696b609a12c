import { Clock3, History, TriangleAlert } from "lucide-react";
import { memo, type KeyboardEvent } from "react";
import type { KeywordRow } from "../api/types";
import type { CellActivity } from "../state/cellActivity";
import { keywordDotColour, type SearchEngine } from "./cells";
import { frequencyCellView, positionCellView, type CellView } from "./cellView";

export type RecheckEngine = SearchEngine | "frequency";

export interface RowHandlers {
  toggleSelected(id: number, on: boolean): void;
  editKeyword(id: number): void;
  recheck(id: number, engine: RecheckEngine): void;
  openMenu(row: KeywordRow, button: HTMLElement): void;
}

interface TableRowProps {
  row: KeywordRow;
  index: number;
  start: number;
  height: number;
  selected: boolean;
  showInactive: boolean;
  frequencyWork: CellActivity | undefined;
  yandexWork: CellActivity | undefined;
  googleWork: CellActivity | undefined;
  handlers: RowHandlers;
  /** The column holding the table's one Tab stop when it is in this row. */
  stop: number | null;
}

/** The places the arrows move between in a row: check box, №, phrase, its menu, the three cells. */
export const ROW_STOPS = 7;

function tabStop(stop: number | null, column: number): 0 | -1 {
  return stop === column ? 0 : -1;
}

/** Enter or Space on the cell itself (not on a control inside it) does what the pointer does. */
function onPress(action: (() => void) | undefined) {
  if (!action) return undefined;
  return (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    action();
  };
}

function Cell({ view, column, stop, at, onRecheck }: { view: CellView; column: string; stop: number | null; at: number; onRecheck?: () => void }) {
  const classes = ["kw-cell", column, "kw-value"];
  if (view.band) classes.push(`band-${view.band}`);
  if (view.top) classes.push("cell-top");
  if (view.error) classes.push("cell-error");
  if (view.text === "—") classes.push("cell-missing");
  if (view.waiting || view.text === "…") classes.push("cell-work");
  return (
    <div
      role="gridcell"
      className={classes.join(" ")}
      data-stop={at}
      tabIndex={tabStop(stop, at)}
      title={view.tooltip}
      aria-label={view.label}
      onDoubleClick={view.recheck && onRecheck ? onRecheck : undefined}
      onKeyDown={onPress(view.recheck ? onRecheck : undefined)}
    >
      {view.waiting ? <Clock3 aria-hidden="true" size={12} className="cell-sign" /> : null}
      {view.error ? <TriangleAlert aria-hidden="true" size={11} className="cell-sign sign-error" /> : null}
      {view.text && !(view.error && view.text === "!") ? view.text : null}
      {view.retry > 0 ? <span className="retry-badge" aria-hidden="true">{view.retry}</span> : null}
      {view.carried ? <History aria-hidden="true" size={10} className="cell-sign sign-carried" /> : null}
      {view.change ? (
        <span className={`change-badge ${view.change.up ? "up" : "down"}`} aria-hidden="true">
          {view.change.up ? "↑" : "↓"}
          {view.change.text}
        </span>
      ) : null}
    </div>
  );
}

/** One keyword row: its check box, number, phrase with its marks and menu, and the three cells. */
export const TableRow = memo(function TableRow(props: TableRowProps) {
  const { row, index, start, height, selected, showInactive, handlers, stop } = props;
  const dot = keywordDotColour(row.color);
  const classes = ["kw-row"];
  if (index % 2 === 1) classes.push("odd");
  if (selected) classes.push("selected");
  if (!row.active) classes.push("inactive");
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      className={classes.join(" ")}
      style={{ transform: `translateY(${start}px)`, height }}
    >
      <div role="gridcell" className="kw-cell col-check">
        <input
          type="checkbox"
          data-stop={0}
          tabIndex={tabStop(stop, 0)}
          checked={selected}
          aria-label={`Выбрать запрос: ${row.phrase}`}
          onChange={(event) => handlers.toggleSelected(row.id, event.target.checked)}
        />
      </div>
      <div
        role="gridcell"
        className="kw-cell col-number"
        data-stop={1}
        tabIndex={tabStop(stop, 1)}
        onKeyDown={onPress(() => handlers.toggleSelected(row.id, !selected))}
      >
        {index + 1}
      </div>
      <div
        role="gridcell"
        className="kw-cell col-phrase"
        data-stop={2}
        tabIndex={tabStop(stop, 2)}
        title={`${row.phrase}\nДвойной щелчок — изменить запрос`}
        onDoubleClick={() => handlers.editKeyword(row.id)}
        onKeyDown={onPress(() => handlers.editKeyword(row.id))}
      >
        {dot ? <span className="keyword-dot" style={{ background: dot }} aria-hidden="true" /> : null}
        {showInactive && !row.active ? (
          <span className="inactive-mark" title="Отключён от проверок" aria-label="Отключён от проверок">
            ○
          </span>
        ) : null}
        <span className="row-text">{row.phrase}</span>
        <button
          type="button"
          className="row-menu-button"
          data-stop={3}
          tabIndex={tabStop(stop, 3)}
          aria-label={`Действия запроса: ${row.phrase}`}
          title="Изменить или перепроверить запрос"
          aria-haspopup="menu"
          aria-expanded={false}
          onClick={(event) => handlers.openMenu(row, event.currentTarget)}
        >
          {/* A glyph, not an icon: thousands of rows pass through while scrolling. The button's
              label names it, so the glyph itself is never read out. */}
          ⋯
        </button>
      </div>
      <Cell view={frequencyCellView(row, props.frequencyWork)} column="col-frequency" stop={stop} at={4} onRecheck={() => handlers.recheck(row.id, "frequency")} />
      <Cell view={positionCellView(row, "yandex", props.yandexWork)} column="col-yandex" stop={stop} at={5} onRecheck={() => handlers.recheck(row.id, "yandex")} />
      <Cell view={positionCellView(row, "google", props.googleWork)} column="col-google" stop={stop} at={6} onRecheck={() => handlers.recheck(row.id, "google")} />
    </div>
  );
});

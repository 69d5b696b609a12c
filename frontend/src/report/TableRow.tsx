import { Clock3, History, TriangleAlert } from "lucide-react";
import { memo } from "react";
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
}

function Cell({ view, column, onRecheck }: { view: CellView; column: string; onRecheck?: () => void }) {
  const classes = ["kw-cell", column, "kw-value"];
  if (view.band) classes.push(`band-${view.band}`);
  if (view.top) classes.push("cell-top");
  if (view.error) classes.push("cell-error");
  if (view.text === "—") classes.push("cell-missing");
  if (view.waiting || view.text === "…") classes.push("cell-work");
  return (
    <div
      role="cell"
      className={classes.join(" ")}
      title={view.tooltip}
      aria-label={view.label}
      onDoubleClick={view.recheck && onRecheck ? onRecheck : undefined}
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
  const { row, index, start, height, selected, showInactive, handlers } = props;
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
      <div role="cell" className="kw-cell col-check">
        <input
          type="checkbox"
          checked={selected}
          aria-label={`Выбрать запрос: ${row.phrase}`}
          onChange={(event) => handlers.toggleSelected(row.id, event.target.checked)}
        />
      </div>
      <div role="cell" className="kw-cell col-number">
        {index + 1}
      </div>
      <div
        role="cell"
        className="kw-cell col-phrase"
        title={`${row.phrase}\nДвойной щелчок — изменить запрос`}
        onDoubleClick={() => handlers.editKeyword(row.id)}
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
      <Cell view={frequencyCellView(row, props.frequencyWork)} column="col-frequency" onRecheck={() => handlers.recheck(row.id, "frequency")} />
      <Cell view={positionCellView(row, "yandex", props.yandexWork)} column="col-yandex" onRecheck={() => handlers.recheck(row.id, "yandex")} />
      <Cell view={positionCellView(row, "google", props.googleWork)} column="col-google" onRecheck={() => handlers.recheck(row.id, "google")} />
    </div>
  );
});

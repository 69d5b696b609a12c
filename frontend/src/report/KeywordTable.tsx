import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef } from "react";
import type { KeywordRow } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { useAppState, useController } from "../state/react";

type SearchEngine = "yandex" | "google";

interface CellView {
  text: string;
  label: string;
  className: string;
}

function band(position: number): string {
  if (position <= 3) return "band-top3";
  if (position <= 10) return "band-top10";
  if (position <= 30) return "band-top30";
  if (position <= 100) return "band-top100";
  return "band-over100";
}

function positionCell(row: KeywordRow, engine: SearchEngine): CellView {
  const position = row[`${engine}Position`];
  const status = row[`${engine}Status`];
  const error = row[`${engine}Error`];
  const depth = row[`${engine}Depth`];
  const hasPosition = typeof position === "number" && Number.isInteger(position) && position > 0;
  if (error || status === "error") {
    return {
      text: hasPosition ? String(position) : "!",
      label: error ? `Ошибка: ${filterName(error)}` : "Ошибка проверки",
      className: "cell-error",
    };
  }
  if (status === "not_found") {
    const label = typeof depth === "number" && depth > 0 ? `Не найден в проверенном ТОП-${depth}` : "Не найден; глубина проверки не указана";
    return { text: "—", label, className: "cell-missing" };
  }
  if (status === "found" && hasPosition) {
    const depthText = typeof depth === "number" && depth > 0 ? ` · глубина ${depth}` : "";
    return { text: String(position), label: `Позиция ${position}${depthText}`, className: `${band(position)}${position <= 3 ? " cell-top" : ""}` };
  }
  return { text: "—", label: "Нет результата проверки", className: "cell-missing" };
}

function frequencyCell(row: KeywordRow): CellView {
  if (row.frequencyStatus === "error" || row.frequencyError) {
    const label = row.frequencyError ? `Ошибка Wordstat: ${filterName(row.frequencyError)}` : "Ошибка Wordstat: Источник не вернул частотность";
    return { text: "!", label, className: "cell-error" };
  }
  if (row.frequencyStatus === "found" && typeof row.frequency === "number" && Number.isFinite(row.frequency)) {
    return { text: row.frequency.toLocaleString("ru-RU"), label: "Частотность Wordstat", className: "" };
  }
  return { text: "—", label: "Частотность не проверена", className: "cell-missing" };
}

const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const BLACK = new Set(["#000", "#000000", "#000000ff"]);

function keywordColour(colour: string): string | undefined {
  const value = colour.trim().toLowerCase();
  return HEX_COLOUR.test(value) && !BLACK.has(value) ? value : undefined;
}

function Cell({ cell, className }: { cell: CellView; className: string }) {
  return (
    <div role="cell" className={`kw-cell ${className} ${cell.className}`} title={cell.label} aria-label={cell.text === "—" || cell.text === "!" ? cell.label : undefined}>
      {cell.text}
    </div>
  );
}

/** The report's rows: number, phrase, frequency and the two positions; virtualised. */
export function KeywordTable() {
  const controller = useController();
  const rows = useAppState((state) => state.view.detail.keywords);
  const density = useAppState((state) => state.ui.density);
  const scroller = useRef<HTMLDivElement>(null);
  const rowHeight = density === "compact" ? 18 : 32;

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 18,
  });

  useEffect(() => {
    virtualizer.measure();
  }, [virtualizer, rowHeight]);

  useEffect(() => {
    controller.setVisibleRows(rows.length);
  }, [controller, rows.length]);

  useEffect(() => () => controller.setVisibleRows(0), [controller]);

  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [rows]);

  return (
    <div ref={scroller} className="kw-scroll" role="table" aria-label="Запросы и позиции" aria-rowcount={rows.length + 1}>
      <div role="rowgroup" className="kw-head">
        <div role="row" aria-rowindex={1} className="kw-row kw-header">
          <div role="columnheader" className="kw-cell col-number">№</div>
          <div role="columnheader" className="kw-cell col-phrase">Запрос</div>
          <div role="columnheader" className="kw-cell col-frequency">Частота</div>
          <div role="columnheader" className="kw-cell col-yandex">Яндекс</div>
          <div role="columnheader" className="kw-cell col-google">Google</div>
        </div>
      </div>
      {rows.length === 0 ? (
        <p className="kw-empty">В этом отчёте нет запросов</p>
      ) : (
        <div role="rowgroup" className="kw-body" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const row = rows[item.index];
            const colour = keywordColour(row.color);
            return (
              <div
                key={row.id}
                role="row"
                aria-rowindex={item.index + 2}
                className={`kw-row${item.index % 2 === 1 ? " odd" : ""}${row.active ? "" : " inactive"}`}
                style={{ transform: `translateY(${item.start}px)`, height: rowHeight }}
              >
                <div role="cell" className="kw-cell col-number">{item.index + 1}</div>
                <div role="cell" className="kw-cell col-phrase" title={row.phrase}>
                  {colour ? <span className="keyword-dot" style={{ background: colour }} aria-hidden="true" /> : null}
                  <span className="row-text">{row.phrase}</span>
                </div>
                <Cell cell={frequencyCell(row)} className="col-frequency" />
                <Cell cell={positionCell(row, "yandex")} className="col-yandex" />
                <Cell cell={positionCell(row, "google")} className="col-google" />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

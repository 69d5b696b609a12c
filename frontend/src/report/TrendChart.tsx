import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { HistoryPoint } from "../api/types";
import { readAnalyticsVisible, writeAnalyticsVisible } from "../shared/storage";
import { dateText, runHasProblems, runStateWord } from "../shared/runTexts";
import type { SearchEngine } from "./cells";
import { CHART_EDGES, CHART_HEIGHT, CHART_WIDTH, shortDateText, tooltipLeftPercent, trendChart, type ChartPoint } from "./chart";
import { useStoredPreference } from "./hooks";
import { averageText } from "./numbers";
import { countWith, RUNS_OVER } from "../shared/plural";

const ENGINES: { engine: SearchEngine; label: string }[] = [
  { engine: "yandex", label: "Яндекс" },
  { engine: "google", label: "Google" },
];

interface TrendChartProps {
  history: readonly HistoryPoint[];
  /** The run on screen, marked on the chart. */
  shownRunId: string;
  onOpenRun(checkId: string): void;
}

function pointLabel(point: ChartPoint, shown: boolean): string {
  let text = `${dateText(point.run.checkedAt)} · Яндекс: ${averageText(point.value.yandex)} · Google: ${averageText(point.value.google)}`;
  if (runHasProblems(point.run)) text += ` · Частичные результаты: ${runStateWord(point.run)}`;
  if (!shown) text += " · Открыть проверку";
  return text;
}

function useEngineVisible(engine: SearchEngine) {
  return useStoredPreference(
    () => readAnalyticsVisible(engine),
    (visible: boolean) => writeAnalyticsVisible(engine, visible),
  );
}

/** "Средняя позиция": the engines' average positions over the last 40 runs. */
export function TrendChart({ history, shownRunId, onOpenRun }: TrendChartProps) {
  const [yandexVisible, setYandexVisible] = useEngineVisible("yandex");
  const [googleVisible, setGoogleVisible] = useEngineVisible("google");
  const [hovered, setHovered] = useState<number | null>(null);
  const chart = useMemo(() => trendChart(history), [history]);
  const visible: Record<SearchEngine, boolean> = { yandex: yandexVisible, google: googleVisible };
  const setVisible = (engine: SearchEngine, on: boolean) => {
    setHovered(null);
    if (engine === "yandex") setYandexVisible(on);
    else setGoogleVisible(on);
  };

  const anyVisible = yandexVisible || googleVisible;
  const hasValue = (engine: SearchEngine) => chart.points.some((point) => point.value[engine] !== null);
  const drawable = ENGINES.some(({ engine }) => visible[engine] && hasValue(engine));
  let empty = "";
  if (!anyVisible) empty = "Включите источник в легенде";
  else if (!drawable) empty = ENGINES.some(({ engine }) => hasValue(engine)) ? "Для выбранного источника нет данных" : "График появится после проверки позиций";
  // How much the drawing is scaled on screen, for the axis text's size.
  const canvas = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = canvas.current;
    if (!element) return;
    const measure = () => {
      const width = element.getBoundingClientRect().width;
      if (width > 0) element.style.setProperty("--chart-scale", String(width / CHART_WIDTH));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [empty]);

  const point = hovered !== null ? chart.points[hovered] : undefined;
  const n = chart.points.length;
  const onKey = (event: KeyboardEvent, run: HistoryPoint) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onOpenRun(run.checkId);
    } else if (event.key === "Escape") {
      setHovered(null);
    }
  };

  return (
    <div className="chart-block trend-chart">
      <div className="chart-heading">
        <h3 title="Средняя позиция">Средняя позиция</h3>
        <div className="chart-legend">
          {ENGINES.map(({ engine, label }) => (
            <button
              key={engine}
              type="button"
              className={`legend-button ${engine}${visible[engine] ? " on" : ""}`}
              aria-pressed={visible[engine]}
              title={`${visible[engine] ? "Скрыть" : "Показать"} ${label} на графике`}
              onClick={() => setVisible(engine, !visible[engine])}
            >
              <span className="legend-swatch" aria-hidden="true" />
              {label}
            </button>
          ))}
        </div>
      </div>
      {empty ? (
        <p className="chart-empty">{empty}</p>
      ) : (
        <div className="chart-canvas" ref={canvas} onMouseLeave={() => setHovered(null)}>
          <svg
            viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
            role="group"
            aria-label={`История средней позиции за ${countWith(n, RUNS_OVER)}. Точку можно выбрать для открытия проверки.`}
          >
            {chart.grid.map((line, i) => (
              <g key={i} className="chart-grid" aria-hidden="true">
                <line x1={CHART_EDGES.left} x2={CHART_EDGES.right} y1={line.y} y2={line.y} />
                <text x={0} y={line.y + 3}>
                  {line.label}
                </text>
              </g>
            ))}
            {ENGINES.map(({ engine }) =>
              visible[engine] && chart.paths[engine] ? <path key={engine} className={`chart-line ${engine}`} d={chart.paths[engine]} aria-hidden="true" /> : null,
            )}
            {chart.points.map((p, i) => {
              const shown = p.run.checkId === shownRunId;
              const active = hovered === i;
              return (
                <g
                  key={p.run.checkId || i}
                  className={`chart-point${shown ? " shown" : ""}${active ? " active" : ""}`}
                  role="button"
                  tabIndex={0}
                  aria-label={pointLabel(p, shown)}
                  aria-current={shown ? "true" : undefined}
                  onMouseEnter={() => setHovered(i)}
                  onFocus={() => setHovered(i)}
                  onBlur={() => setHovered((now) => (now === i ? null : now))}
                  onClick={() => onOpenRun(p.run.checkId)}
                  onKeyDown={(event) => onKey(event, p.run)}
                >
                  <rect className="chart-hit" x={p.hitX} y={CHART_EDGES.hitTop} width={p.hitWidth} height={CHART_EDGES.hitHeight} />
                  <line className="chart-guide" x1={p.x} x2={p.x} y1={CHART_EDGES.hitTop} y2={CHART_EDGES.hitTop + CHART_EDGES.hitHeight} />
                  {ENGINES.map(({ engine }) => {
                    const y = p.y[engine];
                    return visible[engine] && y !== null ? <circle key={engine} className={`chart-dot ${engine}`} cx={p.x} cy={y} r={3} /> : null;
                  })}
                </g>
              );
            })}
            {n > 0 ? (
              <g className="chart-dates" aria-hidden="true">
                <text x={CHART_EDGES.left} y={CHART_EDGES.dateY}>
                  {shortDateText(chart.points[0].run.checkedAt)}
                </text>
                <text x={CHART_EDGES.right} y={CHART_EDGES.dateY} textAnchor="end">
                  {shortDateText(chart.points[n - 1].run.checkedAt)}
                </text>
              </g>
            ) : null}
          </svg>
          {point ? (
            <div className="chart-tooltip" role="tooltip" style={{ left: `${tooltipLeftPercent(point.x)}%` }}>
              <strong>{dateText(point.run.checkedAt)}</strong>
              <span>{`Яндекс: ${averageText(point.value.yandex)}`}</span>
              <span>{`Google: ${averageText(point.value.google)}`}</span>
              {runHasProblems(point.run) ? <span className="tooltip-warning">{`Частичные результаты · ${runStateWord(point.run)}`}</span> : null}
              <span className="tooltip-hint">Нажмите, чтобы открыть проверку</span>
            </div>
          ) : null}
        </div>
      )}
    </div>
  );
}

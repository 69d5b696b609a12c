import { useMemo } from "react";
import type { KeywordRow } from "../api/types";
import { readAnalyticsEngine, writeAnalyticsEngine } from "../shared/storage";
import type { SearchEngine } from "./cells";
import { useStoredPreference } from "./hooks";
import { countText } from "./numbers";
import type { AnalyticsFilter, PositionRange } from "../state/uiState";
import { BAR_RANGES, barHeight, checkedDepthText, distribution, RANGE_LABELS } from "./stats";
import { countWith, KEYWORDS } from "../shared/plural";

const ENGINE_NAMES: Record<SearchEngine, string> = { yandex: "Яндекс", google: "Google" };

interface DistributionChartProps {
  rows: readonly KeywordRow[];
  filter: AnalyticsFilter | null;
  onFilter(filter: AnalyticsFilter): void;
}

/** "Распределение позиций": how many keywords stand in each range, for one engine. */
export function DistributionChart({ rows, filter, onFilter }: DistributionChartProps) {
  const [engine, setEngine] = useStoredPreference(readAnalyticsEngine, writeAnalyticsEngine);
  const dist = useMemo(() => distribution(rows, engine), [rows, engine]);
  const largest = Math.max(...BAR_RANGES.map((range) => dist.counts[range]));
  const isActive = (range: PositionRange) => filter?.engine === engine && filter.range === range;
  const pick = (range: PositionRange) => onFilter({ engine, range });
  const name = ENGINE_NAMES[engine];

  const counter = (range: PositionRange, tooltip: string) => (
    <button
      type="button"
      className={`distribution-counter${isActive(range) ? " on" : ""}`}
      aria-pressed={isActive(range)}
      title={`${tooltip}. Показать запросы в таблице`}
      onClick={() => pick(range)}
    >
      {`${RANGE_LABELS[range]}: ${countText(dist.counts[range])}`}
    </button>
  );

  return (
    <div className="chart-block distribution-chart">
      <div className="chart-heading">
        <h3 title="Распределение позиций">Распределение позиций</h3>
        <div className="chart-legend" role="group" aria-label="Поисковик распределения">
          {(["yandex", "google"] as const).map((item) => (
            <button
              key={item}
              type="button"
              className={`legend-button plain${engine === item ? " on" : ""}`}
              aria-pressed={engine === item}
              onClick={() => setEngine(item)}
            >
              {ENGINE_NAMES[item]}
            </button>
          ))}
        </div>
      </div>
      <div className="distribution-bars">
        {BAR_RANGES.map((range) => {
          const count = dist.counts[range];
          const label = RANGE_LABELS[range];
          return (
            <button
              key={range}
              type="button"
              className={`distribution-bar${isActive(range) ? " on" : ""}`}
              aria-pressed={isActive(range)}
              aria-label={`${name}: позиции ${label}, ${countWith(count, KEYWORDS)}. Показать в таблице`}
              title={`Показать запросы на позициях ${label}`}
              onClick={() => pick(range)}
            >
              <span className="bar-count">{countText(count)}</span>
              <span className={`bar ${engine}`} style={{ height: barHeight(count, largest) }} />
              <span className="bar-label">{range === "1" ? "1" : label}</span>
            </button>
          );
        })}
      </div>
      <div className="distribution-counters">
        {counter("not_found", checkedDepthText(dist))}
        {counter("not_checked", "Нет сохранённой позиции")}
        {dist.counts.error > 0 || isActive("error") ? counter("error", "Проверка завершилась ошибкой") : null}
      </div>
    </div>
  );
}

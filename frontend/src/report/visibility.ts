// Share of clicks a found position brings, and an engine's visibility over a report's rows.

import type { KeywordRow, ProjectDetail } from "../api/types";

const CTR_BY_POSITION = [0.3, 0.15, 0.1, 0.075, 0.06, 0.05, 0.04, 0.035, 0.03, 0.025, 0.013, 0.01, 0.008, 0.006];

export function positionCtr(position: number): number {
  if (!Number.isInteger(position) || position < 1) return 0;
  if (position <= CTR_BY_POSITION.length) return CTR_BY_POSITION[position - 1];
  return position <= 20 ? 0.005 : 0;
}

type SearchEngine = "yandex" | "google";

/** The CTR a cell stands for, or null when its result is unknown. */
export function cellCtr(row: KeywordRow, engine: SearchEngine): number | null {
  const status = row[`${engine}Status`];
  const error = row[`${engine}Error`];
  if (error) return null;
  if (status === "found") {
    const position = row[`${engine}Position`];
    return typeof position === "number" && Number.isInteger(position) && position > 0 ? positionCtr(position) : null;
  }
  if (status === "not_found") {
    const depthKey = `${engine}Depth` as const;
    if (!(depthKey in row)) return 0;
    const depth = row[depthKey];
    return typeof depth === "number" && depth >= 20 ? 0 : null;
  }
  return null;
}

/** Visibility in percent (sum of known CTRs / 0.3 / their number × 100); null when nothing is known. */
export function engineVisibility(detail: Pick<ProjectDetail, "keywords" | "sourceActivityKnown">, engine: SearchEngine): number | null {
  if (detail.sourceActivityKnown === false) return null;
  let sum = 0;
  let known = 0;
  for (const row of detail.keywords) {
    if (!row.active) continue;
    const ctr = cellCtr(row, engine);
    if (ctr === null) continue;
    sum += ctr;
    known += 1;
  }
  return known === 0 ? null : (sum / 0.3 / known) * 100;
}

export function visibilityText(value: number | null): string {
  return value === null ? "—" : `${value.toLocaleString("ru-RU", { maximumFractionDigits: 1 })}%`;
}

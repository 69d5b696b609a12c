// The status bar's visibility per engine: the engine statistics' visibility of the shown report.

import type { ProjectDetail } from "../api/types";
import type { SearchEngine } from "./cells";
import { engineStats } from "./stats";

/** Percent, or null when nothing is known (or the report's keyword activity is not). */
export function engineVisibility(detail: Pick<ProjectDetail, "keywords" | "sourceActivityKnown">, engine: SearchEngine): number | null {
  return engineStats(detail.keywords, detail.sourceActivityKnown !== false, engine).visibility;
}

export function visibilityText(value: number | null): string {
  return value === null ? "—" : `${value.toLocaleString("ru-RU", { maximumFractionDigits: 1 })}%`;
}

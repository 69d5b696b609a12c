// The form of a project's stored check settings: the side effects of the search mode, the
// Wordstat region choice, the services allowed per column, and when the form may be saved.

import type { CheckSources, ProjectCheckSettings, ProviderSummary } from "../api/types";

export function searchModeChanged(settings: ProjectCheckSettings, mode: string): ProjectCheckSettings {
  const next: ProjectCheckSettings = { ...settings, searchMode: mode, sources: { ...settings.sources, yandex: [] } };
  if (mode === "search_api") {
    // The Search API answers for Yandex alone and cannot verify a result a second time.
    next.yandex = true;
    next.google = false;
    next.verifyNotFound = false;
  }
  return next;
}

export type WordstatRegionChoice = "project" | "all" | "pick";

export function wordstatRegionChoice(regionIds: readonly number[]): WordstatRegionChoice {
  if (regionIds.length === 0) return "project";
  return regionIds[0] === 0 ? "all" : "pick";
}

/** "Выбрать регион" keeps a region already picked, else −1: chosen, not picked yet. */
export function wordstatRegionIds(choice: WordstatRegionChoice, regionIds: readonly number[]): number[] {
  if (choice === "project") return [];
  if (choice === "all") return [0];
  const first = regionIds[0];
  return first !== undefined && first > 0 ? [first] : [-1];
}

export type SourceColumn = keyof CheckSources;

/** The services each column can use, in the order offered. */
export function compatibleServices(column: SourceColumn, searchMode: string): string[] {
  if (column === "frequency") return ["xmlriver"];
  if (column === "google") return ["xmlriver", "xmlstock"];
  return searchMode === "search_api" ? ["xmlproxy"] : ["xmlriver", "xmlstock"];
}

/** The compatible services that the program lists. */
export function listedServices(column: SourceColumn, searchMode: string, providers: readonly ProviderSummary[]): ProviderSummary[] {
  return compatibleServices(column, searchMode)
    .map((id) => providers.find((provider) => provider.id === id))
    .filter((provider): provider is ProviderSummary => provider !== undefined);
}

/** "Выбрать источники": the first compatible service set up and enabled, else the first compatible one. */
export function firstSources(column: SourceColumn, searchMode: string, providers: readonly ProviderSummary[]): string[] {
  const listed = listedServices(column, searchMode, providers);
  const ready = listed.find((provider) => provider.configured && provider.enabled) ?? listed[0];
  return ready ? [ready.id] : [];
}

export function sourceToggled(settings: ProjectCheckSettings, column: SourceColumn, id: string, on: boolean): ProjectCheckSettings {
  const current = settings.sources[column];
  const list = on ? (current.includes(id) ? current : [...current, id]) : current.filter((item) => item !== id);
  return { ...settings, sources: { ...settings.sources, [column]: list } };
}

export function checkSettingsSavable(settings: ProjectCheckSettings, formDisabled: boolean): boolean {
  if (formDisabled) return false;
  if (!settings.yandex && !settings.google && !settings.frequency) return false;
  return !settings.wordstat.regionIds.includes(-1);
}

/**
 * The search columns whose results not found cannot be verified with the services set up: the
 * check needs a second enabled live service the column allows, or the start is refused.
 */
export function unverifiableColumns(settings: ProjectCheckSettings, providers: readonly ProviderSummary[]): SourceColumn[] {
  if (!settings.verifyNotFound || settings.searchMode === "search_api") return [];
  const columns: SourceColumn[] = [];
  for (const column of ["yandex", "google"] as const) {
    if (!settings[column]) continue;
    const allowed = settings.sources[column];
    const ready = listedServices(column, "live", providers).filter(
      (provider) => provider.configured && provider.enabled && (allowed.length === 0 || allowed.includes(provider.id)),
    );
    if (ready.length < 2) columns.push(column);
  }
  return columns;
}

/** The note beside the verification switch, or null when verification can work. */
export function verificationNote(columns: readonly SourceColumn[]): string | null {
  if (columns.length === 0) return null;
  const names = columns.map((column) => (column === "yandex" ? "Яндекса" : "Google")).join(" и ");
  return `Перепроверка не сработает: для ${names} нужен второй сервис живой выдачи. Добавьте сервис или отключите перепроверку.`;
}

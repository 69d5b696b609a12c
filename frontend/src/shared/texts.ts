// Short status texts of services and table cells, the sidebar's project search, the run
// button's tooltip and a project's colour as stored.
import type { ProviderSummary } from "../api/types";
import { countWith, SELECTED_KEYWORDS } from "./plural";

export function providerStatusText(provider: Pick<ProviderSummary, "configured" | "enabled" | "status">): string {
  if (!provider.configured) return "Нужен API-ключ";
  if (!provider.enabled) return "Отключён";
  switch (provider.status) {
    case "error":
      return "Ошибка";
    case "paused":
      return "Пауза после ошибки";
    case "checking":
      return "Проверяется";
    case "unsupported":
      return "Нужна документация API";
    default:
      return "Готов";
  }
}

export function activeCellText(cell: { status: string; retry?: number }): string {
  const retry = cell.retry ?? 0;
  switch (cell.status) {
    case "retry_wait":
      return "Сервис не ответил вовремя. Повторим автоматически";
    case "waiting":
      return "Ожидает обработки в текущей проверке";
    case "queued":
      return "В очереди после текущей проверки";
    case "verifying":
      return "Перепроверяем результат";
  }
  if (cell.status === "retrying" || retry > 0) return retry > 0 ? `Повторная попытка ${retry}` : "Повторная попытка";
  return "Обрабатывается";
}

/** `path` is the project's node path in the tree; without one its group path is searched. */
export function projectMatchesQuery(
  project: { name: string; domain: string; groupPath: string },
  path: string | null | undefined,
  query: string,
): boolean {
  const needle = query.trim().toLowerCase();
  const haystack = `${project.name} ${project.domain} ${path || project.groupPath}`.toLowerCase();
  return haystack.includes(needle);
}

/**
 * The tooltip of "Проверить": what a check would take (the selected keywords, or all of them) and
 * the engines switched on; without an engine that part is left out, not written empty.
 */
export function runButtonTooltip(selected: number, engines: readonly string[]): string {
  const what = selected > 0 ? countWith(selected, SELECTED_KEYWORDS) : "все запросы";
  const parts = [`Проверить ${what}`];
  if (engines.length > 0) parts.push(engines.join(", "));
  parts.push("столбцы выбираются в заголовке таблицы");
  return parts.join(" · ");
}

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

export function isHexColor(color: string): boolean {
  return HEX_COLOR.test(color);
}

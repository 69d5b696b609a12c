import { Info } from "lucide-react";
import { useMemo } from "react";
import type { ProviderSummary } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { dateText, findRun, newestRun, runTooltip } from "../shared/runTexts";
import { providerStatusText } from "../shared/texts";
import { engineVisibility, visibilityText } from "../report/visibility";
import { useAppState, useController } from "../controller/react";

const LEGEND =
  "Обозначения: — не найден в проверенной глубине или нет результата (подробности в ячейке); +∞ появился, −∞ выпал при сопоставимых отчётах. Балансы — последние полученные от сервисов, дата в подсказке.";

function balanceText(provider: ProviderSummary): string {
  if (provider.balance === null || !Number.isFinite(provider.balance)) return `${provider.name}: —`;
  const amount = provider.balance.toLocaleString("ru-RU", { maximumFractionDigits: 2 });
  const currency = provider.currency === "RUB" ? " ₽" : provider.currency ? ` ${provider.currency}` : "";
  return `${provider.name}: ${amount}${currency}`;
}

function balanceTooltip(provider: ProviderSummary): string {
  const when = provider.balanceCheckedAt ? ` · баланс на ${dateText(provider.balanceCheckedAt)}` : " · баланс не получен";
  return `${provider.name} · ${providerStatusText(provider)}${when}`;
}

export function StatusBar() {
  const controller = useController();
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  const detail = useAppState((state) => state.view.detail);
  const visibleRows = useAppState((state) => state.ui.visibleRows);
  const selected = useAppState((state) => state.view.selectedKeywords.length);
  const providers = useAppState((state) => state.start.data.providers);
  const sync = useAppState((state) => state.start.data.sync);

  const run = view === "current" ? null : (findRun(detail.history, checkId) ?? (checkId ? null : newestRun(detail.history)));
  const date = view === "current" ? "Текущий список" : run ? dateText(run.checkedAt) : "Нет отчётов";
  const dateTooltip = run ? runTooltip(run) : "Текущий список · последние сохранённые позиции";
  const all = detail.keywords.length;
  const syncAlert = Boolean(sync.lastError) || sync.status === "error";
  const visibility = useMemo(
    () => `Я ${visibilityText(engineVisibility(detail, "yandex"))} · G ${visibilityText(engineVisibility(detail, "google"))}`,
    [detail],
  );
  const services = providers.filter((provider) => provider.configured && provider.enabled);

  return (
    <footer className="status-bar">
      <span className="status-item" title={dateTooltip}>
        {date}
      </span>
      <span className="status-item" title="Видимые строки / все запросы проекта">
        {`Строк: ${visibleRows.toLocaleString("ru-RU")}${visibleRows !== all ? ` / ${all.toLocaleString("ru-RU")}` : ""}`}
      </span>
      <span className="status-item">{`Выбрано: ${selected.toLocaleString("ru-RU")}`}</span>
      <span className="status-item" title="Приблизительная видимость по CTR-модели, только известные результаты">
        {visibility}
      </span>
      <span className="status-spacer" />
      {syncAlert ? (
        <button
          type="button"
          className="status-button alert sync-alert"
          title={filterName(sync.lastError || "Ошибка синхронизации")}
          onClick={() => controller.openDialog({ name: "settings", tab: "data" })}
        >
          Синхронизация
        </button>
      ) : sync.notice ? (
        <button
          type="button"
          className="status-button sync-notice"
          title={filterName(sync.notice)}
          onClick={() => controller.openDialog({ name: "settings", tab: "data" })}
        >
          Синхронизация
        </button>
      ) : null}
      {services.map((provider) => (
        <button
          key={provider.id}
          type="button"
          className={`status-button${provider.status === "error" || provider.status === "paused" ? " alert" : ""}`}
          title={balanceTooltip(provider)}
          onClick={() => controller.openProviderSettings(provider.id)}
        >
          {balanceText(provider)}
        </button>
      ))}
      <button type="button" className="status-button icon-only" aria-label={LEGEND} title={LEGEND}>
        <Info aria-hidden="true" size={13} />
      </button>
    </footer>
  );
}

import { ChevronDown, ChevronUp, CircleHelp, FileText, LoaderCircle } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { KeywordRow } from "../api/types";
import { tabListTarget } from "../shared/listKeys";
import { readInsightTab, readPagesEngine, writeInsightTab, writePagesEngine, type InsightTab } from "../shared/storage";
import { loadHtmlReport } from "./screens";
import { useAppState, useController } from "../controller/react";
import type { SearchEngine } from "./cells";
import { useStoredPreference } from "./hooks";
import { countText, signedNumberText, summaryNumberText } from "./numbers";
import { engineStats, pagesSummary, partialCoverage, topStats, type EngineStats, type TopShare, type TopStats } from "./stats";
import { BY_COMPARABLE_KEYWORDS, countWith, KEYWORDS, OF_KNOWN } from "../shared/plural";

const ENGINES: { engine: SearchEngine; label: string }[] = [
  { engine: "yandex", label: "Яндекс" },
  { engine: "google", label: "Google" },
];

const TABS: { tab: InsightTab; label: string }[] = [
  { tab: "tops", label: "ТОПы" },
  { tab: "metrics", label: "Показатели" },
  { tab: "pages", label: "Релевантные страницы" },
];

const HELP =
  "≈ Оценки по CTR-модели, не фактические посещения. Покрытие и сравниваемые запросы — в подсказках значений. Рост зелёный, снижение красное. Подробности сохраняются в отчёте.";

const METRIC_TOOLTIPS = {
  movement:
    "Рост / снижение / без изменений по сопоставимым позициям. Появление и выпадение учитываются только при подтверждённом сравнении.",
  average: "Средняя найденных позиций. Плюс в динамике — улучшение на одних и тех же запросах.",
  visibility:
    "Оценка по CTR-модели Talvex: среднее CTR / 0,3 × 100%. Неизвестные результаты исключены; динамика — по сопоставимым запросам в процентных пунктах.",
  traffic:
    "Приблизительная сумма частотности × CTR позиции. Только известные значения, без экстраполяции. Динамика — по одним запросам с одинаковой текущей частотностью.",
};

function tone(change: number): string {
  return change > 0 ? "gain" : change < 0 ? "loss" : "";
}

export function topCellTooltip(top: TopShare, rows: number): string {
  const share = top.share === null ? "нет известных результатов" : summaryNumberText(top.share, "%");
  const head =
    `ТОП-${top.limit}: ${share} · ${countText(top.count)} из ${countWith(top.known, OF_KNOWN)}. ` +
    `Покрытие ${countText(top.known)}/${countText(rows)}. «Не найден» учитывается только при глубине от ${top.limit}.`;
  if (top.change === null) return `${head} Динамика недоступна: нет сопоставимых позиций.`;
  return `${head} Динамика: ${signedNumberText(top.change)} п.п. по ${countWith(top.comparable, BY_COMPARABLE_KEYWORDS)}; предыдущая найденная позиция известна.`;
}

function Change({ value, unit = "" }: { value: number | null; unit?: "" | " п.п." }) {
  if (value === null || value === 0) return null;
  return (
    <span className={`trend ${tone(value)}`}>
      {value > 0 ? "↑" : "↓"} {signedNumberText(value, unit)}
    </span>
  );
}

function TopsTab({ tops, activityKnown }: { tops: Record<SearchEngine, TopStats>; activityKnown: boolean }) {
  const limits = tops.yandex.tops.map((top) => top.limit);
  return (
    <>
      {!activityKnown ? <p className="insight-note">Активность неизвестна · ТОПы и статусы по строкам снимка</p> : null}
      <div className="insight-scroll">
        <table className="insight-table">
          <thead>
            <tr>
              <th scope="col">Поиск</th>
              {limits.map((limit) => (
                <th key={limit} scope="col">{`ТОП-${limit}`}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {ENGINES.map(({ engine, label }) => (
              <tr key={engine}>
                <th scope="row">{label}</th>
                {tops[engine].tops.map((top) => (
                  <td key={top.limit} title={topCellTooltip(top, tops[engine].rows)}>
                    <span className="insight-value">{summaryNumberText(top.share, "%")}</span>
                    {top.known > 0 ? <span className="insight-count">{countText(top.count)}</span> : null}
                    <Change value={top.change} unit=" п.п." />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </>
  );
}

function metricTooltip(column: string, change: number | null, unit: "" | " п.п."): string {
  return `${column}\n${change === null ? "Нет сопоставимых результатов для динамики" : `Динамика: ${signedNumberText(change, unit)}`}`;
}

function Movement({ stats }: { stats: TopStats }) {
  const parts = [
    { label: "Выросли", sign: "↑", count: stats.rises, className: "gain" },
    { label: "Снизились", sign: "↓", count: stats.falls, className: "loss" },
    { label: "Без изменений", sign: "=", count: stats.unchanged, className: "" },
  ].filter((part) => part.count > 0);
  if (parts.length === 0) return <>—</>;
  return (
    <>
      {parts.map((part) => (
        <span key={part.label} className={`movement ${part.className}`} aria-label={`${part.label}: ${countText(part.count)}`} title={`${part.label}: ${countText(part.count)}`}>
          {part.sign} {countText(part.count)}
        </span>
      ))}
    </>
  );
}

function MetricsTab({ tops, stats }: { tops: Record<SearchEngine, TopStats>; stats: Record<SearchEngine, EngineStats> }) {
  return (
    <div className="insight-scroll">
      <table className="insight-table">
        <thead>
          <tr>
            <th scope="col">Поиск</th>
            <th scope="col" title={METRIC_TOOLTIPS.movement}>Динамика позиций</th>
            <th scope="col" title={METRIC_TOOLTIPS.average}>Средняя позиция</th>
            <th scope="col" title={METRIC_TOOLTIPS.visibility}>Общая видимость</th>
            <th scope="col" title={METRIC_TOOLTIPS.traffic}>Возможный трафик</th>
          </tr>
        </thead>
        <tbody>
          {ENGINES.map(({ engine, label }) => {
            const s = stats[engine];
            return (
              <tr key={engine}>
                <th scope="row">{label}</th>
                <td title={METRIC_TOOLTIPS.movement}>
                  <Movement stats={tops[engine]} />
                </td>
                <td title={metricTooltip(METRIC_TOOLTIPS.average, s.averageChange, "")}>
                  <span className="insight-value">{summaryNumberText(s.averagePosition)}</span>
                  <Change value={s.averageChange} />
                </td>
                <td title={metricTooltip(METRIC_TOOLTIPS.visibility, s.visibilityChange, " п.п.")}>
                  <span className="insight-value">{s.visibility === null ? "—" : `≈ ${summaryNumberText(s.visibility, "%")}`}</span>
                  <Change value={s.visibilityChange} unit=" п.п." />
                </td>
                <td title={metricTooltip(METRIC_TOOLTIPS.traffic, s.trafficChange, "")}>
                  <span className="insight-value">{s.traffic === null ? "—" : `≈ ${summaryNumberText(s.traffic)}`}</span>
                  <Change value={s.trafficChange} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function PagesTab({ rows }: { rows: readonly KeywordRow[] }) {
  const [engine, setEngine] = useStoredPreference(readPagesEngine, writePagesEngine);
  const pages = useMemo(() => pagesSummary(rows, engine), [rows, engine]);
  return (
    <>
      <div className="chart-legend" role="group" aria-label="Поисковик страниц">
        {ENGINES.map((item) => (
          <button
            key={item.engine}
            type="button"
            className={`legend-button plain${engine === item.engine ? " on" : ""}`}
            aria-pressed={engine === item.engine}
            onClick={() => setEngine(item.engine)}
          >
            {item.label}
          </button>
        ))}
      </div>
      {pages.length === 0 ? (
        <p className="insight-note">Релевантные страницы появятся после проверки</p>
      ) : (
        <ul className="pages-list">
          {pages.map((page) => (
            <li key={page.url}>
              <span className="row-text page-url" title={page.url}>
                {page.url}
              </span>
              <span className="page-count">{countWith(page.count, KEYWORDS)}</span>
              <span className="page-average" title="Средняя позиция найденных запросов">
                {page.averagePosition.toFixed(1)}
              </span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

/** "Сводка результатов": tops, metrics and pages of the report on screen, and the client report. */
export function SummaryPanel({ open }: { open: boolean }) {
  const controller = useController();
  const detail = useAppState((state) => state.view.detail);
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  const demo = useAppState((state) => state.mode === "demo");
  const rankColors = useAppState((state) => state.ui.rankColors);
  const [tab, setTab] = useStoredPreference(readInsightTab, writeInsightTab);
  const [saving, setSaving] = useState(false);
  const inFlight = useRef(false);

  const activityKnown = detail.sourceActivityKnown !== false;
  const rows = detail.keywords;
  const tops = useMemo(
    () => ({ yandex: topStats(rows, activityKnown, "yandex"), google: topStats(rows, activityKnown, "google") }),
    [rows, activityKnown],
  );
  const stats = useMemo(
    () => ({ yandex: engineStats(rows, activityKnown, "yandex"), google: engineStats(rows, activityKnown, "google") }),
    [rows, activityKnown],
  );
  const help = `${partialCoverage([tops.yandex, tops.google]) ? "Частичное покрытие. " : ""}${HELP}`;

  const choose = (next: InsightTab) => {
    setTab(next);
    if (!open) controller.setLayout({ summaryOpen: true });
  };
  // The tabs are one Tab stop: the arrows (Home, End) move between them and show the one they
  // reach; a closed summary opens on Enter or a click only.
  const tabKeys = (event: KeyboardEvent<HTMLElement>) => {
    const at = TABS.findIndex((item) => item.tab === tab);
    const next = tabListTarget(event.key, event.altKey || event.ctrlKey || event.metaKey || event.shiftKey, at, TABS.length);
    if (next === null) return;
    event.preventDefault();
    setTab(TABS[next].tab);
    event.currentTarget.querySelector<HTMLElement>(`#insight-tab-${TABS[next].tab}`)?.focus();
  };

  const saveReport = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setSaving(true);
    try {
      const { HTML_TYPE, htmlReport, reportFileName } = await loadHtmlReport();
      const fileName = reportFileName(detail.project.domain);
      const html = htmlReport({ detail, view, checkId, demo, rankColors });
      const outcome = await controller.saveReportFile(fileName, html, HTML_TYPE);
      if (outcome.kind === "failed") controller.toast("error", outcome.error);
      else if (outcome.kind === "saved") {
        controller.toast("ok", outcome.desktop ? `Отчёт сохранён: ${outcome.path}` : `Отчёт подготовлен: ${outcome.path}`);
      }
    } catch {
      // The report builder's file could not be fetched.
      controller.toast("error", "Не удалось подготовить отчёт");
    } finally {
      inFlight.current = false;
      setSaving(false);
    }
  };

  return (
    <section className={`summary-panel${open ? "" : " closed"}`} aria-label="Сводка результатов">
      <div className="summary-heading">
        <h2>Сводка результатов</h2>
        <div className="insight-tabs" role="tablist" aria-label="Разделы сводки" onKeyDown={tabKeys}>
          {TABS.map((item) => (
            <button
              key={item.tab}
              type="button"
              role="tab"
              id={`insight-tab-${item.tab}`}
              aria-selected={open && tab === item.tab}
              aria-controls={open && tab === item.tab ? "insight-panel" : undefined}
              tabIndex={tab === item.tab ? 0 : -1}
              className={`insight-tab${tab === item.tab ? " on" : ""}`}
              onClick={() => choose(item.tab)}
            >
              {item.label}
            </button>
          ))}
        </div>
        <span className="summary-spacer" />
        <button type="button" className="icon-button" aria-label={help} title={help}>
          <CircleHelp aria-hidden="true" size={14} />
        </button>
        <button
          type="button"
          className="button button-small"
          title="Сохранить отчёт по проекту · HTML с печатью в PDF"
          disabled={saving}
          aria-busy={saving}
          onClick={() => void saveReport()}
        >
          {saving ? <LoaderCircle aria-hidden="true" size={13} className="spin" /> : <FileText aria-hidden="true" size={13} />}
          <span className="summary-report-text">Отчёт для клиента</span>
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={open ? "Свернуть сводку" : "Показать сводку"}
          title={open ? "Свернуть сводку" : "Показать сводку"}
          onClick={() => controller.setLayout({ summaryOpen: !open })}
        >
          {open ? <ChevronDown aria-hidden="true" size={15} /> : <ChevronUp aria-hidden="true" size={15} />}
        </button>
      </div>
      {open ? (
        <div className="insight-body" role="tabpanel" id="insight-panel" aria-labelledby={`insight-tab-${tab}`}>
          {tab === "tops" ? <TopsTab tops={tops} activityKnown={activityKnown} /> : null}
          {tab === "metrics" ? <MetricsTab tops={tops} stats={stats} /> : null}
          {tab === "pages" ? <PagesTab rows={rows} /> : null}
        </div>
      ) : null}
    </section>
  );
}

// The client report: one self-contained HTML document of the report on screen, readable in a
// browser and printable to PDF. Every inserted text is escaped.

import type { HistoryPoint, KeywordRow, ProjectDetail } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { dateText, findRun, newestRun, runHasProblems, runStateWord, runTitle } from "../shared/runTexts";
import type { View } from "../shared/storage";
import {
  changeText,
  checkedDepth,
  cellStatus,
  engineCell,
  frequencyStatusText,
  frequencyText,
  positionBand,
  positionChange,
  positionText,
  statusText,
  SEARCH_ENGINES,
  type SearchEngine,
} from "./cells";
import { countText, signedNumberText, summaryNumberText } from "./numbers";
import { engineStats, topStats, type EngineStats, type TopStats } from "./stats";
import { countWith, OF_KNOWN, RESULTS } from "../shared/plural";

export const HTML_TYPE = "text/html;charset=utf-8";

const ENGINE_NAMES: Record<SearchEngine, string> = { yandex: "Яндекс", google: "Google" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c] as string);
}

/** "talvex-" and the domain with anything but Latin letters, digits, "." and "-" as "_". */
export function reportFileName(domain: string): string {
  return `talvex-${domain.replace(/[^A-Za-z0-9.-]/g, "_")}.html`;
}

export interface HtmlReportInput {
  detail: ProjectDetail;
  view: View;
  /** The run shown; empty for the newest of the history. */
  checkId: string;
  demo: boolean;
  rankColors: boolean;
}

const STYLE = `*{box-sizing:border-box}
body{margin:0;background:#fff;color:#25282c;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
.stripe{height:4px;background:linear-gradient(90deg,#ff0008 0 20%,#ff7401 20% 40%,#34ba47 40% 60%,#0083ce 60% 80%,#9171ff 80% 100%)}
.report{max-width:1280px;margin:0 auto;padding:32px}
.print{float:right;padding:6px 14px;border:1px solid #c5cbd0;border-radius:6px;background:#fff;color:#25282c;font:inherit;cursor:pointer}
.brand{font-size:18px;font-weight:700}
h1{margin:4px 0 6px;font-size:28px;line-height:1.2;overflow-wrap:anywhere}
h2{margin:28px 0 10px;font-size:18px}
p{margin:8px 0;overflow-wrap:anywhere}
table{width:100%;border-collapse:collapse;font-size:12px}
th,td{padding:8px;border-bottom:1px solid #dde1e4;text-align:left;vertical-align:top}
th{background:#f3f5f7;font-weight:600}
small{display:block;color:#69747d;font-size:11px}
.gain{color:#167c43}
.loss{color:#b52a39}
.same{color:#59636b}
.url{max-width:180px;word-break:break-all}
.phrase{min-width:120px;overflow-wrap:anywhere}
.note{margin:12px 0;padding:6px 12px;border-left:3px solid #b9c0c6}
.note.problem{border-left-color:#d49b2a;background:#fff7e7}
.top3,.top10,.top30,.top100,.over100{-webkit-print-color-adjust:exact;print-color-adjust:exact}
.top3{background:#eaf2fc;color:#245f9b}
.top10{background:#eaf7f0;color:#206e4b}
.top30{background:#fff7e7;color:#7c591e}
.top100{background:#f6f2eb;color:#695f50}
.over100{background:#f7edef;color:#825762}
@media print{
.report{padding:0}
.print{display:none}
thead{display:table-header-group}
tr{break-inside:avoid}
table{font-size:10px}
h1{font-size:22px}
@page{size:A4 landscape;margin:12mm}
}`;

const TOPS_EXPLAINED =
  "Доля каждого ТОПа рассчитана по известным результатам: найденные позиции и «не найден» с глубиной не меньше порога. Недостаточная глубина, ошибки и неснятые запросы исключены; покрытие указано для каждого ТОПа. Динамика ТОПов — в процентных пунктах по сопоставимым запросам с подтверждённой текущей позицией или достаточной глубиной и известной предыдущей найденной позицией. + рост, − снижение, — не найден или нет результата; +∞ появился, −∞ выпал при подтверждённом сравнении.";

const METRICS_EXPLAINED =
  "Видимость и потенциальный трафик приблизительны: CTR-модель Talvex, позиции 1–20. Видимость = среднее CTR / 0,3 × 100%; при неполном покрытии — по известной части. Потенциальный трафик = сумма частотности × CTR известных результатов, без экстраполяции. Ошибки, недостаточная глубина и неизвестные результаты не считаются нулями. Динамика рассчитана на общей подтверждённой когорте; для трафика обе стороны используют одну текущую частоту. Это оценка, а не фактические посещения.";

function e(text: string): string {
  return escapeHtml(text);
}

function small(text: string): string {
  return `<small>${e(text)}</small>`;
}

function regionText(detail: ProjectDetail): string {
  if (detail.project.regionNeedsReview) return "Регион не подтверждён";
  return detail.project.yandexRegion || "Регион не задан";
}

function shownRun(detail: ProjectDetail, view: View, checkId: string): HistoryPoint | null {
  if (view === "current") return null;
  return checkId ? findRun(detail.history, checkId) : newestRun(detail.history);
}

function dataDateText(detail: ProjectDetail, view: View, run: HistoryPoint | null): string {
  if (view === "current") return "Текущий список проекта · последние сохранённые позиции";
  if (run) return runTitle(run);
  return detail.project.lastCheckedAt ? dateText(detail.project.lastCheckedAt) : "Ещё нет проверок";
}

function notes(detail: ProjectDetail, run: HistoryPoint | null): string {
  let html = "";
  if (run?.note) html += `<p class="note">${e(filterName(run.note))}</p>`;
  if (run && runHasProblems(run)) {
    const lines = [run.total > 0 ? `${runStateWord(run)} · ${countText(run.completed)}/${countWith(run.total, RESULTS)}` : runStateWord(run)];
    if (run.error) lines.push(filterName(run.error));
    lines.push("Показатели рассчитаны по доступной части результатов.");
    html += `<p class="note problem">${lines.map(e).join("<br>")}</p>`;
  }
  if (detail.sourceActivityKnown === false) {
    html += `<p class="note problem">${e("Активность запросов в исходном снимке не подтверждена. ТОПы и статусы — по всем строкам снимка; CTR-показатели недоступны.")}</p>`;
  }
  return html;
}

function trendClass(change: number): string {
  return change > 0 ? "gain" : change < 0 ? "loss" : "same";
}

function topsSection(tops: Record<SearchEngine, TopStats>): string {
  const limits = tops.yandex.tops.map((top) => top.limit);
  const head = `<tr><th>Поиск</th>${limits.map((limit) => `<th>ТОП-${limit}</th>`).join("")}</tr>`;
  const body = SEARCH_ENGINES.map((engine) => {
    const stats = tops[engine];
    const cells = stats.tops.map((top) => {
      let cell = e(summaryNumberText(top.share, "%"));
      cell += small(top.known > 0 ? `${countText(top.count)} из ${countWith(top.known, OF_KNOWN)}` : "Нет известных результатов");
      cell += small(`Покрытие ${countText(top.known)}/${countText(stats.rows)}`);
      if (top.change !== null && top.change !== 0) {
        const arrow = top.change > 0 ? "↑" : "↓";
        const text = `${arrow} ${signedNumberText(top.change, " п.п.")} · сопоставимых ${countText(top.comparable)}`;
        cell += `<small class="${trendClass(top.change)}">${e(text)}</small>`;
      }
      return `<td>${cell}</td>`;
    });
    return `<tr><th>${ENGINE_NAMES[engine]}</th>${cells.join("")}</tr>`;
  }).join("");
  const counts = SEARCH_ENGINES.map((engine) => {
    const s = tops[engine];
    return `${ENGINE_NAMES[engine]}: результатов ${countText(s.checked)}, ошибок ${countText(s.errors)}, без результата ${countText(s.withoutResult)}.`;
  }).join(" ");
  return `<h2>Доля запросов в ТОПе</h2><table><thead>${head}</thead><tbody>${body}</tbody></table><p>${e(counts)}<br>${e(TOPS_EXPLAINED)}</p>`;
}

function movementText(stats: TopStats): string {
  const parts: string[] = [];
  if (stats.rises > 0) parts.push(`↑ ${countText(stats.rises)}`);
  if (stats.falls > 0) parts.push(`↓ ${countText(stats.falls)}`);
  if (stats.unchanged > 0) parts.push(`= ${countText(stats.unchanged)}`);
  return parts.length > 0 ? parts.join(" · ") : "—";
}

function metricCell(value: string, change: number | null, unit: "" | " п.п."): string {
  let cell = e(value);
  if (change !== null && change !== 0) cell += `<small class="${trendClass(change)}">${e(`Динамика ${signedNumberText(change, unit)}`)}</small>`;
  return `<td>${cell}</td>`;
}

function metricsSection(tops: Record<SearchEngine, TopStats>, stats: Record<SearchEngine, EngineStats>): string {
  const head = "<tr><th>Поиск</th><th>Динамика позиций</th><th>Средняя позиция</th><th>Общая видимость</th><th>Возможный трафик</th></tr>";
  const body = SEARCH_ENGINES.map((engine) => {
    const s = stats[engine];
    return (
      `<tr><th>${ENGINE_NAMES[engine]}</th><td>${e(movementText(tops[engine]))}</td>` +
      metricCell(summaryNumberText(s.averagePosition), s.averageChange, "") +
      metricCell(summaryNumberText(s.visibility, "%"), s.visibilityChange, " п.п.") +
      metricCell(summaryNumberText(s.traffic), s.trafficChange, "") +
      "</tr>"
    );
  }).join("");
  return `<h2>Показатели</h2><table><thead>${head}</thead><tbody>${body}</tbody></table><p>${e(METRICS_EXPLAINED)}</p>`;
}

function engineCells(row: KeywordRow, engine: SearchEngine, rankColors: boolean): string {
  const cell = engineCell(row, engine);
  const status = cellStatus(cell);
  const depth = checkedDepth(cell);
  const band = rankColors ? positionBand(cell) : null;
  const under = status !== "not_found" && depth !== null ? `${statusText(cell)} · глубина ${depth}` : statusText(cell);
  const change = positionChange(cell);
  const changeCell = change === 0 ? "" : changeText(change);
  const changeClass = change === null || change === 0 ? "" : ` class="${trendClass(change)}"`;
  const url = status === "found" && cell.url ? cell.url : "—";
  return (
    `<td${band ? ` class="${band}"` : ""}>${e(positionText(cell))}${small(under)}</td>` +
    `<td${changeClass}>${e(changeCell)}</td>` +
    `<td class="url">${e(url)}</td>`
  );
}

function rowsSection(rows: readonly KeywordRow[], rankColors: boolean): string {
  const head =
    "<tr><th>Запрос</th><th>Частота</th><th>Яндекс</th><th>Δ</th><th>Релевантная страница</th><th>Google</th><th>Δ</th><th>Релевантная страница</th></tr>";
  const body = rows
    .map(
      (row) =>
        `<tr><td class="phrase">${e(row.phrase)}</td><td>${e(frequencyText(row))}${small(frequencyStatusText(row))}</td>` +
        engineCells(row, "yandex", rankColors) +
        engineCells(row, "google", rankColors) +
        "</tr>",
    )
    .join("");
  return `<h2>Позиции по запросам</h2><table><thead>${head}</thead><tbody>${body}</tbody></table>`;
}

export function htmlReport(input: HtmlReportInput): string {
  const { detail, view, checkId, demo, rankColors } = input;
  const project = detail.project;
  const activityKnown = detail.sourceActivityKnown !== false;
  const run = shownRun(detail, view, checkId);
  const tops = { yandex: topStats(detail.keywords, activityKnown, "yandex"), google: topStats(detail.keywords, activityKnown, "google") };
  const stats = {
    yandex: engineStats(detail.keywords, activityKnown, "yandex"),
    google: engineStats(detail.keywords, activityKnown, "google"),
  };
  const parts = [
    "\uFEFF<!doctype html>",
    '<html lang="ru"><head><meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${e(`Позиции ${project.domain} — Talvex`)}</title>`,
    `<style>${STYLE}</style></head><body>`,
    '<div class="stripe"></div><main class="report">',
    '<button type="button" class="print" onclick="window.print()">Печать / сохранить PDF</button>',
    '<div class="brand">Talvex</div>',
    demo ? `<p>${e("Демонстрационный отчёт — данные приведены для примера.")}</p>` : "",
    `<h1>${e(project.name)}</h1>`,
    `<p>${e(`${project.domain} · ${regionText(detail)}`)}<br>${e(`Дата данных: ${dataDateText(detail, view, run)}`)}</p>`,
    notes(detail, run),
    topsSection(tops),
    metricsSection(tops, stats),
    rowsSection(detail.keywords, rankColors),
    "</main></body></html>",
  ];
  return parts.join("");
}

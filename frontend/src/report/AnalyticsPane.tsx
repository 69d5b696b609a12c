import { useCallback } from "react";
import { useAppState, useController } from "../controller/react";
import { DistributionChart } from "./DistributionChart";
import { useAnalyticsFilter, useShownViewKey } from "./hooks";
import { countText, oneDecimal } from "./numbers";
import type { AnalyticsFilter } from "../state/uiState";
import { TrendChart } from "./TrendChart";
import { newestRun } from "../shared/runTexts";

const STRIP_TOOLTIP =
  "Сводно по поисковикам: лучший найденный результат каждого запроса в Яндексе или Google. Каждый запрос считается один раз; без найденной позиции исключён из средней. Динамика — разница общих средних. Отдельные показатели и сопоставимая динамика каждого поисковика — в нижней сводке.";

/** The project's counts: keywords, tops 10 and 30, the average position and its change. */
function SummaryStrip() {
  const project = useAppState((state) => state.view.detail.project);
  const rows = useAppState((state) => state.view.detail.keywords.length);
  const delta = project.delta;
  const tone = delta !== null && Number.isFinite(delta) && delta > 0 ? " gain" : delta !== null && delta < 0 ? " loss" : "";
  return (
    <div className="summary-cards" title={STRIP_TOOLTIP}>
      <div className="summary-card">
        <span className="card-label" title="Запросов">Запросов</span>
        <span className="card-value">{countText(rows)}</span>
      </div>
      <div className="summary-card accent">
        <span className="card-label" title="ТОП-10">ТОП-10</span>
        <span className="card-value">{countText(project.top10)}</span>
      </div>
      <div className="summary-card">
        <span className="card-label" title="ТОП-30">ТОП-30</span>
        <span className="card-value">{countText(project.top30)}</span>
      </div>
      <div className="summary-card">
        <span className="card-label" title="Средняя позиция">Средняя позиция</span>
        <span className="card-value">{oneDecimal(project.average)}</span>
      </div>
      <div className={`summary-card${tone}`}>
        <span className="card-label" title="Динамика">Динамика</span>
        <span className="card-value">{oneDecimal(delta, true)}</span>
      </div>
    </div>
  );
}

/** The analytics pane: the summary strip and the two charts. */
export function AnalyticsPane() {
  const controller = useController();
  const projectId = useAppState((state) => state.view.projectId);
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  const detail = useAppState((state) => state.view.detail);
  const filter = useAnalyticsFilter();
  const viewKey = useShownViewKey();
  const shownRunId = view === "current" ? "" : checkId || (newestRun(detail.history)?.checkId ?? "");
  const onFilter = useCallback((next: AnalyticsFilter) => controller.setAnalyticsFilter({ ...next, viewKey }), [controller, viewKey]);
  const openRun = useCallback((runId: string) => void controller.openView(projectId, runId, "history"), [controller, projectId]);

  return (
    <section className="analytics-pane" aria-label="Аналитика">
      <SummaryStrip />
      <div className="charts" role="group" aria-label="Графики позиций">
        <TrendChart history={detail.history} shownRunId={shownRunId} onOpenRun={openRun} />
        <DistributionChart rows={detail.keywords} filter={filter} onFilter={onFilter} />
      </div>
    </section>
  );
}

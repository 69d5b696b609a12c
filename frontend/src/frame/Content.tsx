import { ChevronDown, ChevronUp, LoaderCircle, Plus, RotateCcw, TriangleAlert } from "lucide-react";
import { KeywordTable } from "../report/KeywordTable";
import { useAppState, useController } from "../state/react";
import { ContextBar } from "./ContextBar";
import { ErrorBoundary } from "./ErrorBoundary";
import { defaultLayout, type LayoutLimits } from "./layout";
import { Splitter } from "./Splitter";

function numberText(value: number | null, signed = false): string {
  if (value === null || !Number.isFinite(value)) return "—";
  const text = Math.abs(value).toLocaleString("ru-RU", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  if (!signed) return value.toLocaleString("ru-RU", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  return value > 0 ? `+${text}` : value < 0 ? `−${text}` : text;
}

/** The summary strip of the analytics pane: the project's counts. */
function AnalyticsPane() {
  const project = useAppState((state) => state.view.detail.project);
  const rows = useAppState((state) => state.view.detail.keywords.length);
  const delta = project.delta;
  return (
    <section className="analytics-pane" aria-label="Аналитика">
      <div className="summary-cards">
        <div className="summary-card">
          <span className="card-label">Запросов</span>
          <span className="card-value">{rows.toLocaleString("ru-RU")}</span>
        </div>
        <div className="summary-card accent">
          <span className="card-label">ТОП-10</span>
          <span className="card-value">{project.top10.toLocaleString("ru-RU")}</span>
        </div>
        <div className="summary-card">
          <span className="card-label">ТОП-30</span>
          <span className="card-value">{project.top30.toLocaleString("ru-RU")}</span>
        </div>
        <div className="summary-card">
          <span className="card-label">Средняя позиция</span>
          <span className="card-value">{numberText(project.average)}</span>
        </div>
        <div className={`summary-card${delta !== null && delta > 0 ? " gain" : delta !== null && delta < 0 ? " loss" : ""}`}>
          <span className="card-label">Динамика</span>
          <span className="card-value">{numberText(delta, true)}</span>
        </div>
      </div>
      <p className="pane-note">Этот раздел ещё не готов</p>
    </section>
  );
}

function SummaryPanel({ open }: { open: boolean }) {
  const controller = useController();
  return (
    <section className={`summary-panel${open ? "" : " closed"}`} aria-label="Сводка результатов">
      <div className="summary-heading">
        <h2>Сводка результатов</h2>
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
      {open ? <p className="pane-note">Этот раздел ещё не готов</p> : null}
    </section>
  );
}

function EmptyState() {
  const controller = useController();
  return (
    <div className="empty-state">
      <span className="empty-sign" aria-hidden="true">T</span>
      <h2>Проектов пока нет</h2>
      <p>Добавьте домен и запросы или перенесите готовые проекты из архива.</p>
      <button type="button" className="button button-primary" onClick={() => controller.openDialog({ name: "new-project" })}>
        <Plus aria-hidden="true" size={16} />
        <span>Новый проект</span>
      </button>
    </div>
  );
}

/** The main area: the loader, the error block, the report or the empty state. */
export function Content({ limits }: { limits: LayoutLimits }) {
  const controller = useController();
  const loading = useAppState((state) => state.view.loading);
  const loadError = useAppState((state) => state.view.loadError);
  const refreshError = useAppState((state) => state.view.refreshError);
  const projectCount = useAppState((state) => state.start.data.projects.length);
  const overviewOpen = useAppState((state) => state.ui.layout.overviewOpen);
  const summaryOpen = useAppState((state) => state.ui.layout.summaryOpen);

  let body;
  if (loading) {
    body = (
      <div className="content-message">
        <LoaderCircle aria-hidden="true" size={20} className="spin" />
        <span>Открываем проект…</span>
      </div>
    );
  } else if (loadError) {
    body = (
      <div className="content-message error-block">
        <TriangleAlert aria-hidden="true" size={22} />
        <h2>Не удалось открыть данные проекта</h2>
        <p>{loadError}</p>
        <button type="button" className="button" onClick={() => void controller.retryView()}>
          <RotateCcw aria-hidden="true" size={14} />
          <span>Повторить загрузку</span>
        </button>
      </div>
    );
  } else if (projectCount === 0) {
    body = <EmptyState />;
  } else {
    body = (
      <>
        {refreshError ? (
          <div className="refresh-error">
            <TriangleAlert aria-hidden="true" size={14} />
            <span className="row-text">{refreshError}</span>
            <button type="button" className="button button-small" onClick={() => void controller.retryView()}>
              Повторить
            </button>
          </div>
        ) : null}
        <ContextBar />
        {overviewOpen ? (
          <>
            <ErrorBoundary area="аналитику">
              <AnalyticsPane />
            </ErrorBoundary>
            <Splitter
              label="Высота графиков аналитики"
              orientation="horizontal"
              range={limits.analytics}
              defaultValue={defaultLayout.analyticsHeight}
              onChange={(value) => controller.setLayout({ analyticsHeight: value })}
            />
          </>
        ) : null}
        <div className="table-area">
          <ErrorBoundary area="таблицу запросов">
            <KeywordTable />
          </ErrorBoundary>
        </div>
        {summaryOpen ? (
          <Splitter
            label="Высота сводки результатов"
            orientation="horizontal"
            range={limits.summary}
            defaultValue={defaultLayout.summaryHeight}
            growsUp
            onChange={(value) => controller.setLayout({ summaryHeight: value })}
          />
        ) : null}
        <ErrorBoundary area="сводку">
          <SummaryPanel open={summaryOpen} />
        </ErrorBoundary>
      </>
    );
  }
  return <main className="content">{body}</main>;
}

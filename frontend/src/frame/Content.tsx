import { FolderInput, LoaderCircle, Plus, RotateCcw, TriangleAlert } from "lucide-react";
import { Suspense } from "react";
import { KeywordTable } from "../report/KeywordTable";
import { SummaryPanel } from "../report/SummaryPanel";
import { useAppState, useController } from "../controller/react";
import { ContextBar } from "./ContextBar";
import { ErrorBoundary } from "./ErrorBoundary";
import { defaultLayout, type LayoutLimits } from "../ui/layout";
import { AnalyticsPane } from "../report/screens";
import { Splitter } from "../ui/Splitter";

function EmptyState() {
  const controller = useController();
  return (
    <div className="empty-state">
      <span className="empty-sign" aria-hidden="true">T</span>
      <h2>Создайте первый проект</h2>
      <p>Добавьте домен и запросы или перенесите готовые проекты из архива.</p>
      <div className="empty-actions">
        <button type="button" className="button button-primary" onClick={() => controller.openDialog({ name: "new-project" })}>
          <Plus aria-hidden="true" size={16} />
          <span>Новый проект</span>
        </button>
        <button type="button" className="button" onClick={() => void controller.startImport()}>
          <FolderInput aria-hidden="true" size={16} />
          <span>Импорт проектов</span>
        </button>
      </div>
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
              {/* The charts' file may still be arriving: their place is kept meanwhile. */}
              <Suspense fallback={<section className="analytics-pane" aria-label="Аналитика" aria-busy="true" />}>
                <AnalyticsPane />
              </Suspense>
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

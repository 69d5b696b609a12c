import { ChartColumn, StickyNote, TriangleAlert } from "lucide-react";
import { RecheckControls } from "../checks/RecheckControls";
import { filterName } from "../shared/nameFilter";
import { dateText, findRun, newestRun, runHasProblems, runningCheckTooltip, runStateWord, runTitle, runTooltip } from "../shared/runTexts";
import { useAppState, useController } from "../controller/react";

/** What the report shows and the actions on that run. */
export function ContextBar() {
  const controller = useController();
  const mode = useAppState((state) => state.mode);
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  const projectId = useAppState((state) => state.view.projectId);
  const detail = useAppState((state) => state.view.detail);
  const runState = useAppState((state) => state.checks.runState[projectId]);
  const overviewOpen = useAppState((state) => state.ui.layout.overviewOpen);

  const run = view === "current" ? null : (findRun(detail.history, checkId) ?? (checkId ? null : newestRun(detail.history)));
  let label: string;
  let tooltip: string;
  if (view === "current") {
    label = runState ? dateText(runState.startedAt) : "Редактирование запросов";
    tooltip = runState
      ? runningCheckTooltip(runState)
      : "Текущий состав запросов для добавления и редактирования; сохранённые даты остаются в истории";
  } else if (run) {
    label = runTitle(run);
    tooltip = runTooltip(run);
  } else {
    label = "Нет проверок";
    tooltip = "В проекте ещё нет проверок";
  }

  return (
    <div className="context-bar">
      <span className="view-label row-text" title={tooltip}>
        {label}
      </span>
      {run?.note ? (
        <button
          type="button"
          className="icon-button"
          aria-label={`Заметка к ${runTitle(run)}`}
          title={filterName(run.note)}
          onClick={() => controller.openDialog({ name: "annotate", projectId, checkId: run.checkId, focus: "note" })}
        >
          <StickyNote aria-hidden="true" size={14} />
        </button>
      ) : null}
      {!runState && run && runHasProblems(run) ? (
        <span className="warning-mark" title={run.error ? filterName(run.error) : runStateWord(run)}>
          <TriangleAlert aria-hidden="true" size={14} />
          <span className="sr-only">{run.error ? filterName(run.error) : runStateWord(run)}</span>
        </span>
      ) : null}
      <span className="context-spacer" />
      <RecheckControls />
      {mode === "demo" ? <span className="demo-badge">Демонстрационные данные</span> : null}
      <button
        type="button"
        className={`button button-small toggle${overviewOpen ? " on" : ""}`}
        aria-pressed={overviewOpen}
        onClick={() => controller.setLayout({ overviewOpen: !overviewOpen })}
      >
        <ChartColumn aria-hidden="true" size={13} />
        <span>Аналитика</span>
      </button>
    </div>
  );
}

import { TriangleAlert } from "lucide-react";
import { useMemo } from "react";
import { compareTimes, runHasProblems, runStateWord, runTitle, runTooltip } from "../shared/runTexts";
import { useAppState, useController } from "../state/react";

/** The runs of the open project, newest first; a click opens one in the "history" view. */
export function RunDates() {
  const controller = useController();
  const history = useAppState((state) => state.view.detail.history);
  const projectId = useAppState((state) => state.view.projectId);
  const checkId = useAppState((state) => state.view.checkId);
  const view = useAppState((state) => state.view.view);
  const runs = useMemo(() => [...history].sort((a, b) => compareTimes(b.checkedAt, a.checkedAt)), [history]);

  if (runs.length === 0) return <p className="list-note">Проверок пока нет</p>;
  return (
    <ul className="run-list">
      {runs.map((run) => {
        const selected = view !== "current" && run.checkId === checkId;
        const problems = runHasProblems(run);
        return (
          <li key={run.checkId}>
            <button
              type="button"
              className={`run-row${selected ? " selected" : ""}`}
              aria-current={selected ? "true" : undefined}
              title={runTooltip(run)}
              onClick={() => void controller.openView(projectId, run.checkId, "history")}
            >
              <span className="row-text">{runTitle(run)}</span>
              {problems ? (
                <span className="run-problem">
                  <TriangleAlert aria-hidden="true" size={13} />
                  <span className="sr-only">{runStateWord(run)}</span>
                </span>
              ) : null}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

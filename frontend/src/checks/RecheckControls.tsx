import { RotateCcw, X } from "lucide-react";
import { useMemo } from "react";
import type { KeywordRow } from "../api/types";
import { useAppState, useController } from "../controller/react";

function hasErrors(rows: readonly KeywordRow[]): boolean {
  return rows.some((row) => row.frequencyStatus === "error" || row.yandexStatus === "error" || row.googleStatus === "error" || Boolean(row.frequencyError || row.yandexError || row.googleError));
}

/** "Повторить ошибки" for the report on screen, and the queue of re-checks waiting their turn. */
export function RecheckControls() {
  const controller = useController();
  const projectId = useAppState((state) => state.view.projectId);
  const detail = useAppState((state) => state.view.detail);
  const checking = useAppState((state) => Boolean(state.checks.runState[projectId] || state.checks.trackedJob[projectId]));
  const starting = useAppState((state) => state.checks.starting[projectId] !== undefined);
  const queued = useAppState((state) => state.checks.shownQueue[projectId]?.length ?? 0);
  const errors = useMemo(() => hasErrors(detail.keywords), [detail.keywords]);

  return (
    <>
      {!checking && errors ? (
        <button
          type="button"
          className="button button-small"
          title="Обновить ошибки выбранного отчёта, сохранив успешные результаты и дату"
          disabled={starting}
          onClick={() => void controller.recheckErrors()}
        >
          <RotateCcw aria-hidden="true" size={13} />
          <span>Повторить ошибки</span>
        </button>
      ) : null}
      {queued > 0 ? (
        <button type="button" className="button button-small queue-button" title="Удалить ожидающие перепроверки" onClick={() => controller.clearRecheckQueue(projectId)}>
          <span>{`Очередь: ${queued.toLocaleString("ru-RU")}`}</span>
          <X aria-hidden="true" size={13} />
        </button>
      ) : null}
    </>
  );
}

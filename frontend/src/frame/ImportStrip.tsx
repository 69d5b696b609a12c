import { CircleStop, LoaderCircle } from "lucide-react";
import { importStatusText } from "../state/importJob";
import { useAppState, useController } from "../controller/react";

/** Progress of a running import of the archive's projects. */
export function ImportStrip() {
  const controller = useController();
  const job = useAppState((state) => state.importJob.job);
  const cancelling = useAppState((state) => state.importJob.cancelling);
  if (!job || job.status !== "running") return null;
  const total = job.total > 0 ? job.total : 0;
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((job.completed / total) * 100))) : 0;
  return (
    <div className="import-strip">
      <button
        type="button"
        className="link-button import-status"
        aria-label="Показать подробности импорта проектов"
        title="Показать подробности импорта проектов"
        onClick={() => controller.openDialog({ name: "settings", tab: "data" })}
      >
        {importStatusText(job)}
      </button>
      {total > 0 ? (
        <>
          <span className="import-count">
            {job.completed.toLocaleString("ru-RU")} / {total.toLocaleString("ru-RU")}
          </span>
          <span className="progress" role="progressbar" aria-label="Импорт проектов" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <span className="progress-fill" style={{ width: `${percent}%` }} />
          </span>
          <span className="import-percent">{percent}%</span>
        </>
      ) : null}
      <button
        type="button"
        className="icon-button"
        aria-label="Остановить импорт проектов"
        title="Остановить импорт проектов"
        disabled={cancelling}
        onClick={() => void controller.cancelImport()}
      >
        {cancelling ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <CircleStop aria-hidden="true" size={15} />}
      </button>
    </div>
  );
}

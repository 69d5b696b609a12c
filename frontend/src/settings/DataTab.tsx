// The settings' Data tab: the data folder, the sync folder and the archive's import.

import { Check, CircleAlert, LoaderCircle } from "lucide-react";
import { useState } from "react";
import { useAppState, useController } from "../controller/react";
import { filterName } from "../shared/nameFilter";
import { dateText } from "../shared/runTexts";
import { importRunning, importStatusText } from "../state/importJob";
import { Figure } from "./controls";
import { archiveSize, countText, storageFolder, syncStateText } from "./settingsTexts";

function ImportPanel() {
  const controller = useController();
  const job = useAppState((state) => state.importJob.job);
  const cancelling = useAppState((state) => state.importJob.cancelling);
  if (!job) return null;
  const running = importRunning(job);
  const report = job.report ?? null;
  const status = importStatusText(job);
  const total = job.total > 0 ? job.total : 0;
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((job.completed / total) * 100))) : 0;
  const warnings = report?.warnings ?? [];
  return (
    <div className="settings-panel" aria-label="Импорт архива">
      <div className="settings-heading">
        <strong className="settings-import-title">
          {running ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : job.status === "completed" ? <Check aria-hidden="true" size={15} /> : <CircleAlert aria-hidden="true" size={15} />}
          <span>{status}</span>
        </strong>
        {running ? (
          <button type="button" className="button" disabled={cancelling} onClick={() => void controller.cancelImport()}>
            {cancelling ? "Останавливаем…" : "Остановить"}
          </button>
        ) : null}
      </div>
      {total > 0 ? (
        <div className="settings-progress">
          <span className="progress" role="progressbar" aria-label={status} aria-valuemin={0} aria-valuemax={total} aria-valuenow={job.completed}>
            <span className="progress-fill" style={{ width: `${percent}%` }} />
          </span>
          <span>
            {job.completed} / {total}
          </span>
          <span>{percent}%</span>
        </div>
      ) : null}
      <div className="settings-figures">
        <Figure label="Проектов">{countText(report?.projectCount ?? job.projects)}</Figure>
        <Figure label="Дат">{countText(report?.snapshotCount ?? job.snapshots)}</Figure>
        {report ? <Figure label="Запросов">{countText(report.keywordCount)}</Figure> : null}
      </div>
      {job.error ? <p className="sheet-error">{filterName(job.error)}</p> : null}
      {report ? (
        <>
          <div className="settings-figures">
            <Figure label="Новых дат">{countText(report.createdSnapshots)}</Figure>
            <Figure label="Обновлено">{countText(report.updatedSnapshots)}</Figure>
            <Figure label="Без изменений">{countText(report.unchangedSnapshots)}</Figure>
            <Figure label="Архив">{report.archiveBytes === undefined ? "—" : archiveSize(report.archiveBytes)}</Figure>
            <Figure label="Время">{report.durationMs === undefined ? "—" : `${Math.round(report.durationMs / 1000)} с`}</Figure>
          </div>
          {report.sourceCutoff ? <p className="sheet-hint">Состояние источника: {dateText(report.sourceCutoff)}</p> : null}
          {warnings.length > 0 ? (
            <details>
              <summary>Замечания: {warnings.length}</summary>
              <ul>
                {warnings.map((warning, index) => (
                  <li key={index}>{filterName(warning)}</li>
                ))}
              </ul>
            </details>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

export function DataTab() {
  const controller = useController();
  const dataPath = useAppState((state) => state.start.data.dataPath);
  const sync = useAppState((state) => state.start.data.sync);
  const importState = useAppState((state) => state.importJob);
  const [choosing, setChoosing] = useState(false);
  const busyImport = importState.starting || importRunning(importState.job);
  return (
    <>
      <section className="sheet-section">
        <h3>Папка проектов</h3>
        <Figure label="Каталог хранения">
          <span title={dataPath || undefined}>{storageFolder(dataPath)}</span>
        </Figure>
        <p className="sheet-text">{syncStateText(sync)}</p>
        {sync.path ? <p className="sheet-hint">{sync.path}</p> : null}
        {sync.lastError ? <p className="sheet-error">{filterName(sync.lastError)}</p> : null}
        {sync.notice ? <p className="sheet-hint">{filterName(sync.notice)}</p> : null}
        <div className="sheet-actions">
          <button
            type="button"
            className="button"
            disabled={choosing}
            onClick={() => {
              setChoosing(true);
              void controller.chooseSyncFolder().finally(() => setChoosing(false));
            }}
          >
            {choosing ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
            <span>{sync.enabled ? "Сменить папку синхронизации" : "Выбрать папку синхронизации"}</span>
          </button>
        </div>
        <p className="sheet-hint">На каждом компьютере выберите одну общую синхронизируемую папку для проектов и съёмов Talvex.</p>
      </section>
      <section className="sheet-section">
        <h3>Импорт архива</h3>
        <div className="sheet-actions">
          <button type="button" className="button" disabled={busyImport} onClick={() => void controller.startImport()}>
            {busyImport ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
            <span>{busyImport ? "Импорт выполняется…" : "Импортировать проекты и историю"}</span>
          </button>
        </div>
        <ImportPanel />
        {importState.error ? <p className="sheet-error">{filterName(importState.error)}</p> : null}
        <p className="sheet-hint">Выберите папку исходного архива. Структура проектов, запросы и история будут перенесены.</p>
      </section>
    </>
  );
}

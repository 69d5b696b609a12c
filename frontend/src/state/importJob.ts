// The import job as the page holds it. Events, the start reply and the job read at page start
// arrive in any order, so an older picture of the job never replaces a newer one.
import type { VantrelImportJob } from "../api/types";
import { filterName } from "../shared/nameFilter";
import { compareTimes, countText } from "../shared/runTexts";

const PHASE_ORDER: Record<string, number> = {
  backup: -1,
  inventory: 0,
  projects: 1,
  snapshots: 2,
  done: 3,
  sync: 4,
  cancelling: 5,
};

function phaseRank(phase: string): number {
  return PHASE_ORDER[phase] ?? -1;
}

export function importRunning(job: VantrelImportJob | null | undefined): boolean {
  return job?.status === "running";
}

export function mergeImportJob(
  held: VantrelImportJob | null,
  incoming: VantrelImportJob | null,
): VantrelImportJob | null {
  if (!incoming) return held;
  if (!held) return incoming;
  if (incoming.id !== held.id) return compareTimes(incoming.startedAt, held.startedAt) > 0 ? incoming : held;
  if (importRunning(incoming)) {
    if (!importRunning(held)) return held;
    if (phaseRank(incoming.phase) < phaseRank(held.phase)) return held;
  }
  if (incoming.phase === held.phase && held.completed > incoming.completed) {
    return { ...incoming, completed: held.completed };
  }
  return incoming;
}

export function importStatusText(job: VantrelImportJob): string {
  if (job.status === "running" && job.phase === "sync") return "Синхронизируем импорт";
  if (job.status === "completed") return "Импорт завершён";
  if (job.status === "cancelled") return "Импорт остановлен";
  if (job.status === "failed") return "Импорт не завершён";
  switch (job.phase) {
    case "inventory":
      return "Изучаем папку архива";
    case "projects":
      return "Переносим проекты и запросы";
    case "snapshots":
      return "Переносим историю";
    case "done":
      return "Завершаем импорт";
    default:
      return "Переносим данные архива";
  }
}

export interface ImportNotice {
  tone: "ok" | "error";
  text: string;
}

/** The notice for a job seen finished; null while it runs. */
export function importFinishedNotice(job: VantrelImportJob): ImportNotice | null {
  switch (job.status) {
    case "completed":
      if (!job.report) return null;
      return {
        tone: "ok",
        text: `Импортировано проектов: ${countText(job.report.projectCount)}, дат: ${countText(job.report.snapshotCount)}`,
      };
    case "failed":
      return {
        tone: "error",
        text: job.error ? filterName(job.error) : "Не удалось завершить импорт. Откройте настройки → Данные.",
      };
    case "cancelled":
      return { tone: "ok", text: "Импорт остановлен. Подробности — в настройках данных." };
    default:
      return null;
  }
}

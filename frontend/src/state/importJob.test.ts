import { describe, expect, it } from "vitest";
import type { VantrelImportJob } from "../api/types";
import { importFinishedNotice, importRunning, importStatusText, mergeImportJob } from "./importJob";

function job(overrides: Partial<VantrelImportJob> = {}): VantrelImportJob {
  return {
    id: "a".repeat(24),
    status: "running",
    phase: "snapshots",
    completed: 10,
    total: 100,
    startedAt: "2026-09-22T10:00:00.5+03:00",
    ...overrides,
  };
}

describe("mergeImportJob", () => {
  const other = "b".repeat(24);

  it.each([
    ["nothing held", null, job(), job()],
    ["nothing incoming", job(), null, job()],
    ["an earlier phase is ignored", job(), job({ phase: "projects", completed: 50 }), job()],
    ["backup after inventory is ignored", job({ phase: "inventory" }), job({ phase: "backup" }), job({ phase: "inventory" })],
    ["an unknown phase counts as before inventory", job({ phase: "inventory" }), job({ phase: "moving" }), job({ phase: "inventory" })],
    ["cancelling after snapshots is taken", job(), job({ phase: "cancelling", completed: 3 }), job({ phase: "cancelling", completed: 3 })],
    ["a later phase is taken", job(), job({ phase: "sync", completed: 0, total: 40 }), job({ phase: "sync", completed: 0, total: 40 })],
    ["the larger completed kept in the same phase", job({ completed: 60 }), job({ completed: 51, total: 120 }), job({ completed: 60, total: 120 })],
    ["a larger completed taken in the same phase", job({ completed: 51 }), job({ completed: 60 }), job({ completed: 60 })],
    [
      "a finished job is kept against a running one",
      job({ status: "completed", phase: "completed", completed: 100 }),
      job({ phase: "cancelling" }),
      job({ status: "completed", phase: "completed", completed: 100 }),
    ],
    [
      "a finished one replaces the running one",
      job({ phase: "sync" }),
      job({ status: "failed", phase: "failed", error: "Ошибка" }),
      job({ status: "failed", phase: "failed", error: "Ошибка" }),
    ],
    [
      "another id started later replaces",
      job({ status: "completed", phase: "completed" }),
      job({ id: other, phase: "backup", startedAt: "2026-09-22T10:00:00.6+03:00" }),
      job({ id: other, phase: "backup", startedAt: "2026-09-22T10:00:00.6+03:00" }),
    ],
    [
      "another id started earlier is ignored",
      job(),
      job({ id: other, phase: "done", startedAt: "2026-09-22T07:00:00.4Z" }),
      job(),
    ],
    [
      "another id started later by nanoseconds replaces",
      job({ startedAt: "2026-09-22T10:00:00.500000001+03:00" }),
      job({ id: other, startedAt: "2026-09-22T10:00:00.500000002+03:00" }),
      job({ id: other, startedAt: "2026-09-22T10:00:00.500000002+03:00" }),
    ],
    ["another id at the same moment is ignored", job(), job({ id: other }), job()],
  ])("%s", (_, held, incoming, expected) => {
    expect(mergeImportJob(held, incoming)).toEqual(expected);
  });

  it("does not change the held job", () => {
    const held = job({ completed: 60 });
    mergeImportJob(held, job({ completed: 51 }));
    expect(held.completed).toBe(60);
  });
});

describe("importStatusText", () => {
  it.each([
    [job({ phase: "sync" }), "Синхронизируем импорт"],
    [job({ status: "completed", phase: "completed" }), "Импорт завершён"],
    [job({ status: "cancelled", phase: "sync" }), "Импорт остановлен"],
    [job({ status: "failed", phase: "failed" }), "Импорт не завершён"],
    [job({ phase: "inventory" }), "Изучаем папку архива"],
    [job({ phase: "projects" }), "Переносим проекты и запросы"],
    [job({ phase: "snapshots" }), "Переносим историю"],
    [job({ phase: "done" }), "Завершаем импорт"],
    [job({ phase: "backup" }), "Переносим данные архива"],
    [job({ phase: "cancelling" }), "Переносим данные архива"],
  ])("%j", (value, expected) => {
    expect(importStatusText(value)).toBe(expected);
  });
});

describe("importFinishedNotice", () => {
  it.each([
    ["running", job(), null],
    [
      "completed with a report",
      job({ status: "completed", report: { projectCount: 5, snapshotCount: 1200 } }),
      { tone: "ok", text: "Импортировано проектов: 5, дат: 1\u00a0200" },
    ],
    ["completed without a report", job({ status: "completed" }), null],
    ["failed with its error", job({ status: "failed", error: "Папка Vantrel не найдена." }), { tone: "error", text: "Папка Архив не найдена." }],
    ["failed without an error", job({ status: "failed" }), { tone: "error", text: "Не удалось завершить импорт. Откройте настройки → Данные." }],
    ["cancelled", job({ status: "cancelled", error: "Импорт отменён." }), { tone: "ok", text: "Импорт остановлен. Подробности — в настройках данных." }],
  ])("%s", (_, value, expected) => {
    expect(importFinishedNotice(value)).toEqual(expected);
  });

  it("knows a running job", () => {
    expect(importRunning(job())).toBe(true);
    expect(importRunning(job({ status: "completed" }))).toBe(false);
    expect(importRunning(null)).toBe(false);
  });
});

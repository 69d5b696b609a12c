// Starting checks: "Проверить", the re-check of one cell, "Повторить ошибки" and "Стоп". A
// single-cell re-check asked while the project is being checked waits in the queue, which goes
// out in batches once the project is free.

import type { CheckOptions, Engine, JobInfo } from "../api/types";
import { newestRun } from "../shared/runTexts";
import type { QueuedRecheck } from "../state/checksState";
import { takeBatch } from "../state/recheckQueue";
import { errorText } from "../transport";
import type { CellRecheck, CheckFlow } from "./checkFlow";

const ENGINES: Engine[] = ["frequency", "yandex", "google"];

export class CheckStarts {
  private readonly flow: CheckFlow;
  private readonly draining = new Set<string>();

  constructor(flow: CheckFlow) {
    this.flow = flow;
  }

  /**
   * Starts a check of the project (a correction of `runId`'s errors when given); true when a job
   * was started. Refused while the project is starting or followed.
   */
  async startCheck(projectId: string, options: CheckOptions, runId = ""): Promise<boolean> {
    const checks = this.flow.state.checks;
    if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) return false;
    const generation = this.flow.state.view.generation;
    this.flow.refusedStarts.delete(projectId);
    this.flow.dispatch({ type: "checks/starting", projectId, generation });
    this.flow.askedAt.set(projectId, generation);
    let cells: string[] = [];
    if (!runId && options.keywordIds?.length) {
      const target = options.targetCheckId ?? "";
      cells = ENGINES.filter((engine) => options[engine]).flatMap((engine) =>
        options.keywordIds!.map((id) => `${target}:${id}:${engine}`),
      );
      this.flow.dispatch({ type: "checks/startingCells", add: cells });
    }
    try {
      const job = runId
        ? await this.flow.host.call<JobInfo>("RecheckErrors", projectId, runId)
        : await this.flow.host.call<JobInfo>("StartCheck", projectId, options);
      if (job && job.id) {
        // Events of the job may have come first, even its end: a finished job is not followed.
        this.flow.events.flushEvents();
        const tracked = this.flow.state.checks.trackedJob[projectId];
        if (!this.flow.finished(job.id) && (!tracked || tracked === job.id)) {
          this.flow.follow({ ...job, projectId: job.projectId || projectId });
          const v = this.flow.state.view;
          if (!job.reportUpdate && v.projectId === projectId && v.generation === generation) {
            this.flow.host.switchToCurrent(projectId, job.checkId);
          }
        }
      }
      return true;
    } catch (error) {
      this.flow.refusedStarts.add(projectId);
      this.flow.host.toast("error", `Не удалось начать проверку: ${errorText(error)}`);
      return false;
    } finally {
      this.flow.dispatch({ type: "checks/starting", projectId, generation: null });
      if (cells.length) this.flow.dispatch({ type: "checks/startingCells", remove: cells });
      this.drain(projectId);
    }
  }

  /**
   * The Run action: "Проверить" without arguments, or a re-check of one cell of the report on
   * screen (a double click or the row menu of the table).
   */
  async run(recheck?: CellRecheck): Promise<void> {
    const { view } = this.flow.state;
    const projectId = view.projectId;
    if (!projectId) return;
    let target = "";
    if (recheck) {
      target = view.checkId || (newestRun(view.detail.history)?.checkId ?? "");
      if (!target) {
        this.flow.host.toast("error", "Сначала создайте отчёт верхней кнопкой «Проверить»");
        return;
      }
    }
    if (this.flow.host.connected && this.flow.state.settings.loadedFor !== projectId) {
      this.flow.host.toast("error", "Дождитесь загрузки настроек проекта");
      return;
    }
    if (!(await this.flow.host.settingsSaved(projectId))) {
      this.flow.host.toast("error", "Сначала сохраните настройки проверки");
      return;
    }
    const { options } = this.flow.state.settings;
    if (!recheck && !options.frequency && !options.yandex && !options.google) {
      this.flow.host.toast("error", "Выберите хотя бы один столбец для проверки");
      return;
    }
    if (this.flow.state.view.projectId !== projectId) return;
    if (recheck?.engine === "google" && options.searchMode === "search_api") {
      this.flow.host.toast("error", "Для проверки Google выберите живую выдачу в настройках");
      return;
    }
    const project =
      this.flow.state.start.data.projects.find((item) => item.id === projectId) ??
      (this.flow.state.view.detail.project.id === projectId ? this.flow.state.view.detail.project : null);
    if (project?.regionNeedsReview) {
      const frequencyOnly = recheck ? recheck.engine === "frequency" : options.frequency && !options.yandex && !options.google;
      const wordstatRegion = options.wordstat.regionIds[0];
      const hasRegion = (Number.isInteger(wordstatRegion) && wordstatRegion >= 0) || project.yandexRegionId > 0;
      if (!frequencyOnly || !hasRegion) {
        this.flow.host.openDialog({ name: "project-settings", tab: "region", projectId });
        this.flow.host.toast("error", "Уточните регион проекта перед первой проверкой");
        return;
      }
    }
    if (!this.flow.host.connected) {
      this.flow.host.toast("ok", "Это демонстрационные данные. Реальная проверка доступна в приложении с подключённым API-сервисом.");
      return;
    }

    const sent: CheckOptions = { ...options };
    delete sent.keywordIds;
    delete sent.targetCheckId;
    if (recheck) {
      sent.targetCheckId = target;
      for (const engine of ENGINES) sent[engine] = engine === recheck.engine;
      sent.keywordIds = [recheck.keywordId];
    } else if (this.flow.state.view.selectedKeywords.length > 0) {
      sent.keywordIds = [...this.flow.state.view.selectedKeywords];
    }

    const checks = this.flow.state.checks;
    if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) {
      if (!recheck) {
        this.flow.host.toast("error", "Проверка этого проекта уже идёт. Отдельные запросы можно добавить в очередь.");
        return;
      }
      const { keywordId, engine } = recheck;
      const queue = checks.recheckQueue[projectId] ?? [];
      const startingCell = checks.startingCells.includes(`${target}:${keywordId}:${engine}`);
      const queued = queue.some(
        (item) => item.keywordId === keywordId && item.engine === engine && (item.options.targetCheckId ?? "") === target,
      );
      if (startingCell || queued) return;
      const entry: QueuedRecheck = { keywordId, engine, options: sent };
      this.flow.dispatch({ type: "checks/queue", projectId, queue: [...queue, entry] });
      this.flow.host.toast("ok", "Запрос добавлен в очередь перепроверки");
      return;
    }
    await this.startCheck(projectId, sent);
  }

  /** "Повторить ошибки": the cells in error of the run on screen, checked again into that run. */
  async recheckErrors(): Promise<void> {
    const { view } = this.flow.state;
    const projectId = view.projectId;
    if (!projectId) return;
    if (!this.flow.host.connected) {
      this.flow.host.toast("ok", "Перепроверка работает в подключённом приложении");
      return;
    }
    const runId = view.checkId || (newestRun(view.detail.history)?.checkId ?? "");
    if (!runId) {
      this.flow.host.toast("error", "Сначала создайте отчёт верхней кнопкой «Проверить»");
      return;
    }
    await this.startCheck(projectId, this.flow.state.settings.options, runId);
  }

  /** "Стоп": the queue is dropped and the program asked to cancel; the run ends through events. */
  async stopCheck(projectId: string): Promise<void> {
    this.clearQueue(projectId);
    const checks = this.flow.state.checks;
    const jobId = checks.runState[projectId]?.jobId ?? checks.trackedJob[projectId] ?? "";
    if (!jobId || !this.flow.host.connected) return;
    try {
      await this.flow.host.call<null>("CancelCheck", jobId);
    } catch (error) {
      this.flow.host.toast("error", errorText(error));
    }
  }

  clearQueue(projectId: string): void {
    if (this.flow.state.checks.recheckQueue[projectId]) this.flow.dispatch({ type: "checks/queue", projectId, queue: [] });
  }

  /** Starts the queued re-checks batch by batch while the project is free. */
  drain(projectId: string): void {
    if (this.draining.has(projectId)) return;
    this.draining.add(projectId);
    try {
      for (;;) {
        const checks = this.flow.state.checks;
        if (checks.starting[projectId] !== undefined || checks.trackedJob[projectId] || checks.runState[projectId]) break;
        const batch = takeBatch(checks.recheckQueue[projectId] ?? []);
        if (!batch) break;
        this.flow.dispatch({ type: "checks/queue", projectId, queue: batch.rest });
        void this.startCheck(projectId, batch.options);
      }
    } finally {
      this.draining.delete(projectId);
    }
  }
}

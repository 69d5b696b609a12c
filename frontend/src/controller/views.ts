// Opening a project at a run and view: from the cache at once where it can, else read from the
// program. Replies arrive in any order; each is applied only while the view generation it was
// asked under is still current. The keyword editor opens from here too: it needs the row of the
// project's current list, which another view may not show.

import {
  emptyProjectDetail,
  emptyProjectSummary,
  normalizeDetail,
  type KeywordRow,
  type ProjectDetail,
} from "../api/types";
import { newestRun } from "../shared/runTexts";
import { readTableQuery, writeSelection } from "../shared/storage";
import { applyResults } from "../state/rowResults";
import { canShowAtOnce, cacheGet, viewKey, type View } from "../state/viewState";
import { errorText } from "../transport";
import { CheckFlow, type LoadRecord } from "./checkFlow";
import type { Parts } from "./controller";

interface PendingLoad extends LoadRecord {
  promise: Promise<void>;
}

export class Views {
  private readonly parts: Parts;
  private pending: PendingLoad | null = null;
  private editorRequest = 0;
  /** The run the page start reopens from the stored selection, until its load ends. */
  private restoring: { projectId: string; checkId: string } | null = null;

  constructor(parts: Parts) {
    this.parts = parts;
  }

  private get shell() {
    return this.parts.shell;
  }

  /** The view load in flight, if any. */
  pendingLoad(): LoadRecord | null {
    return this.pending;
  }

  /** A load in flight is not waited on any more: new start data replaces what it would show. */
  forgetPending(): void {
    this.pending = null;
  }

  /** The stored run the page start reopens; should it fail, the newest run is opened instead. */
  restoreRun(projectId: string, checkId: string): void {
    this.restoring = { projectId, checkId };
  }

  /** A keyword editor still being opened will not appear. */
  cancelEditorOpening(): void {
    this.editorRequest++;
  }

  /**
   * Opens a project at a run and view. Without a view, a check id means "history" and no check
   * id "latest"; `force` drops what is cached for the project and reloads it.
   */
  openView(projectId: string, checkId = "", view?: View, force = false): Promise<void> {
    const shell = this.shell;
    if (!projectId) return Promise.resolve();
    let wanted: View = view ?? (checkId ? "history" : "latest");
    if (force) {
      this.pending = null;
      shell.dispatch({ type: "view/forced", projectId });
    }
    const checks = shell.state.checks;
    const tracked = checks.trackedJob[projectId] ?? "";
    const correction = Boolean(checks.reportUpdateTarget[projectId]);
    if (wanted === "latest" && tracked && !correction) wanted = "current";
    if (wanted === "current" && checkId && !tracked) wanted = "history";
    const runId = wanted === "latest" ? "" : checkId;
    const key = viewKey(projectId, wanted, wanted === "current" ? tracked : runId);

    const before = shell.state.view;
    if (this.pending && this.pending.key === key && this.pending.generation === before.generation) {
      return this.pending.promise;
    }
    const cached = cacheGet(before.cache, key);
    const projectChanged = projectId !== before.projectId;
    shell.dispatch({
      type: "view/opening",
      opening: {
        projectId,
        view: wanted,
        checkId: runId,
        key,
        cached,
        showAtOnce: canShowAtOnce(before, projectId, wanted, key),
        connected: shell.connected,
        tableQuery: projectChanged ? readTableQuery(projectId, shell.storage) : null,
        placeholder: projectChanged && shell.connected && !cached ? this.placeholder(projectId) : null,
      },
    });
    if (projectChanged) shell.dispatch({ type: "settings/projectChanged" });
    if (cached) writeSelection({ projectId, checkId: cached.checkId, view: cached.view }, shell.storage);
    const generation = shell.state.view.generation;

    if (!shell.connected) {
      const detail = shell.demo?.demoProjectDetail(projectId) ?? emptyProjectDetail();
      const shownId = wanted === "latest" ? (newestRun(detail.history)?.checkId ?? "") : runId;
      shell.dispatch({ type: "view/loaded", generation, entry: { key, detail, view: wanted, checkId: shownId } });
      writeSelection({ projectId, checkId: shownId, view: wanted }, shell.storage);
      return Promise.resolve();
    }

    void this.parts.settings.loadSettings(projectId);
    const record: LoadRecord = {
      generation,
      projectId,
      view: wanted,
      checkId: runId,
      key,
      buffer: this.parts.checks.bufferFor(projectId, wanted, runId),
    };
    const pending: PendingLoad = { ...record, promise: Promise.resolve() };
    this.pending = pending;
    pending.promise = this.loadView(pending);
    return pending.promise;
  }

  private placeholder(projectId: string): ProjectDetail {
    const summary = this.shell.state.start.data.projects.find((project) => project.id === projectId);
    return {
      ...emptyProjectDetail(),
      project: summary ?? { ...emptyProjectSummary(), name: "Открываем проект…" },
    };
  }

  private stillWanted(generation: number, projectId: string, view: View, checkId: string): boolean {
    const v = this.shell.state.view;
    return v.generation === generation && v.projectId === projectId && v.wantView === view && v.wantCheckId === checkId;
  }

  private async loadView(load: LoadRecord): Promise<void> {
    const shell = this.shell;
    const { generation, projectId, view } = load;
    try {
      const raw =
        view === "latest"
          ? await shell.call<ProjectDetail>("GetLatestProject", projectId)
          : view === "history"
            ? await shell.call<ProjectDetail>("GetProjectCheck", projectId, load.checkId)
            : await shell.call<ProjectDetail>("GetProject", projectId);
      // A check that started meanwhile may have moved the load to its run (load.checkId).
      const { checkId, key } = load;
      if (!this.stillWanted(generation, projectId, view, checkId)) return;
      let detail = normalizeDetail(raw);
      const shownId = view === "latest" ? (detail.selectedCheckId ?? "") : checkId;
      detail = applyResults(detail, CheckFlow.resultsFor(load.buffer, view, shownId, detail));
      shell.dispatch({ type: "view/loaded", generation, entry: { key, detail, view, checkId: shownId } });
      writeSelection({ projectId, checkId: shownId, view }, shell.storage);
    } catch (error) {
      if (shell.state.view.generation !== generation) return;
      if (this.takeRestoring(load)) {
        void this.openView(projectId, "", "latest");
        return;
      }
      const text = errorText(error);
      shell.dispatch({ type: "view/failed", generation, key: load.key, error: text });
      shell.toast("error", text);
    } finally {
      this.takeRestoring(load);
      shell.dispatch({ type: "view/loadEnded", generation });
      if (this.pending?.generation === generation && this.pending.key === load.key) this.pending = null;
    }
  }

  /** True once, for the page start's load of its stored run; any end of that load uses it up. */
  private takeRestoring(load: LoadRecord): boolean {
    const stored = this.restoring;
    if (!stored || load.view !== "history" || stored.projectId !== load.projectId || stored.checkId !== load.checkId) return false;
    this.restoring = null;
    return true;
  }

  /** "Повторить" and "Повторить загрузку": the same project, run and view, loaded again. */
  retryView(): Promise<void> {
    const v = this.shell.state.view;
    return this.openView(v.projectId, v.wantCheckId, v.wantView, true);
  }

  /** Forgets the open project (archived, or none left). */
  clearSelection(): void {
    this.pending = null;
    this.shell.dispatch({ type: "view/cleared" });
    this.shell.dispatch({ type: "settings/projectChanged" });
    writeSelection({ projectId: "", checkId: "", view: "latest" }, this.shell.storage);
  }

  /**
   * A check of the project started: the "current" view follows its run. When that view is on
   * screen already only its run changes (also for the load in flight); otherwise it opens.
   */
  switchToCurrent(projectId: string, checkId: string): void {
    const shell = this.shell;
    const v = shell.state.view;
    if (v.projectId === projectId && v.view === "current" && !v.failed && !v.loadError) {
      const key = viewKey(projectId, "current", shell.state.checks.trackedJob[projectId] ?? "");
      shell.dispatch({ type: "view/currentRun", checkId, key });
      if (this.pending && this.pending.projectId === projectId && this.pending.view === "current") {
        this.pending.checkId = checkId;
        this.pending.key = key;
      }
      writeSelection({ projectId, checkId, view: "current" }, shell.storage);
      return;
    }
    void this.openView(projectId, checkId, "current");
  }

  /**
   * The keyword editor with the keyword's row of the project's current list: the row as shown in
   * the "current" view and in demo mode, else read with `GetProject`.
   */
  async openKeywordEditor(keywordId: number): Promise<void> {
    const shell = this.shell;
    const request = ++this.editorRequest;
    const { projectId, view, checkId, detail } = shell.state.view;
    const open = (keyword: KeywordRow) => shell.openDialog({ name: "keyword", projectId, keyword });
    if (view === "current" || !shell.connected) {
      const row = detail.keywords.find((item) => item.id === keywordId);
      if (row) open(row);
      return;
    }
    try {
      const current = normalizeDetail(await shell.call<ProjectDetail>("GetProject", projectId));
      const now = shell.state.view;
      if (request !== this.editorRequest || now.projectId !== projectId || now.checkId !== checkId || now.view !== view) return;
      const row = current.keywords.find((item) => item.id === keywordId);
      if (row) open(row);
      else shell.toast("error", "Этот запрос отсутствует в текущем списке проекта");
    } catch (error) {
      if (request === this.editorRequest) shell.toast("error", errorText(error));
    }
  }

  /**
   * The keyword editor saved a row: it replaces the row in the "current" view of its project on
   * screen, then the start data is reloaded with the view kept.
   */
  keywordSaved(projectId: string, row: KeywordRow): Promise<void> {
    this.shell.dispatch({ type: "view/keywordReplaced", projectId, row });
    const open = this.shell.state.view;
    return this.parts.start.reloadStartData(projectId, open.projectId === projectId ? open.wantView : undefined);
  }
}

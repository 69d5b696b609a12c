// The page start and the start data: the program's events, the start data read (reopening the
// stored selection) and read again after changes, the sync folder, the tray's "open project" and
// the services' statistics.

import { normalizeBootstrap, type Bootstrap, type ProviderSummary, type SyncInfo } from "../api/types";
import type { View } from "../state/viewState";
import { errorText } from "../transport";
import type { Parts } from "./controller";

const STATS_INTERVAL_MS = 30000;

export class PageStart {
  private readonly parts: Parts;
  private statsInFlight = false;
  private statsAskedAt = Number.NEGATIVE_INFINITY;
  private stops: (() => void)[] = [];
  private startDataSettled: (() => void) | null = null;
  /** The open sheets that hold typed input (their keys), and a reload for applied packages held back. */
  private readonly heldSheets = new Set<symbol>();
  private syncReloadDue = false;
  private syncReloading = false;
  /**
   * Settles once the page start's start data has been applied (its project opening) or has
   * failed, so the page can be drawn once with it.
   */
  readonly startDataIn: Promise<void>;

  constructor(parts: Parts) {
    this.parts = parts;
    this.startDataIn = new Promise((resolve) => {
      this.startDataSettled = resolve;
    });
  }

  private get shell() {
    return this.parts.shell;
  }

  /** Page start: events, the start data (reopening the stored selection), the import job. */
  async start(): Promise<void> {
    const { shell, views, checks, importJob } = this.parts;
    if (!shell.connected) {
      const first = shell.state.start.data.projects[0];
      const opening = first ? views.openView(first.id) : Promise.resolve();
      this.settleStartData();
      await opening;
      return;
    }
    this.stops.push(
      shell.transport.subscribe("sync:event", (payload) => this.syncReceived(payload)),
      shell.transport.subscribe("import:progress", (payload) => importJob.importReceived(payload, true)),
      shell.transport.subscribe("tray:open-project", (payload) => this.trayOpenProject(payload)),
    );
    checks.listen();
    const { projectId, wantView, checkId } = shell.state.view;
    // A stored run that cannot be read any more (moved to the trash since) gives way to the newest.
    if (projectId && wantView === "history" && checkId) views.restoreRun(projectId, checkId);
    const startLoad = this.reloadStartData(projectId || undefined, wantView);
    void importJob.readImportJob();
    void this.refreshStats();
    await startLoad;
  }

  private settleStartData(): void {
    this.startDataSettled?.();
    this.startDataSettled = null;
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.parts.checks.close();
  }

  /**
   * Reloads the start data, then reopens the given project (or the open one, or the first). For
   * the same project the run shown is kept unless `checkId` names another ("" for none: the
   * current list after keywords were added).
   */
  async reloadStartData(projectId?: string, view?: View, checkId?: string): Promise<void> {
    const { shell, views } = this.parts;
    if (!shell.connected) {
      shell.dispatch({ type: "view/loaderHidden" });
      return;
    }
    shell.dispatch({ type: "start/requested" });
    const generation = shell.state.start.generation;
    const viewGeneration = shell.state.view.generation;
    let data: Bootstrap;
    try {
      data = normalizeBootstrap(await shell.call<Bootstrap>("Bootstrap"));
    } catch (error) {
      // Whoever waits on it goes on after this handler's synchronous part: after the notice.
      this.settleStartData();
      if (shell.state.start.generation !== generation) return;
      shell.toast("error", `Не удалось открыть данные: ${errorText(error)}`);
      if (shell.state.view.generation === viewGeneration) shell.dispatch({ type: "view/loaderHidden" });
      return;
    }
    // As above: its waiters go on once the data is applied and the project is opening.
    this.settleStartData();
    if (shell.state.start.generation !== generation) return;
    const openedMeanwhile = shell.state.view.generation !== viewGeneration;
    views.forgetPending();
    shell.dispatch({ type: "view/startReplaced" });
    shell.dispatch({ type: "start/replaced", data });
    this.parts.checks.adoptJobs(data.jobs);

    const listed = (id: string | undefined) => Boolean(id) && data.projects.some((project) => project.id === id);
    const open = shell.state.view;
    let target = "";
    if (!openedMeanwhile && listed(projectId)) target = projectId ?? "";
    else if (listed(open.projectId)) target = open.projectId;
    else target = data.projects[0]?.id ?? "";

    if (!target) {
      views.clearSelection();
      return;
    }
    if (target === open.projectId) {
      const run = !openedMeanwhile && checkId !== undefined ? checkId : open.checkId;
      await views.openView(target, run, !openedMeanwhile && view ? view : open.wantView);
    } else {
      await views.openView(target, "", "latest");
    }
  }

  /**
   * A new sync state. When it counts packages applied since the last one known (a count that
   * differs, also one started again by a new sync folder), the database holds what another
   * computer did: the start data and the open view are read again.
   */
  private syncReceived(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const sync = payload as SyncInfo;
    const known = this.shell.state.start.data.sync.applied;
    this.shell.dispatch({ type: "start/sync", sync });
    if (typeof sync.applied === "number" && sync.applied > 0 && sync.applied !== known) this.syncApplied();
  }

  /**
   * One reload at a time for applied packages, and one more after it when others came meanwhile;
   * while a sheet holds typed input, none until it no longer does (what the sheet edits stays as
   * it was read).
   */
  private syncApplied(): void {
    if (this.heldSheets.size > 0) {
      this.syncReloadDue = true;
      return;
    }
    if (this.syncReloading) {
      this.syncReloadDue = true;
      return;
    }
    this.syncReloadDue = false;
    this.syncReloading = true;
    void this.reloadStartData().finally(() => {
      this.syncReloading = false;
      if (this.syncReloadDue) this.syncApplied();
    });
  }

  /** A sheet starts or stops holding typed input; a reload held back for it follows the last one. */
  sheetInput(sheet: symbol, held: boolean): void {
    if (held) this.heldSheets.add(sheet);
    else this.heldSheets.delete(sheet);
    if (this.heldSheets.size === 0 && this.syncReloadDue && !this.syncReloading) this.syncApplied();
  }

  /** The program asks for the shared sync folder; the reply is the new sync state. */
  async chooseSyncFolder(): Promise<void> {
    const shell = this.shell;
    if (!shell.connected) {
      shell.toast("ok", "В программе откроется выбор папки Яндекс Диска");
      return;
    }
    try {
      const sync = await shell.call<SyncInfo | null>("ConfigureSyncFolder");
      this.syncReceived(sync);
      shell.toast("ok", "Папка данных подключена");
    } catch (error) {
      const text = errorText(error);
      // A closed folder dialog is no failure.
      if (!text.toLowerCase().includes("отмен")) shell.toast("error", text);
    }
  }

  private trayOpenProject(payload: unknown): void {
    const { shell, views } = this.parts;
    if (!payload || typeof payload !== "object") return;
    const { projectId, checkId } = payload as { projectId?: unknown; checkId?: unknown };
    if (typeof projectId !== "string" || typeof checkId !== "string" || !projectId || !checkId) return;
    // A keyword editor still being opened must not appear over the run either.
    views.cancelEditorOpening();
    const open = shell.state.ui.dialog?.name;
    if (open === "annotate" || open === "keyword") shell.closeDialog();
    void views.openView(projectId, checkId, "history");
  }

  /** Service statistics: at most one request at a time and one per 30 seconds; failures silent. */
  async refreshStats(): Promise<void> {
    const shell = this.shell;
    if (!shell.connected || this.statsInFlight) return;
    if (shell.now() - this.statsAskedAt < STATS_INTERVAL_MS) return;
    this.statsInFlight = true;
    this.statsAskedAt = shell.now();
    try {
      const list = await shell.call<ProviderSummary[] | null>("RefreshProviderStats");
      if (Array.isArray(list)) shell.dispatch({ type: "start/providers", providers: list });
    } catch {
      // Statistics are a convenience; the status bar keeps the last ones.
    } finally {
      this.statsInFlight = false;
    }
  }
}

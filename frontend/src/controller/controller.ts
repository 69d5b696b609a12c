// The page's shell: it owns the root store and does everything that waits on the program —
// opening views, reloading the start data, saving check settings, following the import job.
// Replies arrive in any order; each is applied only while the generation or version it was
// asked under is still current.

import {
  emptyBootstrap,
  emptyProjectDetail,
  emptyProjectSummary,
  normalizeBootstrap,
  normalizeDetail,
  type Bootstrap,
  type CheckOptions,
  type Engine,
  type KeywordRow,
  type ProjectCheckSettings,
  type ProjectDetail,
  type ProviderSummary,
  type SyncInfo,
  type VantrelImportJob,
} from "../api/types";
import { browserScheduler, CheckFlow, type CellRecheck, type LoadRecord, type Scheduler } from "./checkFlow";
import { applyResults } from "../state/rowResults";
import type { DemoData } from "../demo/demoData";
import { readLayout, writeLayout, type Layout } from "../ui/layout";
import { makeToast } from "../ui/toastQueue";
import { browserDownload, saveReportFile, type SaveOutcome } from "../transport/save";
import { newestRun } from "../shared/runTexts";
import {
  readDensity,
  readFlag,
  readProjectQuery,
  readSelection,
  readTableQuery,
  readTheme,
  readWorkers,
  writeDensity,
  writeFlag,
  writeProjectQuery,
  writeSelection,
  writeSettingsProvider,
  writeTableQuery,
  writeTheme,
  writeWorkers,
  type Density,
  type FlagName,
  type StorageLike,
  type Theme,
} from "../shared/storage";
import { errorText, type Transport } from "../transport";
import { clampWorkers, normalizeCheckSettings, settingsFromOptions } from "../state/checkOptions";
import { runningJobId } from "../state/checksState";
import { importFinishedNotice, mergeImportJob } from "../state/importJob";
import { initialChecks, initialImport, rootReducer, type Action, type RootState } from "../state/root";
import { initialSettings, settingsVersion } from "../state/settingsState";
import { initialStartData } from "../state/startData";
import { createStore, type Store } from "../state/store";
import type { Dialog, ShownAnalyticsFilter } from "../state/uiState";
import { canShowAtOnce, cacheGet, initialView, viewKey, type View } from "../state/viewState";

export interface ControllerDeps {
  transport: Transport;
  /** Local storage (null when the browser refuses it). */
  storage: StorageLike | null;
  now?: () => number;
  /** Animation frames, intervals and page visibility (the browser's by default). */
  scheduler?: Scheduler;
  /** The data set shown in demo mode (its own file, fetched only then); none shows nothing. */
  demo?: DemoData;
}

interface PendingLoad extends LoadRecord {
  promise: Promise<void>;
}

interface SaveChain {
  seq: number;
  /** Resolves true when the newest save of the chain succeeded. */
  promise: Promise<boolean>;
}

const STATS_INTERVAL_MS = 30000;

/** The stored selection reopened at page start, with that project's table search. */
function reopenedView(projectId: string, checkId: string, view: View, storage: StorageLike | null) {
  const state = initialView(projectId, checkId, view, true);
  if (projectId) state.tableQuery = readTableQuery(projectId, storage);
  return state;
}

export function initialState(transport: Transport, storage: StorageLike | null, demoData?: DemoData): RootState {
  const demo = transport.mode === "demo";
  const selection = readSelection(storage);
  return {
    mode: transport.mode,
    start: initialStartData(demo && demoData ? demoData.demoBootstrap() : emptyBootstrap()),
    view: demo ? initialView() : reopenedView(selection.projectId, selection.checkId, selection.view, storage),
    settings: initialSettings(readWorkers(storage)),
    checks: initialChecks(),
    importJob: initialImport(),
    ui: {
      toasts: [],
      dialog: null,
      layout: readLayout(storage),
      theme: readTheme(storage),
      density: readDensity(storage),
      tableShading: readFlag("table-shading", storage),
      rankColors: readFlag("rank-colors", storage),
      historySources: readFlag("history-sources", storage),
      projectQuery: readProjectQuery(storage),
      visibleRows: 0,
      analyticsFilter: null,
    },
  };
}

export class AppController {
  readonly store: Store<RootState, Action>;
  private readonly transport: Transport;
  private readonly storage: StorageLike | null;
  private readonly now: () => number;
  private pending: PendingLoad | null = null;
  private readonly saveChains = new Map<string, SaveChain>();
  private saveSeq = 0;
  private statsInFlight = false;
  private editorRequest = 0;
  /** The run the page start reopens from the stored selection, until its load ends. */
  private restoring: { projectId: string; checkId: string } | null = null;
  private statsAskedAt = Number.NEGATIVE_INFINITY;
  private stops: (() => void)[] = [];
  private readonly demo: DemoData | undefined;
  private startDataSettled: (() => void) | null = null;
  /**
   * Settles once the page start's start data has been applied (its project opening) or has
   * failed, so the page can be drawn once with it.
   */
  readonly startDataIn: Promise<void>;
  /** Running checks: events, job polling, starts and the re-check queue. */
  readonly checks: CheckFlow;

  constructor(deps: ControllerDeps) {
    this.transport = deps.transport;
    this.storage = deps.storage;
    this.now = deps.now ?? (() => Date.now());
    this.demo = deps.demo;
    this.startDataIn = new Promise((resolve) => {
      this.startDataSettled = resolve;
    });
    this.store = createStore(rootReducer, initialState(deps.transport, deps.storage, deps.demo));
    this.checks = new CheckFlow(
      {
        store: this.store,
        connected: this.connected,
        call: (name, ...args) => this.call(name, ...args),
        subscribe: (name, handler, onOpen) => this.transport.subscribe(name, handler, onOpen),
        toast: (tone, text) => this.toast(tone, text),
        openDialog: (dialog) => this.openDialog(dialog),
        openView: (projectId, checkId, view, force) => this.openView(projectId, checkId, view, force),
        reloadStartData: (projectId, view) => this.reloadStartData(projectId, view),
        refreshStats: () => this.refreshStats(),
        settingsSaved: (projectId) => this.settingsSaved(projectId),
        pendingLoad: () => this.pending,
        switchToCurrent: (projectId, checkId) => this.switchToCurrent(projectId, checkId),
        nowText: () => new Date(this.now()).toISOString(),
      },
      deps.scheduler ?? browserScheduler(),
    );
  }

  get state(): RootState {
    return this.store.getState();
  }

  get connected(): boolean {
    return this.transport.mode !== "demo";
  }

  /** True when the page runs in the program's own window. */
  get desktop(): boolean {
    return this.transport.mode === "bridge";
  }

  /** An event of the program, for the screens that follow one while they are shown. */
  subscribe(name: string, handler: (payload: unknown) => void): () => void {
    return this.transport.subscribe(name, handler);
  }

  private dispatch(action: Action): void {
    this.store.dispatch(action);
  }

  private call<T>(name: string, ...args: unknown[]): Promise<T> {
    return this.transport.call<T>(name, ...args);
  }

  /** An operation of the program, for the dialogs that save through it themselves. */
  callApp<T>(name: string, ...args: unknown[]): Promise<T> {
    return this.call<T>(name, ...args);
  }

  // ---- page lifecycle ----

  /** Page start: events, the start data (reopening the stored selection), the import job. */
  async start(): Promise<void> {
    if (!this.connected) {
      const first = this.state.start.data.projects[0];
      const opening = first ? this.openView(first.id) : Promise.resolve();
      this.settleStartData();
      await opening;
      return;
    }
    this.stops.push(
      this.transport.subscribe("sync:event", (payload) => this.syncReceived(payload)),
      this.transport.subscribe("import:progress", (payload) => this.importReceived(payload, true)),
      this.transport.subscribe("tray:open-project", (payload) => this.trayOpenProject(payload)),
    );
    this.checks.listen();
    const { projectId, wantView, checkId } = this.state.view;
    // A stored run that cannot be read any more (moved to the trash since) gives way to the newest.
    if (projectId && wantView === "history" && checkId) this.restoring = { projectId, checkId };
    const startLoad = this.reloadStartData(projectId || undefined, wantView);
    void this.readImportJob();
    void this.refreshStats();
    await startLoad;
  }

  private settleStartData(): void {
    this.startDataSettled?.();
    this.startDataSettled = null;
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.checks.close();
  }

  // ---- notices and dialogs ----

  toast(tone: "ok" | "error", text: string): void {
    this.dispatch({ type: "ui/toast", toast: makeToast(tone, text) });
  }

  readonly closeToast = (id: number): void => {
    this.dispatch({ type: "ui/toastClosed", id });
  };

  openDialog(dialog: Dialog): void {
    this.dispatch({ type: "ui/dialog", dialog });
  }

  /** A balance button: the service becomes the one shown in the settings' Services tab. */
  openProviderSettings(providerId: string): void {
    writeSettingsProvider(providerId, this.storage);
    this.openDialog({ name: "settings", tab: "services" });
  }

  closeDialog(): void {
    this.dispatch({ type: "ui/dialog", dialog: null });
  }

  // ---- preferences ----

  setLayout(patch: Partial<Layout>): void {
    const layout = { ...this.state.ui.layout, ...patch };
    this.dispatch({ type: "ui/layout", layout });
    writeLayout(layout, this.storage);
  }

  setTheme(theme: Theme): void {
    this.dispatch({ type: "ui/theme", theme });
    writeTheme(theme, this.storage);
  }

  setDensity(density: Density): void {
    this.dispatch({ type: "ui/density", density });
    writeDensity(density, this.storage);
  }

  setFlag(name: FlagName, on: boolean): void {
    this.dispatch({ type: "ui/flag", name, on });
    writeFlag(name, on, this.storage);
  }

  setProjectQuery(query: string): void {
    this.dispatch({ type: "ui/projectQuery", query });
    writeProjectQuery(query, this.storage);
  }

  setVisibleRows(count: number): void {
    this.dispatch({ type: "ui/visibleRows", count });
  }

  // ---- the report's table ----

  /** The keyword table's search, kept for the open project. */
  setTableQuery(query: string): void {
    this.dispatch({ type: "view/tableQuery", query });
    const projectId = this.state.view.projectId;
    if (projectId) writeTableQuery(projectId, query, this.storage);
  }

  selectKeywords(ids: number[]): void {
    this.dispatch({ type: "view/keywordsSelected", ids });
  }

  setAnalyticsFilter(filter: ShownAnalyticsFilter | null): void {
    this.dispatch({ type: "ui/analyticsFilter", filter });
  }

  /**
   * The keyword editor with the keyword's row of the project's current list: the row as shown in
   * the "current" view and in demo mode, else read with `GetProject`.
   */
  async openKeywordEditor(keywordId: number): Promise<void> {
    const request = ++this.editorRequest;
    const { projectId, view, checkId, detail } = this.state.view;
    const open = (keyword: KeywordRow) => this.openDialog({ name: "keyword", projectId, keyword });
    if (view === "current" || !this.connected) {
      const row = detail.keywords.find((item) => item.id === keywordId);
      if (row) open(row);
      return;
    }
    try {
      const current = normalizeDetail(await this.call<ProjectDetail>("GetProject", projectId));
      const now = this.state.view;
      if (request !== this.editorRequest || now.projectId !== projectId || now.checkId !== checkId || now.view !== view) return;
      const row = current.keywords.find((item) => item.id === keywordId);
      if (row) open(row);
      else this.toast("error", "Этот запрос отсутствует в текущем списке проекта");
    } catch (error) {
      if (request === this.editorRequest) this.toast("error", errorText(error));
    }
  }

  /**
   * The keyword editor saved a row: it replaces the row in the "current" view of its project on
   * screen, then the start data is reloaded with the view kept.
   */
  keywordSaved(projectId: string, row: KeywordRow): Promise<void> {
    this.dispatch({ type: "view/keywordReplaced", projectId, row });
    const open = this.state.view;
    return this.reloadStartData(projectId, open.projectId === projectId ? open.wantView : undefined);
  }

  /** A report built by the page: the program's save dialog on the desktop, a download elsewhere. */
  saveReportFile(fileName: string, content: string, type: string): Promise<SaveOutcome> {
    const deps = { desktop: this.transport.mode === "bridge", call: (name: string, ...args: unknown[]) => this.call(name, ...args), download: browserDownload };
    return saveReportFile(deps, fileName, content, type);
  }

  // ---- opening a view ----

  /**
   * Opens a project at a run and view. Without a view, a check id means "history" and no check
   * id "latest"; `force` drops what is cached for the project and reloads it.
   */
  openView(projectId: string, checkId = "", view?: View, force = false): Promise<void> {
    if (!projectId) return Promise.resolve();
    let wanted: View = view ?? (checkId ? "history" : "latest");
    if (force) {
      this.pending = null;
      this.dispatch({ type: "view/forced", projectId });
    }
    const checks = this.state.checks;
    const tracked = checks.trackedJob[projectId] ?? "";
    const correction = Boolean(checks.reportUpdateTarget[projectId]);
    if (wanted === "latest" && tracked && !correction) wanted = "current";
    if (wanted === "current" && checkId && !tracked) wanted = "history";
    const runId = wanted === "latest" ? "" : checkId;
    const key = viewKey(projectId, wanted, wanted === "current" ? tracked : runId);

    const before = this.state.view;
    if (this.pending && this.pending.key === key && this.pending.generation === before.generation) {
      return this.pending.promise;
    }
    const cached = cacheGet(before.cache, key);
    const projectChanged = projectId !== before.projectId;
    this.dispatch({
      type: "view/opening",
      opening: {
        projectId,
        view: wanted,
        checkId: runId,
        key,
        cached,
        showAtOnce: canShowAtOnce(before, projectId, wanted, key),
        connected: this.connected,
        tableQuery: projectChanged ? readTableQuery(projectId, this.storage) : null,
        placeholder: projectChanged && this.connected && !cached ? this.placeholder(projectId) : null,
      },
    });
    if (projectChanged) this.dispatch({ type: "settings/projectChanged" });
    if (cached) writeSelection({ projectId, checkId: cached.checkId, view: cached.view }, this.storage);
    const generation = this.state.view.generation;

    if (!this.connected) {
      const detail = this.demo?.demoProjectDetail(projectId) ?? emptyProjectDetail();
      const shownId = wanted === "latest" ? (newestRun(detail.history)?.checkId ?? "") : runId;
      this.dispatch({ type: "view/loaded", generation, entry: { key, detail, view: wanted, checkId: shownId } });
      writeSelection({ projectId, checkId: shownId, view: wanted }, this.storage);
      return Promise.resolve();
    }

    void this.loadSettings(projectId);
    const record: LoadRecord = {
      generation,
      projectId,
      view: wanted,
      checkId: runId,
      key,
      buffer: this.checks.bufferFor(projectId, wanted, runId),
    };
    const pending: PendingLoad = { ...record, promise: Promise.resolve() };
    this.pending = pending;
    pending.promise = this.loadView(pending);
    return pending.promise;
  }

  private placeholder(projectId: string): ProjectDetail {
    const summary = this.state.start.data.projects.find((project) => project.id === projectId);
    return {
      ...emptyProjectDetail(),
      project: summary ?? { ...emptyProjectSummary(), name: "Открываем проект…" },
    };
  }

  private stillWanted(generation: number, projectId: string, view: View, checkId: string): boolean {
    const v = this.state.view;
    return v.generation === generation && v.projectId === projectId && v.wantView === view && v.wantCheckId === checkId;
  }

  private async loadView(load: LoadRecord): Promise<void> {
    const { generation, projectId, view } = load;
    try {
      const raw =
        view === "latest"
          ? await this.call<ProjectDetail>("GetLatestProject", projectId)
          : view === "history"
            ? await this.call<ProjectDetail>("GetProjectCheck", projectId, load.checkId)
            : await this.call<ProjectDetail>("GetProject", projectId);
      // A check that started meanwhile may have moved the load to its run (load.checkId).
      const { checkId, key } = load;
      if (!this.stillWanted(generation, projectId, view, checkId)) return;
      let detail = normalizeDetail(raw);
      const shownId = view === "latest" ? (detail.selectedCheckId ?? "") : checkId;
      detail = applyResults(detail, CheckFlow.resultsFor(load.buffer, view, shownId, detail));
      this.dispatch({ type: "view/loaded", generation, entry: { key, detail, view, checkId: shownId } });
      writeSelection({ projectId, checkId: shownId, view }, this.storage);
    } catch (error) {
      if (this.state.view.generation !== generation) return;
      if (this.takeRestoring(load)) {
        void this.openView(projectId, "", "latest");
        return;
      }
      const text = errorText(error);
      this.dispatch({ type: "view/failed", generation, key: load.key, error: text });
      this.toast("error", text);
    } finally {
      this.takeRestoring(load);
      this.dispatch({ type: "view/loadEnded", generation });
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
    const v = this.state.view;
    return this.openView(v.projectId, v.wantCheckId, v.wantView, true);
  }

  /** Forgets the open project (archived, or none left). */
  clearSelection(): void {
    this.pending = null;
    this.dispatch({ type: "view/cleared" });
    this.dispatch({ type: "settings/projectChanged" });
    writeSelection({ projectId: "", checkId: "", view: "latest" }, this.storage);
  }

  // ---- start data ----

  /**
   * Reloads the start data, then reopens the given project (or the open one, or the first). For
   * the same project the run shown is kept unless `checkId` names another ("" for none: the
   * current list after keywords were added).
   */
  async reloadStartData(projectId?: string, view?: View, checkId?: string): Promise<void> {
    if (!this.connected) {
      this.dispatch({ type: "view/loaderHidden" });
      return;
    }
    this.dispatch({ type: "start/requested" });
    const generation = this.state.start.generation;
    const viewGeneration = this.state.view.generation;
    let data: Bootstrap;
    try {
      data = normalizeBootstrap(await this.call<Bootstrap>("Bootstrap"));
    } catch (error) {
      // Whoever waits on it goes on after this handler's synchronous part: after the notice.
      this.settleStartData();
      if (this.state.start.generation !== generation) return;
      this.toast("error", `Не удалось открыть данные: ${errorText(error)}`);
      if (this.state.view.generation === viewGeneration) this.dispatch({ type: "view/loaderHidden" });
      return;
    }
    // As above: its waiters go on once the data is applied and the project is opening.
    this.settleStartData();
    if (this.state.start.generation !== generation) return;
    const openedMeanwhile = this.state.view.generation !== viewGeneration;
    this.pending = null;
    this.dispatch({ type: "view/startReplaced" });
    this.dispatch({ type: "start/replaced", data });
    this.checks.adoptJobs(data.jobs);

    const listed = (id: string | undefined) => Boolean(id) && data.projects.some((project) => project.id === id);
    const open = this.state.view;
    let target = "";
    if (!openedMeanwhile && listed(projectId)) target = projectId ?? "";
    else if (listed(open.projectId)) target = open.projectId;
    else target = data.projects[0]?.id ?? "";

    if (!target) {
      this.clearSelection();
      return;
    }
    if (target === open.projectId) {
      const run = !openedMeanwhile && checkId !== undefined ? checkId : open.checkId;
      await this.openView(target, run, !openedMeanwhile && view ? view : open.wantView);
    } else {
      await this.openView(target, "", "latest");
    }
  }

  private syncReceived(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    this.dispatch({ type: "start/sync", sync: payload as SyncInfo });
  }

  /** The program asks for the shared sync folder; the reply is the new sync state. */
  async chooseSyncFolder(): Promise<void> {
    if (!this.connected) {
      this.toast("ok", "В программе откроется выбор папки Яндекс Диска");
      return;
    }
    try {
      const sync = await this.call<SyncInfo | null>("ConfigureSyncFolder");
      this.syncReceived(sync);
      this.toast("ok", "Папка данных подключена");
    } catch (error) {
      const text = errorText(error);
      // A closed folder dialog is no failure.
      if (!text.toLowerCase().includes("отмен")) this.toast("error", text);
    }
  }

  private trayOpenProject(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { projectId, checkId } = payload as { projectId?: unknown; checkId?: unknown };
    if (typeof projectId !== "string" || typeof checkId !== "string" || !projectId || !checkId) return;
    // A keyword editor still being opened must not appear over the run either.
    this.editorRequest++;
    const open = this.state.ui.dialog?.name;
    if (open === "annotate" || open === "keyword") this.closeDialog();
    void this.openView(projectId, checkId, "history");
  }

  /** Service statistics: at most one request at a time and one per 30 seconds; failures silent. */
  async refreshStats(): Promise<void> {
    if (!this.connected || this.statsInFlight) return;
    if (this.now() - this.statsAskedAt < STATS_INTERVAL_MS) return;
    this.statsInFlight = true;
    this.statsAskedAt = this.now();
    try {
      const list = await this.call<ProviderSummary[] | null>("RefreshProviderStats");
      if (Array.isArray(list)) this.dispatch({ type: "start/providers", providers: list });
    } catch {
      // Statistics are a convenience; the status bar keeps the last ones.
    } finally {
      this.statsInFlight = false;
    }
  }

  // ---- check settings ----

  private async loadSettings(projectId: string): Promise<void> {
    const cached = this.state.settings.cache[projectId];
    if (cached) {
      if (this.state.view.projectId === projectId) {
        this.dispatch({ type: "settings/applied", projectId, settings: cached, open: true });
      }
      return;
    }
    const version = settingsVersion(this.state.settings, projectId);
    try {
      const loaded = await this.call<ProjectCheckSettings>("GetProjectCheckSettings", projectId);
      const now = this.state.settings;
      const settings = settingsVersion(now, projectId) === version ? loaded : (now.cache[projectId] ?? loaded);
      this.dispatch({ type: "settings/applied", projectId, settings, open: this.state.view.projectId === projectId });
    } catch (error) {
      if (this.state.view.projectId === projectId) {
        this.toast("error", `Не удалось загрузить настройки проекта: ${errorText(error)}`);
      }
    }
  }

  /** Settings given by a dialog that saved them itself. */
  applySettings(projectId: string, settings: ProjectCheckSettings): void {
    this.dispatch({ type: "settings/applied", projectId, settings, open: this.state.view.projectId === projectId });
  }

  /** True while the open project's check options cannot change. */
  optionsLocked(): boolean {
    const { settings, view, checks } = this.state;
    const p = view.projectId;
    if (!this.connected) return false;
    return settings.loadedFor !== p || Boolean(runningJobId(checks, p)) || checks.starting[p] !== undefined;
  }

  /** A change of the check options; anything but workers is saved for the open project. */
  changeCheckOptions(patch: Partial<CheckOptions>): void {
    const { settings, view } = this.state;
    const keys = Object.keys(patch);
    if (keys.length === 1 && keys[0] === "workers") {
      const workers = clampWorkers(patch.workers ?? settings.options.workers);
      this.dispatch({ type: "settings/workers", workers });
      writeWorkers(workers, this.storage);
      return;
    }
    if (this.optionsLocked()) return;
    const options: CheckOptions = { ...settings.options, ...patch };
    const projectId = this.connected ? view.projectId : "";
    this.dispatch({ type: "settings/changed", options, saveFor: projectId });
    if (projectId) this.saveSettings(projectId, settingsFromOptions(options));
  }

  toggleEngine(engine: Engine): void {
    const options = this.state.settings.options;
    if (engine === "google" && !options.google && options.searchMode === "search_api") {
      this.toast("error", "Для Google выберите живую выдачу в настройках проверки");
      return;
    }
    this.changeCheckOptions({ [engine]: !options[engine] });
  }

  private saveSettings(projectId: string, settings: ProjectCheckSettings): void {
    const version = settingsVersion(this.state.settings, projectId);
    const seq = ++this.saveSeq;
    const previous = this.saveChains.get(projectId)?.promise ?? Promise.resolve(true);
    const workers = () => this.state.settings.options.workers;
    const open = () => this.state.view.projectId === projectId;
    const newest = () => settingsVersion(this.state.settings, projectId) === version;
    const promise = previous.then(async () => {
      try {
        const reply = await this.call<ProjectCheckSettings | null>("SaveProjectCheckSettings", { projectId, settings });
        const saved = settingsFromOptions(normalizeCheckSettings(reply ?? settings, workers()));
        this.dispatch({ type: "settings/saved", projectId, settings: saved });
        if (newest()) this.dispatch({ type: "settings/applied", projectId, settings: saved, open: open() });
        return true;
      } catch (error) {
        if (newest()) {
          const last = this.state.settings.lastSaved[projectId];
          if (last) this.dispatch({ type: "settings/applied", projectId, settings: last, open: open() });
          else this.dispatch({ type: "settings/dropped", projectId });
          this.toast("error", `Настройки проверки не сохранены: ${errorText(error)}`);
        }
        return false;
      } finally {
        if (this.saveChains.get(projectId)?.seq === seq) {
          this.saveChains.delete(projectId);
          this.dispatch({ type: "settings/saveEnded", projectId });
        }
      }
    });
    this.saveChains.set(projectId, { seq, promise });
  }

  /** Waits for the project's pending settings save; false when it failed. */
  settingsSaved(projectId: string): Promise<boolean> {
    return this.saveChains.get(projectId)?.promise ?? Promise.resolve(true);
  }

  // ---- checks (the top bar's, context bar's and table's actions) ----

  /** The job of the project's running check, as the interface follows it. */
  runningJob(projectId = this.state.view.projectId): string {
    return runningJobId(this.state.checks, projectId);
  }

  /** "Проверить": the open project's check with the current options (the selected keywords, or all). */
  runCheck(): Promise<void> {
    return this.checks.run();
  }

  /**
   * A re-check of one cell of the report on screen (double click, row menu): started at once, or
   * queued while the project is being checked. Only for the open project.
   */
  queueRecheck(projectId: string, keywordId: number, engine: Engine): Promise<void> {
    if (!projectId || projectId !== this.state.view.projectId) return Promise.resolve();
    const recheck: CellRecheck = { keywordId, engine };
    return this.checks.run(recheck);
  }

  /** "Повторить ошибки": the failed cells of the run on screen checked again. */
  recheckErrors(): Promise<void> {
    return this.checks.recheckErrors();
  }

  /** "Стоп": the queue dropped and the open project's running check cancelled. */
  stopCheck(): Promise<void> {
    return this.checks.stopCheck(this.state.view.projectId);
  }

  /** The queue button's cross: the project's waiting re-checks dropped. */
  clearRecheckQueue(projectId = this.state.view.projectId): void {
    this.checks.clearQueue(projectId);
  }

  /**
   * A check of the project started: the "current" view follows its run. When that view is on
   * screen already only its run changes (also for the load in flight); otherwise it opens.
   */
  private switchToCurrent(projectId: string, checkId: string): void {
    const v = this.state.view;
    if (v.projectId === projectId && v.view === "current" && !v.failed && !v.loadError) {
      const key = viewKey(projectId, "current", this.state.checks.trackedJob[projectId] ?? "");
      this.dispatch({ type: "view/currentRun", checkId, key });
      if (this.pending && this.pending.projectId === projectId && this.pending.view === "current") {
        this.pending.checkId = checkId;
        this.pending.key = key;
      }
      writeSelection({ projectId, checkId, view: "current" }, this.storage);
      return;
    }
    void this.openView(projectId, checkId, "current");
  }

  // ---- import job ----

  private async readImportJob(): Promise<void> {
    try {
      const job = await this.call<VantrelImportJob | null>("GetVantrelImport");
      this.importReceived(job, false);
    } catch (error) {
      this.dispatch({ type: "import/error", error: errorText(error) });
    }
  }

  /** A picture of the import job from an event, a start, a cancel or the page start. */
  importReceived(payload: unknown, notices: boolean): void {
    if (!payload || typeof payload !== "object") return;
    const held = this.state.importJob.job;
    const merged = mergeImportJob(held, payload as VantrelImportJob);
    if (merged === held) return;
    this.dispatch({ type: "import/job", job: merged });
    if (!merged || merged.status === "running" || this.state.importJob.finishedSeen.includes(merged.id)) return;
    this.dispatch({ type: "import/finishedSeen", id: merged.id });
    if (notices) {
      const notice = importFinishedNotice(merged);
      if (notice) this.toast(notice.tone, notice.text);
    }
    void this.reloadStartData(this.state.view.projectId || undefined);
  }

  /** "Импорт проектов": the settings' Data tab opens and the program asks for the archive folder. */
  async startImport(): Promise<void> {
    if (!this.connected) {
      this.toast("ok", "В программе откроется выбор папки архива");
      return;
    }
    const { starting, job } = this.state.importJob;
    if (starting || job?.status === "running") return;
    this.dispatch({ type: "import/error", error: "" });
    this.openDialog({ name: "settings", tab: "data" });
    this.dispatch({ type: "import/starting", on: true });
    try {
      const started = await this.call<VantrelImportJob | null>("StartVantrelImport", 0);
      this.importReceived(started, true);
    } catch (error) {
      const text = errorText(error);
      // A closed folder dialog answers "импорт отменён".
      if (!text.toLowerCase().includes("отмен")) {
        this.dispatch({ type: "import/error", error: text });
        this.toast("error", text);
      }
    } finally {
      this.dispatch({ type: "import/starting", on: false });
    }
  }

  async cancelImport(): Promise<void> {
    const { job, cancelling } = this.state.importJob;
    if (!job || job.status !== "running" || cancelling || !this.connected) return;
    this.dispatch({ type: "import/cancelling", on: true });
    try {
      await this.call<null>("CancelVantrelImport", job.id);
      const next = await this.call<VantrelImportJob | null>("GetVantrelImport");
      this.importReceived(next, true);
    } catch (error) {
      const text = errorText(error);
      this.dispatch({ type: "import/error", error: text });
      this.toast("error", text);
    } finally {
      this.dispatch({ type: "import/cancelling", on: false });
    }
  }
}


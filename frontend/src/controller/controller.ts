// The page's controller: it owns the root store and does everything that waits on the program.
// Each concern is a part of its own (the page start and start data, views, check settings, the
// import job, running checks); this class composes them and is what the screens talk to.

import type { CheckOptions, Engine, KeywordRow, ProjectCheckSettings } from "../api/types";
import type { DemoData } from "../demo/demoData";
import {
  writeDensity,
  writeFlag,
  writeProjectQuery,
  writeSettingsProvider,
  writeTableQuery,
  writeTheme,
  type Density,
  type FlagName,
  type StorageLike,
  type Theme,
} from "../shared/storage";
import { runningJobId } from "../state/checksState";
import type { Action, RootState } from "../state/root";
import type { Store } from "../state/store";
import type { Dialog, ShownAnalyticsFilter } from "../state/uiState";
import type { View } from "../state/viewState";
import type { Transport } from "../transport";
import { browserDownload, saveReportFile, type SaveOutcome } from "../transport/save";
import { writeLayout, type Layout } from "../ui/layout";
import { CheckFlow, type CellRecheck } from "./checkFlow";
import { CheckSettings } from "./checkSettings";
import { ImportJob } from "./importJob";
import { PageStart } from "./pageStart";
import { browserScheduler, type Scheduler } from "./scheduler";
import { Shell } from "./shell";
import { Views } from "./views";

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

/** The controller's parts; each reaches the others through this. */
export interface Parts {
  shell: Shell;
  start: PageStart;
  views: Views;
  settings: CheckSettings;
  importJob: ImportJob;
  /** Running checks: events, job polling, starts and the re-check queue. */
  checks: CheckFlow;
}

export class AppController {
  readonly store: Store<RootState, Action>;
  private readonly parts: Parts;
  private readonly shell: Shell;
  /** Settles once the page start's start data is applied or has failed (see PageStart). */
  readonly startDataIn: Promise<void>;

  constructor(deps: ControllerDeps) {
    const shell = new Shell(deps.transport, deps.storage, deps.now ?? (() => Date.now()), deps.demo);
    const parts = { shell } as Parts;
    parts.start = new PageStart(parts);
    parts.views = new Views(parts);
    parts.settings = new CheckSettings(parts);
    parts.importJob = new ImportJob(parts);
    parts.checks = new CheckFlow(
      {
        store: shell.store,
        connected: shell.connected,
        call: (name, ...args) => shell.call(name, ...args),
        subscribe: (name, handler, onOpen) => shell.transport.subscribe(name, handler, onOpen),
        toast: (tone, text) => shell.toast(tone, text),
        openDialog: (dialog) => shell.openDialog(dialog),
        openView: (projectId, checkId, view, force) => parts.views.openView(projectId, checkId, view, force),
        reloadStartData: (projectId, view) => parts.start.reloadStartData(projectId, view),
        refreshStats: () => parts.start.refreshStats(),
        settingsSaved: (projectId) => parts.settings.settingsSaved(projectId),
        pendingLoad: () => parts.views.pendingLoad(),
        switchToCurrent: (projectId, checkId) => parts.views.switchToCurrent(projectId, checkId),
        nowText: () => new Date(shell.now()).toISOString(),
      },
      deps.scheduler ?? browserScheduler(),
    );
    this.parts = parts;
    this.shell = shell;
    this.store = shell.store;
    this.startDataIn = parts.start.startDataIn;
  }

  get state(): RootState {
    return this.shell.state;
  }

  get connected(): boolean {
    return this.shell.connected;
  }

  /** True when the page runs in the program's own window. */
  get desktop(): boolean {
    return this.shell.transport.mode === "bridge";
  }

  /** An event of the program, for the screens that follow one while they are shown. */
  subscribe(name: string, handler: (payload: unknown) => void): () => void {
    return this.shell.transport.subscribe(name, handler);
  }

  /** An operation of the program, for the dialogs that save through it themselves. */
  callApp<T>(name: string, ...args: unknown[]): Promise<T> {
    return this.shell.call<T>(name, ...args);
  }

  // ---- page lifecycle and start data ----

  start(): Promise<void> {
    return this.parts.start.start();
  }

  stop(): void {
    this.parts.start.stop();
  }

  reloadStartData(projectId?: string, view?: View, checkId?: string): Promise<void> {
    return this.parts.start.reloadStartData(projectId, view, checkId);
  }

  /** An open sheet holds typed input (or no longer does): see PageStart.sheetInput. */
  readonly sheetInput = (sheet: symbol, held: boolean): void => {
    this.parts.start.sheetInput(sheet, held);
  };

  chooseSyncFolder(): Promise<void> {
    return this.parts.start.chooseSyncFolder();
  }

  refreshStats(): Promise<void> {
    return this.parts.start.refreshStats();
  }

  // ---- notices and dialogs ----

  toast(tone: "ok" | "error", text: string): void {
    this.shell.toast(tone, text);
  }

  readonly closeToast = (id: number): void => {
    this.shell.dispatch({ type: "ui/toastClosed", id });
  };

  openDialog(dialog: Dialog): void {
    this.shell.openDialog(dialog);
  }

  /** A balance button: the service becomes the one shown in the settings' Services tab. */
  openProviderSettings(providerId: string): void {
    writeSettingsProvider(providerId, this.shell.storage);
    this.openDialog({ name: "settings", tab: "services" });
  }

  closeDialog(): void {
    this.shell.closeDialog();
  }

  // ---- preferences ----

  setLayout(patch: Partial<Layout>): void {
    const layout = { ...this.state.ui.layout, ...patch };
    this.shell.dispatch({ type: "ui/layout", layout });
    writeLayout(layout, this.shell.storage);
  }

  setTheme(theme: Theme): void {
    this.shell.dispatch({ type: "ui/theme", theme });
    writeTheme(theme, this.shell.storage);
  }

  setDensity(density: Density): void {
    this.shell.dispatch({ type: "ui/density", density });
    writeDensity(density, this.shell.storage);
  }

  setFlag(name: FlagName, on: boolean): void {
    this.shell.dispatch({ type: "ui/flag", name, on });
    writeFlag(name, on, this.shell.storage);
  }

  setProjectQuery(query: string): void {
    this.shell.dispatch({ type: "ui/projectQuery", query });
    writeProjectQuery(query, this.shell.storage);
  }

  setVisibleRows(count: number): void {
    this.shell.dispatch({ type: "ui/visibleRows", count });
  }

  // ---- the report's table ----

  /** The keyword table's search, kept for the open project. */
  setTableQuery(query: string): void {
    this.shell.dispatch({ type: "view/tableQuery", query });
    const projectId = this.state.view.projectId;
    if (projectId) writeTableQuery(projectId, query, this.shell.storage);
  }

  selectKeywords(ids: number[]): void {
    this.shell.dispatch({ type: "view/keywordsSelected", ids });
  }

  setAnalyticsFilter(filter: ShownAnalyticsFilter | null): void {
    this.shell.dispatch({ type: "ui/analyticsFilter", filter });
  }

  openKeywordEditor(keywordId: number): Promise<void> {
    return this.parts.views.openKeywordEditor(keywordId);
  }

  keywordSaved(projectId: string, row: KeywordRow): Promise<void> {
    return this.parts.views.keywordSaved(projectId, row);
  }

  /** A report built by the page: the program's save dialog on the desktop, a download elsewhere. */
  saveReportFile(fileName: string, content: string, type: string): Promise<SaveOutcome> {
    const deps = { desktop: this.desktop, call: (name: string, ...args: unknown[]) => this.shell.call(name, ...args), download: browserDownload };
    return saveReportFile(deps, fileName, content, type);
  }

  // ---- views ----

  openView(projectId: string, checkId = "", view?: View, force = false): Promise<void> {
    return this.parts.views.openView(projectId, checkId, view, force);
  }

  retryView(): Promise<void> {
    return this.parts.views.retryView();
  }

  clearSelection(): void {
    this.parts.views.clearSelection();
  }

  // ---- check settings ----

  applySettings(projectId: string, settings: ProjectCheckSettings): void {
    this.parts.settings.applySettings(projectId, settings);
  }

  optionsLocked(): boolean {
    return this.parts.settings.optionsLocked();
  }

  changeCheckOptions(patch: Partial<CheckOptions>): void {
    this.parts.settings.changeCheckOptions(patch);
  }

  toggleEngine(engine: Engine): void {
    this.parts.settings.toggleEngine(engine);
  }

  settingsSaved(projectId: string): Promise<boolean> {
    return this.parts.settings.settingsSaved(projectId);
  }

  // ---- checks (the top bar's, context bar's and table's actions) ----

  /** The job of the project's running check, as the interface follows it. */
  runningJob(projectId = this.state.view.projectId): string {
    return runningJobId(this.state.checks, projectId);
  }

  /** "Проверить": the open project's check with the current options (the selected keywords, or all). */
  runCheck(): Promise<void> {
    return this.parts.checks.starts.run();
  }

  /**
   * A re-check of one cell of the report on screen (double click, row menu): started at once, or
   * queued while the project is being checked. Only for the open project.
   */
  queueRecheck(projectId: string, keywordId: number, engine: Engine): Promise<void> {
    if (!projectId || projectId !== this.state.view.projectId) return Promise.resolve();
    const recheck: CellRecheck = { keywordId, engine };
    return this.parts.checks.starts.run(recheck);
  }

  /** "Повторить ошибки": the failed cells of the run on screen checked again. */
  recheckErrors(): Promise<void> {
    return this.parts.checks.starts.recheckErrors();
  }

  /** "Стоп": the queue dropped and the open project's running check cancelled. */
  stopCheck(): Promise<void> {
    return this.parts.checks.starts.stopCheck(this.state.view.projectId);
  }

  /** The queue button's cross: the project's waiting re-checks dropped. */
  clearRecheckQueue(projectId = this.state.view.projectId): void {
    this.parts.checks.starts.clearQueue(projectId);
  }

  // ---- import job ----

  importReceived(payload: unknown, notices: boolean): void {
    this.parts.importJob.importReceived(payload, notices);
  }

  startImport(): Promise<void> {
    return this.parts.importJob.startImport();
  }

  cancelImport(): Promise<void> {
    return this.parts.importJob.cancelImport();
  }
}

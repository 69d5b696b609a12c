// What every part of the controller stands on: the root store, the program's operations and
// events, local storage, the clock, and the notices and dialogs each part may show.

import { emptyBootstrap } from "../api/types";
import type { DemoData } from "../demo/demoData";
import {
  readDensity,
  readFlag,
  readProjectQuery,
  readSelection,
  readTableQuery,
  readTheme,
  readWorkers,
  type StorageLike,
  type View,
} from "../shared/storage";
import { initialChecks, initialImport, rootReducer, type Action, type RootState } from "../state/root";
import { initialSettings } from "../state/settingsState";
import { initialStartData } from "../state/startData";
import { createStore, type Store } from "../state/store";
import type { Dialog } from "../state/uiState";
import { initialView } from "../state/viewState";
import type { Transport } from "../transport";
import { readLayout } from "../ui/layout";
import { makeToast } from "../ui/toastQueue";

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

export class Shell {
  readonly store: Store<RootState, Action>;
  readonly transport: Transport;
  readonly storage: StorageLike | null;
  readonly now: () => number;
  readonly demo: DemoData | undefined;

  constructor(transport: Transport, storage: StorageLike | null, now: () => number, demo: DemoData | undefined) {
    this.transport = transport;
    this.storage = storage;
    this.now = now;
    this.demo = demo;
    this.store = createStore(rootReducer, initialState(transport, storage, demo));
  }

  get state(): RootState {
    return this.store.getState();
  }

  get connected(): boolean {
    return this.transport.mode !== "demo";
  }

  dispatch(action: Action): void {
    this.store.dispatch(action);
  }

  call<T>(name: string, ...args: unknown[]): Promise<T> {
    return this.transport.call<T>(name, ...args);
  }

  toast(tone: "ok" | "error", text: string): void {
    this.dispatch({ type: "ui/toast", toast: makeToast(tone, text) });
  }

  openDialog(dialog: Dialog): void {
    this.dispatch({ type: "ui/dialog", dialog });
  }

  closeDialog(): void {
    this.dispatch({ type: "ui/dialog", dialog: null });
  }
}

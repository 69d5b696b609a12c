// The controller's test kit: a transport whose calls the test answers one by one, a storage in
// memory, start data and reports to answer with, and a fake of the actions' host.

import {
  emptyProjectSummary,
  type Bootstrap,
  type HistoryPoint,
  type KeywordRow,
  type ProjectCheckSettings,
  type ProjectDetail,
  type ProjectSummary,
} from "../api/types";
import type { RootState } from "../state/root";
import type { Dialog } from "../state/uiState";
import type { View } from "../state/viewState";
import type { Transport } from "../transport";
import { AppController } from "./controller";
import type { ProgramHost } from "./host";
import { initialState } from "./shell";
export interface Call {
  name: string;
  args: unknown[];
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  settled: boolean;
}

export class FakeTransport implements Transport {
  readonly mode = "http" as const;
  readonly calls: Call[] = [];

  call<T>(name: string, ...args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        name,
        args,
        settled: false,
        resolve: (value) => {
          call.settled = true;
          resolve(value as T);
        },
        reject: (error) => {
          call.settled = true;
          reject(error);
        },
      };
      this.calls.push(call);
    });
  }

  readonly handlers = new Map<string, (payload: unknown) => void>();

  subscribe(name: string, handler: (payload: unknown) => void): () => void {
    this.handlers.set(name, handler);
    return () => this.handlers.delete(name);
  }

  emit(name: string, payload: unknown): void {
    this.handlers.get(name)?.(payload);
  }

  /** The oldest unanswered call of that name (and, when given, first argument). */
  next(name: string, first?: unknown): Call {
    const call = this.calls.find((c) => !c.settled && c.name === name && (first === undefined || c.args[0] === first));
    if (!call) throw new Error(`no pending ${name} ${String(first ?? "")}; calls: ${this.names().join(", ")}`);
    return call;
  }

  has(name: string, first?: unknown): boolean {
    return this.calls.some((c) => !c.settled && c.name === name && (first === undefined || c.args[0] === first));
  }

  names(): string[] {
    return this.calls.map((c) => `${c.name}(${c.args.map((a) => JSON.stringify(a)).join(",")})`);
  }
}

export class MemoryStorage {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
}

export const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

export function project(id: string, name = `Проект ${id}`): ProjectSummary {
  return { ...emptyProjectSummary(), id, name, domain: `${id}.example` };
}

export function bootstrap(...ids: string[]): Bootstrap {
  return {
    projects: ids.map((id) => project(id)),
    treeNodes: [],
    jobs: [],
    providers: [],
    dataPath: "/data",
    version: "0.4.12",
    sync: { enabled: false, path: "", deviceId: "d", status: "not_configured", lastSyncAt: "", lastError: "", applied: 0 },
  };
}

export function run(checkId: string, checkedAt: string): HistoryPoint {
  return {
    checkId,
    status: "completed",
    completed: 1,
    total: 1,
    label: "",
    note: "",
    checkedAt,
    yandexAverage: null,
    googleAverage: null,
    top10: 0,
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: false,
  };
}

export function detail(id: string, checkId: string, phrase = "купить диван"): ProjectDetail {
  return {
    selectedCheckId: checkId,
    project: project(id),
    keywords: [
      {
        id: 1,
        phrase,
        frequency: null,
        frequencyStatus: "not_checked",
        frequencyError: "",
        yandexPosition: 3,
        yandexDepth: 100,
        yandexPrevious: null,
        yandexPreviousStatus: "",
        yandexPreviousDepth: null,
        yandexUrl: "",
        yandexStatus: "found",
        yandexError: "",
        googlePosition: null,
        googleDepth: 100,
        googlePrevious: null,
        googlePreviousStatus: "",
        googlePreviousDepth: null,
        googleUrl: "",
        googleStatus: "not_found",
        googleError: "",
        lastProvider: "",
        lastDurationMs: 0,
        lastError: "",
        active: true,
        color: "",
      },
    ],
    history: [run(checkId, "2026-09-22T09:30:00+03:00")],
  };
}

export function settings(patch: Partial<ProjectCheckSettings> = {}): ProjectCheckSettings {
  return {
    yandex: true,
    google: true,
    frequency: false,
    depth: 100,
    searchMode: "live",
    smartRetry: true,
    verifyNotFound: true,
    wordstat: { mode: "basic", regionIds: [], devices: [] },
    sources: { yandex: [], google: [], frequency: [] },
    ...patch,
  };
}

export function setup(stored: Record<string, string> = {}) {
  const transport = new FakeTransport();
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
  const controller = new AppController({ transport, storage });
  const toasts = () => controller.state.ui.toasts.map((t) => `${t.tone}: ${t.text}`);
  return { transport, storage, controller, toasts };
}

/** Page start with these projects; the first project's latest view and settings answered. */
export async function started(ids: string[], stored: Record<string, string> = {}) {
  const env = setup(stored);
  const starting = env.controller.start();
  env.transport.next("Bootstrap").resolve(bootstrap(...ids));
  await flush();
  return { ...env, starting };
}

export async function answerLatest(env: { transport: FakeTransport }, id: string, checkId = `${id}-c1`, phrase?: string) {
  env.transport.next("GetLatestProject", id).resolve(detail(id, checkId, phrase));
  await flush();
}

export type Answer = unknown | ((...args: unknown[]) => unknown);

/** A shell that records what the actions did; operations answer from `answers` (an Error fails). */
export class FakeHost implements ProgramHost {
  connected = true;
  state: RootState;
  calls: [string, ...unknown[]][] = [];
  toasts: [string, string][] = [];
  log: string[] = [];

  constructor(private readonly answers: Record<string, Answer> = {}, dialog: Dialog = { name: "settings" }) {
    this.state = initialState({ mode: "http", call: () => Promise.reject(new Error("unused")), subscribe: () => () => undefined }, null);
    this.state = { ...this.state, ui: { ...this.state.ui, dialog } };
  }

  open(projectId: string, view: View, checkId = ""): this {
    this.state = { ...this.state, view: { ...this.state.view, projectId, view, checkId, wantView: view, wantCheckId: checkId } };
    return this;
  }

  async callApp<T>(name: string, ...args: unknown[]): Promise<T> {
    this.calls.push([name, ...args]);
    const answer = this.answers[name];
    const value = typeof answer === "function" ? (answer as (...a: unknown[]) => unknown)(...args) : answer;
    if (value instanceof Error) throw value;
    return (value ?? null) as T;
  }
  toast(tone: "ok" | "error", text: string) {
    this.toasts.push([tone, text]);
  }
  openDialog(dialog: Dialog) {
    this.log.push(`open ${dialog.name} ${dialog.projectId ?? ""}`.trim());
    this.state = { ...this.state, ui: { ...this.state.ui, dialog } };
  }
  closeDialog() {
    this.log.push("close");
    this.state = { ...this.state, ui: { ...this.state.ui, dialog: null } };
  }
  async reloadStartData(projectId?: string, view?: View) {
    this.log.push(`reload ${projectId ?? "-"} ${view ?? "-"}`);
  }
  clearSelection() {
    this.log.push("clear selection");
  }
  async openView(projectId: string, checkId = "", view?: View, force = false) {
    this.log.push(`view ${projectId} ${checkId || "-"} ${view ?? "-"}${force ? " forced" : ""}`);
  }
  applySettings() {
    this.log.push("apply settings");
  }
  async keywordSaved(projectId: string, row: KeywordRow) {
    this.log.push(`keyword saved ${projectId} ${row.phrase}`);
  }
}

import { describe, expect, it } from "vitest";
import { emptyProjectDetail, type KeywordRow } from "../api/types";
import type { Transport } from "../transport";
import { AppController } from "./controller";
import { initialView, viewReducer, type ViewState } from "../state/viewState";

function rowOf(id: number, phrase: string): KeywordRow {
  return { ...({} as KeywordRow), id, phrase, active: true, color: "" };
}

function shown(view: "current" | "latest", projectId = "p"): ViewState {
  const state = initialView(projectId, "", view);
  const detail = emptyProjectDetail();
  detail.keywords = [rowOf(1, "окна"), rowOf(2, "двери")];
  return { ...state, detail };
}

describe("a keyword saved by the editor", () => {
  it("replaces its row in the current view of its project", () => {
    const next = viewReducer(shown("current"), { type: "view/keywordReplaced", projectId: "p", row: rowOf(2, "двери межкомнатные") });
    expect(next.detail.keywords.map((row) => row.phrase)).toEqual(["окна", "двери межкомнатные"]);
  });

  it.each([
    ["another view", shown("latest"), "p", 2],
    ["another project", shown("current", "q"), "p", 2],
    ["a row not listed", shown("current"), "p", 9],
  ])("leaves %s alone", (_, state, projectId, id) => {
    expect(viewReducer(state, { type: "view/keywordReplaced", projectId, row: rowOf(id, "x") })).toBe(state);
  });
});

describe("starting an import", () => {
  function controller(answer: () => Promise<unknown>) {
    const calls: string[] = [];
    const transport: Transport = {
      mode: "http",
      call: <T>(name: string) => {
        calls.push(name);
        return (name === "StartVantrelImport" ? answer() : new Promise(() => undefined)) as Promise<T>;
      },
      subscribe: () => () => undefined,
    };
    return { shell: new AppController({ transport, storage: null }), calls };
  }

  it.each([
    ["a closed folder dialog is silent", "импорт отменён", []],
    ["another failure is an error", "импорт уже выполняется", [["error", "импорт уже выполняется"]]],
  ])("%s", async (_, text, toasts) => {
    const { shell, calls } = controller(() => Promise.reject(new Error(text)));
    await shell.startImport();
    expect(calls).toEqual(["StartVantrelImport"]);
    expect(shell.state.ui.dialog).toEqual({ name: "settings", tab: "data" });
    expect(shell.state.ui.toasts.map((toast) => [toast.tone, toast.text])).toEqual(toasts);
    expect(shell.state.importJob.error).toBe(toasts.length ? text : "");
    expect(shell.state.importJob.starting).toBe(false);
  });
});

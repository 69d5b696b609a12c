import { describe, expect, it } from "vitest";
import { FakeHost } from "../controller/testkit";
import type { View } from "../state/viewState";
import { moveProject, moveToTrash, restoreFromTrash, saveFolder } from "./actions";

describe("the trash", () => {
  it("clears the selection when the open project goes to the trash", async () => {
    const host = new FakeHost({}, { name: "trash-confirm" }).open("p", "latest");
    await moveToTrash(host, { kind: "project", projectId: "p", name: "Окна" });
    expect(host.calls).toEqual([["ArchiveProject", "p"]]);
    expect(host.toasts).toEqual([["ok", "Проект перемещён в корзину"]]);
    expect(host.log).toEqual(["close", "clear selection", "reload - -"]);
  });

  it.each<[string, View, string, string]>([
    ["forgets the run shown", "history", "c1", "reload p latest"],
    ["keeps the view when another run is shown", "history", "c2", "reload - -"],
    ["keeps the current view", "current", "c1", "reload - -"],
  ])("%s", async (_, view, shownId, reload) => {
    const host = new FakeHost({}, { name: "trash-confirm" }).open("p", view, shownId);
    await moveToTrash(host, { kind: "check", projectId: "p", checkId: "c1", title: "Пн" });
    expect(host.calls).toEqual([["ArchiveCheck", "p", "c1"]]);
    expect(host.toasts).toEqual([["ok", "Проверка перемещена в корзину"]]);
    expect(host.log).toEqual(["close", reload]);
  });

  it("moves a folder branch by its node id and reports a refusal as an error", async () => {
    const host = new FakeHost({ ArchiveFolder: new Error("дождитесь завершения проверок проектов в папке") }, { name: "trash-confirm" });
    expect(await moveToTrash(host, { kind: "folder", nodeId: "folder-1", name: "Клиенты", path: "Клиенты", count: 3 })).toBe(false);
    expect(host.calls).toEqual([["ArchiveFolder", "folder-1"]]);
    expect(host.toasts).toEqual([["error", "дождитесь завершения проверок проектов в папке"]]);
    expect(host.log).toEqual([]);
  });

  it.each<[string, Parameters<typeof restoreFromTrash>[1], unknown[], string]>([
    ["a folder by its batch", { kind: "folder", item: { batchId: "b1", nodeId: "n", name: "", path: "", projectCount: 1, archivedAt: "" } }, ["RestoreFolder", "b1"], "Папка восстановлена"],
    ["a project", { kind: "project", item: { projectId: "p", name: "", domain: "", archivedAt: "", keywordCount: 0, checkCount: 0 } }, ["RestoreProject", "p"], "Проект восстановлен"],
    [
      "a run",
      { kind: "check", item: { projectId: "p", checkId: "c", projectName: "", domain: "", label: "", note: "", startedAt: "", archivedAt: "", status: "", total: 0, completed: 0, projectArchived: false } },
      ["RestoreCheck", "p", "c"],
      "Проверка восстановлена",
    ],
  ])("restores %s", async (_, entry, call, notice) => {
    const host = new FakeHost();
    expect(await restoreFromTrash(host, entry)).toBeNull();
    expect(host.calls).toEqual([call]);
    expect(host.toasts).toEqual([["ok", notice]]);
    expect(host.log).toEqual(["reload - -"]);
  });

  it("returns a failed restore's text for the error line", async () => {
    const host = new FakeHost({ RestoreCheck: new Error("сначала восстановите проект") });
    const entry = { kind: "check" as const, item: { projectId: "p", checkId: "c" } as Parameters<typeof restoreFromTrash>[1]["item"] };
    expect(await restoreFromTrash(host, entry as Parameters<typeof restoreFromTrash>[1])).toBe("сначала восстановите проект");
    expect(host.toasts).toEqual([["error", "сначала восстановите проект"]]);
    expect(host.log).toEqual([]);
  });
});

describe("folders and moves", () => {
  it.each<["create" | "rename", string, string]>([
    ["create", "CreateFolder", "Папка создана"],
    ["rename", "RenameFolder", "Папка переименована"],
  ])("%s sends the trimmed name", async (mode, operation, notice) => {
    const host = new FakeHost({}, { name: "folder" });
    await saveFolder(host, { mode, nodeId: "n1", name: "", path: "" }, "  Клиенты ");
    expect(host.calls).toEqual([[operation, "n1", "Клиенты"]]);
    expect(host.toasts).toEqual([["ok", notice]]);
    expect(host.log).toEqual(["close", "reload - -"]);
  });

  it("moves a project to the root with an empty folder id", async () => {
    const host = new FakeHost({}, { name: "move", projectId: "p" });
    await moveProject(host, "p", "");
    expect(host.calls).toEqual([["MoveProjectToFolder", "p", ""]]);
    expect(host.toasts).toEqual([["ok", "Проект перемещён"]]);
  });
});

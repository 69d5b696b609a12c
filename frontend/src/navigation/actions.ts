// The sidebar's changes through the program: the trash confirmations, restoring from the trash
// screen, the folder editor and the move dialog. Each shows its notice and reloads the start
// data after a success; a failure is an error toast and leaves the dialog open.

import { normalizeTrash, type Trash, type TrashCheck, type TrashFolder, type TrashProject } from "../api/types";
import { closeOwn, type ProgramHost } from "../controller/host";
import type { Dialog, FolderTarget, TrashTarget } from "../state/uiState";
import { errorText } from "../transport/errors";
import type { ProjectAction } from "./menus";

/** The dialog a project action of the tree opens. */
export function projectActionDialog(projectId: string, name: string, action: ProjectAction): Dialog {
  switch (action) {
    case "settings":
      return { name: "project-settings", tab: "project", projectId };
    case "rename":
      return { name: "project-settings", tab: "project", projectId, focus: "name" };
    case "color":
      return { name: "project-settings", tab: "project", projectId, focus: "color" };
    case "clone":
      return { name: "project-settings", tab: "copy", projectId };
    case "move":
      return { name: "move", projectId };
    case "trash":
      return { name: "trash-confirm", trashTarget: { kind: "project", projectId, name } };
  }
}

export async function moveToTrash(host: ProgramHost, target: TrashTarget): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", "Корзина доступна в подключённом приложении");
    return false;
  }
  try {
    switch (target.kind) {
      case "project": {
        await host.callApp<null>("ArchiveProject", target.projectId);
        closeOwn(host, dialog);
        host.toast("ok", "Проект перемещён в корзину");
        if (host.state.view.projectId === target.projectId) host.clearSelection();
        await host.reloadStartData();
        return true;
      }
      case "check": {
        await host.callApp<null>("ArchiveCheck", target.projectId, target.checkId);
        closeOwn(host, dialog);
        host.toast("ok", "Проверка перемещена в корзину");
        const view = host.state.view;
        const shown = view.projectId === target.projectId && view.view !== "current" && view.checkId === target.checkId;
        // The run shown is gone: the project reopens at its newest run.
        await (shown ? host.reloadStartData(target.projectId, "latest") : host.reloadStartData());
        return true;
      }
      case "folder": {
        await host.callApp<unknown>("ArchiveFolder", target.nodeId);
        closeOwn(host, dialog);
        host.toast("ok", "Папка с проектами перемещена в корзину");
        await host.reloadStartData();
        return true;
      }
    }
  } catch (error) {
    host.toast("error", errorText(error));
    return false;
  }
}

export async function readTrash(host: ProgramHost): Promise<Trash> {
  if (!host.connected) return normalizeTrash(null);
  return normalizeTrash(await host.callApp<Trash | null>("GetTrash"));
}

export type TrashItem =
  | { kind: "folder"; item: TrashFolder }
  | { kind: "project"; item: TrashProject }
  | { kind: "check"; item: TrashCheck };

/** Restores one item; null on success (the start data reloaded), else the error text. */
export async function restoreFromTrash(host: ProgramHost, entry: TrashItem): Promise<string | null> {
  if (!host.connected) return null;
  try {
    if (entry.kind === "folder") {
      await host.callApp<null>("RestoreFolder", entry.item.batchId);
      host.toast("ok", "Папка восстановлена");
    } else if (entry.kind === "project") {
      await host.callApp<null>("RestoreProject", entry.item.projectId);
      host.toast("ok", "Проект восстановлен");
    } else {
      await host.callApp<null>("RestoreCheck", entry.item.projectId, entry.item.checkId);
      host.toast("ok", "Проверка восстановлена");
    }
  } catch (error) {
    const text = errorText(error);
    host.toast("error", text);
    return text;
  }
  await host.reloadStartData();
  return null;
}

export async function saveFolder(host: ProgramHost, target: FolderTarget, name: string): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", "Работа с папками доступна в подключённом приложении");
    return false;
  }
  const trimmed = name.trim();
  try {
    if (target.mode === "create") await host.callApp<unknown>("CreateFolder", target.nodeId, trimmed);
    else await host.callApp<null>("RenameFolder", target.nodeId, trimmed);
  } catch (error) {
    host.toast("error", errorText(error));
    return false;
  }
  host.toast("ok", target.mode === "create" ? "Папка создана" : "Папка переименована");
  closeOwn(host, dialog);
  await host.reloadStartData();
  return true;
}

export async function moveProject(host: ProgramHost, projectId: string, folderId: string): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", "Перемещение доступно в подключённом приложении");
    return false;
  }
  try {
    await host.callApp<null>("MoveProjectToFolder", projectId, folderId);
  } catch (error) {
    host.toast("error", errorText(error));
    return false;
  }
  host.toast("ok", "Проект перемещён");
  closeOwn(host, dialog);
  await host.reloadStartData();
  return true;
}

// The sidebar's context menus: what each offers and where it stands.

import type { ShownNode } from "./tree";

export interface MenuBox {
  /** The room the menu keeps from the window's right and bottom edges. */
  width: number;
  height: number;
  /** The least distance from the window's left and top edges. */
  margin: number;
}

/** At the pointer (or button), kept inside the window. */
export function menuPlace(x: number, y: number, windowWidth: number, windowHeight: number, box: MenuBox): { left: number; top: number } {
  return {
    left: Math.max(box.margin, Math.min(x, windowWidth - box.width)),
    top: Math.max(box.margin, Math.min(y, windowHeight - box.height)),
  };
}

export type NodeKind = "folder" | "project" | "branch";

/** A folder, a project, or a project with sub-projects (a branch). */
export function nodeKind(node: ShownNode): NodeKind {
  if (!node.project) return "folder";
  return node.children.length > 0 ? "branch" : "project";
}

export function treeMenuBox(kind: NodeKind): MenuBox {
  const height = kind === "branch" ? 300 : kind === "project" ? 238 : 145;
  return { width: 244, height, margin: 8 };
}

export const DATE_MENU_BOX: MenuBox = { width: 220, height: 145, margin: 4 };

export type ProjectAction = "settings" | "rename" | "color" | "clone" | "move" | "trash";

export type TreeMenuItem =
  | { kind: "project"; action: ProjectAction; label: string }
  | { kind: "subfolder"; label: string }
  | { kind: "rename-folder"; label: string }
  | { kind: "toggle"; label: string }
  | { kind: "archive-folder"; label: string };

const PROJECT_ITEMS: { action: ProjectAction; label: string }[] = [
  { action: "settings", label: "Настройки проекта" },
  { action: "rename", label: "Переименовать" },
  { action: "color", label: "Цвет проекта" },
  { action: "clone", label: "Создать копию" },
  { action: "move", label: "Переместить в папку" },
  { action: "trash", label: "Проект в корзину" },
];

export function treeMenuItems(node: ShownNode, collapsed: boolean): TreeMenuItem[] {
  const kind = nodeKind(node);
  const items: TreeMenuItem[] = [];
  if (kind !== "folder") for (const item of PROJECT_ITEMS) items.push({ kind: "project", ...item });
  items.push({ kind: "subfolder", label: "Создать вложенную папку" });
  if (kind === "folder") items.push({ kind: "rename-folder", label: "Переименовать папку" });
  if (kind === "folder" || kind === "branch") {
    items.push({ kind: "toggle", label: collapsed ? "Раскрыть папку" : "Свернуть папку" });
    items.push({ kind: "archive-folder", label: kind === "folder" ? "Папку в корзину" : "Папку с подпроектами в корзину" });
  }
  return items;
}

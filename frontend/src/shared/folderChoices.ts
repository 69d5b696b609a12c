// The folder choice of the move and new-project dialogs: where in the tree a project can go.

import type { TreeNode } from "../api/types";

export interface FolderChoice {
  /** The node id; empty for the root. */
  id: string;
  label: string;
}

export const ROOT_CHOICE: FolderChoice = { id: "", label: "Без папки · корень проектов" };

const ruCollator = new Intl.Collator("ru");

/**
 * Where a project can go: the root, then every folder and every project node with children,
 * ordered by path, leaving out the project's own nodes and everything below them.
 */
export function folderChoices(treeNodes: readonly TreeNode[], projectId = ""): FolderChoice[] {
  const children = new Map<string, string[]>();
  for (const node of treeNodes) {
    if (!node.parentId || node.parentId === node.id) continue;
    children.set(node.parentId, [...(children.get(node.parentId) ?? []), node.id]);
  }
  const excluded = new Set<string>();
  if (projectId) {
    const stack = treeNodes.filter((node) => node.projectId === projectId).map((node) => node.id);
    while (stack.length > 0) {
      const id = stack.pop()!;
      if (excluded.has(id)) continue;
      excluded.add(id);
      stack.push(...(children.get(id) ?? []));
    }
  }
  const seen = new Set<string>();
  const kept = treeNodes.filter((node) => {
    if (!node.id || seen.has(node.id) || excluded.has(node.id)) return false;
    seen.add(node.id);
    return !node.projectId || (children.get(node.id)?.length ?? 0) > 0;
  });
  kept.sort((a, b) => ruCollator.compare(a.path, b.path));
  return [ROOT_CHOICE, ...kept.map((node) => ({ id: node.id, label: node.path || node.name }))];
}

/** The move dialog's first choice: the parent of the project's node when it is offered, else the root. */
export function currentFolder(treeNodes: readonly TreeNode[], projectId: string, choices: readonly FolderChoice[]): string {
  const own = treeNodes.find((node) => node.projectId === projectId);
  const parent = own?.parentId ?? "";
  return choices.some((choice) => choice.id === parent) ? parent : "";
}

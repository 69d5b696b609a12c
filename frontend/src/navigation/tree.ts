// The project tree of the sidebar: built from the start data's tree nodes (or, for data without
// any, from the projects' group paths), and the rows it shows with folders collapsed or a search.

import type { ProjectSummary, TreeNode } from "../api/types";

export interface ShownNode {
  id: string;
  name: string;
  path: string;
  /** The project this node stands for; null for a folder. */
  project: ProjectSummary | null;
  children: ShownNode[];
  /** 1 for a project node, plus the counts of its children. */
  count: number;
  sortOrder: number;
}

function shown(id: string, name: string, path: string, project: ProjectSummary | null, sortOrder: number): ShownNode {
  return { id, name, path, project, children: [], count: 0, sortOrder };
}

/** Orders by sort order; equal orders keep their order of arrival (the sort is stable). */
function ordered(nodes: ShownNode[]): ShownNode[] {
  return nodes.sort((a, b) => (a.sortOrder === b.sortOrder ? 0 : a.sortOrder < b.sortOrder ? -1 : 1));
}

/**
 * Orders every level and sums the counts bottom-up. A node met again on its own ancestor path
 * loses its children and counts 0 (a guard: the builders below never link a loop).
 */
function finish(roots: ShownNode[]): ShownNode[] {
  const onPath = new Set<ShownNode>();
  const visit = (node: ShownNode): number => {
    if (onPath.has(node)) {
      node.children = [];
      return 0;
    }
    onPath.add(node);
    ordered(node.children);
    let count = node.project ? 1 : 0;
    for (const child of node.children) count += visit(child);
    onPath.delete(node);
    node.count = count;
    return count;
  };
  ordered(roots);
  for (const root of roots) visit(root);
  return roots;
}

/**
 * A project's own sort order; 0 is the records' "none" (older data never set one). A project
 * without one is ordered by `fallback`.
 */
function projectOrder(project: ProjectSummary, fallback: number): number {
  return Number.isFinite(project.sortOrder) && project.sortOrder !== 0 ? project.sortOrder : fallback;
}

/**
 * The tree from the program's tree nodes. A node whose parent is set, is not itself and names a
 * known node is that node's child; every other node is a root. Nodes that no root reaches (a loop
 * of parent ids, which sync can bring) are promoted to roots in their order of arrival, so their
 * projects stay visible. Listed projects without a node become roots "project:<id>".
 */
export function buildTree(projects: readonly ProjectSummary[], treeNodes: readonly TreeNode[]): ShownNode[] {
  const byProject = new Map(projects.map((project) => [project.id, project]));
  const nodes = new Map<string, ShownNode>();
  const arrival: TreeNode[] = [];
  for (const node of treeNodes) {
    // A repeated id keeps its first node.
    if (!node.id || nodes.has(node.id)) continue;
    const project = node.projectId ? (byProject.get(node.projectId) ?? null) : null;
    nodes.set(node.id, shown(node.id, node.name, node.path, project, node.sortOrder));
    arrival.push(node);
  }

  const parentOf = new Map<string, string | null>();
  for (const node of arrival) {
    const parent = node.parentId && node.parentId !== node.id && nodes.has(node.parentId) ? node.parentId : null;
    parentOf.set(node.id, parent);
  }
  const childIds = new Map<string, string[]>();
  for (const node of arrival) {
    const parent = parentOf.get(node.id);
    if (parent) childIds.set(parent, [...(childIds.get(parent) ?? []), node.id]);
  }

  const reached = new Set<string>();
  const reach = (start: string) => {
    const stack = [start];
    while (stack.length > 0) {
      const id = stack.pop()!;
      if (reached.has(id)) continue;
      reached.add(id);
      for (const child of childIds.get(id) ?? []) stack.push(child);
    }
  };
  for (const node of arrival) if (parentOf.get(node.id) === null) reach(node.id);
  for (const node of arrival) {
    if (reached.has(node.id)) continue;
    // Cutting this node's parent link breaks the loop it hangs in.
    const parent = parentOf.get(node.id)!;
    childIds.set(parent, (childIds.get(parent) ?? []).filter((id) => id !== node.id));
    parentOf.set(node.id, null);
    reach(node.id);
  }

  const roots: ShownNode[] = [];
  for (const node of arrival) {
    const item = nodes.get(node.id)!;
    const parent = parentOf.get(node.id);
    if (parent) nodes.get(parent)!.children.push(item);
    else roots.push(item);
  }

  const named = new Set(treeNodes.map((node) => node.projectId).filter(Boolean));
  for (const project of projects) {
    if (named.has(project.id)) continue;
    roots.push(shown(`project:${project.id}`, project.name, project.groupPath, project, projectOrder(project, Number.POSITIVE_INFINITY)));
  }
  return finish(roots);
}

/** A group path's folders: split at "/" and "\", parts trimmed, empty parts dropped. */
export function groupParts(groupPath: string): string[] {
  return groupPath
    .split(/[/\\]/)
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

/**
 * The tree of older data without tree nodes: a folder "folder:<path>" for every prefix of the
 * projects' group paths (ordered by the first project that made it). A project takes over the
 * folder named after it (or its domain) inside its group when that folder holds no project yet;
 * otherwise it becomes a node "project:<id>" in its group folder or at the root.
 */
export function buildFallbackTree(projects: readonly ProjectSummary[]): ShownNode[] {
  const roots: ShownNode[] = [];
  const folders = new Map<string, ShownNode>();
  const folderId = (parts: readonly string[]) => `folder:${parts.join("/")}`;

  projects.forEach((project, index) => {
    const parts = groupParts(project.groupPath);
    let parent: ShownNode | null = null;
    for (let k = 1; k <= parts.length; k++) {
      const id = folderId(parts.slice(0, k));
      let folder = folders.get(id);
      if (!folder) {
        folder = shown(id, parts[k - 1], parts.slice(0, k).join("/"), null, index);
        folders.set(id, folder);
        (parent ? parent.children : roots).push(folder);
      }
      parent = folder;
    }
  });

  projects.forEach((project, index) => {
    const parts = groupParts(project.groupPath);
    const order = projectOrder(project, index);
    for (const own of [project.name.trim(), project.domain.trim()]) {
      if (!own) continue;
      const folder = folders.get(folderId([...parts, own]));
      if (folder && !folder.project) {
        folder.project = project;
        folder.name = project.name;
        folder.sortOrder = Math.min(folder.sortOrder, order);
        return;
      }
    }
    const group = parts.length > 0 ? folders.get(folderId(parts))! : null;
    const node = shown(`project:${project.id}`, project.name, parts.join("/"), project, order);
    (group ? group.children : roots).push(node);
  });
  return finish(roots);
}

/** The sidebar's tree: from the tree nodes when there are any, else from the group paths. */
export function projectTree(projects: readonly ProjectSummary[], treeNodes: readonly TreeNode[]): ShownNode[] {
  return treeNodes.length > 0 ? buildTree(projects, treeNodes) : buildFallbackTree(projects);
}

/** The ids of every node with children, in tree order: the folders that collapse. */
export function folderIds(roots: readonly ShownNode[]): string[] {
  const ids: string[] = [];
  const visit = (node: ShownNode) => {
    if (node.children.length === 0) return;
    ids.push(node.id);
    node.children.forEach(visit);
  };
  roots.forEach(visit);
  return ids;
}

/** A project's node path in the tree (for the sidebar search); absent for projects not in it. */
export function projectPaths(roots: readonly ShownNode[]): Map<string, string> {
  const paths = new Map<string, string>();
  const visit = (node: ShownNode) => {
    if (node.project && !paths.has(node.project.id)) paths.set(node.project.id, node.path);
    node.children.forEach(visit);
  };
  roots.forEach(visit);
  return paths;
}

export interface TreeRow {
  node: ShownNode;
  depth: number;
}

/**
 * The rows shown, in tree order. Without a search a collapsed node hides what is below it. With
 * one (a non-empty trimmed query) a node shows when its project passed the search, when its
 * "<name> <path>" holds the query, or when anything below it shows; every level is expanded.
 */
export function visibleRows(
  roots: readonly ShownNode[],
  collapsed: ReadonlySet<string>,
  query: string,
  passed: ReadonlySet<string>,
): TreeRow[] {
  const rows: TreeRow[] = [];
  const needle = query.trim().toLowerCase();
  if (!needle) {
    const visit = (node: ShownNode, depth: number) => {
      rows.push({ node, depth });
      if (!collapsed.has(node.id)) for (const child of node.children) visit(child, depth + 1);
    };
    for (const root of roots) visit(root, 0);
    return rows;
  }
  const visit = (node: ShownNode, depth: number): TreeRow[] => {
    const below = node.children.flatMap((child) => visit(child, depth + 1));
    const own = (node.project !== null && passed.has(node.project.id)) || `${node.name} ${node.path}`.toLowerCase().includes(needle);
    return own || below.length > 0 ? [{ node, depth }, ...below] : [];
  };
  for (const root of roots) rows.push(...visit(root, 0));
  return rows;
}

/** A node of the tree by id. */
export function findNode(roots: readonly ShownNode[], id: string): ShownNode | null {
  for (const root of roots) {
    if (root.id === id) return root;
    const below = findNode(root.children, id);
    if (below) return below;
  }
  return null;
}

// Which folders of the project tree are collapsed, kept in browser storage. The record knows
// which folder ids it has seen, so a folder that appears later starts collapsed while the user's
// choices for the others stay; the older plain list of collapsed ids did not, so with only that
// list the folders it does not name start expanded.

import { readJson, writeJson, type StorageLike } from "../shared/storage";

export interface FolderState {
  /** Folder ids seen before; null while unknown (nothing or only the older list stored). */
  known: ReadonlySet<string> | null;
  collapsed: ReadonlySet<string>;
}

const STATE_KEY = "talvex-folder-state";
const LEGACY_KEY = "talvex-folders";

function texts(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === "string");
}

export function readFolderState(storage?: StorageLike | null): FolderState {
  const record = readJson<Record<string, unknown> | null>(STATE_KEY, null, storage);
  if (record && typeof record === "object" && !Array.isArray(record) && record.version === 1 && texts(record.known) && texts(record.collapsed)) {
    return { known: new Set(record.known), collapsed: new Set(record.collapsed) };
  }
  const legacy = readJson<unknown>(LEGACY_KEY, null, storage);
  if (texts(legacy)) return { known: null, collapsed: new Set(legacy) };
  // A first start: nothing seen yet, so every folder starts collapsed.
  return { known: new Set(), collapsed: new Set() };
}

/** Both keys: the record, and beside it the plain list for older versions. Nothing while the known ids are unknown. */
export function writeFolderState(state: FolderState, storage?: StorageLike | null): void {
  if (!state.known) return;
  const collapsed = [...state.collapsed];
  writeJson(STATE_KEY, { version: 1, known: [...state.known], collapsed }, storage);
  writeJson(LEGACY_KEY, collapsed, storage);
}

/**
 * The tree's folder ids changed: ids not seen before become known and, when the known ids were
 * known already, start collapsed. An empty list (no start data yet) changes nothing.
 */
export function foldersListed(state: FolderState, ids: readonly string[]): FolderState {
  if (ids.length === 0) return state;
  const fresh = ids.filter((id) => !state.known?.has(id));
  if (fresh.length === 0 && state.known) return state;
  const known = new Set([...(state.known ?? []), ...fresh]);
  const collapsed = state.known ? new Set([...state.collapsed, ...fresh]) : state.collapsed;
  return { known, collapsed };
}

export function folderToggled(state: FolderState, id: string): FolderState {
  const collapsed = new Set(state.collapsed);
  if (collapsed.has(id)) collapsed.delete(id);
  else collapsed.add(id);
  return { ...state, collapsed };
}

export function allCollapsed(state: FolderState, ids: readonly string[]): FolderState {
  return { ...state, collapsed: new Set([...state.collapsed, ...ids]) };
}

import { describe, expect, it } from "vitest";
import type { StorageLike } from "../shared/storage";
import { allCollapsed, folderToggled, foldersListed, readFolderState, writeFolderState, type FolderState } from "./folderState";

function memory(entries: Record<string, string> = {}): StorageLike & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
}

function plain(state: FolderState) {
  return { known: state.known ? [...state.known].sort() : null, collapsed: [...state.collapsed].sort() };
}

const RECORD = "talvex-folder-state";
const LEGACY = "talvex-folders";

describe("reading the folder state", () => {
  it.each<[string, Record<string, string>, { known: string[] | null; collapsed: string[] }]>([
    ["nothing stored: nothing known yet", {}, { known: [], collapsed: [] }],
    ["the record", { [RECORD]: '{"version":1,"known":["a","b"],"collapsed":["b"]}' }, { known: ["a", "b"], collapsed: ["b"] }],
    ["the record wins over the older list", { [RECORD]: '{"version":1,"known":["a"],"collapsed":[]}', [LEGACY]: '["a"]' }, { known: ["a"], collapsed: [] }],
    ["only the older list: its ids collapsed, the known ids unknown", { [LEGACY]: '["a","b"]' }, { known: null, collapsed: ["a", "b"] }],
    ["a record of another version falls back to the older list", { [RECORD]: '{"version":2,"known":[],"collapsed":[]}', [LEGACY]: '["x"]' }, { known: null, collapsed: ["x"] }],
    ["a record with a number among its ids", { [RECORD]: '{"version":1,"known":[1],"collapsed":[]}' }, { known: [], collapsed: [] }],
    ["an older list that is not a list of texts", { [LEGACY]: '{"a":true}' }, { known: [], collapsed: [] }],
    ["unreadable JSON", { [RECORD]: "{", [LEGACY]: "[" }, { known: [], collapsed: [] }],
  ])("%s", (_, entries, expected) => {
    expect(plain(readFolderState(memory(entries)))).toEqual(expected);
  });
});

describe("folders appearing", () => {
  it("collapses every folder on a first start", () => {
    const state = foldersListed(readFolderState(memory()), ["a", "b"]);
    expect(plain(state)).toEqual({ known: ["a", "b"], collapsed: ["a", "b"] });
  });

  it("keeps the older list's folders collapsed and the others expanded, then collapses a folder added later", () => {
    let state = readFolderState(memory({ [LEGACY]: '["a"]' }));
    state = foldersListed(state, ["a", "b"]);
    expect(plain(state)).toEqual({ known: ["a", "b"], collapsed: ["a"] });
    state = foldersListed(state, ["a", "b", "c"]);
    expect(plain(state)).toEqual({ known: ["a", "b", "c"], collapsed: ["a", "c"] });
  });

  it("keeps the state of folders already known", () => {
    const state = foldersListed({ known: new Set(["a", "b"]), collapsed: new Set(["b"]) }, ["a", "b"]);
    expect(plain(state)).toEqual({ known: ["a", "b"], collapsed: ["b"] });
  });

  it("waits for the first folders before it takes the known ids as known", () => {
    // The page's list is empty until the start data arrives.
    const legacy = readFolderState(memory({ [LEGACY]: '["a"]' }));
    expect(foldersListed(legacy, [])).toBe(legacy);
    expect(plain(foldersListed(foldersListed(legacy, []), ["a", "b"]))).toEqual({ known: ["a", "b"], collapsed: ["a"] });
  });

  it("flips one folder and collapses all on request", () => {
    const state: FolderState = { known: new Set(["a", "b"]), collapsed: new Set(["a"]) };
    expect(plain(folderToggled(state, "a")).collapsed).toEqual([]);
    expect(plain(folderToggled(state, "b")).collapsed).toEqual(["a", "b"]);
    expect(plain(allCollapsed(state, ["a", "b"])).collapsed).toEqual(["a", "b"]);
  });
});

describe("writing the folder state", () => {
  it("writes the record and, beside it, the plain list of collapsed ids", () => {
    const storage = memory();
    writeFolderState({ known: new Set(["a", "b"]), collapsed: new Set(["b"]) }, storage);
    expect(JSON.parse(storage.data.get(RECORD)!)).toEqual({ version: 1, known: ["a", "b"], collapsed: ["b"] });
    expect(JSON.parse(storage.data.get(LEGACY)!)).toEqual(["b"]);
    expect(plain(readFolderState(storage))).toEqual({ known: ["a", "b"], collapsed: ["b"] });
  });

  it("writes nothing while the known ids are unknown", () => {
    const storage = memory({ [LEGACY]: '["a"]' });
    writeFolderState({ known: null, collapsed: new Set(["a", "z"]) }, storage);
    expect([...storage.data.keys()]).toEqual([LEGACY]);
    expect(storage.data.get(LEGACY)).toBe('["a"]');
  });

  it("ignores a storage that refuses writes", () => {
    const refusing: StorageLike = { getItem: () => null, setItem: () => { throw new Error("QuotaExceededError"); } };
    expect(() => writeFolderState({ known: new Set(["a"]), collapsed: new Set() }, refusing)).not.toThrow();
  });
});

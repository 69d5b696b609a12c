// The page's folders form layers: a file imports from its own folder or from a folder of a lower
// layer, never upwards and never sideways (one feature never reaches into another). What two
// folders of one layer share moves down a layer.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

/** Bottom to top; "." is the page's entry beside the folders (main.tsx). */
const LAYERS: readonly (readonly string[])[] = [
  ["api"],
  ["transport", "demo"],
  ["shared"],
  ["ui", "styles"],
  ["state"],
  ["controller"],
  ["report", "navigation", "dialogs", "settings", "checks"],
  ["frame"],
  ["."],
];

const src = dirname(fileURLToPath(import.meta.url));

function layerOf(folder: string): number {
  return LAYERS.findIndex((layer) => layer.includes(folder));
}

/** The folder of a path relative to src ("." for a file beside the folders). */
function folderOf(path: string): string {
  const slash = path.indexOf("/");
  return slash < 0 ? "." : path.slice(0, slash);
}

/** The folder an import names: "../transport" is that folder's index. */
function targetFolder(target: string): string {
  return !target.includes("/") && layerOf(target) >= 0 ? target : folderOf(target);
}

/** Every module a file names: static imports and re-exports, side-effect imports, `import()`. */
function specifiers(text: string): string[] {
  return [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)].map((m) => m[1]);
}

/** The imports of `files` (path relative to src → text) that break the layering, as "from → to". */
export function layeringFaults(files: ReadonlyMap<string, string>): string[] {
  const faults: string[] = [];
  for (const [path, text] of files) {
    const from = folderOf(path);
    if (layerOf(from) < 0) {
      faults.push(`${path}: its folder has no layer`);
      continue;
    }
    for (const specifier of specifiers(text)) {
      if (!specifier.startsWith(".")) continue;
      const target = posix.normalize(posix.join(posix.dirname(path), specifier));
      if (target.startsWith("..")) continue;
      const to = targetFolder(target);
      if (to === from) continue;
      if (layerOf(to) < 0 || layerOf(to) >= layerOf(from)) faults.push(`${path} → ${target}`);
    }
  }
  return faults;
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(file);
    return /\.tsx?$/.test(entry.name) ? [file] : [];
  });
}

describe("the layering of the page's folders", () => {
  it("has every import point to its own folder or a lower layer", () => {
    const files = new Map(sourceFiles(src).map((file) => [relative(src, file).split(sep).join("/"), readFileSync(file, "utf8")]));
    expect(layeringFaults(files)).toEqual([]);
  });

  it.each<[string, string, string, string[]]>([
    ["upwards", "state/a.ts", 'import type { X } from "../frame/Frame";', ["state/a.ts → frame/Frame"]],
    ["sideways between features", "dialogs/a.tsx", 'import { tree } from "../navigation/tree";', ["dialogs/a.tsx → navigation/tree"]],
    ["sideways in the bottom layer", "demo/a.ts", 'export { call } from "../transport";', ["demo/a.ts → transport"]],
    ["by a file fetched on demand", "ui/a.ts", 'const Sheet = () => import("../settings/Sheet");', ["ui/a.ts → settings/Sheet"]],
    ["into a folder with no layer", "report/a.ts", 'import "../extra/x";', ["report/a.ts → extra/x"]],
    ["from a folder with no layer", "extra/a.ts", 'import { x } from "../api/types";', ["extra/a.ts: its folder has no layer"]],
    ["downwards, in its folder and to packages (none)", "frame/a.tsx", 'import { x } from "./b";\nimport { y } from "../state/root";\nimport { z } from "react";', []],
  ])("finds an import %s", (_, path, text, faults) => {
    expect(layeringFaults(new Map([[path, text]]))).toEqual(faults);
  });
});

// Every operation of the program's dispatch table is called from some screen of the page, apart
// from the few that serve the window or loopback clients alone; and the page calls nothing the
// table lacks, apart from the window's own file dialog.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const frontendSrc = join(here, "..");
const dispatch = join(here, "../../../src/app/dispatch.cpp");

/** The names of the table, in its order. */
function tableNames(): string[] {
  const text = readFileSync(dispatch, "utf8");
  const start = text.indexOf("constexpr Operation kOperations[] = {");
  const end = text.indexOf("\n};", start);
  if (start < 0 || end < 0) throw new Error("no operation table in dispatch.cpp");
  return [...text.slice(start, end).matchAll(/^\s*\{"([A-Za-z]+)",/gm)].map((m) => m[1]);
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(file);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [file] : [];
  });
}

/** Operation names the page's code passes to a call: `call("X"`, `callApp<T>("X"`, `deps.call("X"`. */
function calledNames(): Set<string> {
  const names = new Set<string>();
  for (const file of sourceFiles(frontendSrc)) {
    for (const m of readFileSync(file, "utf8").matchAll(/\b(?:call|callApp)\b[^()\n]*\(\s*"([A-Z][A-Za-z]+)"/g)) names.add(m[1]);
  }
  return names;
}

// The table's operations that no screen calls: the window's own (the tray and the controller use
// them), and those that serve loopback clients alone.
const NOT_FROM_THE_PAGE = [
  "CloseDesktopWindow",
  "ExportReportCSV",
  "GetRegionCatalog",
  "ImportVantrelFolder",
  "QuitDesktop",
  "ShowDesktopWindow",
  "UpdateProjectMetadata",
];
// Called by the page but not in the loopback table: the window's save dialog (over loopback the
// page builds the file itself).
const OUTSIDE_THE_TABLE = ["SaveReportFile"];

describe("operations reached from the page", () => {
  const table = tableNames();
  const called = calledNames();

  it("reads the whole table", () => {
    expect(table.length).toBeGreaterThan(50);
    expect(table).toContain("Bootstrap");
    expect(table).toContain("UpdateProjectRegions");
  });

  it("every operation of the table but the listed ones is called from a screen", () => {
    const unreached = table.filter((name) => !called.has(name) && !NOT_FROM_THE_PAGE.includes(name));
    expect(unreached).toEqual([]);
  });

  it("the listed ones are in the table and the page never calls them", () => {
    for (const name of NOT_FROM_THE_PAGE) {
      expect(table, name).toContain(name);
      expect(called.has(name), name).toBe(false);
    }
  });

  it("the page calls no operation the table lacks but the listed ones", () => {
    const unknown = [...called].filter((name) => !table.includes(name) && !OUTSIDE_THE_TABLE.includes(name));
    expect(unknown).toEqual([]);
    for (const name of OUTSIDE_THE_TABLE) expect(table, name).not.toContain(name);
  });
});

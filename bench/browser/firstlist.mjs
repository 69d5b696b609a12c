// The page's cold start in the browser (a benchmark run by hand, not a test):
//
//   node bench/browser/firstlist.mjs [build folders, default "build"] [runs, default 5]
//
// Starts the program's preview from the build folder over a fresh data directory with one project
// of a few keywords, then opens the page the given number of times, each in a browser started
// afresh (an empty cache and profile). For each start it notes, from the navigation on: the first
// project list in the page and the frame drawn with it, the same for the first rows of the report,
// the first contentful paint, when the script files arrived, the first
// call of /api, when the fonts were asked for, and which calls the page made in its first seconds;
// then prints the smallest and the median of each figure over the starts. Several build folders
// (comma-separated) are started side by side and their starts taken in turn, so that two builds
// meet the same load of a shared machine.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const builds = String(process.argv[2] ?? path.join(here, "../../build"))
  .split(",")
  .map((folder) => path.resolve(folder));
const build = builds[0];
process.env.TALVEX_EXECUTABLE ??= path.join(build, "talvex");
process.env.TALVEX_BROWSER_TMP ??= path.join(build, "test-tmp", "bench");
// The browser's temporary profile goes beside the data directory, not into a RAM-disk /tmp.
process.env.TMPDIR = process.env.TALVEX_BROWSER_TMP;

const { connect, freePort, freshDir, openBrowser, closeBrowser, removeDir, shutDownBrowser, startProcess, ui } = await import(
  "../../tests/browser/harness.mjs"
);

const RUNS = Number(process.argv[3] ?? 5);
const PROJECT = "Первый проект";
// How long the page is watched after its first rows for the calls it makes.
const SESSION_MS = 4000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Runs in the page before its own scripts: notes when the sidebar first lists the project and when
// the report shows its first row, and when the frame that shows each was drawn: a task posted from
// the next animation frame runs once that frame's style, layout and paint are done, so work the
// page left for the frame (a layout its script did not force, a second render) counts too.
function watchFirstScreen({ label, project }) {
  const marks = {};
  window.__firstScreen = marks;
  const drawn = (name) => {
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        marks[name] = performance.now();
      };
      channel.port2.postMessage(null);
    });
  };
  const look = () => {
    if (!marks.list) {
      const aside = document.querySelector(`aside[aria-label="${label}"]`);
      if (aside && [...aside.querySelectorAll("button")].some((b) => b.textContent.trim().startsWith(project))) {
        marks.list = performance.now();
        drawn("listDrawn");
      }
    }
    if (!marks.rows && document.querySelector('[role="grid"][aria-label="Запросы и позиции"] [role="rowgroup"].kw-body [role="row"]')) {
      marks.rows = performance.now();
      drawn("rowsDrawn");
    }
    if (marks.list && marks.rows) observer.disconnect();
  };
  const observer = new MutationObserver(look);
  observer.observe(document, { childList: true, subtree: true, characterData: true });
}

async function coldStart(url) {
  const context = await openBrowser();
  try {
    await context.addInitScript(watchFirstScreen, { label: ui.sidebar, project: PROJECT });
    const page = await context.newPage();
    const calls = [];
    page.on("request", (request) => {
      const at = new URL(request.url());
      if (at.pathname.startsWith("/api/")) calls.push(at.pathname.slice(5));
    });
    await page.goto(url);
    await page.waitForFunction(() => window.__firstScreen.listDrawn && window.__firstScreen.rowsDrawn, null, { timeout: 30000 });
    await page.waitForTimeout(SESSION_MS);
    return await page.evaluate((names) => {
      const resources = performance.getEntriesByType("resource");
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      const scripts = resources.filter((r) => /\/assets\/.*\.js$/.test(new URL(r.name).pathname));
      const api = resources.filter((r) => new URL(r.name).pathname.startsWith("/api/"));
      const fonts = resources.filter((r) => new URL(r.name).pathname.startsWith("/fonts/"));
      const first = scripts.reduce((a, b) => (a && a.startTime <= b.startTime ? a : b), null);
      return {
        list: window.__firstScreen.list,
        listDrawn: window.__firstScreen.listDrawn,
        rows: window.__firstScreen.rows,
        rowsDrawn: window.__firstScreen.rowsDrawn,
        fcp: paint ? paint.startTime : NaN,
        scriptLoaded: first ? first.responseEnd : NaN,
        scriptFile: first ? new URL(first.name).pathname : "",
        scriptsAtStart: scripts.filter((r) => r.startTime < window.__firstScreen.list).length,
        scriptsLater: scripts.filter((r) => r.startTime >= window.__firstScreen.list).length,
        firstApi: api.length ? Math.min(...api.map((r) => r.startTime)) : NaN,
        fontsFrom: fonts.length ? Math.min(...fonts.map((r) => r.startTime)) : NaN,
        fontsTo: fonts.length ? Math.max(...fonts.map((r) => r.startTime)) : NaN,
        fontFiles: fonts.map((r) => new URL(r.name).pathname.slice(7)).sort(),
        calls: names,
      };
    }, calls);
  } finally {
    await closeBrowser(context);
    // A new browser for every start: nothing compiled or cached by the last one is reused.
    await shutDownBrowser();
  }
}

// One program per build folder, each over its own fresh data directory holding the one project.
async function startBuild(folder) {
  const root = freshDir("firstlist");
  const args = ["--preview", "--preview-port", String(await freePort())];
  const program = await startProcess(path.join(folder, "talvex"), args, { home: root });
  const client = await connect(program.url);
  const project = await client.call("CreateProject", { name: PROJECT, domain: "first.example" });
  await client.call("AddKeywords", project.id, ["первый запрос", "второй запрос", "третий запрос"].join("\n"));
  // The first script file as the page names it, and its size as served and compressed.
  const pageText = await (await fetch(program.url)).text();
  const entry = pageText.match(/<script type="module"[^>]*src="([^"]+)"/)?.[1] ?? "";
  let script = "no script file";
  if (entry) {
    const body = Buffer.from(await (await fetch(new URL(entry, program.url))).arrayBuffer());
    script = `first script ${entry}: ${(body.length / 1000).toFixed(1)} kB, gzip ${(gzipSync(body, { level: 9 }).length / 1000).toFixed(1)} kB`;
  }
  return { folder, root, program, script, runs: [] };
}

function report(started) {
  const { runs } = started;
  console.log(`${started.folder}: ${started.script}`);
  runs.forEach((run, i) => {
    const counts = {};
    for (const name of run.calls) counts[name] = (counts[name] ?? 0) + 1;
    console.log(
      `  start ${i + 1}: list ${run.list.toFixed(0)} ms (drawn ${run.listDrawn.toFixed(0)}), first rows ${run.rows.toFixed(0)} ms (drawn ${run.rowsDrawn.toFixed(0)}), FCP ${run.fcp.toFixed(0)} ms, ` +
        `script loaded ${run.scriptLoaded.toFixed(0)} ms, first /api ${run.firstApi.toFixed(0)} ms, fonts asked ${run.fontsFrom.toFixed(0)}-${run.fontsTo.toFixed(0)} ms, ` +
        `script files ${run.scriptsAtStart} before the list and ${run.scriptsLater} after`,
    );
    console.log(`    calls until ${SESSION_MS / 1000} s after the rows: ${Object.entries(counts).map(([name, n]) => `${name} ×${n}`).join(", ")}`);
  });
  console.log(`  fonts asked for: ${runs[0].fontFiles.join(", ")}`);
  const figure = (name, pick) => {
    const values = runs.map(pick);
    console.log(`  ${name}: min ${Math.min(...values).toFixed(0)} ms, median ${median(values).toFixed(0)} ms`);
  };
  console.log(`  over ${runs.length} cold starts:`);
  figure("navigation to the first project list", (r) => r.list);
  figure("navigation to the frame drawn with the list", (r) => r.listDrawn);
  figure("navigation to the first rows", (r) => r.rows);
  figure("navigation to the frame drawn with the rows", (r) => r.rowsDrawn);
  figure("first contentful paint", (r) => r.fcp);
  figure("first script file loaded", (r) => r.scriptLoaded);
  figure("first /api call", (r) => r.firstApi);
  figure("first font asked for", (r) => r.fontsFrom);
}

const started = [];
try {
  for (const folder of builds) started.push(await startBuild(folder));
  for (let i = 0; i < RUNS; i++) {
    for (const one of started) one.runs.push(await coldStart(one.program.url));
  }
  for (const one of started) report(one);
} finally {
  await shutDownBrowser();
  for (const one of started) {
    await one.program.stop();
    removeDir(one.root);
  }
}

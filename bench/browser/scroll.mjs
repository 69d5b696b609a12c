// Scrolling a 10,000-keyword report in the browser (a benchmark run by hand; the tests run it once
// at a small size, with no goal for its figures):
//
//   node bench/browser/scroll.mjs [build folder, default "build"] [pixels per frame, default "240,40"]
//
// TALVEX_BENCH_KEYWORDS sets the number of keywords (default 10,000). Starts the program's preview
// from the build folder over a fresh data directory in it, creates a project of that many keywords
// over /api beside a small one, opens the page on the small one and then
// the large one, and scrolls the keyword table from top to bottom, one step per animation frame,
// once for each step size given (a comma-separated list). Prints the time from the click on the
// project to its first rows on screen (and how much of it the answer's reading took), for each
// step the 50th and 95th percentile of the frame times, the main thread's work per frame from a
// Chromium trace (script, style, layout, paint), the layouts the page's scripts forced and the layout
// objects per frame, the largest number of row elements in the document, and the calls of /api
// the page made; then, for comparison, the frame times of a plain list of as many rows
// (plainlist.mjs) and of the page left idle.
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] ?? path.join(here, "../../build"));
process.env.TALVEX_EXECUTABLE ??= path.join(build, "talvex");
process.env.TALVEX_BROWSER_TMP ??= path.join(build, "test-tmp", "bench");
// The browser's temporary profile goes beside the data directory, not into a RAM-disk /tmp.
process.env.TMPDIR = process.env.TALVEX_BROWSER_TMP;

const { mainThreadWork, perFrameText, topNamesText, TRACE_CATEGORIES } = await import("./trace.mjs");
const { plainListScroll } = await import("./plainlist.mjs");
const { connect, freePort, freshDir, openBrowser, closeBrowser, removeDir, shutDownBrowser, sidebar, startTalvex, ui } = await import(
  "../../tests/browser/harness.mjs"
);

const KEYWORDS = Number(process.env.TALVEX_BENCH_KEYWORDS ?? 10000);
const CHUNK = 2000;
const STEPS = String(process.argv[3] ?? "240,40")
  .split(",")
  .map(Number)
  .filter((n) => n > 0);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const root = freshDir("scroll");
const program = await startTalvex({ root, port: await freePort() });
let context = null;
try {
  const client = await connect(program.url);
  const small = await client.call("CreateProject", { name: "Малый", domain: "small.example" });
  await client.call("AddKeywords", small.id, "один запрос");
  const large = await client.call("CreateProject", { name: "Большой", domain: "large.example" });
  let added = 0;
  for (let from = 0; from < KEYWORDS; from += CHUNK) {
    const lines = Array.from({ length: Math.min(CHUNK, KEYWORDS - from) }, (_, i) => `ключевой запрос ${String(from + i + 1).padStart(5, "0")}`);
    added += await client.call("AddKeywords", large.id, lines.join("\n"));
  }
  if (added !== KEYWORDS) throw new Error(`added ${added} keywords, not ${KEYWORDS}`);

  console.error(`${added} keywords added`);
  const readStart = performance.now();
  await client.call("GetLatestProject", large.id);
  const readMs = performance.now() - readStart;

  context = await openBrowser();
  await context.addInitScript((id) => {
    window.localStorage.setItem("talvex-ui-selection", JSON.stringify({ projectId: id, checkId: "", view: "latest" }));
  }, small.id);
  const page = await context.newPage();
  const calls = [];
  page.on("request", (request) => {
    const at = new URL(request.url());
    if (at.pathname.startsWith("/api/")) calls.push(at.pathname.slice(5));
  });
  await page.goto(program.url);
  await sidebar(page).waitFor();
  await page.getByRole("grid", { name: "Запросы и позиции" }).getByText("один запрос").waitFor();
  console.error("the small project is shown");

  // From the click on the project's button to the first of its rows in the document.
  const openMs = await page.evaluate((label) => {
    return new Promise((resolve, reject) => {
      const aside = document.querySelector(`aside[aria-label="${label}"]`);
      const button = [...(aside?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim().startsWith("Большой"));
      if (!button) return reject(new Error("no button for the large project"));
      const shown = () =>
        [...document.querySelectorAll('[role="grid"][aria-label="Запросы и позиции"] [role="row"]')].some((row) =>
          row.textContent.includes("ключевой запрос 00001"),
        );
      let start = 0;
      const observer = new MutationObserver(() => {
        if (!shown()) return;
        observer.disconnect();
        resolve(performance.now() - start);
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      start = performance.now();
      button.click();
    });
  }, ui.sidebar);

  await page.waitForTimeout(500);
  // The frame times the machine gives an idle page, for comparison.
  const idle = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const frames = [];
        let last = 0;
        const frame = (time) => {
          if (last) frames.push(time - last);
          last = time;
          if (frames.length < 120) requestAnimationFrame(frame);
          else resolve(frames.sort((a, b) => a - b));
        };
        requestAnimationFrame(frame);
      }),
  );
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  console.log(`keywords: ${KEYWORDS}`);
  console.log(`open to first rows: ${openMs.toFixed(0)} ms (GetLatestProject alone over /api: ${readMs.toFixed(0)} ms)`);
  let scroll = null;
  for (const step of STEPS) {
    const before = await metrics();
    await context.browser().startTracing(page, { categories: TRACE_CATEGORIES });
    scroll = await page.evaluate((step) => {
      return new Promise((resolve, reject) => {
        const scroller = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
        if (!scroller) return reject(new Error("no keyword table"));
        scroller.scrollTop = 0;
        // Sizes are read once: a read after the page's own changes would force a layout that the
        // trace would then count against the page.
        const bottom = scroller.scrollHeight - scroller.clientHeight;
        const height = scroller.scrollHeight;
        const frames = [];
        let maxRows = 0;
        let last = 0;
        let top = 0;
        const rows = () => scroller.querySelectorAll('[role="row"]').length - 1;
        const frame = (time) => {
          if (last) frames.push(time - last);
          else performance.mark("scroll-start");
          last = time;
          maxRows = Math.max(maxRows, rows());
          if (top >= bottom) {
            performance.mark("scroll-end");
            const body = scroller.querySelector('[role="rowgroup"]:last-child');
            const elements = body?.querySelector('[role="row"]')?.querySelectorAll("*").length ?? 0;
            // The last row in the document order is the one furthest down.
            const lastRow = [...(body?.querySelectorAll('[role="row"]') ?? [])].at(-1)?.textContent ?? "";
            resolve({ frames, maxRows, elements, height, lastRow });
            return;
          }
          top = Math.min(bottom, top + step);
          scroller.scrollTop = top;
          requestAnimationFrame(frame);
        };
        // Two frames first: the jump to the top is not part of the figures.
        requestAnimationFrame(() => requestAnimationFrame(frame));
      });
    }, step);
    const traceText = (await context.browser().stopTracing()).toString("utf8");
    // TALVEX_TRACE_DIR: where the traces are kept (for chrome://tracing or the DevTools panel).
    if (process.env.TALVEX_TRACE_DIR) writeFileSync(path.join(process.env.TALVEX_TRACE_DIR, `scroll-${step}px.json`), traceText);
    const trace = JSON.parse(traceText);
    const after = await metrics();
    const spent = (name) => `${((after[name] - before[name]) * 1000).toFixed(0)} ms`;
    const work = mainThreadWork(trace, { fromMark: "scroll-start", toMark: "scroll-end" });
    const sorted = [...scroll.frames].sort((a, b) => a - b);
    console.log(`${step} px per frame: ${scroll.frames.length} frames, scroll height ${scroll.height} px`);
    console.log(`  frame time p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`);
    console.log(`  main thread (trace): ${perFrameText(work, scroll.frames.length)}`);
    console.log(`  longest by event (ms a frame): ${topNamesText(work, scroll.frames.length)}`);
    console.log(
      `  layouts ${work.layouts} (forced by the page's scripts: ${work.forcedLayouts}), layout objects ${(work.layoutObjects / scroll.frames.length).toFixed(0)} a frame`,
    );
    console.log(`  while scrolling (metrics): task ${spent("TaskDuration")}, script ${spent("ScriptDuration")}, layout ${spent("LayoutDuration")}, style ${spent("RecalcStyleDuration")}`);
    console.log(`  row elements in the document (largest): ${scroll.maxRows}, elements in one row: ${scroll.elements}`);
  }
  for (const step of STEPS) {
    await page.evaluate(plainListScroll(step, KEYWORDS));
    await page.waitForFunction(() => window.__plain !== null, null, { timeout: 600000, polling: 100 });
    const plain = await page.evaluate(() => window.__plain);
    const sorted = [...plain.frames].sort((a, b) => a - b);
    console.log(
      `plain list for comparison: ${plain.rows} rows, ${step} px per frame, ${plain.frames.length} frames: p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`,
    );
  }
  const counts = {};
  for (const name of calls) counts[name] = (counts[name] ?? 0) + 1;
  console.log(`calls of the page: ${Object.entries(counts).map(([name, n]) => `${name} ×${n}`).join(", ")}`);
  console.log(`idle page for comparison: frame time p50 ${percentile(idle, 50).toFixed(1)} ms, p95 ${percentile(idle, 95).toFixed(1)} ms`);
  if (!scroll.lastRow.includes(String(KEYWORDS))) console.log(`warning: the last row shown is not the last keyword: ${scroll.lastRow}`);
} finally {
  if (context) await closeBrowser(context);
  // Not a test file: nothing else closes the browser, which would keep the script waiting.
  await shutDownBrowser();
  await program.stop();
  removeDir(root);
}

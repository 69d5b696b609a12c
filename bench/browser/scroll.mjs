// Scrolling a 10,000-keyword report in the browser (a benchmark run by hand, not a test):
//
//   node bench/browser/scroll.mjs [build folder, default "build"] [pixels per frame, default 240]
//
// Starts the program's preview from the build folder over a fresh data directory in it, creates a
// project of 10,000 keywords over /api beside a small one, opens the page on the small one and then
// the large one, and scrolls the keyword table from top to bottom, one step per animation frame.
// Prints the time from the click on the project to its first rows on screen, the 95th percentile
// of the frame times while scrolling, and the largest number of row elements in the document.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] ?? path.join(here, "../../build"));
process.env.TALVEX_EXECUTABLE ??= path.join(build, "talvex");
process.env.TALVEX_BROWSER_TMP ??= path.join(build, "test-tmp", "bench");
// The browser's temporary profile goes beside the data directory, not into a RAM-disk /tmp.
process.env.TMPDIR = process.env.TALVEX_BROWSER_TMP;

const { connect, freePort, freshDir, openBrowser, closeBrowser, removeDir, shutDownBrowser, sidebar, startTalvex, ui } = await import(
  "../../tests/browser/harness.mjs"
);

const KEYWORDS = 10000;
const CHUNK = 2000;
const STEP_PX = Number(process.argv[3] ?? 240);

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
  await page.goto(program.url);
  await sidebar(page).waitFor();
  await page.getByRole("table", { name: "Запросы и позиции" }).getByText("один запрос").waitFor();
  console.error("the small project is shown");

  // From the click on the project's button to the first of its rows in the document.
  const openMs = await page.evaluate((label) => {
    return new Promise((resolve, reject) => {
      const aside = document.querySelector(`aside[aria-label="${label}"]`);
      const button = [...(aside?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim().startsWith("Большой"));
      if (!button) return reject(new Error("no button for the large project"));
      const shown = () =>
        [...document.querySelectorAll('[role="table"][aria-label="Запросы и позиции"] [role="row"]')].some((row) =>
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
  const before = await metrics();
  const scroll = await page.evaluate((step) => {
    return new Promise((resolve, reject) => {
      const scroller = document.querySelector('[role="table"][aria-label="Запросы и позиции"]');
      if (!scroller) return reject(new Error("no keyword table"));
      const frames = [];
      let maxRows = 0;
      let last = 0;
      const rows = () => scroller.querySelectorAll('[role="row"]').length - 1;
      const frame = (time) => {
        if (last) frames.push(time - last);
        last = time;
        maxRows = Math.max(maxRows, rows());
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
          resolve({ frames, maxRows, height: scroller.scrollHeight, lastRow: scroller.querySelector('[role="rowgroup"]:last-child > [role="row"]:last-child')?.textContent ?? "" });
          return;
        }
        scroller.scrollTop += step;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  }, STEP_PX);

  const after = await metrics();
  const spent = (name) => `${((after[name] - before[name]) * 1000).toFixed(0)} ms`;
  console.log(`while scrolling: task ${spent("TaskDuration")}, script ${spent("ScriptDuration")}, layout ${spent("LayoutDuration")}, style ${spent("RecalcStyleDuration")}`);
  const sorted = [...scroll.frames].sort((a, b) => a - b);
  console.log(`keywords: ${KEYWORDS}, scroll height ${scroll.height} px, ${scroll.frames.length} frames at ${STEP_PX} px`);
  console.log(`open to first rows: ${openMs.toFixed(0)} ms (GetLatestProject alone over /api: ${readMs.toFixed(0)} ms)`);
  console.log(`frame time p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`);
  console.log(`row elements in the document (largest): ${scroll.maxRows}`);
  console.log(`idle page for comparison: frame time p50 ${percentile(idle, 50).toFixed(1)} ms, p95 ${percentile(idle, 95).toFixed(1)} ms`);
  if (!scroll.lastRow.includes(String(KEYWORDS))) console.log(`warning: the last row shown is not the last keyword: ${scroll.lastRow}`);
} finally {
  if (context) await closeBrowser(context);
  // Not a test file: nothing else closes the browser, which would keep the script waiting.
  await shutDownBrowser();
  await program.stop();
  removeDir(root);
}

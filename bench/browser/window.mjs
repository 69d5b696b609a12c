// The web interface inside the desktop window (WebKitGTK), a benchmark run by hand (the tests run
// it once at a small size, with no goal for its figures):
//
//   node bench/browser/window.mjs [build folder, default "build"] [cold starts, default 5] [pixels per frame, default "240,40"]
//
// Runs itself again under a virtual display and a private session bus when it has none. Makes a
// home folder with a project of a few keywords and one of 10,000, then starts the window the
// given number of times with WebKit's remote inspector on (as the window's walk test does) and, for
// each start, reads from the page the time from its navigation to the first project list in the
// sidebar and its first contentful paint; then, once the small project's rows show, it opens the
// large project and the page itself times the click to the first of its rows in the document (as
// bench/browser/scroll.mjs does in Chromium). In the last start it scrolls the large project's
// keyword table from top to bottom, one step per animation frame, and prints the 50th and 95th
// percentile of the frame times for each step size, then the same for a plain list of as many rows
// laid over the page (plainlist.mjs: the floor for the table), then the same frame loop over the
// page left as it is (the pace of an idle page, the display's pace the scroll is held against).
// TALVEX_BENCH_KEYWORDS sets the large project's number of keywords (default 10,000).
//
// Under the virtual display it starts for itself, WebKit's DMA-BUF renderer is turned off (Xvfb has
// no GPU device): WebKit then draws without compositing, and every scroll step repaints the scrolled
// area in software in the web process and blends it into the window in the program's own process,
// which is most of a frame there whatever the page does. Run from a desktop session (DISPLAY set)
// to measure the renderer a user gets; WEBKIT_DISABLE_DMABUF_RENDERER=1 set by hand turns it off
// there too.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
if (!process.env.DISPLAY) {
  const self = [process.execPath, "--experimental-websocket", "--no-warnings", fileURLToPath(import.meta.url), ...process.argv.slice(2)];
  const run = spawnSync("dbus-run-session", ["--", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", ...self], {
    stdio: "inherit",
    env: { ...process.env, TALVEX_BENCH_OWN_DISPLAY: "1" },
  });
  process.exit(run.status ?? 1);
}

const build = path.resolve(process.argv[2] ?? path.join(here, "../../build"));
const RUNS = Number(process.argv[3] ?? 5);
const STEPS = String(process.argv[4] ?? "240,40")
  .split(",")
  .map(Number)
  .filter((n) => n > 0);
process.env.TALVEX_BROWSER_TMP ??= path.join(build, "test-tmp", "bench");
// Xvfb has no GPU device: WebKit's DMA-BUF renderer would leave the view unpainted there. On a
// desktop session the window keeps the renderer its user gets.
if (process.env.TALVEX_BENCH_OWN_DISPLAY) process.env.WEBKIT_DISABLE_DMABUF_RENDERER = "1";
const RENDERER =
  process.env.WEBKIT_DISABLE_DMABUF_RENDERER === "1"
    ? "DMA-BUF renderer off (WebKit draws without compositing, in software)"
    : "WebKit's default renderer (DMA-BUF, composited)";

const { connect, freePort, freshDir, removeDir, startProcess, ui } = await import("../../tests/browser/harness.mjs");
const { Page, pageSocket, sleep, until } = await import("../../tests/desktop/inspector.mjs");
const { plainListScroll } = await import("./plainlist.mjs");

const KEYWORDS = Number(process.env.TALVEX_BENCH_KEYWORDS ?? 10000);
const CHUNK = 2000;
const SMALL = "Малый";
const LARGE = "Большой";

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const root = freshDir("window");

// The window with its loopback interface; `inspector` turns the remote inspector on at that address.
async function startWindow(inspector) {
  if (inspector) process.env.WEBKIT_INSPECTOR_HTTP_SERVER = inspector;
  else delete process.env.WEBKIT_INSPECTOR_HTTP_SERVER;
  const program = await startProcess(path.join(build, "talvex"), ["--api", "--preview-port", String(await freePort())], { home: root });
  const client = await connect(program.url);
  await until(async () => (await client.call("GetDesktopState")).desktop, "the window's page");
  return { program, client };
}

async function quit({ program, client }) {
  await client.call("QuitDesktop");
  const { code } = await program.exited;
  if (code !== 0) throw new Error(`the window ended with ${code}:\n${program.stderr}`);
}

// In the page: the time after its navigation at which the sidebar listed the small project (seen by
// an observer the bench puts in as early as it can reach the page; `late` when the list was already
// there by then, so the figure is only an upper bound), and the first contentful paint if WebKit
// reports one.
const watchList = (label, project) => `(() => {
  const listed = () => {
    const aside = document.querySelector('aside[aria-label="${label}"]');
    return Boolean(aside && [...aside.querySelectorAll("button")].some((b) => b.textContent.trim().startsWith("${project}")));
  };
  if (window.__list) return true;
  if (listed()) { window.__list = { at: performance.now(), late: true }; return true; }
  const observer = new MutationObserver(() => {
    if (!listed()) return;
    window.__list = { at: performance.now(), late: false };
    observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  return true;
})()`;

const listFigures = `(() => {
  const paint = performance.getEntriesByName?.("first-contentful-paint")[0];
  return window.__list ? { list: window.__list.at, late: window.__list.late, fcp: paint ? paint.startTime : null } : null;
})()`;

async function coldStart() {
  const inspector = `127.0.0.1:${await freePort()}`;
  const started = await startWindow(inspector);
  const page = await Page.open(await pageSocket(inspector));
  await until(async () => {
    try {
      return await page.evaluate(watchList(ui.sidebar, SMALL));
    } catch {
      return false;
    }
  }, "the page's document");
  const figures = await until(() => page.evaluate(listFigures), "the first project list");
  return { ...figures, page, started };
}

// The same frame loop over the page left as it is: the display's pace with nothing to draw.
const idleFrames = (count) => `(() => {
  window.__idle = null;
  const frames = [];
  let last = 0;
  const frame = (time) => {
    if (last) frames.push(time - last);
    last = time;
    if (frames.length >= ${count}) window.__idle = { frames };
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(() => requestAnimationFrame(frame));
  return true;
})()`;

// Scrolls the keyword table top to bottom, a step a frame; the result is left in the page.
const scrollTable = (step) => `(() => {
  window.__scroll = null;
  const scroller = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
  scroller.scrollTop = 0;
  const bottom = scroller.scrollHeight - scroller.clientHeight;
  const frames = [];
  let last = 0;
  let top = 0;
  let maxRows = 0;
  const frame = (time) => {
    if (last) frames.push(time - last);
    last = time;
    maxRows = Math.max(maxRows, scroller.querySelectorAll('[role="row"]').length - 1);
    if (top >= bottom) {
      window.__scroll = { frames, maxRows, height: scroller.scrollHeight };
      return;
    }
    top = Math.min(bottom, top + ${step});
    scroller.scrollTop = top;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(() => requestAnimationFrame(frame));
  return true;
})()`;

const rowShown = (text) =>
  `[...document.querySelectorAll('[role="grid"][aria-label="Запросы и позиции"] [role="row"]')].some((row) => row.textContent.includes("${text}"))`;

// Clicks the project's button and leaves in window.__open the time from the click to the first of
// its rows in the document, seen by an observer of the page (false while there is no button yet).
const openProject = (label, project, firstRow) => `(() => {
  const aside = document.querySelector('aside[aria-label="${label}"]');
  const button = [...(aside?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim().startsWith("${project}"));
  if (!button) return false;
  window.__open = null;
  const shown = () => ${rowShown(firstRow)};
  let start = 0;
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    window.__open = performance.now() - start;
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  start = performance.now();
  button.click();
  return true;
})()`;

async function openLarge(page) {
  await until(() => page.evaluate(rowShown("первый запрос")), "the small project's rows", 30000);
  await sleep(300);
  await until(() => page.evaluate(openProject(ui.sidebar, LARGE, "ключевой запрос 00001")), "the large project's button");
  return until(() => page.evaluate("window.__open"), "the large project's rows", 30000);
}

try {
  const setup = await startWindow(null);
  const small = await setup.client.call("CreateProject", { name: SMALL, domain: "small.example" });
  await setup.client.call("AddKeywords", small.id, ["первый запрос", "второй запрос", "третий запрос"].join("\n"));
  const large = await setup.client.call("CreateProject", { name: LARGE, domain: "large.example" });
  for (let from = 0; from < KEYWORDS; from += CHUNK) {
    const lines = Array.from({ length: Math.min(CHUNK, KEYWORDS - from) }, (_, i) => `ключевой запрос ${String(from + i + 1).padStart(5, "0")}`);
    await setup.client.call("AddKeywords", large.id, lines.join("\n"));
  }
  await quit(setup);
  console.log(`${build}: the window (WebKitGTK, ${RENDERER}), ${RUNS} cold starts; projects of 3 and ${KEYWORDS} keywords`);

  // The page keeps the project it shows in its storage: a start that is not counted, and every
  // counted one but the last before it quits, go back to the small project, so that each counted
  // start shows the small one first and loads the large one only when it is clicked.
  const chooseSmall = async (page) => {
    await until(() => page.evaluate(openProject(ui.sidebar, SMALL, "первый запрос")), "the small project's button");
    await until(() => page.evaluate("window.__open"), "the small project's rows", 30000);
  };
  {
    const first = await coldStart();
    await chooseSmall(first.page);
    first.page.close();
    await quit(first.started);
  }

  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const run = await coldStart();
    run.open = await openLarge(run.page);
    runs.push(run);
    console.log(
      `  start ${i + 1}: list ${run.list.toFixed(0)} ms${run.late ? " (already there when the inspector reached the page)" : ""}, FCP ${run.fcp === null ? "not reported" : `${run.fcp.toFixed(0)} ms`}, open the large project ${run.open.toFixed(0)} ms`,
    );
    if (i < RUNS - 1) {
      await chooseSmall(run.page);
      run.page.close();
      await quit(run.started);
    }
  }
  const lists = runs.map((r) => r.list);
  console.log(`  navigation to the first project list: min ${Math.min(...lists).toFixed(0)} ms, median ${median(lists).toFixed(0)} ms, max ${Math.max(...lists).toFixed(0)} ms`);
  const fcps = runs.map((r) => r.fcp).filter((v) => v !== null);
  if (fcps.length) console.log(`  first contentful paint: min ${Math.min(...fcps).toFixed(0)} ms, median ${median(fcps).toFixed(0)} ms`);

  const opens = runs.map((r) => r.open);
  console.log(
    `  open the ${KEYWORDS}-keyword project to its first rows (click to rows, in the page): min ${Math.min(...opens).toFixed(0)} ms, median ${median(opens).toFixed(0)} ms, max ${Math.max(...opens).toFixed(0)} ms`,
  );

  const { page, started } = runs.at(-1);
  await sleep(500);
  for (const step of STEPS) {
    await page.evaluate(scrollTable(step));
    const scroll = await until(() => page.evaluate("window.__scroll"), `the scroll at ${step} px`, 600000);
    const sorted = [...scroll.frames].sort((a, b) => a - b);
    console.log(`  ${step} px per frame: ${scroll.frames.length} frames, scroll height ${scroll.height} px, row elements (largest) ${scroll.maxRows}`);
    console.log(`    frame time p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);
  }
  for (const step of STEPS) {
    await page.evaluate(plainListScroll(step, KEYWORDS));
    const plain = await until(() => page.evaluate("window.__plain"), `the plain list at ${step} px`, 600000);
    const sorted = [...plain.frames].sort((a, b) => a - b);
    console.log(
      `  plain list for comparison: ${plain.rows} rows, ${step} px per frame, ${plain.frames.length} frames: p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`,
    );
  }
  await sleep(500);
  await page.evaluate(idleFrames(300));
  const idle = await until(() => page.evaluate("window.__idle"), "the idle frames", 60000);
  const idleSorted = [...idle.frames].sort((a, b) => a - b);
  console.log(
    `  idle page (the same frame loop, nothing changed): ${idle.frames.length} frames, p50 ${percentile(idleSorted, 50).toFixed(1)} ms, p95 ${percentile(idleSorted, 95).toFixed(1)} ms, max ${idleSorted.at(-1).toFixed(1)} ms`,
  );
  page.close();
  await quit(started);
} finally {
  removeDir(root);
}

// Shared pieces of the browser tests: the program in preview mode (or the test host) on a free
// loopback port over a data directory of the build tree, Debian's Chromium through
// playwright-core, screenshots, and calls of /api with the session cookie as a client makes them.
//
// The build passes (CTest's environment): TALVEX_EXECUTABLE, TALVEX_TEST_HOST,
// TALVEX_FRONTEND_DIST (the built web interface), TALVEX_BROWSER_TMP (where data directories go:
// not /tmp, which may be a RAM disk that data directories refuse; TMPDIR, and with it the
// browser's temporary profile, points there too) and TALVEX_SCREENSHOTS.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { createRequire } from "node:module";
import path from "node:path";
import { after } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, "../../frontend");
const requireFromFrontend = createRequire(path.join(frontend, "package.json"));
const { chromium } = requireFromFrontend("playwright-core");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
}

export const env = {
  get executable() {
    return required("TALVEX_EXECUTABLE");
  },
  get testHost() {
    return required("TALVEX_TEST_HOST");
  },
  get vantrelFolder() {
    return required("TALVEX_VANTREL_FOLDER");
  },
  get dist() {
    return required("TALVEX_FRONTEND_DIST");
  },
  get tmp() {
    return required("TALVEX_BROWSER_TMP");
  },
  get screenshots() {
    return required("TALVEX_SCREENSHOTS");
  },
};

// Accessible names the interface gives its landmarks and controls.
export const ui = {
  sidebar: "Проекты и история",
  newProject: "Новый проект",
  settings: "Настройки",
  trash: "Корзина",
  search: "Найти проект или папку",
  closeToast: "Закрыть уведомление",
  closeSheet: "Закрыть панель",
};

export function freshDir(prefix) {
  mkdirSync(env.tmp, { recursive: true });
  return mkdtempSync(path.join(env.tmp, `${prefix}-`));
}

export function removeDir(dir) {
  // Chromium may still be writing its profile for a moment after the context closed.
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const addressLine = /Talvex: реальные данные, локальный API (http:\/\/127\.0\.0\.1:\d+\/)/;

// A started program: its address ("http://127.0.0.1:<port>/"), its standard error so far and
// stop(), which sends SIGTERM and waits for the exit code.
class Running {
  constructor(child, url) {
    this.child = child;
    this.url = url;
    this.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  }
  get stderr() {
    return this.child.stderrText;
  }
  get port() {
    return Number(new URL(this.url).port);
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    return this.exited;
  }
}

// Starts `file` with `args` and waits (at most `timeoutMs`) for the address line on its standard
// error. HOME and XDG_CONFIG_HOME point into `home`, so nothing of the user's is read or written.
export async function startProcess(file, args, { home, timeoutMs = 30000 } = {}) {
  const childEnv = { ...process.env, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" };
  if (home) {
    childEnv.HOME = home;
    childEnv.XDG_CONFIG_HOME = path.join(home, "config");
  }
  const child = spawn(file, args, { env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.setEncoding("utf8");
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${path.basename(file)} printed no address within ${timeoutMs} ms:\n${child.stderrText}`));
    }, timeoutMs);
    child.stderr.on("data", (chunk) => {
      child.stderrText += chunk;
      const m = child.stderrText.match(addressLine);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} ended (${code ?? signal}) before serving:\n${child.stderrText}`));
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
  return new Running(child, url);
}

// The program's preview over the data directory of `root`: HOME and XDG_CONFIG_HOME are in
// `root`, so the data directory is the default one, "<root>/config/Talvex". A fresh root starts as
// a first start does (no option data-dir: the program accepts that option only for a prepared data
// directory, and a first start creates one); once the directory holds a database the program is
// started with --data-dir naming it.
export function dataDirOf(root) {
  return path.join(root, "config", "Talvex");
}

// Ports a program of these tests has served on: a start on one of them again (a restart) keeps it.
const servedPorts = new Set();

// `start(port)` on `port`; the port was free when freePort() asked, but another process may bind
// it before the program does, so a first start that finds it taken goes to another free port
// (the Running's port tells which).
async function startOnFreePort(port, start) {
  for (let attempt = 1; ; attempt++) {
    try {
      const running = await start(port);
      servedPorts.add(running.port);
      return running;
    } catch (err) {
      if (servedPorts.has(port) || attempt >= 5 || !/Address already in use/.test(String(err?.message))) throw err;
      port = await freePort();
    }
  }
}

export async function startTalvex({ root, port, extraArgs = [] }) {
  return startOnFreePort(port, (onPort) => {
    const args = ["--preview", "--preview-port", String(onPort), ...extraArgs];
    const dataDir = dataDirOf(root);
    if (existsSync(path.join(dataDir, "talvex.db"))) args.push("--data-dir", dataDir);
    return startProcess(env.executable, args, { home: root });
  });
}

// A generated data folder of the other program in `dir`: `projects` projects (all but the last in
// the folder "Сайты"), each with `snapshots` snapshot files of `keywords` phrases.
export function writeVantrelFolder(dir, { projects, snapshots, keywords }) {
  const made = spawnSync(env.vantrelFolder, [dir, String(projects), String(snapshots), String(keywords)], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`talvex_vantrel_folder failed (${made.status ?? made.signal}): ${made.stderr}`);
  return dir;
}

// `latencyMs`: every answer of the fake service waits that long (a check slow enough to watch).
export async function startTestHost({ root, port, latencyMs = 0 }) {
  return startOnFreePort(port, (onPort) => {
    const args = ["--data-dir", dataDirOf(root), "--port", String(onPort)];
    if (latencyMs > 0) args.push("--latency-ms", String(latencyMs));
    return startProcess(env.testHost, args, { home: root });
  });
}

// A client of the loopback interface as the README shows it: the cookie from the page at "/",
// then POST /api/<name> with {"args": [...]}. call() returns the data or throws the error text.
export async function connect(baseUrl) {
  const page = await fetch(baseUrl);
  await page.arrayBuffer();
  const setCookie = page.headers.get("set-cookie") ?? "";
  const m = setCookie.match(/talvex_session=([0-9a-f]{64})/);
  if (!m) throw new Error(`no session cookie from ${baseUrl}: ${setCookie}`);
  const cookie = m[1];
  return {
    cookie,
    async call(name, ...args) {
      const res = await fetch(new URL(`api/${name}`, baseUrl), {
        method: "POST",
        headers: {
          "X-Talvex-Preview": "1",
          "Content-Type": "application/json",
          Cookie: `talvex_session=${cookie}`,
        },
        body: JSON.stringify({ args }),
      });
      const body = await res.json();
      if (res.status !== 200) throw new Error(`${name}: ${res.status} ${body.error}`);
      return body.data;
    },
  };
}

// Debian's Chromium, headless, launched once per test file (with a fresh profile of its own) and
// closed after the file's tests; every openBrowser gives a new context of it, which shares no
// cookies or storage with any other. Close it with closeBrowser.
let browser = null;
export async function shutDownBrowser() {
  if (browser) await (await browser).close();
  browser = null;
}
after(shutDownBrowser);

export async function openBrowser({ colorScheme = "dark", viewport = { width: 1440, height: 900 } } = {}) {
  browser ??= chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Extra flags for a benchmark run by hand, blank-separated (never set by the tests).
      ...(process.env.TALVEX_BROWSER_ARGS ?? "").split(" ").filter(Boolean),
    ],
  });
  return (await browser).newContext({
    viewport,
    colorScheme,
    locale: "ru-RU",
    timezoneId: "Europe/Moscow",
  });
}

export async function closeBrowser(context) {
  await context.close();
}

// Interface preferences in the page's storage before any script of the page runs.
export async function presetStorage(context, values) {
  await context.addInitScript((entries) => {
    for (const [key, value] of entries) window.localStorage.setItem(key, value);
  }, Object.entries(values));
}

// The storage of `url`'s origin set to `values` and nothing else (local and session storage), from
// a page of that origin that runs none of the interface's scripts: the next load of `url` in the
// same page starts as it would in a fresh context, without the cost of one (a new context is a new
// renderer process with cold caches, about a second each on a loaded machine). For pages served
// by serveStatic, whose unknown paths are plain-text 404 pages.
export async function resetStorage(page, url, values) {
  await page.goto(new URL("/storage-reset", url).href);
  await page.evaluate((entries) => {
    window.localStorage.clear();
    window.sessionStorage.clear();
    for (const [key, value] of entries) window.localStorage.setItem(key, value);
  }, Object.entries(values));
}

// Errors a page reports: uncaught exceptions and console errors, for a test to assert on. The
// console line Chromium writes for every answer with an error status is left out: the calls that
// failed are in `page.failedCalls` (name, status and the answer's error text).
export function collectPageErrors(page) {
  const errors = [];
  page.failedCalls = [];
  page.on("pageerror", (err) => errors.push(`pageerror: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    if (/^Failed to load resource: the server responded with a status of \d+/.test(msg.text())) return;
    errors.push(`console: ${msg.text()}`);
  });
  page.on("response", async (response) => {
    const url = new URL(response.url());
    if (!url.pathname.startsWith("/api/") || response.status() < 400) return;
    const text = await response.text().catch(() => "");
    page.failedCalls.push(`${url.pathname.slice(5)}: ${response.status()} ${text.trim()}`);
  });
  return errors;
}

// The page's failed calls: a call the page sends with the wrong arguments, or one the program
// does not serve, shows here.
export function unexpectedCallFailures(page) {
  return page.failedCalls;
}

export async function screenshot(page, name) {
  mkdirSync(env.screenshots, { recursive: true });
  const file = path.join(env.screenshots, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// The screen in the page's theme and then in the other one (the theme is the root's attribute),
// as "<name>-dark.png" and "<name>-light.png"; the page's theme is put back.
export async function bothThemes(page, name) {
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = theme === "dark" ? "light" : "dark";
  await animationsEnded(page);
  await screenshot(page, `${name}-${theme}`);
  await page.evaluate((value) => (document.documentElement.dataset.theme = value), other);
  await animationsEnded(page);
  await screenshot(page, `${name}-${other}`);
  await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
}

export function sidebar(page) {
  return page.getByRole("complementary", { name: ui.sidebar });
}

// The project button of the sidebar's list. Its accessible name is the project's name, then after
// ", " the number of its keywords ("300 запросов") or the running check's percent.
export function projectButton(page, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return sidebar(page).getByRole("button", { name: new RegExp(`^${escaped}, (\\d[\\d\\s]* запрос(а|ов)?|проверка \\d+%)$`) });
}

// The accessible names Chromium's own accessibility tree gives the nodes of `role` (what a screen
// reader hears), in the tree's order.
export async function accessibleNames(page, role) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    return nodes.filter((node) => !node.ignored && node.role?.value === role).map((node) => node.name?.value ?? "");
  } finally {
    await cdp.detach();
  }
}

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
  ".json": "application/json",
};

// The built interface as plain static files (no transport marker in the page: the demo mode).
export async function serveStatic(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    if (rel === "") rel = "index.html";
    const file = path.resolve(root, rel);
    if (!file.startsWith(path.resolve(root) + path.sep)) {
      res.writeHead(400).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("404 page not found\n");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The built interface in the demo mode (no program) in a context of its own: the body gets the
// page, already loaded, with no folder collapsed; the page's errors are asserted after it.
export async function withDemoPage({ viewport = { width: 1280, height: 800 } } = {}, body) {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport });
  try {
    await presetStorage(context, { "talvex-folders": "[]" });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    await body(page);
    if (errors.length > 0) throw new Error(`errors of the page: ${errors.join("; ")}`);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
}

// Waits until `predicate()` holds, polling; throws with `what` after `timeoutMs`.
export async function until(predicate, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Reads `read()` until `holds(value)`, at most `timeoutMs` (a ceiling for a hang), and gives back
// the last value read, for the caller's assertion to show.
export async function settle(read, holds, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (holds(value) || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Two frames drawn: whatever the last input made the page render has been committed and painted.
export async function nextFrames(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Every animation that ends (a sheet's slide-in, a fade, a transition after a theme change) has
// ended and a frame was drawn since: a screenshot or a measurement then sees the resting look.
// Spinners and other endless animations are left out.
export async function animationsEnded(page, timeoutMs = 30000) {
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
    null,
    { timeout: timeoutMs },
  );
  await nextFrames(page);
}

// A plain HTTP proxy on its own loopback port in front of the program: it forwards every request
// (Host and Origin rewritten to the program's address, which is all the program accepts) and
// counts the event streams that the program answered and that are still open. It survives the
// program's restart on the same port.
export async function startProxy(targetPort) {
  const target = `127.0.0.1:${targetPort}`;
  const streams = { open: 0, opened: 0 };
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, host: target };
    if (headers.origin) headers.origin = `http://${target}`;
    const isStream = new URL(req.url, "http://proxy").pathname === "/events";
    const upstream = http.request(
      { host: "127.0.0.1", port: targetPort, method: req.method, path: req.url, headers, agent: false },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        if (isStream && answer.statusCode === 200) {
          streams.open++;
          streams.opened++;
          let counted = true;
          const ended = () => {
            if (counted) streams.open--;
            counted = false;
          };
          res.on("close", ended);
          answer.on("close", () => {
            ended();
            res.destroy();
          });
        }
        answer.pipe(res);
      },
    );
    // The program is down: the browser sees the connection fail, as without the proxy.
    upstream.on("error", () => res.destroy());
    res.on("close", () => upstream.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    streams,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// A call of the loopback interface made by the page itself (its origin, its cookie); the status
// and the reply's JSON.
export async function callFromPage(page, name, args = []) {
  return page.evaluate(
    async ({ name, args }) => {
      const res = await fetch(`/api/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Talvex-Preview": "1" },
        body: JSON.stringify({ args }),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    { name, args },
  );
}

// The program's own page over its real data: a project created through the loopback API shows in
// the page's list; the time to the first project list and the size of the start-up code; the
// built files as the program serves them.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { gzipSync } from "node:zlib";

import {
  closeBrowser,
  collectPageErrors,
  connect,
  env,
  freePort,
  freshDir,
  openBrowser,
  projectButton,
  removeDir,
  screenshot,
  sidebar,
  startTalvex,
  unexpectedCallFailures,
  ui,
} from "./harness.mjs";

test("a project created over /api appears in the page's list after a reload", async () => {
  const root = freshDir("real");
  const program = await startTalvex({ root, port: await freePort() });
  const context = await openBrowser();
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(program.url);
    await sidebar(page).waitFor();
    assert.equal(await projectButton(page, "Пример").count(), 0);

    const client = await connect(program.url);
    const project = await client.call("CreateProject", { name: "Пример", domain: "example.ru" });
    assert.equal(await client.call("AddKeywords", project.id, "купить окна\nокна пвх"), 2);

    await page.reload();
    await projectButton(page, "Пример").waitFor();
    await page.getByRole("button", { name: ui.settings }).waitFor();
    await page.getByRole("button", { name: ui.trash }).waitFor();
    await screenshot(page, "real-project-list");

    // A modal sheet: named by its title, closed by its close button.
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    const sheet = page.getByRole("dialog", { name: "Новый проект" });
    await sheet.waitFor();
    await screenshot(page, "real-new-project-sheet");
    await sheet.getByRole("button", { name: ui.closeSheet }).click();
    await sheet.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

test("start-up: time to the first project list and the start-up code's size", async () => {
  const root = freshDir("startup");
  const program = await startTalvex({ root, port: await freePort() });
  const context = await openBrowser();
  try {
    const client = await connect(program.url);
    await client.call("CreateProject", { name: "Пример", domain: "example.ru" });

    // The moment the list first shows the project, relative to the navigation's start.
    await context.addInitScript((label) => {
      const seen = () => {
        const aside = document.querySelector(`aside[aria-label="${label}"]`);
        if (!aside) return false;
        return [...aside.querySelectorAll("button")].some((b) => b.textContent.trim().startsWith("Пример"));
      };
      new MutationObserver((_, observer) => {
        if (window.__firstProjectList === undefined && seen()) {
          window.__firstProjectList = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true, characterData: true });
    }, ui.sidebar);

    const page = await context.newPage();
    const code = [];
    page.on("response", (response) => {
      const type = response.request().resourceType();
      if (type !== "script" && type !== "stylesheet") return;
      // Files that arrive after the list (the other screens') may still be on their way when the
      // page closes: their bodies are never read.
      const body = response.body();
      body.catch(() => undefined);
      code.push({ type, body });
    });
    await page.goto(program.url);
    await projectButton(page, "Пример").waitFor();
    const initial = code.slice();
    const ms = await page.evaluate(() => window.__firstProjectList);
    assert.equal(typeof ms, "number");
    console.log(`first project list: ${Math.round(ms)} ms`);

    // What the page loaded before its list showed: its script and stylesheet, gzip-compressed.
    let js = 0;
    let css = 0;
    for (const { type, body } of initial) {
      const size = gzipSync(await body, { level: 9 }).length;
      if (type === "script") js += size;
      else css += size;
    }
    assert.ok(js > 0, "no script was loaded");
    const kib = (n) => (n / 1024).toFixed(1);
    console.log(`initial JS+CSS gzip: ${kib(js + css)} KiB (JS ${kib(js)} KiB, CSS ${kib(css)} KiB)`);
  } finally {
    await closeBrowser(context);
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

test("the program serves every file of the built interface byte for byte", async () => {
  const root = freshDir("files");
  const program = await startTalvex({ root, port: await freePort() });
  try {
    const files = readdirSync(env.dist, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => path.relative(env.dist, path.join(entry.parentPath ?? entry.path, entry.name)));
    assert.ok(files.some((f) => f.startsWith("assets/") && f.endsWith(".js")), files.join(", "));
    assert.ok(files.some((f) => f.startsWith("fonts/") && f.endsWith(".woff2")), files.join(", "));
    for (const file of files.filter((f) => f !== "index.html")) {
      const res = await fetch(new URL(file, program.url));
      assert.equal(res.status, 200, file);
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(readFileSync(path.join(env.dist, file))), file);
    }
    // The page itself, with the transport marker after its first <head>.
    const page = await (await fetch(program.url)).text();
    const built = readFileSync(path.join(env.dist, "index.html"), "utf8");
    assert.equal(page, built.replace("<head>", '<head><meta name="talvex-transport" content="http">'));
  } finally {
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

// The program's own page over its real data: a project created through the loopback API shows in
// the page's list; the time to the first project list and the size of the start-up code.
import assert from "node:assert/strict";
import { test } from "node:test";
import { gzipSync } from "node:zlib";

import {
  closeBrowser,
  collectPageErrors,
  connect,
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
    assert.equal(await page.getByRole("button", { name: "Пример", exact: true }).count(), 0);

    const client = await connect(program.url);
    const project = await client.call("CreateProject", { name: "Пример", domain: "example.ru" });
    assert.equal(await client.call("AddKeywords", project.id, "купить окна\nокна пвх"), 2);

    await page.reload();
    await projectButton(page, "Пример").waitFor();
    await page.getByRole("button", { name: ui.settings }).waitFor();
    await page.getByRole("button", { name: ui.trash }).waitFor();
    await screenshot(page, "real-project-list");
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
      if (type === "script" || type === "stylesheet") code.push({ type, body: response.body() });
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

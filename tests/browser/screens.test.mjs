// The page's start and the screens that live in script files of their own: the start data is asked
// for once, by the page before its script arrives; the first screen needs only the first file, the
// others arrive after it, and each one still opens, also once nothing can be fetched any more (the
// connection cut after the first load).
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { closeBrowser, collectPageErrors, connect, env, freePort, freshDir, openBrowser, removeDir, screenshot, sidebar, startTalvex, ui } from "./harness.mjs";

const sheet = (page, title) => page.getByRole("dialog", { name: title });
const toast = (page, text) => page.locator(".toast-stack").getByText(text);
const isScript = (url) => /^\/assets\/.*\.js$/.test(new URL(url).pathname);

async function download(page, click) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  return file.suggestedFilename();
}

// Opens each screen of its own file and closes it again, with no connection to the program.
async function openEveryScreen(page) {
  await page.getByRole("button", { name: ui.settings, exact: true }).click();
  const settings = sheet(page, "Настройки");
  await settings.getByText("Общий параллелизм").waitFor();
  // The import lives on the Data tab.
  await settings.getByRole("tab", { name: "Данные" }).click();
  await settings.getByRole("button", { name: "Импортировать проекты и историю" }).waitFor();
  await settings.getByRole("button", { name: "Ошибка / идея" }).click();
  const feedback = sheet(page, "Ошибка / идея");
  // The program cannot be reached either: the dialog says so and offers to read the draft again.
  await feedback.getByRole("button", { name: "Повторить чтение черновика" }).waitFor();
  await feedback.getByRole("button", { name: "Закрыть обратную связь" }).click();
  await feedback.waitFor({ state: "detached" });

  await sidebar(page).getByRole("button", { name: ui.trash }).click();
  const trash = sheet(page, "Корзина");
  await trash.getByRole("tab", { name: /^Проекты/ }).waitFor();
  await trash.getByRole("button", { name: ui.closeSheet }).click();
  await trash.waitFor({ state: "detached" });

  await sidebar(page).getByRole("button", { name: ui.newProject }).click();
  const created = sheet(page, "Новый проект");
  await created.getByRole("button", { name: ui.closeSheet }).click();
  await created.waitFor({ state: "detached" });

  const name = await download(page, () => page.getByRole("button", { name: "Отчёт для клиента" }).click());
  assert.equal(name, "talvex-screens.example.html");
  await toast(page, "Отчёт подготовлен: talvex-screens.example.html").waitFor();
}

test("the first screen from one script file; every other screen opens, also with the connection cut", async () => {
  const root = freshDir("screens");
  const program = await startTalvex({ root, port: await freePort() });
  const context = await openBrowser();
  try {
    const client = await connect(program.url);
    const project = await client.call("CreateProject", { name: "Экраны", domain: "screens.example" });
    await client.call("AddKeywords", project.id, "первый запрос\nвторой запрос");

    // The script files the page had asked for when its first keyword row appeared.
    await context.addInitScript(() => {
      const observer = new MutationObserver(() => {
        if (!document.querySelector('[role="grid"][aria-label="Запросы и позиции"] .kw-body [role="row"]')) return;
        observer.disconnect();
        window.scriptsOfFirstScreen = performance
          .getEntriesByType("resource")
          .map((entry) => new URL(entry.name).pathname)
          .filter((file) => /^\/assets\/.*\.js$/.test(file));
      });
      observer.observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    const scripts = [];
    page.on("request", (request) => {
      if (isScript(request.url())) scripts.push(new URL(request.url()).pathname);
    });
    // Who asked for each call: the start data is asked for by the page itself (its inline script),
    // not after the script file arrived, and only once.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const calls = [];
    cdp.on("Network.requestWillBeSent", ({ request, initiator }) => {
      const at = new URL(request.url);
      if (at.pathname.startsWith("/api/")) calls.push({ name: at.pathname.slice(5), from: initiator.stack?.callFrames?.[0]?.url ?? "" });
    });
    await page.goto(program.url);
    await page.getByRole("grid", { name: "Запросы и позиции" }).getByText("первый запрос").waitFor();
    const first = await page.evaluate(() => window.scriptsOfFirstScreen);
    assert.equal(first.length, 1, `script files of the first screen: ${first.join(", ")}`);
    const starts = calls.filter((call) => call.name === "Bootstrap");
    assert.equal(starts.length, 1, JSON.stringify(calls));
    assert.equal(new URL(starts[0].from).pathname, "/", JSON.stringify(starts));
    assert.equal(calls.filter((call) => call.name === "RefreshProviderStats").length, 1, JSON.stringify(calls));

    // Once the page is idle, every script file of the built interface has been asked for, but the
    // demo data set's: only a page opened without the program needs that one.
    const files = readdirSync(path.join(env.dist, "assets")).filter((file) => file.endsWith(".js"));
    assert.equal(files.filter((file) => file.startsWith("demoData-")).length, 1, files.join(", "));
    const built = files.filter((file) => !file.startsWith("demoData-"));
    assert.ok(built.length > 1, "the interface is built as one file");
    await page.waitForFunction(
      (count) => performance.getEntriesByType("resource").filter((r) => /\/assets\/.*\.js$/.test(new URL(r.name).pathname) && r.responseEnd > 0).length >= count,
      built.length,
      { timeout: 15000 },
    );
    assert.deepEqual(new Set(scripts.map((file) => path.basename(file))), new Set(built));

    // The connection cut: nothing more can be fetched, not even from the program.
    const refused = [];
    await page.route("**/*", (route) => {
      refused.push(new URL(route.request().url()).pathname);
      return route.abort("internetdisconnected");
    });
    await context.setOffline(true);
    await openEveryScreen(page);
    await screenshot(page, "screens-offline");
    assert.deepEqual(
      refused.filter((file) => file.startsWith("/assets/") || file.startsWith("/fonts/")),
      [],
      "a screen asked for a file after the first load",
    );
    // The calls refused by the cut are the browser's own lines; nothing else went wrong.
    assert.deepEqual(
      errors.filter((line) => line !== "console: Failed to load resource: net::ERR_INTERNET_DISCONNECTED"),
      [],
    );
    assert.ok(refused.some((file) => file.startsWith("/api/")), "no call met the cut");
  } finally {
    await closeBrowser(context);
    await program.stop();
    removeDir(root);
  }
});

// The report view on the test host: a project of four phrases checked over /api (the fake XMLRiver
// finds example.ru at 3 in Yandex and 5 in Google), its CSV exports as downloads equal to the
// fixtures byte for byte, the client report, the table's search kept per project, and screenshots
// of the finished report in both themes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  animationsEnded,
  closeBrowser,
  collectPageErrors,
  connect,
  freePort,
  freshDir,
  openBrowser,
  removeDir,
  screenshot,
  startTestHost,
  unexpectedCallFailures,
  until,
} from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (name) => readFileSync(path.join(here, "fixtures", name));

// A formula, a double quote and a leading minus: the CSV guards and quoting.
const PHRASES = ["купить диван", "=формула", 'диван "Честер"', "-скидка"];

async function checkedProject(client) {
  const project = await client.call("CreateProject", { name: "Отчёт", domain: "example.ru" });
  assert.equal(await client.call("AddKeywords", project.id, PHRASES.join("\n")), PHRASES.length);
  const settings = await client.call("GetProjectCheckSettings", project.id);
  const options = { ...settings, frequency: false, verifyNotFound: false, workers: 4 };
  const job = await client.call("StartCheck", project.id, options);
  let status = job.status;
  await until(async () => {
    status = (await client.call("GetJob", job.id)).status;
    return status !== "running";
  }, "the check to end", 30000);
  assert.equal(status, "completed");
  return project;
}

// Preferences set before the first page load only, so that the page's own changes survive a reload.
async function presetOnce(context, values) {
  await context.addInitScript((entries) => {
    for (const [key, value] of entries) if (window.localStorage.getItem(key) === null) window.localStorage.setItem(key, value);
  }, Object.entries(values));
}

async function closeToasts(page) {
  const close = page.getByRole("button", { name: "Закрыть уведомление" });
  while ((await close.count()) > 0) await close.first().click();
}

function table(page) {
  return page.getByRole("grid", { name: "Запросы и позиции" });
}

// The Yandex and Google texts of the rows in the document.
async function shownPositions(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
    const rows = root ? [...root.querySelectorAll('[role="row"]')].filter((row) => row.querySelector('[role="gridcell"]')) : [];
    return rows.map((row) => ["col-yandex", "col-google"].map((c) => row.querySelector(`.${c}`).textContent.trim()).join("/"));
  });
}

async function download(page, click) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  const stream = await file.createReadStream();
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return { name: file.suggestedFilename(), bytes: Buffer.concat(chunks) };
}

test("the report of a checked project: CSV downloads equal the fixtures, the client report, both themes", async () => {
  const root = freshDir("report");
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser();
  try {
    const client = await connect(host.url);
    const project = await checkedProject(client);
    await presetOnce(context, { "talvex-theme": "dark", "talvex-layout-v1": JSON.stringify({ overviewOpen: true }) });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(host.url);
    await table(page).waitFor();
    await until(async () => {
      const shown = await shownPositions(page);
      return shown.length === PHRASES.length && shown.every((cell) => cell === "3/5");
    }, "the four rows at 3 and 5");

    for (const [format, file] of [
      ["Простой", "report-simple.csv"],
      ["Подробный", "report-detailed.csv"],
    ]) {
      await page.getByRole("button", { name: "Экспорт таблицы в CSV" }).click();
      const sheet = page.getByRole("dialog", { name: "Экспорт таблицы" });
      await sheet.waitFor();
      await sheet.getByRole("button", { name: new RegExp(`^${format}`) }).click();
      const csv = await download(page, () => sheet.getByRole("button", { name: "Сохранить CSV" }).click());
      assert.equal(csv.name, "talvex.csv");
      assert.ok(csv.bytes.equals(fixture(file)), `${file}:\n${csv.bytes.toString("utf8")}`);
      await sheet.waitFor({ state: "detached" });
      await page.getByText("Экспортировано строк: 4").first().waitFor();
    }

    const report = await download(page, () => page.getByRole("button", { name: "Отчёт для клиента" }).click());
    assert.equal(report.name, "talvex-example.ru.html");
    const html = report.bytes.toString("utf8");
    assert.ok(html.startsWith("\uFEFF<!doctype html>"));
    assert.ok(html.includes("<title>Позиции example.ru — Talvex</title>"));
    assert.ok(html.includes('<td class="phrase">диван &quot;Честер&quot;</td>'));
    await page.getByText("Отчёт подготовлен: talvex-example.ru.html").waitFor();

    // A 500-character phrase and a 120-character project name without a blank or hyphen wrap:
    // the table and the heading stay within the report on screen and on an A4 landscape page.
    const long = "д".repeat(500);
    assert.ok(html.includes("<h1>Отчёт</h1>"));
    const reportPage = await context.newPage();
    await reportPage.setContent(html.replace("диван &quot;Честер&quot;", long).replace("<h1>Отчёт</h1>", `<h1>${"о".repeat(120)}</h1>`));
    for (const [media, width] of [
      ["screen", 1280],
      ["print", 1040],
    ]) {
      await reportPage.setViewportSize({ width, height: 800 });
      await reportPage.emulateMedia({ media });
      const sizes = await reportPage.evaluate(() => {
        const tables = [...document.querySelectorAll("table")];
        const positions = tables[tables.length - 1];
        const heading = document.querySelector("h1");
        return {
          table: positions.getBoundingClientRect().width,
          heading: heading.scrollWidth,
          page: document.documentElement.clientWidth,
          scroll: document.documentElement.scrollWidth,
        };
      });
      assert.ok(sizes.table <= sizes.page && sizes.heading <= sizes.page && sizes.scroll <= sizes.page, `${media} at ${width}: ${JSON.stringify(sizes)}`);
    }
    await reportPage.emulateMedia({ media: "screen" });
    await reportPage.evaluate(() => [...document.querySelectorAll("h2")].at(-1).scrollIntoView());
    await screenshot(reportPage, "report-html-long-phrase");
    await reportPage.close();

    await closeToasts(page);
    await animationsEnded(page);
    await screenshot(page, "report-dark");

    // The search is the project's own: kept over a reload, here in the light theme.
    await page.getByRole("searchbox", { name: "Поиск по запросам" }).fill("диван");
    await until(async () => (await shownPositions(page)).length === 2, "two rows found by the search");
    await page.evaluate(() => window.localStorage.setItem("talvex-theme", "light"));
    await page.reload();
    await table(page).waitFor();
    await until(async () => (await shownPositions(page)).length === 2, "the search kept after a reload");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await page.getByRole("searchbox", { name: "Поиск по запросам" }).inputValue(), "диван");
    assert.equal(await page.evaluate((id) => window.localStorage.getItem(`talvex-ui-query-${id}`), project.id), '"диван"');
    await page.getByRole("searchbox", { name: "Поиск по запросам" }).fill("");
    await until(async () => (await shownPositions(page)).length === PHRASES.length, "every row again");
    await animationsEnded(page);
    await screenshot(page, "report-light");

    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
});

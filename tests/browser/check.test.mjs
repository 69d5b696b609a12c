// Checks in the browser on the test host: a hundred phrases of example.ru, which the fake
// XMLRiver finds at position 3 in Yandex and 5 in Google, each answer held back a little so the
// run can be watched while it goes.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  animationsEnded,
  closeBrowser,
  collectPageErrors,
  connect,
  freePort,
  freshDir,
  openBrowser,
  presetStorage,
  removeDir,
  screenshot,
  sidebar,
  startTestHost,
  unexpectedCallFailures,
  until,
} from "./harness.mjs";

const LATENCY_MS = 250;
const PHRASES = Array.from({ length: 100 }, (_, i) => `пластиковые окна ${i + 1}`);
const RUN_MS = 90000;

// A test host with one project of a hundred phrases and a page open on it (dark theme).
async function withProject(name, body) {
  const root = freshDir(name);
  const host = await startTestHost({ root, port: await freePort(), latencyMs: LATENCY_MS });
  const context = await openBrowser();
  try {
    await presetStorage(context, { "talvex-theme": "dark" });
    const client = await connect(host.url);
    const project = await client.call("CreateProject", { name: "Пример", domain: "example.ru" });
    assert.equal(await client.call("AddKeywords", project.id, PHRASES.join("\n")), 100);
    // One service only: a not-found result cannot be verified at a second one.
    await client.call("SaveProjectCheckSettings", {
      projectId: project.id,
      settings: {
        yandex: true,
        google: true,
        frequency: false,
        depth: 100,
        searchMode: "live",
        smartRetry: true,
        verifyNotFound: false,
        wordstat: { mode: "basic", regionIds: [], devices: [] },
        sources: { yandex: [], google: [], frequency: [] },
      },
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    const starts = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/api/StartCheck") starts.push({ request, args: JSON.parse(request.postData()).args });
    });
    page.on("response", async (response) => {
      if (new URL(response.url()).pathname !== "/api/StartCheck") return;
      const entry = starts.find((item) => item.request === response.request());
      const body = await response.json().catch(() => null);
      if (entry) entry.job = body?.data ?? null;
    });
    await page.goto(host.url);
    await table(page).waitFor();
    await until(async () => (await cells(page)).rows > 0, "the keyword rows");
    await body({ page, client, project, starts });
    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
}

function table(page) {
  return page.getByRole("grid", { name: "Запросы и позиции" });
}

const runButton = (page) => page.getByRole("button", { name: "Проверить", exact: true });
const stopButton = (page) => page.getByRole("button", { name: "Стоп", exact: true });

// The keyword rows in the document (the table is virtualised) and how many show each position.
async function cells(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
    if (!root) return { rows: 0, yandex: 0, google: 0 };
    // The value is the cell's own text; its marks (change, retry) are elements of their own.
    const text = (cell) => [...(cell?.childNodes ?? [])].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join("").trim();
    const rows = [...root.querySelectorAll('[role="row"]')].filter((row) => row.querySelector('[role="gridcell"]'));
    const count = (column, value) => rows.filter((row) => text(row.querySelector(`[role="gridcell"].${column}`)) === value).length;
    return { rows: rows.length, yandex: count("col-yandex", "3"), google: count("col-google", "5") };
  });
}

// Samples the table until the run's end: the samples taken while "Стоп" showed.
async function watchRun(page) {
  const samples = [];
  const end = Date.now() + RUN_MS;
  for (;;) {
    const running = await stopButton(page).isVisible();
    const sample = await cells(page);
    if (running) samples.push(sample);
    else if (samples.length > 0) return samples;
    if (Date.now() > end) throw new Error("the check did not end in time");
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}

test("a check fills the cells as results arrive, then shows the finished run and lists it", async () => {
  await withProject("check-run", async ({ page, client, project, starts }) => {
    await until(() => runButton(page).isEnabled(), "«Проверить» to be enabled");
    await runButton(page).click();
    await stopButton(page).waitFor();
    // At the end the report reopens at the finished run, which may show the loader for a moment.
    const samples = (await watchRun(page)).filter((s) => s.rows > 0);

    // Cells filled in while the check ran, not all at once at its end.
    const partial = samples.filter((s) => s.yandex + s.google > 0 && s.yandex + s.google < 2 * s.rows);
    assert.ok(partial.length > 0, `no sample showed a partly filled table: ${JSON.stringify(samples.slice(0, 5))}`);
    assert.ok(samples.every((s, i) => i === 0 || s.yandex + s.google >= samples[i - 1].yandex + samples[i - 1].google), JSON.stringify(samples));

    await page.getByText("Получено результатов: 200").waitFor();
    await until(async () => {
      const s = await cells(page);
      return s.rows > 0 && s.yandex === s.rows && s.google === s.rows;
    }, "every shown row at 3 and 5");

    assert.equal(starts.length, 1);
    assert.equal(starts[0].args[0], project.id);
    assert.equal(starts[0].args[1].keywordIds, undefined);
    const latest = await client.call("GetLatestProject", project.id);
    assert.equal(latest.history.length, 1);
    const [run] = latest.history;
    assert.equal(run.status, "completed");
    assert.equal(run.completed, 200);
    assert.equal(latest.selectedCheckId, starts[0].job.checkId);
    assert.ok(latest.keywords.every((row) => row.yandexPosition === 3 && row.googlePosition === 5));

    // The run is in the dates list, selected, and the report shows it.
    const dates = sidebar(page).getByRole("button", { name: /^\p{L}{2}, \d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}/u });
    await until(async () => (await dates.count()) === 1, "one run in the dates list");
    assert.equal(await dates.first().getAttribute("aria-current"), "true");
    await animationsEnded(page);
    await screenshot(page, "check-finished-dark");

    // A new tab in the light theme opens the project's latest run: the finished one.
    const light = await openBrowser({ colorScheme: "light" });
    try {
      await presetStorage(light, { "talvex-theme": "light" });
      const other = await light.newPage();
      await other.goto(page.url());
      await table(other).waitFor();
      await until(async () => {
        const s = await cells(other);
        return s.rows > 0 && s.yandex === s.rows && s.google === s.rows;
      }, "the finished run in a new tab");
      assert.equal(await other.evaluate(() => document.documentElement.dataset.theme), "light");
      await animationsEnded(other);
      await screenshot(other, "check-finished-light");
    } finally {
      await closeBrowser(light);
    }
  });
});

test("cell re-checks asked during a run go out after it as one check", async () => {
  await withProject("check-queue", async ({ page, client, project, starts }) => {
    const keywords = (await client.call("GetProject", project.id)).keywords;
    await until(() => runButton(page).isEnabled(), "«Проверить» to be enabled");
    await runButton(page).click();
    await stopButton(page).waitFor();
    await until(async () => (await cells(page)).yandex >= 2, "the first Yandex results");

    const bodyRows = table(page).locator('[role="row"]:has([role="gridcell"])');
    await bodyRows.nth(0).locator(".col-yandex").dblclick();
    await page.getByText("Запрос добавлен в очередь перепроверки").first().waitFor();
    await bodyRows.nth(1).locator(".col-yandex").dblclick();
    await page.getByRole("button", { name: "Очередь: 2" }).waitFor();
    assert.equal(starts.length, 1);
    await screenshot(page, "check-running-queue-dark");

    // When the second start goes out, the program has already ended the first job. The status is
    // asked at that moment; its answer may come late on a loaded machine, so it is awaited below.
    let firstStatusThen = null;
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/api/StartCheck" || firstStatusThen !== null) return;
      firstStatusThen = client.call("GetJob", starts[0].job.id).then((job) => job.status);
    });
    await watchRun(page);
    await until(() => starts.length === 2 && starts[1].job, "the queued re-checks' start", RUN_MS);
    await page.getByText("Получено результатов: 2", { exact: true }).waitFor({ timeout: 30000 });

    const [, second] = starts;
    assert.equal(await firstStatusThen, "completed");
    assert.equal(second.args[0], project.id);
    assert.equal(second.args[1].targetCheckId, starts[0].job.checkId);
    assert.deepEqual(second.args[1].keywordIds, [keywords[0].id, keywords[1].id]);
    assert.deepEqual([second.args[1].frequency, second.args[1].yandex, second.args[1].google], [false, true, false]);
    const corrected = await client.call("GetJob", second.job.id);
    assert.equal(corrected.reportUpdate, true);
    assert.equal(corrected.total, 2);
    assert.equal(corrected.status, "completed");
    assert.equal(await page.getByRole("button", { name: /^Очередь:/ }).count(), 0);
    assert.equal(starts.length, 2);
    // The correction wrote into the run; no second run was made.
    assert.equal((await client.call("GetLatestProject", project.id)).history.length, 1);
  });
});

test("«Стоп» cancels the run and drops the queued re-checks", async () => {
  await withProject("check-stop", async ({ page, client, project, starts }) => {
    await until(() => runButton(page).isEnabled(), "«Проверить» to be enabled");
    await runButton(page).click();
    await stopButton(page).waitFor();
    await until(async () => (await cells(page)).yandex >= 1, "the first results");
    const bodyRows = table(page).locator('[role="row"]:has([role="gridcell"])');
    await bodyRows.nth(0).locator(".col-google").dblclick();
    await page.getByRole("button", { name: "Очередь: 1" }).waitFor();

    await stopButton(page).click();
    await runButton(page).waitFor({ timeout: 30000 });
    assert.equal(await page.getByRole("button", { name: /^Очередь:/ }).count(), 0);

    const latest = await client.call("GetLatestProject", project.id);
    assert.equal(latest.history.length, 1);
    assert.equal(latest.history[0].status, "cancelled");
    assert.ok(latest.history[0].completed < 200, `completed ${latest.history[0].completed}`);
    await sidebar(page).getByText("Проверка прервана").first().waitFor();
    // Nothing went out after the stop: a check that nothing happens within a time, so a pause.
    await page.waitForTimeout(500);
    assert.equal(starts.length, 1);
    assert.deepEqual(await client.call("GetJobs"), []);
  });
});

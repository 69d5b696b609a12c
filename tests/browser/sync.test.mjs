// Two computers over one sync folder, each a test host of its own: the page open on B shows what A
// did (a phrase added, a run labelled) without a reload, in the tree's count, the table and the
// dates.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  bothThemes,
  closeBrowser,
  collectPageErrors,
  connect,
  dataDirOf,
  freePort,
  freshDir,
  openBrowser,
  presetStorage,
  projectButton,
  removeDir,
  sidebar,
  startTestHost,
  unexpectedCallFailures,
  until,
} from "./harness.mjs";

// A data directory whose configuration names the shared folder, as after choosing it once.
function syncedRoot(name, sync, deviceId) {
  const root = freshDir(name);
  mkdirSync(dataDirOf(root), { recursive: true });
  writeFileSync(path.join(dataDirOf(root), "config.json"), JSON.stringify({ syncPath: sync, deviceId }));
  return root;
}

test("an open page shows what the other computer did: the tree's count, the table and a run's label", async () => {
  const sync = freshDir("sync-folder");
  writeFileSync(path.join(sync, "workspace.json"), JSON.stringify({ createdAt: "2026-12-01T10:00:00Z", format: "talvex-workspace", version: 1 }));
  const roots = [syncedRoot("sync-a", sync, "device-00000000000a"), syncedRoot("sync-b", sync, "device-00000000000b")];
  const a = await startTestHost({ root: roots[0], port: await freePort() });
  const b = await startTestHost({ root: roots[1], port: await freePort() });
  const context = await openBrowser({ colorScheme: "dark" });
  try {
    const onA = await connect(a.url);
    const onB = await connect(b.url);
    // A's project with one finished run, on B before B's page opens.
    const project = await onA.call("CreateProject", { name: "Окна", domain: "example.ru" });
    await onA.call("AddKeywords", project.id, "купить окна\nокна пвх");
    const settings = await onA.call("GetProjectCheckSettings", project.id);
    const job = await onA.call("StartCheck", project.id, { ...settings, frequency: false, google: false, verifyNotFound: false, workers: 1 });
    let done = job;
    await until(async () => (done = await onA.call("GetJob", job.id)).status !== "running", "A's check to end", 30000);
    assert.equal(done.status, "completed");
    await until(async () => (await onB.call("GetLatestProject", project.id).catch(() => null))?.history?.length === 1, "A's run on B", 30000);

    await presetStorage(context, {
      "talvex-theme": "dark",
      "talvex-ui-selection": JSON.stringify({ projectId: project.id, checkId: "", view: "latest" }),
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(b.url);
    const table = page.getByRole("grid", { name: "Запросы и позиции" });
    await table.getByText("окна пвх").waitFor();
    assert.equal(await projectButton(page, "Окна").getAttribute("aria-label"), "Окна, 2 запроса");
    const dates = sidebar(page).getByRole("list", { name: "Даты проверок" });
    const labelled = /^\p{L}{2}, .* · После правок$/u;
    assert.equal(await dates.getByRole("button", { name: labelled }).count(), 0);

    // On A: a phrase added and the run labelled. B's page follows without a reload.
    await onA.call("AddKeywords", project.id, "окна недорого");
    await onA.call("AnnotateCheck", project.id, done.checkId, "После правок", "");
    await until(async () => (await projectButton(page, "Окна").getAttribute("aria-label")) === "Окна, 3 запроса", "the tree's count on B", 30000);
    await table.getByText("окна недорого").waitFor({ timeout: 30000 });
    await page.getByText("Строк: 3", { exact: true }).waitFor({ timeout: 30000 });
    await dates.getByRole("button", { name: labelled }).waitFor({ timeout: 30000 });
    await bothThemes(page, "sync-other-computer");

    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await a.stop()).code, 0, a.stderr);
    assert.equal((await b.stop()).code, 0, b.stderr);
    for (const dir of [...roots, sync]) removeDir(dir);
  }
});

test("a sync folder that cannot be opened: Настройки › Данные shows the error and never «Синхронизация подключена»", async () => {
  const gone = path.join(freshDir("sync-gone"), "Яндекс Диск", "Talvex");
  const root = syncedRoot("sync-error", gone, "device-00000000000c");
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser({ colorScheme: "dark" });
  try {
    const sync = (await (await connect(host.url)).call("Bootstrap")).sync;
    assert.deepEqual([sync.enabled, sync.status, sync.lastError !== ""], [true, "error", true], JSON.stringify(sync));
    await presetStorage(context, { "talvex-theme": "dark", "talvex-ui-settings-tab": JSON.stringify("data") });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(host.url);
    await sidebar(page).waitFor();
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Настройки" });
    await settings.locator(".sheet-error").first().waitFor();
    assert.equal(await settings.getByText("Синхронизация подключена").count(), 0);
    await settings.getByText("Ошибка синхронизации", { exact: true }).waitFor();
    await bothThemes(page, "sync-folder-error");
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
});

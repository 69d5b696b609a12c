// Sheets on the test host whose focused control goes away: a save button disabled while it works
// (a refused folder name, the services' refresh and save), the feedback form replaced by its
// preview, a region list closed by a choice. Escape and Tab keep working, and the focus comes back
// into the sheet. Also the services form filled once the start data arrives, and "Общий
// параллелизм" kept when the sheet is left with Escape.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  closeBrowser,
  collectPageErrors,
  connect,
  freePort,
  freshDir,
  openBrowser,
  removeDir,
  screenshot,
  sidebar,
  startTestHost,
  ui,
} from "./harness.mjs";

const sheet = (page, title) => page.getByRole("dialog", { name: title });

async function focusedDialog(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    const dialog = a?.closest("[role=dialog]");
    return dialog ? (document.getElementById(dialog.getAttribute("aria-labelledby") ?? "")?.textContent ?? "?") : null;
  });
}

// Tab walks inside the sheet (from wherever the focus fell), and Escape closes it.
async function assertKeysWork(page, title) {
  for (const key of ["Tab", "Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.equal(await focusedDialog(page), title, `after ${key} in "${title}"`);
  }
  await page.keyboard.press("Escape");
  await sheet(page, title).waitFor({ state: "detached" });
}

async function withHost(name, body) {
  const root = freshDir(name);
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser({ viewport: { width: 1280, height: 820 } });
  try {
    const client = await connect(host.url);
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await body({ page, client, url: host.url });
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
}

test("Escape and Tab still work after the focused control went away", async () => {
  await withHost("sheets-focus", async ({ page, client, url }) => {
    await client.call("CreateProject", { name: "Альфа", domain: "alpha.ru" });
    await client.call("CreateFolder", "", "Клиенты");
    await page.goto(url);
    await sidebar(page).getByRole("button", { name: /^Альфа/ }).waitFor();

    // A refused folder name: the button was disabled while the program answered.
    const create = sidebar(page).getByRole("button", { name: "Создать папку" });
    await create.click();
    const editor = sheet(page, "Новая папка");
    await editor.getByLabel("Название папки").fill("Клиенты");
    await editor.getByRole("button", { name: "Создать папку" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".toast-error").first().waitFor();
    await page.waitForTimeout(50);
    assert.equal(await focusedDialog(page), "Новая папка", "the focus after the refused save");
    await assertKeysWork(page, "Новая папка");
    assert.equal(await create.evaluate((element) => element === document.activeElement), true, "the focus back on the opener");

    // The services' refresh and save, both disabled while they work.
    const settingsButton = page.getByRole("button", { name: ui.settings, exact: true });
    for (const button of ["Обновить балансы и состояние сервисов", "Сохранить сервис"]) {
      await settingsButton.click();
      const settings = sheet(page, "Настройки");
      await settings.waitFor();
      await settings.getByRole("button", { name: button }).focus();
      await page.keyboard.press("Enter");
      await page.locator(".toast").first().waitFor();
      await page.waitForTimeout(50);
      assert.equal(await focusedDialog(page), "Настройки", `the focus after "${button}"`);
      await assertKeysWork(page, "Настройки");
      await page.locator(".toast").first().evaluate((element) => element.remove());
    }

    // The feedback form's preview replaces the form and its button.
    await settingsButton.click();
    await sheet(page, "Настройки").getByRole("button", { name: "Ошибка / идея" }).click();
    const feedback = sheet(page, "Ошибка / идея");
    await feedback.getByLabel(/^Тема/).fill("Отчёт");
    await feedback.getByLabel(/Как повторить и что произошло/).fill("Отчёт не открывается после проверки проекта.");
    await feedback.getByRole("button", { name: "Предпросмотр сообщения" }).focus();
    await page.keyboard.press("Enter");
    await feedback.getByRole("button", { name: "Изменить" }).waitFor();
    await page.waitForTimeout(50);
    assert.equal(await focusedDialog(page), "Ошибка / идея", "the focus after the preview");
    await assertKeysWork(page, "Ошибка / идея");

    // A region chosen from its list: the field's button has the focus again.
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    const creating = sheet(page, "Новый проект");
    await creating.getByRole("combobox", { name: "Регион Яндекса" }).click();
    await creating.getByLabel("Поиск: Регион Яндекса").fill("Москва");
    const option = creating.getByRole("option", { name: /^Москва/ }).first();
    await option.waitFor();
    await option.focus();
    await page.keyboard.press("Enter");
    await creating.getByRole("listbox").waitFor({ state: "detached" });
    assert.equal(await creating.getByRole("combobox", { name: "Регион Яндекса" }).evaluate((element) => element === document.activeElement), true);
    // Escape in the open list closes the list only, and the field keeps the focus.
    await creating.getByRole("combobox", { name: "Регион Яндекса" }).press("Enter");
    await creating.getByLabel("Поиск: Регион Яндекса").waitFor();
    await page.keyboard.press("Escape");
    await creating.getByRole("listbox").waitFor({ state: "detached" });
    assert.equal(await creating.getByRole("combobox", { name: "Регион Яндекса" }).evaluate((element) => element === document.activeElement), true);
    await screenshot(page, "sheets-region-chosen");
    await assertKeysWork(page, "Новый проект");
  });
});

test("the services form shows the service once the start data arrives; workers survive Escape", async () => {
  await withHost("sheets-services", async ({ page, client, url }) => {
    await client.call("SaveProvider", { id: "xmlriver", enabled: true, user: "river-user", key: "", priority: 7, maxConcurrency: 9, useMirror: false });
    // The start data waits until the settings sheet is open.
    let release = () => undefined;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/Bootstrap", async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(url);
    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const settings = sheet(page, "Настройки");
    await settings.waitFor();
    release();
    await settings.getByRole("option", { name: /XMLRiver/i }).waitFor();
    await settings.getByLabel("Логин / user").waitFor();
    assert.equal(await settings.getByLabel("Логин / user").inputValue(), "river-user");
    assert.equal(await settings.getByLabel("Приоритет").inputValue(), "7");
    assert.equal(await settings.getByLabel("Потоков на поисковик").inputValue(), "9");

    const workers = settings.getByLabel("Общий параллелизм");
    await workers.fill("12");
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.localStorage.getItem("talvex-ui-workers")), "12");
    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    assert.equal(await sheet(page, "Настройки").getByLabel("Общий параллелизм").inputValue(), "12");
  });
});

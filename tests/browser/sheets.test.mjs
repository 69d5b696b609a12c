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
  nextFrames,
  openBrowser,
  removeDir,
  screenshot,
  settle,
  sidebar,
  startTestHost,
  ui,
  until,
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

test("the project's and the region's saves keep the focus on their button through a refusal", async () => {
  await withHost("sheets-project-saves", async ({ page, client, url }) => {
    const { id } = await client.call("CreateProject", {
      name: "Гамма",
      domain: "gamma.ru",
      yandexRegionId: 225,
      yandexRegion: "Россия",
      googleRegionId: 2643,
      googleRegion: "Россия",
      googleCountryId: 2643,
    });
    await page.goto(url);
    await sidebar(page).getByRole("button", { name: /^Гамма/ }).waitFor();
    // In the trash behind the page's back: both saves are refused by the program.
    await client.call("ArchiveProject", id);
    for (const [tab, button] of [
      ["Проект", "Сохранить проект"],
      ["Регион", "Сохранить регион"],
    ]) {
      await page.getByRole("button", { name: "Название, цвет, регион и копия проекта" }).click();
      const settings = sheet(page, "Настройки проекта");
      await settings.getByRole("tab", { name: tab }).click();
      const save = settings.getByRole("button", { name: button });
      // While it works the button says so and keeps the focus; a disabled one would drop it.
      let busy = null;
      await page.route("**/api/Update*", async (route) => {
        busy = await save.evaluate((element) => ({ disabled: element.disabled, ariaDisabled: element.getAttribute("aria-disabled"), focused: element === document.activeElement }));
        await route.continue();
      });
      await save.focus();
      await page.keyboard.press("Enter");
      await page.locator(".toast-error").first().waitFor();
      await page.unroute("**/api/Update*");
      assert.deepEqual(busy, { disabled: false, ariaDisabled: "true", focused: true }, `"${button}" while it works`);
      await until(async () => (await save.evaluate((element) => !element.hasAttribute("aria-disabled"))), `"${button}" ready again`);
      assert.equal(await save.evaluate((element) => element === document.activeElement), true, `the focus stays on "${button}"`);
      await assertKeysWork(page, "Настройки проекта");
      await page.locator(".toast").first().getByRole("button", { name: ui.closeToast }).click({ timeout: 1000 }).catch(() => undefined);
      await page.locator(".toast").waitFor({ state: "detached", timeout: 30000 });
    }
  });
});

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
    // The sheet takes the focus back in a task after the button's change.
    assert.equal(await settle(() => focusedDialog(page), (d) => d === "Новая папка"), "Новая папка", "the focus after the refused save");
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
      assert.equal(await settle(() => focusedDialog(page), (d) => d === "Настройки"), "Настройки", `the focus after "${button}"`);
      // On the very button, not the top of the sheet, once the work is over.
      const pressed = settings.getByRole("button", { name: button });
      await until(async () => (await pressed.count()) === 1 && (await pressed.evaluate((element) => !element.hasAttribute("aria-disabled") && !element.disabled)), `"${button}" ready again`);
      assert.equal(await pressed.evaluate((element) => element === document.activeElement), true, `the focus stays on "${button}"`);
      await assertKeysWork(page, "Настройки");
      // Closed as a user would (removing the node under the page's feet breaks its later update);
      // it may have gone by itself already.
      await page.locator(".toast").first().getByRole("button", { name: ui.closeToast }).click({ timeout: 1000 }).catch(() => undefined);
      // A ceiling only: a toast the press missed still goes by its own time (3.6 s).
      await page.locator(".toast").waitFor({ state: "detached", timeout: 30000 });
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
    assert.equal(await settle(() => focusedDialog(page), (d) => d === "Ошибка / идея"), "Ошибка / идея", "the focus after the preview");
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

// What of the page outside the open sheet can still take the focus or be read (the toasts stay).
async function reachableOutside(page) {
  return page.evaluate(() => {
    const dialog = [...document.querySelectorAll("[role=dialog][aria-modal=true]")].at(-1);
    const all = [...document.querySelectorAll("button, input, textarea, select, a[href], [tabindex], [role], h1, h2, p, span")];
    return all.filter((element) => !dialog?.contains(element) && !element.closest("[inert], [aria-hidden=true], [aria-live]") && element.getClientRects().length > 0).length;
  });
}

const insideOf = (locator) => locator.evaluate((element) => element.contains(document.activeElement));

test("typed input survives the region list's Escape and a stray click; the page behind is inert; focus after the trash", async () => {
  await withHost("sheets-input", async ({ page, client, url }) => {
    const alpha = await client.call("CreateProject", { name: "Альфа", domain: "alpha.ru" });
    const beta = await client.call("CreateProject", { name: "Бета", domain: "beta.ru" });
    await client.call("CreateProject", { name: "Гамма", domain: "gamma.ru" });
    await client.call("AddKeywords", beta.id, "купить диван");
    const settings = await client.call("GetProjectCheckSettings", beta.id);
    const job = await client.call("StartCheck", beta.id, { ...settings, frequency: false, verifyNotFound: false });
    await until(async () => (await client.call("GetJob", job.id)).status !== "running", "the check to end", 30000);
    await page.goto(url);
    await sidebar(page).getByRole("button", { name: /^Альфа/ }).waitFor();

    // "Показать ещё" by click and by Enter, then Escape: the list closes, the dialog and its fields stay.
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    const creating = sheet(page, "Новый проект");
    await creating.waitFor();
    assert.equal(await reachableOutside(page), 0, "nothing outside the open sheet");
    await creating.getByLabel("Домен сайта").fill("delta.ru");
    await creating.getByLabel(/^Название/).fill("Дельта");
    const picker = creating.locator(".region-picker").first();
    for (const press of ["click", "Enter"]) {
      await creating.getByRole("combobox", { name: "Регион Яндекса" }).click();
      const more = creating.getByRole("button", { name: "Показать ещё" });
      await more.waitFor();
      const before = await creating.getByRole("option").count();
      if (press === "click") await more.click();
      else await more.press("Enter");
      assert.equal(await insideOf(picker.getByRole("listbox")), true, `the focus in the list after ${press}`);
      await until(async () => (await creating.getByRole("option").count()) > before, "the next page");
      assert.equal(await insideOf(picker.getByRole("listbox")), true, `the focus in the list after the next page (${press})`);
      await page.keyboard.press("Escape");
      await creating.getByRole("listbox").waitFor({ state: "detached" });
      assert.equal(await creating.isVisible(), true, `the dialog after ${press} and Escape`);
      assert.equal(await creating.getByLabel("Домен сайта").inputValue(), "delta.ru");
      assert.equal(await creating.getByLabel(/^Название/).inputValue(), "Дельта");
    }
    // The arrows walk from the search field into the list and back.
    await creating.getByRole("combobox", { name: "Регион Яндекса" }).click();
    const search = creating.getByLabel("Поиск: Регион Яндекса");
    const regionOptions = creating.getByRole("listbox").getByRole("option");
    await regionOptions.nth(1).waitFor();
    const optionNames = await regionOptions.evaluateAll((list) => list.filter((o) => !o.disabled).map((o) => o.textContent));
    const focusedOption = () => page.evaluate(() => (document.activeElement?.getAttribute("role") === "option" ? document.activeElement.textContent : document.activeElement?.getAttribute("aria-label")));
    await search.press("ArrowDown");
    assert.equal(await focusedOption(), optionNames[0]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedOption(), optionNames[1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focusedOption(), "Поиск: Регион Яндекса");
    await page.keyboard.press("Escape");
    await creating.getByRole("listbox").waitFor({ state: "detached" });

    // A press on the dimmed layer keeps a sheet with typed input.
    await page.mouse.click(20, 400);
    // Had the click closed the sheet, that render would be drawn by then.
    await nextFrames(page);
    assert.equal(await creating.isVisible(), true, "the new project sheet after a click outside");
    await page.keyboard.press("Escape");
    await creating.waitFor({ state: "detached" });
    assert.ok((await reachableOutside(page)) > 50, "the page is reachable again");

    await sidebar(page).getByRole("button", { name: /^Альфа/ }).click();
    await page.getByRole("button", { name: "Добавить запросы" }).first().click();
    const add = sheet(page, "Добавить запросы");
    await add.getByLabel("По одному запросу на строку").fill("окна\nдвери");
    await page.mouse.click(20, 400);
    await nextFrames(page);
    assert.equal(await add.isVisible(), true, "the add-keywords sheet after a click outside");
    assert.equal(await add.getByLabel("По одному запросу на строку").inputValue(), "окна\nдвери");

    // A pasted list over the interface's 2 MiB body limit (2.3 MB in phrases near the 500-character
    // limit, so that the program has few rows to store): all of it added, in parts.
    const tail = "с доставкой по москве и московской области недорого от производителя в рассрочку без переплаты с гарантией ".repeat(4);
    const phrases = Array.from({ length: 2600 }, (_, i) => `купить угловой диван ${i + 1} ${tail}`.trim()).join("\n");
    assert.ok(Buffer.byteLength(phrases) > 2 * 1024 * 1024);
    // Pasted at once, as the clipboard puts it (typing 4 MB would take minutes).
    await add.getByLabel("По одному запросу на строку").evaluate((element, text) => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(element, text);
      element.dispatchEvent(new Event("input", { bubbles: true }));
    }, phrases);
    await add.getByText("Распознано запросов: 2 600").waitFor();
    await add.getByRole("button", { name: "Добавить", exact: true }).click();
    await page.locator(".toast-stack").getByText("Добавлено запросов: 2 600", { exact: true }).waitFor({ timeout: 120000 });
    await add.waitFor({ state: "detached" });
    assert.equal((await client.call("GetProject", alpha.id)).keywords.length, 2600);

    // The trash by keyboard: the open project from the tree's menu, a run from the dates menu.
    const tree = sidebar(page).getByRole("list", { name: "Структура проектов" });
    for (const [menuButton, item, title, area] of [
      ["Действия проекта: Альфа", "Проект в корзину", "Убрать проект в корзину?", tree],
      [/^Действия проверки: /, "В корзину", "Убрать проверку в корзину?", sidebar(page)],
    ]) {
      if (title.includes("проверку")) {
        await sidebar(page).getByRole("button", { name: /^Бета/ }).click();
        await sidebar(page).getByRole("button", { name: menuButton }).waitFor();
      }
      await sidebar(page).getByRole("button", { name: menuButton }).focus();
      await page.keyboard.press("Enter");
      const menu = page.getByRole("menu");
      await menu.waitFor();
      const items = await menu.getByRole("menuitem").allTextContents();
      for (let i = 0; i < items.indexOf(item); i++) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const confirm = sheet(page, title);
      await confirm.waitFor();
      // Enter goes to the question's own button: the menu gone and the focus in the question.
      await menu.waitFor({ state: "detached" });
      assert.equal(await settle(() => focusedDialog(page), (d) => d === title), title, `the focus when "${title}" opened`);
      await page.keyboard.press("Enter");
      await confirm.waitFor({ state: "detached" });
      await page.locator(".toast-stack").getByText(/в корзину$/).first().waitFor();
      // The focus follows the reload that took the opener away.
      assert.equal(await settle(() => insideOf(area), (inside) => inside), true, `the focus after "${title}": ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
    }
    await screenshot(page, "sheets-focus-after-trash");
  });
});

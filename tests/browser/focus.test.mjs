// Keyboard focus in the modal sheets, in the demo mode: however a sheet opens (a button, the
// tree's menu, the dates menu, the table's row menu, the keyboard), the focus moves into it (onto
// the field the dialog names), Tab and Shift+Tab stay inside, Escape closes it and the focus goes
// back to what opened it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeBrowser, collectPageErrors, env, nextFrames, openBrowser, presetStorage, screenshot, serveStatic, sidebar } from "./harness.mjs";

// What has the focus: inside which dialog, and which control (its field label, name or text).
async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return { dialog: null, control: "body" };
    const dialog = a.closest("[role=dialog]");
    const title = dialog ? document.getElementById(dialog.getAttribute("aria-labelledby") ?? "")?.textContent ?? "?" : null;
    const field = a.closest("label")?.querySelector(".field-label")?.childNodes[0]?.textContent?.trim();
    const control = field || a.getAttribute("aria-label") || a.textContent?.trim() || a.tagName;
    return { dialog: title, control, opener: a.hasAttribute("data-test-opener") };
  });
}

// Marks the element that opens the sheet, so that the test can tell the focus came back to it.
async function markOpener(locator) {
  await locator.evaluate((element) => element.setAttribute("data-test-opener", ""));
}

// The sheet has the focus on `control`; Tab and Shift+Tab keep it inside; Escape closes it and the
// focus is back on the marked opener.
async function assertSheetFocus(page, title, control) {
  const sheet = page.getByRole("dialog", { name: title });
  await sheet.waitFor();
  // The menu closes on the click after its item's action; the sheet's focus must survive that:
  // asked once the menu is gone and its closing drawn.
  await page.getByRole("menu").waitFor({ state: "detached" });
  await nextFrames(page);
  assert.deepEqual(await focused(page), { dialog: title, control, opener: false }, `focus when "${title}" opened`);
  for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.equal((await focused(page)).dialog, title, `after ${key} in "${title}"`);
  }
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  const back = await focused(page);
  assert.equal(back.opener, true, `focus after "${title}" closed: ${JSON.stringify(back)}`);
}

const tree = (page) => sidebar(page).getByRole("list", { name: "Структура проектов" });
const treeRow = (page, name) => tree(page).getByRole("button", { name: new RegExp(`^${name}(, [^,]+)?$`) });
const dates = (page) => sidebar(page).getByRole("list", { name: "Даты проверок" });
const menu = (page) => page.getByRole("menu");

test("every sheet takes the focus, keeps Tab inside, closes on Escape and hands the focus back", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1440, height: 900 } });
  try {
    await presetStorage(context, { "talvex-folders": "[]" });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    await treeRow(page, "Мебель Маркет").waitFor();

    // A button of the sidebar.
    const newProject = sidebar(page).getByRole("button", { name: "Новый проект" });
    await markOpener(newProject);
    await newProject.click();
    await assertSheetFocus(page, "Новый проект", "Домен сайта");

    // The tree's menu, opened with the right button on a project's row.
    const row = treeRow(page, "Мебель Маркет");
    await markOpener(row);
    for (const [item, title, control] of [
      ["Переименовать", "Настройки проекта", "Название проекта"],
      ["Цвет проекта", "Настройки проекта", "Другой цвет"],
      ["Создать копию", "Настройки проекта", "Название копии"],
      ["Переместить в папку", "Переместить проект", "Папка"],
      ["Проект в корзину", "Убрать проект в корзину?", "В корзину"],
      ["Создать вложенную папку", "Новая папка", "Название папки"],
    ]) {
      await row.click({ button: "right" });
      await menu(page).getByRole("menuitem", { name: item, exact: true }).click();
      await assertSheetFocus(page, title, control);
    }

    // The dates menu: its button, and the right button on a run's row.
    const runRow = dates(page).getByRole("button").first();
    const runMenuButton = dates(page).getByRole("button", { name: /^Действия проверки:/ }).first();
    for (const [item, title, control] of [
      ["Изменить подпись", "Подписать проверку", "Название"],
      ["Заметка", "Подписать проверку", "Заметка"],
      ["В корзину", "Убрать проверку в корзину?", "В корзину"],
    ]) {
      await markOpener(runRow);
      await runRow.click({ button: "right" });
      await menu(page).getByRole("menuitem", { name: item, exact: true }).click();
      await assertSheetFocus(page, title, control);
      await runRow.evaluate((element) => element.removeAttribute("data-test-opener"));
      await markOpener(runMenuButton);
      await runMenuButton.click();
      await menu(page).getByRole("menuitem", { name: item, exact: true }).click();
      await assertSheetFocus(page, title, control);
      await runMenuButton.evaluate((element) => element.removeAttribute("data-test-opener"));
    }

    // The keyword table's row menu.
    const rowMenuButton = page.getByRole("button", { name: /^Действия запроса:/ }).first();
    await markOpener(rowMenuButton);
    await rowMenuButton.click();
    await page.getByRole("menuitem", { name: "Изменить запрос" }).click();
    await assertSheetFocus(page, "Изменить текущий запрос", "Поисковый запрос");

    // The keyboard alone: the tree's menu button, Enter, the arrows and Enter again.
    const treeMenuButton = tree(page).getByRole("button", { name: "Действия проекта: Мебель Маркет" });
    await markOpener(treeMenuButton);
    await treeMenuButton.focus();
    await page.keyboard.press("Enter");
    await menu(page).waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await assertSheetFocus(page, "Настройки проекта", "Название проекта");
    await treeMenuButton.focus();
    await page.keyboard.press("Enter");
    await menu(page).waitFor();
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await assertSheetFocus(page, "Переместить проект", "Папка");
    await screenshot(page, "focus-after-sheets");
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

test("arrows walk the tree and the dates; menus answer Home and End and tell whether they are open", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    await presetStorage(context, { "talvex-folders": "[]" });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    await treeRow(page, "Мебель Маркет").waitFor();
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim().slice(0, 60) ?? "");

    for (const [list, item] of [
      [tree(page), ".tree-main"],
      [dates(page), ".run-row"],
    ]) {
      const items = list.locator(item);
      const [first, second] = [await items.nth(0).textContent(), await items.nth(1).textContent()];
      await items.nth(0).focus();
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedText(), second.trim().slice(0, 60), `ArrowDown in ${item}`);
      await page.keyboard.press("ArrowUp");
      assert.equal(await focusedText(), first.trim().slice(0, 60), `ArrowUp in ${item}`);
    }

    for (const button of [
      tree(page).getByRole("button", { name: "Действия проекта: Мебель Маркет" }),
      dates(page).getByRole("button", { name: /^Действия проверки:/ }).first(),
      page.getByRole("button", { name: /^Действия запроса:/ }).first(),
    ]) {
      assert.equal(await button.getAttribute("aria-haspopup"), "menu");
      assert.equal(await button.getAttribute("aria-expanded"), "false");
      await button.focus();
      await page.keyboard.press("Enter");
      const items = menu(page).getByRole("menuitem");
      await items.first().waitFor();
      assert.equal(await button.getAttribute("aria-expanded"), "true");
      const names = await items.evaluateAll((list) => list.filter((item) => !item.disabled).map((item) => item.textContent.trim()));
      await page.keyboard.press("End");
      assert.equal(await focusedText(), names.at(-1));
      await page.keyboard.press("Home");
      assert.equal(await focusedText(), names[0]);
      await page.keyboard.press("Escape");
      await menu(page).waitFor({ state: "detached" });
      assert.equal(await button.getAttribute("aria-expanded"), "false");
    }
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

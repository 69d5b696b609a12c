// The program's preview over a generated data folder of the other program (--vantrel-source):
// an import started from the page, followed by the page frame's import strip to its end; then, on
// the same page, every screen over the imported projects, photographed in both themes, none of
// them answering "метод недоступен" (the sync folder's choice is not pressed: it opens the
// window's folder dialog).
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  closeBrowser,
  collectPageErrors,
  freePort,
  freshDir,
  openBrowser,
  presetStorage,
  removeDir,
  screenshot,
  sidebar,
  startTalvex,
  ui,
  until,
  writeVantrelFolder,
} from "./harness.mjs";

const PROJECTS = 4;
const SNAPSHOTS = 8;
const KEYWORDS = 40;
const RUNNING_TEXTS = ["Изучаем папку архива", "Переносим проекты и запросы", "Переносим историю", "Завершаем импорт", "Переносим данные архива"];

const sheet = (page, title) => page.getByRole("dialog", { name: title });
const toast = (page, text) => page.locator(".toast-stack").getByText(text, { exact: true });
const tree = (page) => sidebar(page).getByRole("list", { name: "Структура проектов" });
const treeButton = (page, name) => tree(page).getByRole("button", { name: new RegExp(`^${name.replace(/\./g, "\\.")}(, [^,]+)?$`) });
const table = (page) => page.getByRole("grid", { name: "Запросы и позиции" });

async function withImportSource(name, body) {
  const root = freshDir(name);
  const source = writeVantrelFolder(path.join(root, "source"), { projects: PROJECTS, snapshots: SNAPSHOTS, keywords: KEYWORDS });
  const program = await startTalvex({ root, port: await freePort(), extraArgs: ["--vantrel-source", source] });
  const context = await openBrowser({ colorScheme: "dark" });
  try {
    await presetStorage(context, { "talvex-theme": "dark" });
    await body({ context, url: program.url });
  } finally {
    await closeBrowser(context);
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
}

// The page's text nowhere says that an operation is missing.
async function assertServed(page, where) {
  const text = await page.locator("body").innerText();
  assert.ok(!text.includes("метод недоступен"), `${where}: ${text}`);
}

// The screen in the page's theme and then in the other one, once the sheets have slid in (the
// spinners' endless turns aside).
async function bothThemes(page, name) {
  await assertServed(page, name);
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  );
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  const other = theme === "dark" ? "light" : "dark";
  await screenshot(page, `walk-${name}-${theme}`);
  await page.evaluate((value) => (document.documentElement.dataset.theme = value), other);
  await screenshot(page, `walk-${name}-${other}`);
  await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
}

async function closeToasts(page) {
  const close = page.getByRole("button", { name: ui.closeToast });
  while ((await close.count()) > 0) await close.first().click().catch(() => {});
}

test("an import started from the page: the strip follows it to its end; then every screen in both themes", async () => {
  await withImportSource("walk-import", async ({ context, url }) => {
    // Every state the strip shows, as the page renders it (null while it is hidden).
    await context.addInitScript(() => {
      window.__strip = [];
      const record = () => {
        const strip = document.querySelector(".import-strip");
        const seen = strip
          ? {
              status: strip.querySelector(".import-status")?.textContent ?? "",
              count: strip.querySelector(".import-count")?.textContent ?? "",
              percent: strip.querySelector(".import-percent")?.textContent ?? "",
              bar: strip.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") ?? "",
            }
          : null;
        const last = window.__strip.length > 0 ? window.__strip.at(-1) : undefined;
        if (JSON.stringify(seen) !== JSON.stringify(last)) window.__strip.push(seen);
      };
      new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    const operations = new Set();
    page.on("request", (request) => {
      const at = new URL(request.url()).pathname;
      if (at.startsWith("/api/")) operations.add(at.slice(5));
    });
    await page.goto(url);
    await page.getByRole("heading", { name: "Создайте первый проект" }).waitFor();

    // The empty state's button: the settings open on the Data tab and the job starts.
    await page.getByRole("button", { name: "Импорт проектов" }).click();
    const settings = sheet(page, "Настройки");
    await settings.getByRole("tab", { name: "Данные", selected: true }).waitFor();
    const done = toast(page, `Импортировано проектов: ${PROJECTS}, дат: ${PROJECTS * SNAPSHOTS}`);
    // While it runs (when the machine leaves time to look): the Data tab's panel, then the strip.
    const running = settings.getByRole("button", { name: "Остановить", exact: true });
    await Promise.race([running.waitFor(), done.waitFor()]);
    if (await running.isVisible()) {
      await settings.getByRole("progressbar").waitFor().catch(() => {});
      await screenshot(page, "walk-import-data-tab-running");
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached" });
      if (await page.locator(".import-strip").isVisible()) await screenshot(page, "walk-import-strip");
    }
    await done.waitFor({ timeout: 120000 });

    const states = await page.evaluate(() => window.__strip);
    const shown = states.filter(Boolean);
    assert.ok(shown.length >= 2, JSON.stringify(states));
    for (const state of shown) {
      assert.ok(RUNNING_TEXTS.includes(state.status), JSON.stringify(state));
      if (state.count === "") continue;
      const [completed, total] = state.count.split(" / ").map((n) => Number(n.replace(/\s/g, "")));
      assert.ok(total > 0 && completed >= 0 && completed <= total, JSON.stringify(state));
      const percent = Math.round((completed / total) * 100);
      assert.equal(state.percent, `${percent}%`, JSON.stringify(state));
      assert.equal(state.bar, String(percent), JSON.stringify(state));
    }
    assert.ok(
      shown.some((state) => state.count !== ""),
      `the strip never showed a count: ${JSON.stringify(states)}`,
    );
    // The end: the strip is gone, the projects are listed and the Data tab tells the outcome.
    assert.equal(states.at(-1), null, JSON.stringify(states.slice(-3)));
    assert.equal(await page.locator(".import-strip").count(), 0);
    await treeButton(page, "Сайты").waitFor();
    await treeButton(page, "stroy-dom.ru").waitFor();
    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const reopened = sheet(page, "Настройки");
    await reopened.getByRole("tab", { name: "Данные" }).click();
    const panel = reopened.getByLabel("Импорт архива");
    await panel.getByText("Импорт завершён").waitFor();
    const figure = (label) => panel.locator(".settings-figure").filter({ has: page.getByText(label, { exact: true }) }).locator("strong");
    assert.equal(await figure("Проектов").textContent(), String(PROJECTS));
    assert.equal((await figure("Дат").textContent()).replace(/\s/g, ""), String(PROJECTS * SNAPSHOTS));
    assert.equal((await figure("Новых дат").textContent()).replace(/\s/g, ""), String(PROJECTS * SNAPSHOTS));
    assert.equal((await figure("Запросов").textContent()).replace(/\s/g, ""), String(PROJECTS * KEYWORDS));
    await assertServed(page, "import");
    await bothThemes(page, "import-data-tab-done");
    console.log(`import strip states: ${shown.length}, with a count: ${shown.filter((s) => s.count !== "").length}`);

    await reopened.getByRole("button", { name: ui.closeSheet }).click();
    await reopened.waitFor({ state: "detached" });

    // Then every screen over the imported projects.
    await table(page).waitFor();
    await closeToasts(page);

    // The project list, the tree and the report of the newest imported run.
    const expand = tree(page).getByRole("button", { name: "Раскрыть: Сайты" });
    if (await expand.count()) await expand.click();
    await treeButton(page, "okna-msk.ru").click();
    await page.getByRole("heading", { name: "okna-msk.ru" }).first().waitFor();
    await until(async () => (await table(page).getByRole("row").count()) > 5, "the imported rows");
    await bothThemes(page, "report");

    // Statistics: the analytics pane and every section of the summary.
    await page.getByRole("button", { name: "Аналитика", exact: true }).click();
    await page.getByRole("region", { name: "Аналитика" }).waitFor();
    await bothThemes(page, "analytics");
    for (const [tab, name] of [
      ["ТОПы", "summary-tops"],
      ["Показатели", "summary-metrics"],
      ["Релевантные страницы", "summary-pages"],
    ]) {
      await page.getByRole("tablist", { name: "Разделы сводки" }).getByRole("tab", { name: tab }).click();
      await bothThemes(page, name);
    }
    await page.getByRole("button", { name: "Аналитика", exact: true }).click();

    // History: an older imported run from the dates list, and its menu.
    const runs = sidebar(page).getByRole("list", { name: "Даты проверок" }).getByRole("button", { name: /^\p{L}{2}, /u });
    await until(async () => (await runs.count()) > 3, "the imported runs in the dates list");
    await runs.nth(3).click();
    await until(async () => (await runs.nth(3).getAttribute("aria-current")) === "true", "the older run chosen");
    await bothThemes(page, "history");
    await sidebar(page).getByRole("button", { name: /^Действия проверки: / }).nth(3).click();
    await page.getByRole("menu", { name: /^Действия проверки: / }).waitFor();
    await bothThemes(page, "date-menu");
    await page.getByRole("menuitem", { name: "Изменить подпись" }).click();
    await sheet(page, "Подписать проверку").waitFor();
    await bothThemes(page, "annotate");
    await sheet(page, "Подписать проверку").getByRole("button", { name: ui.closeSheet }).click();

    // Project dialogs.
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    await sheet(page, "Новый проект").waitFor();
    await bothThemes(page, "new-project");
    await sheet(page, "Новый проект").getByRole("button", { name: ui.closeSheet }).click();

    await page.getByRole("button", { name: "Название, цвет, регион и копия проекта" }).click();
    const project = sheet(page, "Настройки проекта");
    await project.waitFor();
    for (const [tab, name] of [
      ["Проект", "project-settings"],
      ["Регион", "project-region"],
      ["Проверка", "project-check"],
      ["Копия", "project-copy"],
    ]) {
      await project.getByRole("tab", { name: tab }).click();
      await project.getByRole("tab", { name: tab, selected: true }).waitFor();
      await bothThemes(page, name);
    }
    await project.getByRole("button", { name: ui.closeSheet }).click();

    await page.getByRole("button", { name: "Добавить запросы" }).first().click();
    await sheet(page, "Добавить запросы").waitFor();
    await bothThemes(page, "add-keywords");
    await sheet(page, "Добавить запросы").getByRole("button", { name: ui.closeSheet }).click();

    await table(page).getByRole("button", { name: /^Действия запроса: / }).first().click();
    await page.getByRole("menuitem", { name: "Изменить запрос" }).click();
    await sheet(page, "Изменить текущий запрос").waitFor();
    await bothThemes(page, "keyword-editor");
    await sheet(page, "Изменить текущий запрос").getByRole("button", { name: ui.closeSheet }).click();

    await page.getByRole("button", { name: "Экспорт таблицы в CSV" }).click();
    await sheet(page, "Экспорт таблицы").waitFor();
    await bothThemes(page, "export");
    await sheet(page, "Экспорт таблицы").getByRole("button", { name: ui.closeSheet }).click();

    // The tree's menus, the folder editor, the move dialog and the trash.
    await treeButton(page, "okna-msk.ru").click({ button: "right" });
    await page.getByRole("menu", { name: "Действия: okna-msk.ru" }).waitFor();
    await bothThemes(page, "project-menu");
    await page.getByRole("menuitem", { name: "Переместить в папку" }).click();
    await sheet(page, "Переместить проект").waitFor();
    await bothThemes(page, "move");
    await sheet(page, "Переместить проект").getByRole("button", { name: ui.closeSheet }).click();

    await sidebar(page).getByRole("button", { name: "Создать папку" }).click();
    await sheet(page, "Новая папка").waitFor();
    await bothThemes(page, "folder-editor");
    await sheet(page, "Новая папка").getByRole("button", { name: ui.closeSheet }).click();

    await tree(page).getByRole("button", { name: "Действия проекта: stroy-dom.ru" }).click();
    await page.getByRole("menuitem", { name: "Проект в корзину" }).click();
    const confirm = sheet(page, "Убрать проект в корзину?");
    await confirm.waitFor();
    await bothThemes(page, "trash-confirm");
    await confirm.getByRole("button", { name: "В корзину" }).click();
    await toast(page, "Проект перемещён в корзину").waitFor();
    await closeToasts(page);
    await sidebar(page).getByRole("button", { name: ui.trash }).click();
    const trash = sheet(page, "Корзина");
    await trash.getByRole("tab", { name: "Проекты, 1" }).click();
    await trash.getByText(/^stroy-dom\.ru · /).waitFor();
    await bothThemes(page, "trash");
    await trash.getByRole("button", { name: ui.closeSheet }).click();

    // Every settings tab, then the feedback dialog from the settings.
    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const sheetOfSettings = sheet(page, "Настройки");
    for (const [tab, name, ready] of [
      ["Сервисы", "settings-services", "Общий параллелизм"],
      ["Данные", "settings-data", "Каталог хранения"],
      ["Интерфейс", "settings-view", "Доступно в окне приложения"],
      ["Обновления", "settings-updates", "Сервер обновлений"],
    ]) {
      await sheetOfSettings.getByRole("tab", { name: tab }).click();
      await sheetOfSettings.getByText(ready).first().waitFor();
      await bothThemes(page, name);
    }
    await sheetOfSettings.getByRole("button", { name: "Ошибка / идея" }).click();
    const feedback = sheet(page, "Ошибка / идея");
    await feedback.getByPlaceholder("Что работает неправильно").waitFor();
    await bothThemes(page, "feedback");
    await feedback.getByRole("tab", { name: /^Мои сообщения/ }).click();
    await feedback.getByText("Здесь будут подготовленные и отправленные сообщения с квитанциями.").waitFor();
    await bothThemes(page, "feedback-history");
    await feedback.getByRole("button", { name: "Закрыть обратную связь" }).click();
    await feedback.waitFor({ state: "detached" });

    console.log(`operations the walk reached: ${[...operations].sort().join(", ")}`);
    assert.deepEqual(errors, []);
    assert.deepEqual(page.failedCalls, []);
  });
});

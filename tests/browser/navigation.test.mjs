// The sidebar and the project dialogs in the browser on the test host: a project made through the
// dialogs (region search, keywords, a renamed keyword, saved settings, a labelled run), and the
// folder tree with its stored collapse state, the trash confirmations and the trash screen.
// Every sheet and the tree are photographed in both themes.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  accessibleNames,
  bothThemes,
  closeBrowser,
  collectPageErrors,
  connect,
  freePort,
  freshDir,
  openBrowser,
  presetStorage,
  removeDir,
  sidebar,
  startTestHost,
  unexpectedCallFailures,
  ui,
  until,
} from "./harness.mjs";

// A test host and a page on it in `theme`; the body gets the page, a client and the host.
async function withPage(name, theme, body) {
  const root = freshDir(name);
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser({ colorScheme: theme });
  try {
    await presetStorage(context, { "talvex-theme": theme });
    const client = await connect(host.url);
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await body({ page, client, url: host.url });
    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
}

const sheet = (page, title) => page.getByRole("dialog", { name: title });
const toast = (page, text) => page.locator(".toast-stack").getByText(text, { exact: true });
const tree = (page) => sidebar(page).getByRole("list", { name: "Структура проектов" });
const treeButton = (page, name) => tree(page).getByRole("button", { name: new RegExp(`^${name}(, [^,]+)?$`) });
const table = (page) => page.getByRole("grid", { name: "Запросы и позиции" });

async function keywordPhrases(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
    const rows = root ? [...root.querySelectorAll('[role="row"]')].filter((row) => row.querySelector('[role="gridcell"]')) : [];
    return rows.map((row) => row.querySelector(".col-phrase .row-text")?.textContent?.trim() ?? "");
  });
}

test("a project made through the dialogs: region search, keywords, a renamed keyword, settings, a labelled run", async () => {
  await withPage("nav-dialogs", "dark", async ({ page, client, url }) => {
    await page.goto(url);
    await page.getByRole("heading", { name: "Создайте первый проект" }).waitFor();
    await bothThemes(page, "nav-empty");

    // New project: a full web address, a name, and Moscow found by its Russian name.
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    const create = sheet(page, "Новый проект");
    await create.waitFor();
    await create.getByLabel("Домен сайта").fill("https://www.example.ru/catalog/");
    await create.getByLabel(/^Название/).fill("Окна");
    await create.getByRole("combobox", { name: "Регион Яндекса" }).click();
    await create.getByRole("searchbox", { name: "Поиск: Регион Яндекса" }).fill("москва");
    const moscow = create.getByRole("option", { name: /^Москва(\s|$)/ }).first();
    await moscow.waitFor();
    await bothThemes(page, "nav-new-project-region");
    await moscow.click();
    await until(async () => (await create.getByRole("combobox", { name: "Регион Яндекса" }).textContent()).includes("Москва"), "Moscow chosen");
    await create.getByRole("button", { name: "Создать и добавить запросы" }).click();
    await toast(page, "Проект Окна создан").waitFor();

    // Adding keywords follows at once.
    const add = sheet(page, "Добавить запросы");
    await add.waitFor();
    await add.getByLabel("По одному запросу на строку").fill("купить окна\n\nокна пвх\r\nпластиковые окна\n");
    await add.getByText("Распознано запросов: 3").waitFor();
    await bothThemes(page, "nav-add-keywords");
    await add.getByRole("button", { name: "Добавить", exact: true }).click();
    await toast(page, "Добавлено запросов: 3").waitFor();
    await add.waitFor({ state: "detached" });
    await until(async () => (await keywordPhrases(page)).length === 3, "three keyword rows");

    const [project] = (await client.call("Bootstrap")).projects;
    assert.equal(project.name, "Окна");
    assert.equal(project.domain, "example.ru");
    assert.equal(project.yandexRegionId, 213);
    assert.equal(project.googleRegionId, 2643);
    assert.equal(project.googleCountryId, 2643);

    // Rename a keyword through its row menu; the row shows the new phrase.
    await table(page).getByRole("button", { name: "Действия запроса: окна пвх" }).click();
    await page.getByRole("menuitem", { name: "Изменить запрос" }).click();
    const editor = sheet(page, "Изменить текущий запрос");
    await editor.waitFor();
    const phrase = editor.getByLabel("Поисковый запрос");
    await phrase.fill("окна пвх\nнедорого");
    await editor.getByText("Укажите один запрос без переносов строки, до 500 символов.").waitFor();
    assert.equal(await editor.getByRole("button", { name: "Сохранить запрос" }).isDisabled(), true);
    await phrase.fill("окна пвх недорого");
    await editor.getByRole("button", { name: "Цвет #34ba47" }).click();
    await bothThemes(page, "nav-keyword-editor");
    await editor.getByRole("button", { name: "Сохранить запрос" }).click();
    await toast(page, "Запрос сохранён").waitFor();
    await until(async () => (await keywordPhrases(page)).includes("окна пвх недорого"), "the renamed row");
    const renamed = (await client.call("GetProject", project.id)).keywords.find((row) => row.phrase === "окна пвх недорого");
    assert.equal(renamed.color, "#34ba47");
    assert.equal(renamed.active, true);

    // Project settings: the check tab refuses a Wordstat region chosen but not picked.
    await page.getByRole("button", { name: "Название, цвет, регион и копия проекта" }).click();
    const settings = sheet(page, "Настройки проекта");
    await settings.waitFor();
    await bothThemes(page, "nav-project-settings");
    await settings.getByRole("tab", { name: "Регион" }).click();
    await settings.getByRole("combobox", { name: "Регион Яндекса" }).waitFor();
    await bothThemes(page, "nav-project-regions");
    await settings.getByRole("tab", { name: "Проверка" }).click();
    const save = settings.getByRole("button", { name: "Сохранить настройки проверки" });
    await save.waitFor();
    await settings.getByRole("switch", { name: "Частотность" }).check();
    await settings.getByLabel("Регион частотности").selectOption({ label: "Выбрать регион" });
    await settings.getByRole("combobox", { name: "Регион Wordstat" }).waitFor();
    assert.equal(await save.isDisabled(), true);
    await settings.getByLabel("Регион частотности").selectOption({ label: "Все регионы" });
    await bothThemes(page, "nav-check-settings");
    await save.click();
    await toast(page, "Настройки проверки проекта сохранены").waitFor();
    await settings.waitFor({ state: "detached" });
    const stored = await client.call("GetProjectCheckSettings", project.id);
    assert.equal(stored.frequency, true);
    assert.deepEqual(stored.wordstat.regionIds, [0]);

    // A check makes a run; its label is set from the dates list's menu.
    await client.call("SaveProjectCheckSettings", { projectId: project.id, settings: { ...stored, frequency: false, verifyNotFound: false } });
    await page.reload();
    await table(page).waitFor();
    const run = page.getByRole("button", { name: "Проверить", exact: true });
    await until(() => run.isEnabled(), "«Проверить» to be enabled");
    await run.click();
    await page.getByText("Получено результатов: 6").waitFor({ timeout: 60000 });
    const actions = sidebar(page).getByRole("button", { name: /^Действия проверки: / });
    await until(async () => (await actions.count()) === 1, "one run in the dates list");
    await actions.click();
    await page.getByRole("menu", { name: /^Действия проверки: / }).waitFor();
    await bothThemes(page, "nav-date-menu");
    await page.getByRole("menuitem", { name: "Изменить подпись" }).click();
    const annotate = sheet(page, "Подписать проверку");
    await annotate.waitFor();
    const label = annotate.getByLabel("Название");
    const title = await label.inputValue();
    await label.fill(`${title} · После правок`);
    await annotate.getByLabel("Заметка").fill("Обновили каталог");
    await bothThemes(page, "nav-annotate");
    await annotate.getByRole("button", { name: "Сохранить подпись" }).click();
    await toast(page, "Подпись проверки сохранена").waitFor();
    await sidebar(page).getByRole("button", { name: /^\p{L}{2}, .* · После правок$/u }).waitFor();
    const [labelled] = (await client.call("GetLatestProject", project.id)).history;
    assert.equal(labelled.label, "После правок");
    assert.equal(labelled.note, "Обновили каталог");
  });
});

test("folders: create one, move a project in, the collapse state survives a reload, trash and restore", async () => {
  await withPage("nav-folders", "light", async ({ page, client, url }) => {
    await client.call("CreateProject", { name: "Альфа", domain: "alpha.ru" });
    await client.call("CreateProject", { name: "Бета", domain: "beta.ru" });
    await page.goto(url);
    await treeButton(page, "Альфа").waitFor();

    await sidebar(page).getByRole("button", { name: "Создать папку" }).click();
    const editor = sheet(page, "Новая папка");
    await editor.waitFor();
    assert.equal(await editor.getByRole("button", { name: "Создать папку" }).isDisabled(), true);
    await editor.getByLabel("Название папки").fill("  Клиенты ");
    await bothThemes(page, "nav-folder-editor");
    await editor.getByLabel("Название папки").press("Enter");
    await toast(page, "Папка создана").waitFor();
    await treeButton(page, "Клиенты").waitFor();

    // Move «Альфа» in from its context menu; the folder never offers a project's own branch.
    await treeButton(page, "Альфа").click({ button: "right" });
    await page.getByRole("menu", { name: "Действия: Альфа" }).waitFor();
    await bothThemes(page, "nav-project-menu");
    await page.getByRole("menuitem", { name: "Переместить в папку" }).click();
    const move = sheet(page, "Переместить проект");
    await move.waitFor();
    const choice = move.getByRole("combobox", { name: "Папка проекта" });
    assert.deepEqual(await choice.locator("option").allTextContents(), ["Без папки · корень проектов", "Клиенты"]);
    await choice.selectOption({ label: "Клиенты" });
    await bothThemes(page, "nav-move");
    await move.getByRole("button", { name: "Переместить" }).click();
    await toast(page, "Проект перемещён").waitFor();

    // A folder that gains its first project is new to the stored state, so it starts collapsed.
    const expand = tree(page).getByRole("button", { name: "Раскрыть: Клиенты" });
    await expand.waitFor();
    assert.equal(await treeButton(page, "Альфа").count(), 0);
    await expand.click();
    await treeButton(page, "Альфа").waitFor();
    await bothThemes(page, "nav-tree-folders");
    // The counts are announced apart from the names, never run into them ("Клиенты1").
    const rows = (await accessibleNames(page, "button")).filter((name) => /^(Клиенты|Альфа|Бета)(,|$)/.test(name));
    assert.deepEqual(rows.sort(), ["Альфа, 0 запросов", "Бета, 0 запросов", "Клиенты, 1 проект"]);
    await page.reload();
    await treeButton(page, "Альфа").waitFor();
    await tree(page).getByRole("button", { name: "Свернуть: Клиенты" }).waitFor();
    const stored = await page.evaluate(() => [localStorage.getItem("talvex-folder-state"), localStorage.getItem("talvex-folders")]);
    const folderId = (await client.call("Bootstrap")).treeNodes.find((node) => node.name === "Клиенты").id;
    assert.deepEqual(JSON.parse(stored[0]), { version: 1, known: [folderId], collapsed: [] });
    assert.deepEqual(JSON.parse(stored[1]), []);

    // The folder with its project goes to the trash; then «Бета» on its own.
    await tree(page).getByRole("button", { name: "Действия папки: Клиенты" }).click();
    await page.getByRole("menuitem", { name: "Папку в корзину" }).click();
    const confirmFolder = sheet(page, "Убрать папку в корзину?");
    await confirmFolder.getByText("Папка и вложенные проекты будут скрыты. Проектов: 1. Всю папку можно восстановить из корзины.").waitFor();
    await bothThemes(page, "nav-trash-folder");
    await confirmFolder.getByRole("button", { name: "Папку в корзину" }).click();
    await toast(page, "Папка с проектами перемещена в корзину").waitFor();
    await until(async () => (await treeButton(page, "Альфа").count()) === 0, "«Альфа» hidden");

    await tree(page).getByRole("button", { name: "Действия проекта: Бета" }).click();
    await page.getByRole("menuitem", { name: "Проект в корзину" }).click();
    const confirmProject = sheet(page, "Убрать проект в корзину?");
    await confirmProject.waitFor();
    await bothThemes(page, "nav-trash-project");
    await confirmProject.getByRole("button", { name: "В корзину" }).click();
    await toast(page, "Проект перемещён в корзину").waitFor();
    await sidebar(page).getByText("Добавьте первый проект").waitFor();

    // The trash screen lists both; each comes back.
    await sidebar(page).getByRole("button", { name: ui.trash }).click();
    const trash = sheet(page, "Корзина");
    await trash.getByRole("tab", { name: "Папки, 1" }).waitFor();
    await trash.getByText("Клиенты · 1 проект").waitFor();
    assert.deepEqual(await accessibleNames(page, "tab"), ["Папки, 1", "Проекты, 1", "Проверки, 0"]);
    await bothThemes(page, "nav-trash-screen");
    // By keyboard: with its row gone, the focus goes to the tab, not to the top of the sheet.
    await trash.getByRole("button", { name: "Восстановить" }).focus();
    await page.keyboard.press("Enter");
    await toast(page, "Папка восстановлена").waitFor();
    await trash.getByText("В корзине нет папок").waitFor();
    await until(async () => (await trash.getByRole("tab", { name: "Папки, 0" }).evaluate((element) => element === document.activeElement)), "the focus on the folders' tab");
    await trash.getByRole("tab", { name: "Проекты, 1" }).click();
    await trash.getByText("beta.ru · 0 запросов · 0 проверок").waitFor();
    await trash.getByRole("button", { name: "Восстановить" }).click();
    await toast(page, "Проект восстановлен").waitFor();
    await trash.getByText("В корзине нет проектов").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("talvex-ui-trash-tab")), '"projects"');
    await trash.getByRole("button", { name: ui.closeSheet }).click();
    await treeButton(page, "Альфа").waitFor();
    await treeButton(page, "Бета").waitFor();
    assert.deepEqual(await client.call("GetTrash"), { folders: [], scope: "device", projects: [], checks: [] });
  });
});

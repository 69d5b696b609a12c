// Every screen of the web interface inside the desktop window, driven through WebKit's remote
// inspector (the test alone turns it on, with WEBKIT_INSPECTOR_HTTP_SERVER): an import of a
// generated archive chosen in the window's folder dialog, followed by the import strip; then the
// report, the dates, every project dialog, the trash, every settings tab and the feedback dialog,
// with a CSV saved through the window's save dialog and the sync folder's dialog opened and
// closed, and the background section of a desktop with a notification service but no tray host.
// No screen may say that an operation is missing, and no call may end in an error notice.
// Each screen is photographed from the X display into the screenshot folder.
// Usage: node --experimental-websocket window_walk.mjs <inspector address> <screenshot folder>
//        <import source folder> <folder for the saved CSV>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { Page, pageSocket, sleep, until } from "./inspector.mjs";

const [inspector, shots, importSource, saveFolder] = process.argv.slice(2);
if (!saveFolder) throw new Error("usage: window_walk.mjs <inspector address> <screenshots> <import source> <save folder>");

// ---- In the page: finding controls by role and accessible name, and pressing them ----

// Installed once per document; `within` narrows the search to a landmark or dialog.
const helpers = String.raw`(() => {
  if (window.__walk) return;
  const roles = {
    button: "button, [role=button]",
    tab: "[role=tab]",
    menuitem: "[role=menuitem]",
    dialog: "[role=dialog]",
    menu: "[role=menu]",
    list: "ul, ol, [role=list]",
    complementary: "aside, [role=complementary]",
    heading: "h1, h2, h3, h4, h5, h6, [role=heading]",
    table: "table, [role=table], [role=grid]",
    row: "tr, [role=row]",
    region: "section[aria-label], section[aria-labelledby], [role=region]",
    progressbar: "[role=progressbar]",
    textbox: "input, textarea",
  };
  const squash = (text) => (text ?? "").replace(/\s+/g, " ").trim();
  const name = (el) => {
    const label = el.getAttribute("aria-label");
    if (label) return squash(label);
    const by = el.getAttribute("aria-labelledby");
    if (by) return squash(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" "));
    return squash(el.innerText || el.textContent);
  };
  const shown = (el) => el.getClientRects().length > 0 && !el.closest("[hidden], [aria-hidden=true]");
  const matches = (el, want) => {
    if (want === undefined) return true;
    if (typeof want === "string") return name(el) === want;
    return new RegExp(want.re, want.flags ?? "").test(name(el));
  };
  const all = (query, scope = document) => {
    let root = scope;
    if (query.within) {
      root = all(query.within)[0];
      if (!root) return [];
    }
    return [...root.querySelectorAll(roles[query.role])].filter((el) => shown(el) && matches(el, query.name));
  };
  const press = (el) => {
    el.scrollIntoView({ block: "nearest" });
    const box = el.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, composed: true, view: window, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2, button: 0 };
    el.dispatchEvent(new PointerEvent("pointerdown", { ...at, pointerId: 1, isPrimary: true }));
    el.dispatchEvent(new MouseEvent("mousedown", at));
    el.focus?.();
    el.dispatchEvent(new PointerEvent("pointerup", { ...at, pointerId: 1, isPrimary: true }));
    el.dispatchEvent(new MouseEvent("mouseup", at));
    el.click();
  };
  window.__walk = {
    name,
    count: (query) => all(query).length,
    attribute: (query, index, attr) => all(query)[index]?.getAttribute(attr) ?? null,
    press: (query, index = 0) => {
      const el = all(query)[index];
      if (!el || el.disabled) return false;
      press(el);
      return true;
    },
    menu: (query) => {
      const el = all(query)[0];
      if (!el) return false;
      const box = el.getBoundingClientRect();
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, view: window, clientX: box.x + 10, clientY: box.y + box.height / 2, button: 2 }));
      return true;
    },
    enabled: (query) => all(query).some((el) => !el.disabled),
    // Every error notice and every text of the strip, as they appear.
    watch: () => {
      window.__errors = [];
      window.__strip = [];
      const record = () => {
        for (const toast of document.querySelectorAll(".toast-error .toast-text")) {
          if (!window.__errors.includes(toast.textContent)) window.__errors.push(toast.textContent);
        }
        const strip = document.querySelector(".import-strip");
        const seen = strip ? squash(strip.innerText) : null;
        if (window.__strip.at(-1) !== seen) window.__strip.push(seen);
      };
      record();
      new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
    },
    settled: () =>
      document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  };
})()`;

// ---- The walk's steps ----

let page;
const shotsTaken = [];
const began = Date.now();

const js = (value) => JSON.stringify(value);
const q = (role, name, within) => ({ role, name, within });
const re = (source, flags) => ({ re: source, flags });
const sheet = (title) => q("dialog", title);
const sidebar = q("complementary", "Проекты и история");

const count = (query) => page.evaluate(`__walk.count(${js(query)})`);
const shown = (query, what = js(query)) => until(async () => (await count(query)) > 0, what);
const gone = (query, what = `${js(query)} gone`) => until(async () => (await count(query)) === 0, what);
async function press(query, index = 0) {
  await until(() => page.evaluate(`__walk.press(${js(query)}, ${index})`), `pressing ${js(query)}`);
}
const bodyText = () => page.evaluate("document.body.innerText");

async function assertServed(where) {
  const text = await bodyText();
  for (const missing of ["метод недоступен", "доступен только в desktop-приложении", "доступно в desktop-приложении", "доступен в desktop-приложении"]) {
    assert.ok(!text.toLowerCase().includes(missing), `${where}: "${missing}" in\n${text}`);
  }
  const errors = await page.evaluate("window.__errors");
  assert.deepEqual(errors, [], `${where}: error notices`);
}

function x(...args) {
  const run = spawnSync(args[0], args.slice(1), { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`${args.join(" ")}: ${run.stderr}`);
  return run.stdout.trim();
}

const talvexWindow = x("xdotool", "search", "--onlyvisible", "--name", "^Talvex$").split("\n")[0];

// The window once its sheets have slid in; `root` takes the whole display (a native dialog over
// the window).
async function shot(name, { root = false } = {}) {
  await assertServed(name);
  await until(() => page.evaluate("__walk.settled()"), `${name}: the animations`);
  const file = path.join(shots, `walk-${name}.png`);
  x("import", "-window", root ? "root" : talvexWindow, file);
  shotsTaken.push(name);
}

async function closeSheet(title) {
  await press(q("button", "Закрыть панель", sheet(title)));
  await gone(sheet(title));
}

async function closeToasts() {
  const close = q("button", "Закрыть уведомление");
  for (let left = await count(close); left > 0; left = await count(close)) {
    await page.evaluate(`__walk.press(${js(close)})`);
    // The pressed toast gone before the next press, which would otherwise find it again.
    await until(async () => (await count(close)) < left, "the pressed notice gone");
  }
}

// A native dialog of the window, by its title: found, focused, and typed into by the X server's
// keyboard.
async function nativeDialog(title) {
  const id = await until(() => {
    const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" });
    return found.status === 0 ? found.stdout.trim().split("\n")[0] : null;
  }, `the dialog "${title}"`);
  x("xdotool", "windowfocus", "--sync", id);
  // The X server tells only the focus, waited for above; whether GTK's chooser has built its
  // widgets and takes keys shows nowhere the test can read, so a pause.
  await sleep(300);
  return id;
}
const dialogGone = (title) =>
  until(() => spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).status !== 0, `"${title}" closed`);

// ---- The walk ----

page = await Page.open(await pageSocket(inspector));
await until(async () => (await page.evaluate("document.readyState")) === "complete", "the page");
await page.evaluate(helpers);
await page.evaluate("__walk.watch()");
// The bridge offers the window's own operations (their dialogs are pressed below).
const bridged = await page.evaluate("Object.keys(window.talvex ?? {})");
for (const name of ["SaveReportFile", "StartVantrelImport", "ConfigureSyncFolder", "QuitDesktop"]) {
  assert.ok(bridged.includes(name), `the bridge lacks ${name}: ${bridged.join(", ")}`);
}
await shown(sidebar, "the sidebar");
// The page runs under its own policy: a script put into it does not run.
const injected = await page.evaluate(
  `(() => { const s = document.createElement("script"); s.textContent = "window.__injected = true"; document.head.append(s); return window.__injected === true; })()`,
);
assert.equal(injected, false, "a script put into the page ran");

// The project made before the start, with its keywords and no check yet.
await shown(q("heading", "Мост проверен"), "the report of the project made before the start");
await shot("report-new-project");

// The import: its folder chosen in the window's dialog, then the strip while it runs.
await press(q("button", "Настройки"));
await press(q("tab", "Данные", sheet("Настройки")));
await press(q("button", "Импортировать проекты и историю", sheet("Настройки")));
const importTitle = "Выберите папку данных для переноса или папку Projects";
await nativeDialog(importTitle);
// The chooser opens on its recent files, where a typed folder is not taken: home first, then the
// folder typed into the location bar, its completion dropped.
x("xdotool", "key", "alt+Home");
// The chooser reads the home folder in the background and shows no sign the test can read of
// having done so; a location typed before that is dropped. A pause, for want of a state.
await sleep(200);
x("xdotool", "key", "ctrl+l");
x("xdotool", "type", "--delay", "5", importSource);
// A pause before the screenshot only: the chooser's completion popup, nothing the walk goes on by.
await sleep(300);
await shot("import-folder-dialog", { root: true });
x("xdotool", "key", "Delete", "Return");
await dialogGone(importTitle);
const importEnded = async () => (await bodyText()).includes("Импортировано проектов: ");
await until(async () => (await count(q("button", "Остановить", sheet("Настройки")))) > 0 || (await importEnded()), "the import in the Data tab");
await shot("import-data-tab");
await closeSheet("Настройки");
// The strip, while the import still runs (a fast machine may finish first; its states are
// recorded all the same).
if (await page.evaluate("document.querySelector('.import-strip') !== null")) await shot("import-strip");
else console.log("the import ended before the strip could be photographed");
await until(importEnded, "the import's end", 60000);
const strip = (await page.evaluate("window.__strip")).filter(Boolean);
assert.ok(strip.length > 0, "the strip never showed");
assert.ok(
  strip.some((text) => /Переносим|Изучаем|Завершаем/.test(text)),
  `the strip's texts: ${js(strip)}`,
);
console.log(`import strip states: ${strip.length}`);
await closeToasts();

// The report of an imported project.
const tree = q("list", "Структура проектов", sidebar);
const treeButton = (name) => q("button", re(`^${name.replace(/\./g, "\\.")}(, [^,]+)?$`), tree);
if (await count(q("button", "Раскрыть: Сайты", tree))) await press(q("button", "Раскрыть: Сайты", tree));
await press(treeButton("okna-msk.ru"));
await shown(q("heading", "okna-msk.ru"));
const rows = q("row", undefined, q("table", "Запросы и позиции"));
await until(async () => (await count(rows)) > 5, "the imported rows");
await shot("report");

// The dark theme in the window's engine, which ignores color-scheme: the check boxes and the
// filter list are drawn in the theme's colours, not as white native controls. Then the smallest
// window: every column of the summary's tops can be read (inside its panel, or with the shade of
// a table that scrolls sideways).
const themeBefore = await page.evaluate("document.documentElement.dataset.theme");
await page.evaluate(`document.documentElement.dataset.theme = "dark"`);
await page.evaluate(`document.querySelector(".kw-body input[type=checkbox]")?.click()`);
const controls = await page.evaluate(`(() => {
  const style = (element) => {
    const s = getComputedStyle(element);
    return [s.appearance || s.webkitAppearance, s.backgroundColor];
  };
  const token = (name) => {
    const probe = document.createElement("span");
    probe.style.color = "var(" + name + ")";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  const [checked, box] = [...document.querySelectorAll(".kw-body input[type=checkbox]")];
  return JSON.stringify({
    box: style(box),
    checked: style(checked),
    filter: style(document.querySelector("select.table-filter")),
    want: { box: ["none", token("--raised")], checked: ["none", token("--blue")], filter: ["none", token("--panel")] },
  });
})()`);
const drawn = JSON.parse(controls);
assert.deepEqual({ box: drawn.box, checked: drawn.checked, filter: drawn.filter }, drawn.want, "the window's check boxes and list in the dark theme");
await shot("report-dark");
x("xdotool", "windowsize", "--sync", talvexWindow, "1000", "720");
await until(async () => (await page.evaluate("window.innerWidth")) === 1000, "the window at 1000 px");
const tops = JSON.parse(
  await page.evaluate(`(() => {
    const panel = document.querySelector(".summary-panel");
    const cells = panel.querySelectorAll(".insight-table tbody tr:last-child td");
    const last = cells[cells.length - 1].getBoundingClientRect();
    const scroller = panel.querySelector(".insight-scroll") ?? panel;
    return JSON.stringify({
      inside: last.right <= panel.getBoundingClientRect().left + panel.clientWidth + 0.5,
      scrolls: scroller.scrollWidth > scroller.clientWidth,
      cue: getComputedStyle(scroller).backgroundImage.includes("radial-gradient"),
      lastRight: last.right,
    });
  })()`),
);
assert.ok(tops.inside || (tops.scrolls && tops.cue), `the summary's tops cut at 1000 px: ${js(tops)}`);
await shot("report-1000-dark");
x("xdotool", "windowsize", "--sync", talvexWindow, "1480", "920");
await until(async () => (await page.evaluate("window.innerWidth")) === 1480, "the window at 1480 px again");
await page.evaluate(`document.querySelector(".kw-body input[type=checkbox]")?.click()`);
await page.evaluate(`document.documentElement.dataset.theme = ${js(themeBefore ?? "light")}`);

// The dates: an older run, its menu and its label's dialog.
const runs = q("button", re("^\\p{L}{2}, ", "u"), q("list", "Даты проверок", sidebar));
await until(async () => (await count(runs)) > 3, "the imported runs in the dates list");
await press(runs, 3);
await until(async () => (await page.evaluate(`__walk.attribute(${js(runs)}, 3, "aria-current")`)) === "true", "the older run chosen");
await shot("dates");
await press(q("button", re("^Действия проверки: "), sidebar), 3);
await shown(q("menu", re("^Действия проверки: ")));
await shot("date-menu");
await press(q("menuitem", "Изменить подпись"));
await shown(sheet("Подписать проверку"));
await shot("annotate");
await closeSheet("Подписать проверку");

// The project dialogs.
await press(q("button", "Новый проект", sidebar));
await shown(sheet("Новый проект"));
await shot("new-project");
await closeSheet("Новый проект");

await press(q("button", "Название, цвет, регион и копия проекта"));
for (const [tab, name] of [
  ["Проект", "project-settings"],
  ["Регион", "project-region"],
  ["Проверка", "project-check"],
  ["Копия", "project-copy"],
]) {
  // A tab's name may carry a hint after its label ("Регион Уточните регион").
  const tabQuery = q("tab", re(`^${tab}`), sheet("Настройки проекта"));
  await press(tabQuery);
  await until(async () => (await page.evaluate(`__walk.attribute(${js(tabQuery)}, 0, "aria-selected")`)) === "true", `the tab ${tab}`);
  await shot(name);
}
await closeSheet("Настройки проекта");

await press(q("button", "Добавить запросы"));
await shown(sheet("Добавить запросы"));
await shot("add-keywords");
await closeSheet("Добавить запросы");

await press(q("button", re("^Действия запроса: "), q("table", "Запросы и позиции")));
await press(q("menuitem", "Изменить запрос"));
await shown(sheet("Изменить текущий запрос"));
await shot("keyword-editor");
await closeSheet("Изменить текущий запрос");

// The CSV export through the window's save dialog.
const saved = path.join(saveFolder, "okna-report.csv");
await press(q("button", "Экспорт таблицы в CSV"));
await shown(sheet("Экспорт таблицы"));
const exported = Number((await bodyText()).match(/строк: (\d+)/)?.[1]);
assert.ok(exported > 5, "the export's row count");
await shot("export");
await press(q("button", "Сохранить CSV", sheet("Экспорт таблицы")));
await nativeDialog("Сохранить отчёт");
x("xdotool", "key", "ctrl+a");
x("xdotool", "type", "--delay", "5", saved);
// A pause before the screenshot only.
await sleep(200);
await shot("export-save-dialog", { root: true });
x("xdotool", "key", "Return");
await dialogGone("Сохранить отчёт");
await until(async () => (await bodyText()).includes(`Таблица сохранена: ${saved}`), "the saved table's notice");
assert.ok(existsSync(saved), `no file ${saved}`);
// The page's table as it was built: the header and one record a row.
const records = readFileSync(saved, "utf8").replace(/^\uFEFF/, "").split("\r\n");
assert.equal(records[0], '"Запрос";"Частотность";"Яндекс";"Google"');
assert.equal(records.length, exported + 1, records.join("\n"));
await gone(sheet("Экспорт таблицы"));
await shot("export-saved");
await closeToasts();

// The tree's menu, the move dialog, the folder editor, the trash.
await page.evaluate(`__walk.menu(${js(treeButton("okna-msk.ru"))})`);
await shown(q("menu", "Действия: okna-msk.ru"));
await shot("project-menu");
await press(q("menuitem", "Переместить в папку"));
await shown(sheet("Переместить проект"));
await shot("move");
await closeSheet("Переместить проект");

await press(q("button", "Создать папку", sidebar));
await shown(sheet("Новая папка"));
await shot("folder-editor");
await closeSheet("Новая папка");

await press(q("button", "Действия проекта: stroy-dom.ru", tree));
await press(q("menuitem", "Проект в корзину"));
await shown(sheet("Убрать проект в корзину?"));
await shot("trash-confirm");
await press(q("button", "В корзину", sheet("Убрать проект в корзину?")));
await until(async () => (await bodyText()).includes("Проект перемещён в корзину"), "the notice of the trash");
await closeToasts();
await press(q("button", "Корзина", sidebar));
await press(q("tab", "Проекты, 1", sheet("Корзина")));
await until(async () => /stroy-dom\.ru · /.test(await bodyText()), "the project in the trash");
await shot("trash");
await closeSheet("Корзина");

// Every settings tab; the sync folder's dialog opened and closed; the feedback dialog.
await press(q("button", "Настройки"));
for (const [tab, name, ready] of [
  ["Сервисы", "settings-services", "Общий параллелизм"],
  ["Данные", "settings-data", "Каталог хранения"],
  ["Интерфейс", "settings-view", "Плотность интерфейса"],
  ["Обновления", "settings-updates", "Сервер обновлений"],
]) {
  await press(q("tab", tab, sheet("Настройки")));
  // The text as written (headings are shown in capitals).
  await until(async () => (await page.evaluate("document.body.textContent")).includes(ready), `the settings tab ${tab}`);
  await shot(name);
  if (tab === "Интерфейс") {
    // A notification service but no tray host (a default GNOME desktop): the notices can be
    // tested and switched off, closing to the tray cannot be chosen.
    const switchOf = (label) =>
      `[...document.querySelectorAll("label.switch-row")].find((l) => l.textContent.trim() === ${js(label)})?.querySelector("input")`;
    const notices = switchOf("Уведомлять о завершении проверки");
    await until(() => page.evaluate(`${notices}?.disabled === false`), "the notice switch enabled without a tray host");
    assert.equal(await page.evaluate(`${switchOf("Закрывать окно в трей")}?.disabled`), true);
    assert.equal(await page.evaluate(`__walk.enabled(${js(q("button", "Проверить уведомление", sheet("Настройки")))})`), true);
    await page.evaluate(`${notices}.click()`);
    await until(() => page.evaluate(`${notices}.checked === false && ${notices}.disabled === false`), "the notices switched off");
    await shot("settings-background-without-tray");
    await page.evaluate(`${notices}.click()`);
    await until(() => page.evaluate(`${notices}.checked === true && ${notices}.disabled === false`), "the notices switched on again");
  }
  if (tab === "Данные") {
    const title = "Выберите папку данных на Яндекс Диске";
    await press(q("button", "Выбрать папку синхронизации", sheet("Настройки")));
    await nativeDialog(title);
    await shot("settings-sync-folder-dialog", { root: true });
    x("xdotool", "key", "Escape");
    await dialogGone(title);
    // A closed dialog is no failure: no error notice, and the folder is still unchosen.
    const sync = q("button", "Выбрать папку синхронизации", sheet("Настройки"));
    // The answer that enables the button again would carry an error notice in the same render.
    await until(() => page.evaluate(`__walk.enabled(${js(sync)})`), "the sync button enabled again");
    assert.deepEqual(await page.evaluate("window.__errors"), [], "error notices after the closed dialog");
    assert.match(await bodyText(), /Папка синхронизации не выбрана/);
  }
}
await press(q("button", "Ошибка / идея", sheet("Настройки")));
await until(async () => (await page.evaluate(`document.querySelector('[placeholder="Что работает неправильно"]') !== null`)), "the feedback form");
await shot("feedback");
await press(q("tab", re("^Мои сообщения"), sheet("Ошибка / идея")));
await until(async () => (await bodyText()).includes("Здесь будут подготовленные и отправленные сообщения с квитанциями."), "the feedback history");
await shot("feedback-history");
await press(q("button", "Закрыть обратную связь", sheet("Ошибка / идея")));
await gone(sheet("Ошибка / идея"));
await assertServed("the end");

page.close();
const seconds = ((Date.now() - began) / 1000).toFixed(1);
console.log(`window walk: ${shotsTaken.length} screens in ${seconds} s: ${shotsTaken.join(", ")}`);

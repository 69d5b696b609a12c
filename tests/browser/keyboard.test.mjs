// The main road by keyboard, on the test host (and the demo mode for the table's cells): the
// buttons that start work keep the focus, the page's Tab stops do not grow with the number of
// projects, progress reaches a status region, typed input survives a stray click, the region list
// is heard as options, Enter and Space act on the table's cells, and long names stay readable at
// 1000×720.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  animationsEnded,
  bothThemes,
  closeBrowser,
  collectPageErrors,
  connect,
  freePort,
  freshDir,
  nextFrames,
  openBrowser,
  presetStorage,
  removeDir,
  screenshot,
  settle,
  sidebar,
  startTestHost,
  ui,
  until,
  withDemoPage,
} from "./harness.mjs";

const sheet = (page, title) => page.getByRole("dialog", { name: title });
const table = (page) => page.getByRole("grid", { name: "Запросы и позиции" });
const tree = (page) => sidebar(page).getByRole("list", { name: "Структура проектов" });

async function withHost(name, { latencyMs = 0, viewport = { width: 1280, height: 820 } } = {}, body) {
  const root = freshDir(name);
  const host = await startTestHost({ root, port: await freePort(), latencyMs });
  const context = await openBrowser({ viewport });
  try {
    const client = await connect(host.url);
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await body({ page, client, url: host.url, context });
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
}

// The focused control: its tag, its name (label or text) and whether it is inside a dialog.
async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "body";
    return `${a.tagName.toLowerCase()} ${(a.getAttribute("aria-label") || a.textContent || "").trim().slice(0, 40)}`;
  });
}

// A request of `name` held until the test lets it go: `reached` settles when the page sent it,
// `release(how)` continues it (or answers it with `how`, an error text and status).
function holdCall(page, name) {
  let arrive;
  const reached = new Promise((resolve) => (arrive = resolve));
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const handler = async (route) => {
    arrive();
    const how = await released;
    if (how) await route.fulfill({ status: how.status, contentType: "application/json", body: JSON.stringify({ error: how.error }) });
    else await route.continue();
  };
  const pattern = `**/api/${name}`;
  return {
    reached,
    release,
    start: () => page.route(pattern, handler, { times: 1 }),
  };
}

// Every text the page's status regions showed, in order (recorded from the page's first script).
async function recordStatus(context) {
  await context.addInitScript(() => {
    window.__status = [];
    const record = () => {
      for (const region of document.querySelectorAll("[role=status]")) {
        const text = region.textContent.trim();
        if (text && window.__status.at(-1) !== text) window.__status.push(text);
      }
    };
    new MutationObserver(record).observe(document, { childList: true, subtree: true, characterData: true });
  });
}

test("«Проверить» and «Добавить» keep the keyboard focus; progress reaches a status region", async () => {
  await withHost("keys-run", { latencyMs: 150 }, async ({ page, client, url, context }) => {
    const project = await client.call("CreateProject", { name: "Пример", domain: "example.ru" });
    await client.call("AddKeywords", project.id, Array.from({ length: 10 }, (_, i) => `окна ${i + 1}`).join("\n"));
    const settings = await client.call("GetProjectCheckSettings", project.id);
    await client.call("SaveProjectCheckSettings", { projectId: project.id, settings: { ...settings, yandex: true, google: false, frequency: false, verifyNotFound: false } });
    await recordStatus(context);
    await page.goto(url);
    await table(page).waitFor();
    const run = page.getByRole("button", { name: "Проверить", exact: true });
    await until(() => run.isEnabled(), "«Проверить» to be enabled");

    // Refused: the start is held, then answered with an error. The focus stays on the button.
    const refused = holdCall(page, "StartCheck");
    await refused.start();
    await run.focus();
    await page.keyboard.press("Enter");
    await refused.reached;
    await page.locator(".run-button .spin").waitFor();
    assert.equal(await focused(page), "button Проверить", "while the check starts");
    refused.release({ status: 409, error: "Сервис занят" });
    await page.locator(".toast-stack").getByText("Не удалось начать проверку: Сервис занят").waitFor();
    await page.locator(".run-button .spin").waitFor({ state: "detached" });
    assert.equal(await focused(page), "button Проверить", "after the refused start");
    page.failedCalls.length = 0;

    // Started: "Стоп" takes the button's place and the focus with it, and gives it back at the end.
    await page.keyboard.press("Enter");
    const stop = page.getByRole("button", { name: "Стоп", exact: true });
    await stop.waitFor();
    assert.equal(await focused(page), "button Стоп", "while the check runs");
    await run.waitFor({ timeout: 60000 });
    assert.equal(await focused(page), "button Проверить", "after the check");
    const progress = (await page.evaluate(() => window.__status)).filter((text) => text.startsWith("Проверка"));
    assert.ok(progress.length >= 2, `the check's progress in a status region: ${JSON.stringify(progress)}`);
    // Polite and sparse: steps of ten percent, never back.
    assert.ok(progress.length <= 12, JSON.stringify(progress));
    const percents = progress.map((text) => Number(text.match(/(\d+)%/)?.[1]));
    assert.ok(percents.every((p, i) => p % 10 === 0 && (i === 0 || p > percents[i - 1])), JSON.stringify(progress));

    // "Добавить" keeps the focus while the phrases go in, and the sheet tells how far it is.
    await page.getByRole("button", { name: "Добавить запросы" }).first().click();
    const add = sheet(page, "Добавить запросы");
    await add.getByLabel("По одному запросу на строку").fill("двери\nполы");
    const adding = holdCall(page, "AddKeywords");
    await adding.start();
    await add.getByRole("button", { name: "Добавить", exact: true }).focus();
    await page.keyboard.press("Enter");
    await adding.reached;
    await add.getByText("Добавляем…").first().waitFor();
    assert.equal(await focused(page), "button Добавляем…", "while the phrases are added");
    assert.match(await add.getByRole("status").textContent(), /Добавляем…/);
    adding.release();
    await add.waitFor({ state: "detached" });
    assert.equal((await client.call("GetProject", project.id)).keywords.length, 12);
  });
});

// The Tab stops of the page from its start, in order, each as "<tag> <name>".
async function tabStops(page) {
  const stops = [];
  for (let i = 0; i < 400; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      a.__stop ??= String(Math.random());
      return { mark: a.__stop, name: `${a.tagName.toLowerCase()} ${(a.getAttribute("aria-label") || a.textContent || "").trim().slice(0, 30)}` };
    });
    if (!at) {
      if (stops.length > 0) break;
      continue;
    }
    if (stops.some((stop) => stop.mark === at.mark)) break;
    stops.push(at);
  }
  return stops.map((stop) => stop.name);
}

test("the main screen's Tab stops: a skip link first, one stop for the tree, as many with 50 projects as with 6", async () => {
  await withHost("keys-tabs", {}, async ({ page, client, url, context }) => {
    const made = [];
    const counts = {};
    for (const shown of [6, 50]) {
      while (made.length < shown) {
        const n = made.length + 1;
        made.push(await client.call("CreateProject", { name: `Проект ${String(n).padStart(2, "0")}`, domain: `site${n}.ru` }));
        if (n === 1) await client.call("AddKeywords", made[0].id, "купить окна\nокна пвх");
      }
      await presetStorage(context, { "talvex-ui-selection": JSON.stringify({ projectId: made[0].id, checkId: "", view: "latest" }) });
      await page.goto(url);
      await table(page).getByText("купить окна").waitFor();
      await until(async () => (await tree(page).getByRole("listitem").count()) >= Math.min(shown, 10), "the projects listed");
      const stops = await tabStops(page);
      counts[shown] = stops;
      console.log(`Tab stops with ${shown} projects: ${stops.length}; «Проверить» at ${stops.indexOf("button Проверить") + 1}`);
      assert.equal(stops[0], "a Перейти к отчёту", stops.join(" | "));
      const treeStops = await tree(page).evaluate((list) => [...list.querySelectorAll("button")].filter((b) => b.tabIndex >= 0).length);
      assert.equal(treeStops, 1, "one Tab stop in the tree");
    }
    assert.equal(counts[50].length, counts[6].length, `6: ${counts[6].join(" | ")}\n50: ${counts[50].join(" | ")}`);
    assert.ok(counts[50].length <= 45, counts[50].join(" | "));

    // The skip link leads past the sidebar: the next stops are the report's top bar.
    await page.goto(url);
    await table(page).getByText("купить окна").waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    let presses = 0;
    while ((await focused(page)) !== "button Проверить" && presses < 12) {
      await page.keyboard.press("Tab");
      presses++;
    }
    assert.equal(await focused(page), "button Проверить", `«Проверить» within ${presses} presses after the skip link`);

    // The tree's stop follows the arrows; Tab leaves the tree at once. (The rows are drawn as
    // they scroll into view: the focused one is asked for, not a row by its place.)
    const stopOf = () =>
      tree(page).evaluate((list) => {
        const a = document.activeElement;
        const stops = [...list.querySelectorAll("button")].filter((b) => b.tabIndex >= 0);
        return { inTree: list.contains(a), name: a.querySelector?.(".row-text")?.textContent ?? "", isStop: stops.length === 1 && stops[0] === a };
      });
    await tree(page).locator(".tree-main").first().focus();
    const from = await stopOf();
    await page.keyboard.press("ArrowDown");
    const moved = await stopOf();
    assert.ok(moved.inTree && moved.isStop && moved.name !== from.name, `ArrowDown from ${JSON.stringify(from)}: ${JSON.stringify(moved)}`);
    await page.keyboard.press("Tab");
    assert.equal((await stopOf()).inTree, false, `Tab left the tree: ${await focused(page)}`);
    await page.keyboard.press("Shift+Tab");
    assert.deepEqual(await stopOf(), moved, "Shift+Tab comes back to the tree's stop");
    // The row's menu from its row: the context-menu key, and Shift+F10.
    for (const key of ["ContextMenu", "Shift+F10"]) {
      await page.keyboard.press(key);
      await page.getByRole("menu", { name: `Действия: ${moved.name}` }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      assert.deepEqual(await stopOf(), moved, `after the menu from ${key}`);
    }
    await screenshot(page, "keyboard-tree-stop");
  });
});

test("the dates list is one Tab stop with 1, 5 and 30 runs; arrows, Page keys, Home, End, Enter and the menu key work", async () => {
  await withHost("keys-dates", {}, async ({ page, client, url, context }) => {
    const project = await client.call("CreateProject", { name: "Окна", domain: "example.ru" });
    await client.call("AddKeywords", project.id, "купить окна");
    const settings = await client.call("GetProjectCheckSettings", project.id);
    const options = { ...settings, frequency: false, google: false, verifyNotFound: false, workers: 1 };
    // Oldest first; every run gets a note, so every row has its note button too.
    const checkIds = [];
    const checkedUpTo = async (count) => {
      while (checkIds.length < count) {
        const job = await client.call("StartCheck", project.id, options);
        let done = job;
        await until(async () => (done = await client.call("GetJob", job.id)).status !== "running", "the check to end", 30000);
        assert.equal(done.status, "completed");
        await client.call("AnnotateCheck", project.id, done.checkId, "", `Заметка ${checkIds.length + 1}`);
        checkIds.push(done.checkId);
      }
    };
    await presetStorage(context, { "talvex-ui-selection": JSON.stringify({ projectId: project.id, checkId: "", view: "latest" }) });
    const dates = sidebar(page).getByRole("list", { name: "Даты проверок" });
    const datesStops = () => dates.evaluate((list) => [...list.querySelectorAll("button")].filter((b) => b.tabIndex >= 0).length);
    const counts = {};
    for (const runs of [1, 5, 30]) {
      await checkedUpTo(runs);
      await page.goto(url);
      await table(page).getByText("купить окна").waitFor();
      await until(async () => (await dates.getByRole("listitem").count()) >= Math.min(runs, 5), "the runs listed");
      const stops = await tabStops(page);
      counts[runs] = stops;
      console.log(`Tab stops with ${runs} runs: ${stops.length}; «Проверить» at ${stops.indexOf("button Проверить") + 1}`);
      assert.equal(await datesStops(), 1, `one Tab stop in the dates list with ${runs} runs`);
    }
    assert.equal(counts[30].length, counts[1].length, `1: ${counts[1].join(" | ")}\n30: ${counts[30].join(" | ")}`);
    console.log(`Tab stops of a 30-run project's screen: ${counts[30].join(" | ")}`);

    // The stop is the selected run (the newest); the keys move it along every run, drawn or not.
    const stopOf = () =>
      dates.evaluate((list) => {
        const a = document.activeElement;
        const stops = [...list.querySelectorAll("button")].filter((b) => b.tabIndex >= 0);
        return { inList: list.contains(a), check: a?.getAttribute("data-check") ?? "", isStop: stops.length === 1 && stops[0] === a };
      });
    const newest = checkIds.length - 1;
    await dates.locator(".run-row").first().focus();
    assert.deepEqual(await stopOf(), { inList: true, check: checkIds[newest], isStop: true });
    for (const [key, index] of [
      ["ArrowDown", newest - 1],
      ["ArrowUp", newest],
      ["End", 0],
      ["PageUp", null],
      ["Home", newest],
      ["PageDown", null],
    ]) {
      await page.keyboard.press(key);
      const at = await settle(stopOf, (value) => value.inList && value.isStop && (index === null || value.check === checkIds[index]));
      if (index === null) assert.ok(at.inList && at.isStop && at.check !== checkIds[0] && at.check !== checkIds[newest], `${key}: ${JSON.stringify(at)}`);
      else assert.deepEqual(at, { inList: true, check: checkIds[index], isStop: true }, key);
    }
    // Enter opens the focused run; Tab leaves the list at once, Shift+Tab comes back to that run.
    const paged = await stopOf();
    await page.keyboard.press("Enter");
    await until(async () => (await dates.locator(`.run-row[data-check="${paged.check}"]`).getAttribute("aria-current")) === "true", "the run opened");
    await page.keyboard.press("Tab");
    assert.equal((await stopOf()).inList, false, `Tab left the list: ${await focused(page)}`);
    await page.keyboard.press("Shift+Tab");
    assert.deepEqual(await stopOf(), paged, "Shift+Tab comes back to the list's stop");
    // The run's actions from its row: the context-menu key, and Shift+F10.
    for (const key of ["ContextMenu", "Shift+F10"]) {
      await page.keyboard.press(key);
      const menu = page.getByRole("menu", { name: /^Действия проверки: / });
      await menu.waitFor();
      assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Изменить подпись", "Заметка", "В корзину"]);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      assert.deepEqual(await stopOf(), paged, `after the menu from ${key}`);
    }
    await bothThemes(page, "keyboard-dates-30");
  });
});

test("a stray click keeps what was typed in Настройки проекта and Настройки › Сервисы; region options are options", async () => {
  await withHost("keys-input", {}, async ({ page, client, url }) => {
    await client.call("CreateProject", { name: "Альфа", domain: "alpha.ru" });
    await page.goto(url);
    await table(page).waitFor();

    const stray = async (dialog, what) => {
      await page.mouse.click(20, 400);
      // Had the click closed the sheet, that render would be drawn by then.
      await nextFrames(page);
      assert.equal(await dialog.isVisible(), true, `${what}: the sheet after a click outside`);
    };
    // Nothing typed: a click outside closes the sheet as before.
    await page.getByRole("button", { name: "Название, цвет, регион и копия проекта" }).click();
    const project = sheet(page, "Настройки проекта");
    await project.waitFor();
    await page.mouse.click(20, 400);
    await project.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Название, цвет, регион и копия проекта" }).click();
    await project.getByLabel("Название проекта").fill("Альфа и Омега");
    await stray(project, "the project's name");
    assert.equal(await project.getByLabel("Название проекта").inputValue(), "Альфа и Омега");
    await project.getByRole("tab", { name: "Копия" }).click();
    await project.getByLabel("Название копии").fill("Альфа, вторая");
    await stray(project, "the copy's name");
    assert.equal(await project.getByLabel("Название копии").inputValue(), "Альфа, вторая");

    // The region list: options with their selected state in the accessibility tree.
    await project.getByRole("tab", { name: "Регион" }).click();
    await project.getByRole("combobox", { name: "Регион Яндекса" }).click();
    const list = project.getByRole("listbox");
    await list.getByRole("option").nth(1).waitFor();
    // Opened, before anything is typed: the project's region on top, marked, above the catalogue.
    const opened = await chromiumRoles(page, ".region-options .region-option");
    assert.deepEqual(opened.filter((node) => node.selected).map((node) => node.name.split(" ")[0]), ["Россия"], JSON.stringify(opened.slice(0, 3)));
    assert.equal(opened[0].selected, true, JSON.stringify(opened.slice(0, 3)));
    await bothThemes(page, "keyboard-region-current");
    // The project's region among others.
    await project.getByLabel("Поиск: Регион Яндекса").fill("Росси");
    await list.getByRole("option", { name: /^Россия/ }).waitFor();
    await until(async () => (await list.getByRole("option").count()) > 1, "more than one region found");
    // Chromium's own accessibility tree (what a screen reader gets), not a role the test computes.
    const heard = await chromiumRoles(page, ".region-options .region-option");
    assert.ok(heard.length >= 2, JSON.stringify(heard));
    assert.ok(heard.every((node) => node.role === "option"), `every region heard as an option: ${JSON.stringify(heard)}`);
    assert.deepEqual(heard.filter((node) => node.selected).map((node) => node.name.split(" ")[0]), ["Россия"], JSON.stringify(heard));
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await project.waitFor({ state: "detached" });

    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const settings = sheet(page, "Настройки");
    await settings.getByRole("tab", { name: "Сервисы" }).click();
    await settings.getByLabel("API-ключ").fill("typed-key-123");
    await stray(settings, "the API key");
    assert.equal(await settings.getByLabel("API-ключ").inputValue(), "typed-key-123");
    await screenshot(page, "keyboard-services-kept");
  });
});

// The role, name and selected state Chromium's accessibility tree gives each element `selector`
// matches.
async function chromiumRoles(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
    const heard = [];
    for (const nodeId of nodeIds) {
      const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
      const node = nodes[0];
      const selected = node.properties?.find((property) => property.name === "selected")?.value.value === true;
      heard.push({ role: node.role?.value ?? "", name: node.name?.value ?? "", selected });
    }
    return heard;
  } finally {
    await cdp.detach();
  }
}

// The text is all on screen (it wraps or is not cut), or its tooltip holds it whole.
async function readable(locator) {
  return locator.evaluate((element) => {
    const text = element.textContent.trim();
    const cut = element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1;
    const box = element.getBoundingClientRect();
    const inside = box.right <= document.documentElement.clientWidth + 1;
    return { text: text.slice(0, 30), ok: inside && (!cut || (element.title || element.closest("[title]")?.title || "").includes(text)), cut, inside };
  });
}

test("long names at 1000×720: every subtitle, the trash and the region chip can be read; trash buttons are named by their item", async () => {
  await withHost("keys-long", { viewport: { width: 1000, height: 720 } }, async ({ page, client, url, context }) => {
    const longName = "Интернет-магазин мебели и предметов интерьера для дома, дачи и офиса с доставкой по Москве и всей России".padEnd(120, " ё").slice(0, 120);
    const folderName = "П".repeat(100);
    const project = await client.call("CreateProject", { name: longName, domain: "mebel.ru" });
    await client.call("AddKeywords", project.id, "диван");
    await client.call("UpdateProjectRegions", { projectId: project.id, yandexRegionId: 213, yandexRegion: "Москва", googleRegionId: 1011969, googleRegion: "Moscow", googleCountryId: 2643, includeSubdomains: false });
    await client.call("CreateFolder", "", folderName);
    // A trashed folder's row tells its path, here one long word.
    const trashedFolder = await client.call("CreateFolder", "", "Ш".repeat(100));
    const gone = await client.call("CreateProject", { name: `${longName.slice(0, 100)} — копия`, domain: "mebel2.ru" });
    await client.call("ArchiveProject", gone.id);
    const other = await client.call("CreateProject", { name: "Короткий", domain: "short.ru" });
    await client.call("ArchiveProject", other.id);
    await presetStorage(context, { "talvex-ui-selection": JSON.stringify({ projectId: project.id, checkId: "", view: "latest" }) });
    await page.goto(url);
    await table(page).waitFor();
    await client.call("ArchiveFolder", trashedFolder.id);

    // The region chip keeps its whole name beside the long heading.
    const chipKept = async () => {
      const chip = await page.locator(".region-button .row-text").evaluate((e) => ({ text: e.textContent, width: e.clientWidth, needs: e.scrollWidth }));
      assert.ok(chip.text.length > 0 && chip.needs <= chip.width, `the region chip: ${JSON.stringify(chip)}`);
    };
    await chipKept();
    const heading = await readable(page.locator(".top-title h1"));
    assert.ok(heading.ok, `the heading: ${JSON.stringify(heading)}`);
    await screenshot(page, "keyboard-long-name-top");

    const subtitle = async (title) => {
      const dialog = sheet(page, title);
      await dialog.waitFor();
      const seen = await readable(dialog.locator(".sheet-titles p"));
      assert.ok(seen.ok, `${title}: ${JSON.stringify(seen)}`);
      // Taken once the sheet has slid in, as the user reads it.
      await animationsEnded(page);
      await screenshot(page, `keyboard-long-${title.replace(/[^\p{L}]+/gu, "-")}`);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    };
    await page.getByRole("button", { name: "Добавить запросы" }).first().click();
    await subtitle("Добавить запросы");
    const menuOf = async (name, item) => {
      await tree(page).getByRole("button", { name }).click();
      await page.getByRole("menuitem", { name: item }).click();
    };
    await menuOf(`Действия проекта: ${longName}`, "Переместить в папку");
    await subtitle("Переместить проект");
    await menuOf(`Действия проекта: ${longName}`, "Проект в корзину");
    await subtitle("Убрать проект в корзину?");
    await menuOf(`Действия папки: ${folderName}`, "Переименовать папку");
    await subtitle("Переименовать папку");

    await sidebar(page).getByRole("button", { name: ui.trash }).click();
    const trash = sheet(page, "Корзина");
    await trash.getByRole("tab", { name: /^Проекты/ }).click();
    await trash.getByText("mebel2.ru", { exact: false }).waitFor();
    const name = await readable(trash.locator(".trash-name").filter({ hasText: "копия" }));
    assert.ok(name.ok, `the trash: ${JSON.stringify(name)}`);
    await screenshot(page, "keyboard-long-trash");
    await trash.getByRole("tab", { name: /^Папки/ }).click();
    const path = await readable(trash.locator(".trash-detail").filter({ hasText: "ШШШ" }));
    assert.ok(path.ok, `the trashed folder's path: ${JSON.stringify(path)}`);
    await trash.getByRole("tab", { name: /^Проекты/ }).click();
    // Each restore button names its item.
    await trash.getByRole("button", { name: "Восстановить: Короткий" }).waitFor();
    await trash.getByRole("button", { name: `Восстановить: ${longName.slice(0, 100)} — копия` }).waitFor();
    await trash.getByRole("button", { name: "Восстановить: Короткий" }).click();
    await page.locator(".toast-stack").getByText(/восстановлен/i).first().waitFor();

    // With the sidebar at its widest the heading has the least room: the chip still keeps its name.
    const widest = { sidebarWidth: 460, historyHeight: 180, analyticsHeight: 202, summaryHeight: 124, sidebarOpen: true, historyOpen: true, overviewOpen: false, summaryOpen: true };
    await presetStorage(context, { "talvex-layout-v1": JSON.stringify(widest) });
    await page.goto(url);
    await table(page).waitFor();
    await chipKept();
    await screenshot(page, "keyboard-long-name-wide-sidebar");
  });
});

test("Enter and Space on the table's cells do what a click or double click does", async () => {
  await withDemoPage({}, async (page) => {
    const first = table(page).locator('[role="row"][aria-rowindex="2"]');
    await first.waitFor();
    const check = first.getByRole("checkbox");

    // №: the row's selection, as its check box.
    await first.locator(".col-number").focus();
    await page.keyboard.press("Space");
    assert.equal(await check.isChecked(), true, "Space on №");
    await page.keyboard.press("Enter");
    assert.equal(await check.isChecked(), false, "Enter on №");

    // The phrase: its editor, as a double click; the focus comes back to the cell.
    for (const key of ["Enter", "Space"]) {
      await first.locator(".col-phrase").focus();
      await page.keyboard.press(key);
      const editor = sheet(page, "Изменить текущий запрос");
      await editor.waitFor();
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      assert.equal(await first.locator(".col-phrase").evaluate((cell) => cell === document.activeElement), true, `the focus after ${key} on the phrase`);
    }

    // A position: its re-check, as a double click (here the demo mode's answer to it).
    const answer = page.locator(".toast-stack").getByText(/^Это демонстрационные данные/);
    await first.locator(".col-yandex").dblclick();
    await answer.first().waitFor();
    await page.getByRole("button", { name: ui.closeToast }).first().click();
    await answer.first().waitFor({ state: "detached" });
    await first.locator(".col-google").focus();
    await page.keyboard.press("Enter");
    await answer.first().waitFor();
  });
});

test("the summary's sections are one Tab stop with arrows; the table's engine toggles have names of their own", async () => {
  await withDemoPage({}, async (page) => {
    await table(page).locator('[role="row"][aria-rowindex="2"]').waitFor();

    const tabs = page.getByRole("tablist", { name: "Разделы сводки" });
    const state = () =>
      tabs.evaluate((list) => {
        const all = [...list.querySelectorAll('[role="tab"]')];
        return {
          stops: all.filter((tab) => tab.tabIndex >= 0).map((tab) => tab.textContent),
          selected: all.filter((tab) => tab.getAttribute("aria-selected") === "true").map((tab) => tab.textContent),
          focused: list.contains(document.activeElement) ? document.activeElement.textContent : "",
          panel: document.getElementById("insight-panel")?.getAttribute("aria-labelledby") ?? "",
        };
      });
    assert.deepEqual(await state(), { stops: ["ТОПы"], selected: ["ТОПы"], focused: "", panel: "insight-tab-tops" });
    await tabs.getByRole("tab", { name: "ТОПы" }).focus();
    for (const [key, label, id] of [
      ["ArrowRight", "Показатели", "metrics"],
      ["ArrowRight", "Релевантные страницы", "pages"],
      ["ArrowRight", "ТОПы", "tops"],
      ["ArrowLeft", "Релевантные страницы", "pages"],
      ["Home", "ТОПы", "tops"],
      ["End", "Релевантные страницы", "pages"],
    ]) {
      await page.keyboard.press(key);
      assert.deepEqual(await state(), { stops: [label], selected: [label], focused: label, panel: `insight-tab-${id}` }, key);
    }
    // Tab leaves the tabs at once.
    await page.keyboard.press("Tab");
    assert.equal((await state()).focused, "");

    // The top bar's toggles say the engine; the table header's say the column.
    const header = table(page).getByRole("row").first();
    for (const engine of ["Яндекс", "Google"]) {
      assert.equal(await page.getByRole("group", { name: "Что проверять" }).getByRole("button", { name: engine, exact: true }).count(), 1, `the top bar's "${engine}"`);
      assert.equal(await header.getByRole("button", { name: engine, exact: true }).count(), 0, `a header toggle named as the top bar's "${engine}"`);
      assert.equal(await header.getByRole("button", { name: `Проверять столбец ${engine}`, exact: true }).getAttribute("aria-pressed"), "true");
    }
    assert.equal(await header.getByRole("button", { name: "Проверять столбец Частота", exact: true }).count(), 1);
  });
});

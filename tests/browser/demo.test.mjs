// The demo mode: the built interface served as plain files (no transport marker in the page)
// shows the demo data set in both themes and both densities.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  closeBrowser,
  collectPageErrors,
  env,
  openBrowser,
  projectButton,
  resetStorage,
  screenshot,
  serveStatic,
  sidebar,
  ui,
} from "./harness.mjs";

test("demo mode lists the 18 demo projects in every theme and density", async () => {
  const server = await serveStatic(env.dist);
  // One page for all four: its colour scheme and storage are set before each load, so each starts
  // as in a fresh context.
  const context = await openBrowser();
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    for (const theme of ["dark", "light"]) {
      for (const density of ["compact", "comfortable"]) {
        await page.emulateMedia({ colorScheme: theme });
        await resetStorage(page, server.url, {
          "talvex-theme": theme,
          "talvex-ui-density": JSON.stringify(density),
          // The older list of collapsed folders, empty: every demo folder starts expanded.
          "talvex-folders": "[]",
        });
        errors.length = 0;
        await page.goto(server.url);
        await sidebar(page).waitFor();
        await assertDemoProjects(page);
        assert.equal(await page.locator("html").getAttribute("data-theme"), theme);
        assert.equal(await page.locator("[data-density]").first().getAttribute("data-density"), density);
        await page.getByRole("button", { name: ui.newProject }).waitFor();
        await page.getByPlaceholder(ui.search).waitFor();
        await screenshot(page, `demo-${theme}-${density}`);
        assert.deepEqual(errors, []);
      }
    }
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

// Each of the 18 demo projects has its name as a button of the sidebar's list: the buttons of the
// sidebar's accessibility tree, read at once.
async function assertDemoProjects(page) {
  await projectButton(page, demoProjectNames[0]).waitFor();
  const snapshot = await sidebar(page).ariaSnapshot();
  const buttons = [...snapshot.matchAll(/- button "([^"]*)"/g)].map((m) => m[1]);
  const listed = (project) => buttons.filter((name) => new RegExp(`^${project}(, [^,]+)?$`).test(name));
  const notOnce = demoProjectNames.filter((project) => listed(project).length !== 1);
  assert.deepEqual(notOnce, [], `the sidebar's buttons: ${buttons.join(", ")}`);
  assert.equal(demoProjectNames.length, 18);
}

const demoProjectNames = [
  "Мебель Маркет",
  "Диван Сити",
  "Уютный дом",
  "Сантехника Плюс",
  "Свет и декор",
  "Ремонт квартир",
  "Клининг Про",
  "Автосервис Мотор",
  "Юрист онлайн",
  "Стоматология Улыбка",
  "Окна Нева",
  "Двери Петербург",
  "Балтийский ремонт",
  "Такси Нева",
  "Цветы на Невском",
  "Казань Маркет",
  "Урал Инструмент",
  "Сибирь Строй",
];

// The demo mode: the built interface served as plain files (no transport marker in the page)
// shows the demo data set in both themes and both densities.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  closeBrowser,
  collectPageErrors,
  env,
  openBrowser,
  presetStorage,
  projectButton,
  screenshot,
  serveStatic,
  sidebar,
  ui,
} from "./harness.mjs";

test("demo mode lists the 18 demo projects in every theme and density", async () => {
  const server = await serveStatic(env.dist);
  try {
    for (const theme of ["dark", "light"]) {
      for (const density of ["compact", "comfortable"]) {
        const context = await openBrowser({ colorScheme: theme });
        try {
          await presetStorage(context, {
            "talvex-theme": theme,
            "talvex-ui-density": JSON.stringify(density),
            // The older list of collapsed folders, empty: every demo folder starts expanded.
            "talvex-folders": "[]",
          });
          const page = await context.newPage();
          const errors = collectPageErrors(page);
          await page.goto(server.url);
          await sidebar(page).waitFor();
          await assertDemoProjects(page);
          assert.equal(await page.locator("html").getAttribute("data-theme"), theme);
          assert.equal(await page.locator("[data-density]").first().getAttribute("data-density"), density);
          await page.getByRole("button", { name: ui.newProject }).waitFor();
          await page.getByPlaceholder(ui.search).waitFor();
          await screenshot(page, `demo-${theme}-${density}`);
          assert.deepEqual(errors, []);
        } finally {
          await closeBrowser(context);
        }
      }
    }
  } finally {
    await server.close();
  }
});

// Each of the 18 demo projects has its name as a button of the sidebar's list: the buttons of the
// sidebar's accessibility tree, read at once.
async function assertDemoProjects(page) {
  await projectButton(page, demoProjectNames[0]).waitFor();
  const snapshot = await sidebar(page).ariaSnapshot();
  const buttons = [...snapshot.matchAll(/- button "([^"]*)"/g)].map((m) => m[1]);
  const listed = (project) => buttons.filter((name) => new RegExp(`^${project}(\\s*\\d[\\d\\s]*)?$`).test(name));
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

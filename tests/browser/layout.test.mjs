// The page at the supported widths, in the demo mode with the analytics pane open: every column of
// the keyword table can be reached, both charts have room to draw, the distribution's labels stand
// clear of each other inside their pane, the summary's tabs clear its buttons, the dates heading
// stays on one line, a toast over the report gives way to the pointer, and the keyword table
// starts at its top, also after another search or sort.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeBrowser, collectPageErrors, env, openBrowser, presetStorage, screenshot, serveStatic } from "./harness.mjs";

const WINDOWS = [
  { width: 700, height: 720, sidebar: 248 },
  { width: 900, height: 720, sidebar: 248 },
  { width: 901, height: 720, sidebar: 248 },
  { width: 1000, height: 720, sidebar: 248 },
  { width: 1000, height: 720, sidebar: 460 },
  { width: 1440, height: 900, sidebar: 248 },
];

function layout(sidebarWidth) {
  return JSON.stringify({
    sidebarWidth,
    historyHeight: 180,
    analyticsHeight: 202,
    summaryHeight: 124,
    sidebarOpen: true,
    historyOpen: true,
    overviewOpen: true,
    summaryOpen: true,
  });
}

function overlaps(a, b) {
  return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5;
}

// The boxes of the distribution chart's parts, and of the pane that holds it.
async function distributionBoxes(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, text: element.textContent?.trim() ?? "" };
    };
    const chart = document.querySelector(".distribution-chart");
    return {
      chart: box(chart),
      heading: box(chart.querySelector(".chart-heading h3")),
      headingLines: chart.querySelector(".chart-heading h3").getClientRects().length,
      headingLineHeight: parseFloat(getComputedStyle(chart.querySelector(".chart-heading h3")).lineHeight) || 16,
      labels: [...chart.querySelectorAll(".bar-count, .bar-label")].map(box),
      counters: [...chart.querySelectorAll(".distribution-counter")].map(box),
      pane: box(document.querySelector(".analytics-pane")),
    };
  });
}

// A column header is reachable when, scrolled into view, its middle is on screen and the element
// there belongs to it (nothing covers or clips it).
async function reachable(page, header) {
  await header.scrollIntoViewIfNeeded();
  return header.evaluate((element) => {
    const r = element.getBoundingClientRect();
    const x = r.x + r.width / 2;
    const y = r.y + r.height / 2;
    if (x < 0 || y < 0 || x > window.innerWidth || y > window.innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return Boolean(hit && (element === hit || element.contains(hit)));
  });
}

test("the report holds at every supported width with the analytics open", async () => {
  const server = await serveStatic(env.dist);
  try {
    for (const density of ["compact", "comfortable"]) {
      for (const size of WINDOWS) {
        const name = `layout-${size.width}x${size.height}-sidebar${size.sidebar}-${density}`;
        const context = await openBrowser({ viewport: { width: size.width, height: size.height } });
        try {
          await presetStorage(context, {
            "talvex-layout-v1": layout(size.sidebar),
            "talvex-ui-compact-summary-v2": "true",
            "talvex-ui-vertical-metrics-v1": "true",
            "talvex-ui-density": JSON.stringify(density),
            "talvex-folders": "[]",
          });
          const page = await context.newPage();
          const errors = collectPageErrors(page);
          await page.goto(server.url);
          const table = page.getByRole("table", { name: "Запросы и позиции" });
          await table.waitFor();
          await page.locator(".distribution-chart").waitFor();
          await page.waitForTimeout(100);
          await screenshot(page, name);

          // The average-position chart draws at a readable height.
          const canvas = await page.locator(".trend-chart .chart-canvas, .chart-block .chart-canvas").first().boundingBox();
          assert.ok(canvas && canvas.height >= 48, `${name}: the trend chart's canvas is ${canvas?.height} px high`);

          // The distribution: one-line heading, no label over another, everything inside the pane.
          const d = await distributionBoxes(page);
          assert.equal(d.headingLines, 1, `${name}: the distribution heading wraps`);
          const parts = [...d.labels, ...d.counters];
          for (let i = 0; i < parts.length; i++) {
            for (let j = i + 1; j < parts.length; j++) {
              assert.ok(!overlaps(parts[i], parts[j]), `${name}: "${parts[i].text}" overlaps "${parts[j].text}"`);
            }
          }
          const paneBottom = d.pane.y + d.pane.height;
          const paneScrolls = await page.locator(".analytics-pane").evaluate((pane) => pane.scrollHeight > pane.clientHeight + 1);
          assert.ok(d.chart.y + d.chart.height <= paneBottom + 0.5 || paneScrolls, `${name}: the distribution overflows its pane`);

          // Every column of the table can be reached.
          for (const label of ["Запрос", "Частота", "Яндекс", "Google"]) {
            const header = table.getByRole("columnheader", { name: new RegExp(label) }).first();
            assert.ok(await reachable(page, header), `${name}: the column "${label}" cannot be reached`);
          }

          // A table wider than its place scrolls sideways under the mouse wheel.
          const scroller = page.locator(".kw-scroll");
          if (await scroller.evaluate((e) => e.scrollWidth > e.clientWidth)) {
            await scroller.evaluate((e) => (e.scrollLeft = 0));
            const box = await scroller.boundingBox();
            await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.wheel(400, 0);
            await page.waitForTimeout(150);
            const google = table.getByRole("columnheader", { name: /Google/ }).first();
            const right = await google.evaluate((e) => e.getBoundingClientRect().right);
            assert.ok(right <= size.width + 1, `${name}: the wheel leaves the Google column at ${right} px`);
          }

          // The summary's tabs clear its buttons; the dates heading stays on one line.
          const summary = page.getByRole("region", { name: "Сводка результатов" });
          const tabs = await summary.getByRole("tab").evaluateAll((items) => items.map((t) => t.getBoundingClientRect().toJSON()));
          const buttons = await summary.locator(".summary-tools button, .summary-heading > button").evaluateAll((items) => items.map((b) => b.getBoundingClientRect().toJSON()));
          for (const tab of tabs) for (const button of buttons) assert.ok(!overlaps(tab, button), `${name}: a summary tab covers a button`);
          const datesLines = await page.locator(".dates-toggle span").evaluate((span) => span.getClientRects().length);
          assert.equal(datesLines, 1, `${name}: "Даты проверок" wraps`);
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

test("a toast gives way when the pointer comes over it", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1000, height: 720 } });
  try {
    const page = await context.newPage();
    await page.goto(server.url);
    await page.getByRole("button", { name: "Проверить", exact: true }).click();
    const toast = page.locator(".toast").first();
    await toast.waitFor();
    const box = await toast.boundingBox();
    assert.ok(box.width <= 390, `a toast is ${box.width} px wide`);
    await screenshot(page, "layout-toast-1000x720");
    await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
    await toast.waitFor({ state: "detached", timeout: 1500 });
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

test("the keyword table is drawn at its top and goes back there for another search or sort", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1000, height: 720 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    const scroller = page.locator(".kw-scroll");
    await page.locator(".kw-body [role=row]").first().waitFor();
    const top = () => scroller.evaluate((element) => element.scrollTop);
    const scrollDown = async () => {
      await scroller.evaluate((element) => element.scrollTo({ top: 600 }));
      await page.waitForFunction(() => document.querySelector(".kw-scroll").scrollTop > 0, null, { timeout: 5000 });
    };
    assert.equal(await top(), 0);

    await scrollDown();
    await page.getByRole("searchbox", { name: "Поиск по запросам" }).fill("купить");
    await page.waitForFunction(() => document.querySelector(".kw-scroll").scrollTop === 0, null, { timeout: 5000 });

    await scrollDown();
    await page.getByRole("button", { name: /^Сортировать: Запрос/ }).click();
    await page.waitForFunction(() => document.querySelector(".kw-scroll").scrollTop === 0, null, { timeout: 5000 });
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

// The page at the supported widths, in the demo mode with the analytics pane open: every column of
// the keyword table can be reached, both charts have room to draw, the distribution's labels stand
// clear of each other inside their pane, the summary's tabs clear its buttons, the dates heading
// stays on one line, a toast over the report gives way to the pointer, and the keyword table
// starts at its top, also after another search or sort.
import assert from "node:assert/strict";
import { test } from "node:test";

import { animationsEnded, closeBrowser, collectPageErrors, env, nextFrames, openBrowser, resetStorage, screenshot, serveStatic, settle, until } from "./harness.mjs";

const WINDOWS = [
  { width: 700, height: 720, sidebar: 248 },
  { width: 900, height: 720, sidebar: 248 },
  { width: 901, height: 720, sidebar: 248 },
  { width: 1000, height: 720, sidebar: 248 },
  { width: 1000, height: 720, sidebar: 460 },
  { width: 1280, height: 800, sidebar: 248 },
  { width: 1440, height: 900, sidebar: 248 },
];

// Texts cut with an ellipsis whose full text is in no tooltip (its own title or a holder's).
async function cutWithoutTooltip(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".app-frame *")]
      .filter((element) => {
        const text = element.textContent.trim();
        if (!text || getComputedStyle(element).textOverflow !== "ellipsis" || element.scrollWidth <= element.clientWidth + 1) return false;
        if (element.getClientRects().length === 0 || element.closest(".kw-body")) return false;
        const holder = element.closest("[title]");
        return !holder?.getAttribute("title").includes(text);
      })
      .map((element) => element.textContent.trim().slice(0, 40)),
  );
}

// The trend chart's smallest axis text on screen, in pixels.
async function axisTextSize(page) {
  return page.evaluate(() => {
    const svg = document.querySelector(".trend-chart svg");
    const scale = svg.getBoundingClientRect().width / 550;
    return Math.min(...[...svg.querySelectorAll(".chart-grid text, .chart-dates text")].map((text) => parseFloat(getComputedStyle(text).fontSize) * scale));
  });
}

// A six-digit row number fits its column, and with a 120-character project name the region chip
// keeps its text (the name gives way). Both set in the page for the measurement, then put back.
async function longValuesFit(page) {
  return page.evaluate(() => {
    const scroller = document.querySelector(".kw-scroll");
    const cell = document.querySelector(".kw-body .col-number");
    const heading = document.querySelector(".top-title h1");
    const chip = document.querySelector(".region-button .row-text");
    const kept = [cell.textContent, heading.textContent];
    scroller.style.setProperty("--number-digits", "6");
    cell.textContent = "999999";
    heading.textContent = "Интернет-магазин мебели и товаров для дома с доставкой по Москве, Санкт-Петербургу и всей России — филиал";
    const result = { number: cell.scrollWidth <= cell.clientWidth, chip: chip.scrollWidth <= chip.clientWidth + 1, chipText: chip.textContent };
    [cell.textContent, heading.textContent] = kept;
    scroller.style.removeProperty("--number-digits");
    return result;
  });
}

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
  // One page for every size: its storage is reset before each load, so each size starts as in a
  // fresh context.
  const context = await openBrowser();
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    for (const density of ["compact", "comfortable"]) {
      for (const size of WINDOWS) {
        const name = `layout-${size.width}x${size.height}-sidebar${size.sidebar}-${density}`;
        await page.setViewportSize({ width: size.width, height: size.height });
        await resetStorage(page, server.url, {
          "talvex-layout-v1": layout(size.sidebar),
          "talvex-ui-compact-summary-v2": "true",
          "talvex-ui-vertical-metrics-v1": "true",
          "talvex-ui-density": JSON.stringify(density),
          "talvex-folders": "[]",
        });
        // The pointer where a new page has it, away from the wheel's place of the last size.
        await page.mouse.move(0, 0);
        errors.length = 0;
        await page.goto(server.url);
        const table = page.getByRole("grid", { name: "Запросы и позиции" });
        await table.waitFor();
        await page.locator(".distribution-chart").waitFor();
        await animationsEnded(page);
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
          // The wheel scrolls smoothly: the column's place once the scroll got there.
          const google = table.getByRole("columnheader", { name: /Google/ }).first();
          const right = await settle(() => google.evaluate((e) => e.getBoundingClientRect().right), (at) => at <= size.width + 1, 5000);
          assert.ok(right <= size.width + 1, `${name}: the wheel leaves the Google column at ${right} px`);
        }

        // The summary's tabs clear its buttons; the dates heading stays on one line.
        const summary = page.getByRole("region", { name: "Сводка результатов" });
        const tabs = await summary.getByRole("tab").evaluateAll((items) => items.map((t) => t.getBoundingClientRect().toJSON()));
        const buttons = await summary.locator(".summary-tools button, .summary-heading > button").evaluateAll((items) => items.map((b) => b.getBoundingClientRect().toJSON()));
        for (const tab of tabs) for (const button of buttons) assert.ok(!overlaps(tab, button), `${name}: a summary tab covers a button`);
        // Every column of the summary's tops can be read: the last cell lies inside the panel, or
        // the table scrolls with a shade at the edge it continues past.
        const tops = await page.locator(".summary-panel").evaluate((panel) => {
          const cells = panel.querySelectorAll(".insight-table tbody tr:last-child td");
          const last = cells[cells.length - 1].getBoundingClientRect();
          const scroller = panel.querySelector(".insight-scroll") ?? panel;
          const box = panel.getBoundingClientRect();
          return {
            inside: last.right <= box.left + panel.clientWidth + 0.5,
            scrolls: scroller.scrollWidth > scroller.clientWidth,
            cue: getComputedStyle(scroller).backgroundImage.includes("radial-gradient") && getComputedStyle(scroller).overflowX === "auto",
            lastRight: last.right,
            panelRight: box.left + panel.clientWidth,
          };
        });
        assert.ok(tops.inside || (tops.scrolls && tops.cue), `${name}: the summary's ТОП-100 is cut: ${JSON.stringify(tops)}`);
        if (size.width >= 1000 && size.sidebar === 248) assert.ok(tops.inside, `${name}: the summary's tops do not fit: ${JSON.stringify(tops)}`);
        const datesLines = await page.locator(".dates-toggle span").evaluate((span) => span.getClientRects().length);
        assert.equal(datesLines, 1, `${name}: "Даты проверок" wraps`);

        // Every label fits or has its full text in a tooltip; the axis text is readable.
        assert.deepEqual(await cutWithoutTooltip(page), [], `${name}: texts cut without a tooltip`);
        const axis = await axisTextSize(page);
        assert.ok(axis >= 9.95, `${name}: the trend chart's axis text is ${axis.toFixed(1)} px`);
        const fit = await longValuesFit(page);
        assert.ok(fit.number, `${name}: a six-digit row number does not fit its column`);
        assert.ok(fit.chip, `${name}: the region chip is cut to "${fit.chipText}" by a long project name`);
        assert.deepEqual(errors, []);
      }
    }
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

test("a toast gives way when the pointer comes over it", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1000, height: 720 } });
  try {
    const page = await context.newPage();
    // The page's time moves only when the test moves it, so the toast, once shown, stays until
    // the pointer takes it away, however long the steps take.
    await page.clock.install();
    await page.goto(server.url);
    const start = page.getByRole("button", { name: "Проверить", exact: true });
    await start.waitFor();
    // The pause lands a little ahead of the page's own time; a loaded machine may pass that
    // point before the call arrives, which Playwright refuses, and then the next point is taken.
    for (;;) {
      try {
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
        break;
      } catch (error) {
        if (!/past/.test(String(error))) throw error;
      }
    }
    await start.click();
    const toast = page.locator(".toast").first();
    for (let ms = 0; (await toast.count()) === 0; ms += 50) {
      assert.ok(ms < 60000, "no toast within a minute of the page's time");
      await page.clock.runFor(50);
    }
    const box = await toast.boundingBox();
    assert.ok(box.width <= 390, `a toast is ${box.width} px wide`);
    await screenshot(page, "layout-toast-1000x720");
    await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
    await toast.waitFor({ state: "detached", timeout: 10000 });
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

    // A focused row scrolled far away keeps the focus, and Tab goes on from it when it is back.
    const focusedRow = () => page.evaluate(() => document.activeElement?.closest("[role=row]")?.getAttribute("aria-rowindex") ?? document.activeElement?.tagName);
    await page.locator(".kw-body [role=row]").first().getByRole("checkbox").focus();
    assert.equal(await focusedRow(), "2");
    // The table draws only the rows near its view: the last one drawn tells where it has got to.
    const lastDrawn = () => page.evaluate(() => Math.max(...[...document.querySelectorAll(".kw-body [role=row]")].map((row) => Number(row.getAttribute("aria-rowindex")))));
    const firstView = await lastDrawn();
    await scroller.evaluate((element) => element.scrollTo({ top: 4000 }));
    await until(async () => (await lastDrawn()) > firstView, "the rows far below drawn", 5000);
    await nextFrames(page);
    assert.equal(await focusedRow(), "2", "the focus after the row scrolled away");
    await scroller.evaluate((element) => element.scrollTo({ top: 0 }));
    await until(async () => (await lastDrawn()) === firstView, "the first rows drawn again", 5000);
    await nextFrames(page);
    // The table is one Tab stop: arrows go on from the row, Tab goes past the table. Each step
    // names the stop (data-stop) it lands on: a key pressed before the last move was drawn would
    // start from the old stop.
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        return {
          row: active?.closest("[role=row]")?.getAttribute("aria-rowindex") ?? null,
          stop: active?.getAttribute("data-stop") ?? null,
          role: active?.getAttribute("role") ?? active?.tagName,
          label: active?.getAttribute("aria-label") ?? "",
          checked: active?.checked ?? null,
          inTable: !!active?.closest(".kw-scroll"),
        };
      });
    const rowCount = Number(await page.getByRole("grid", { name: "Запросы и позиции" }).getAttribute("aria-rowcount"));
    const walk = [
      ["ArrowDown", (f) => f.row === "3" && f.stop === "0" && f.label.startsWith("Выбрать запрос")],
      ["ArrowRight", (f) => f.row === "3" && f.stop === "1" && f.role === "gridcell"],
      ["End", (f) => f.row === "3" && f.stop === "6" && f.role === "gridcell"],
      ["Home", (f) => f.row === "3" && f.stop === "0" && f.label.startsWith("Выбрать запрос")],
      ["ArrowRight", (f) => f.row === "3" && f.stop === "1"],
      ["ArrowRight", (f) => f.row === "3" && f.stop === "2"],
      ["ArrowRight", (f) => f.row === "3" && f.stop === "3" && f.label.startsWith("Действия запроса")],
      ["PageDown", (f) => Number(f.row) > 6 && f.stop === "3" && f.label.startsWith("Действия запроса")],
      ["PageUp", (f) => f.row === "3" && f.stop === "3"],
      ["Control+End", (f) => f.row === String(rowCount) && f.stop === "6"],
      ["Control+Home", (f) => f.row === "2" && f.stop === "0" && f.label.startsWith("Выбрать запрос")],
      ["Space", (f) => f.row === "2" && f.checked === true],
      ["Tab", (f) => !f.inTable],
      ["Shift+Tab", (f) => f.row === "2" && f.stop === "0" && f.label.startsWith("Выбрать запрос")],
    ];
    for (const [key, expected] of walk) {
      await page.keyboard.press(key);
      const now = await settle(focused, expected, 5000);
      assert.ok(expected(now), `after ${key}: ${JSON.stringify(now)}`);
    }
    assert.equal(await page.locator(".kw-body [role=row][aria-rowindex='2']").getByRole("checkbox").isChecked(), true, "Space ticks the row");
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

test("keys pressed back to back on the keyword table all land, in order", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1000, height: 720 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    await page.locator(".kw-body [role=row]").first().getByRole("checkbox").focus();
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const row = active?.closest(".kw-body [role=row]");
        return { row: row ? Number(row.getAttribute("aria-rowindex")) : null, stop: active?.getAttribute("data-stop") ?? null };
      });
    const landed = (row, stop) => (f) => f.row === row && f.stop === stop;
    // Two pages down first, so that a page up never stops at the first row. A page is what
    // PageDown moved: a burst's PageUp must take the same way back.
    await page.keyboard.press("PageDown");
    const first = await settle(focused, (f) => f.row > 2, 5000);
    await page.keyboard.press("PageDown");
    let at = await settle(focused, (f) => f.row > 2 * first.row - 3, 5000);
    assert.equal(at.row, 2 * first.row - 2, `two pages down: ${JSON.stringify(at)}`);

    // Bursts with no wait between keys: relative moves after one Home, none of them stopped by an
    // edge, so that a key lost or taken twice anywhere in it leaves another stop (one row down, on
    // the phrase). The page moves scroll the list, whose follow-up drawing comes while the keys
    // after them are down.
    for (let round = 0; round < 10; round++) {
      for (const key of ["Home", "ArrowRight", "ArrowRight", "ArrowRight", "PageDown", "ArrowLeft", "PageUp", "ArrowRight", "ArrowLeft", "ArrowDown"]) {
        await page.keyboard.press(key);
      }
      const now = await settle(focused, landed(at.row + 1, "2"), 5000);
      assert.ok(landed(at.row + 1, "2")(now), `burst ${round}, from row ${at.row}: ${JSON.stringify(now)}`);
      at = now;
    }

    // A key pressed as soon as the last one's focus landed, for a while after a scroll: the list
    // draws itself once more when the scroll has settled, and a key in between is taken too.
    const scroller = page.locator(".kw-scroll");
    for (let round = 0; round < 40; round++) {
      await scroller.evaluate((element, by) => element.scrollBy({ top: by }), round % 2 === 0 ? 40 : -40);
      const scrolled = Date.now();
      for (let pair = 0; Date.now() - scrolled < 300; pair++) {
        for (const [key, stop] of [["ArrowRight", "3"], ["ArrowLeft", "2"]]) {
          await page.keyboard.press(key);
          const now = await settle(focused, landed(at.row, stop), 5000);
          assert.ok(landed(at.row, stop)(now), `${key} ${pair + 1} after scroll ${round + 1}: ${JSON.stringify(now)}`);
        }
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

test("a cell reached by the keyboard is drawn inside the keyword table's view, below its header", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1000, height: 720 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    // The focused cell's box against the scroller's visible area: below the sticky header and
    // above the bottom edge (less a horizontal scroll bar).
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const row = active?.closest(".kw-body [role=row]");
        const cell = (active?.closest(".kw-cell") ?? active).getBoundingClientRect();
        const scroller = document.querySelector(".kw-scroll");
        const view = scroller.getBoundingClientRect();
        const top = document.querySelector(".kw-head").getBoundingClientRect().bottom;
        const bottom = view.top + scroller.clientTop + scroller.clientHeight;
        return {
          row: row ? Number(row.getAttribute("aria-rowindex")) : null,
          cell: [Math.round(cell.top), Math.round(cell.bottom)],
          view: [Math.round(top), Math.round(bottom)],
          inside: cell.top >= top - 0.5 && cell.bottom <= bottom + 0.5,
          scrollTop: scroller.scrollTop,
        };
      });
    for (const density of ["compact", "comfortable"]) {
      await resetStorage(page, server.url, { "talvex-ui-density": JSON.stringify(density) });
      await page.goto(server.url);
      await page.locator(".kw-body [role=row]").first().getByRole("checkbox").focus();
      const rowCount = Number(await page.getByRole("grid", { name: "Запросы и позиции" }).getAttribute("aria-rowcount"));
      const start = await focused();
      const perView = Math.ceil((start.view[1] - start.view[0]) / (start.cell[1] - start.cell[0]));
      assert.ok(rowCount > 2 * perView + 10, `${density}: the demo table has ${rowCount - 1} rows, ${perView} in view`);
      // Down past the bottom edge a row at a time, then by pages, and back up the same ways past
      // the top edge. A step lands when the focus reached its row; the cell is then in view.
      const steps = [
        ...Array(perView + 3).fill(["ArrowDown", (from, to) => to === from + 1]),
        ...Array(3).fill(["PageDown", (from, to) => to > from]),
        ...Array(4).fill(["PageUp", (from, to) => to < from]),
        ["PageDown", (from, to) => to > from],
        ...Array(perView + 3).fill(["ArrowUp", (from, to) => to === from - 1]),
      ];
      let at = start;
      let scrolledUp = 0;
      for (const [index, [key, moved]] of steps.entries()) {
        await page.keyboard.press(key);
        const now = await settle(focused, (f) => moved(at.row, f.row) && f.inside, 2000);
        assert.ok(moved(at.row, now.row), `${density}, step ${index + 1} (${key}) from row ${at.row}: the focus is on row ${now.row}`);
        assert.ok(now.inside, `${density}, step ${index + 1} (${key}) to row ${now.row}: the cell is drawn at ${now.cell}, the view is ${now.view} (scrollTop ${now.scrollTop})`);
        if (key === "ArrowUp" && now.scrollTop < at.scrollTop) scrolledUp++;
        at = now;
        if (index === perView + 2) await screenshot(page, `layout-table-keyboard-bottom-1000x720-${density}`);
      }
      assert.ok(scrolledUp > 0, `${density}: no ArrowUp scrolled the table, the top edge was not reached`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

// The contrast of a text against what is behind it, computed in the page: the text's colour with
// its opacity (and its ancestors') over the first opaque background below it.
async function contrasts(page, targets) {
  return page.evaluate((list) => {
    const parse = (text) => {
      const srgb = text.match(/color\(srgb ([^)]+)\)/);
      if (srgb) {
        const [r, g, b, a = "1"] = srgb[1].split(/[ /]+/).filter(Boolean);
        return [Number(r) * 255, Number(g) * 255, Number(b) * 255, Number(a)];
      }
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) throw new Error(`an unknown colour: ${text}`);
      const [r, g, b, a = "1"] = m[1].split(/[ ,/]+/).filter(Boolean);
      return [Number(r), Number(g), Number(b), Number(a)];
    };
    const over = (top, bottom) => top.slice(0, 3).map((c, i) => c * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const background = (element) => {
      const layers = [];
      for (let node = element; node; node = node.parentElement) {
        const color = parse(getComputedStyle(node).backgroundColor);
        if (color[3] > 0) layers.push(color);
        if (color[3] >= 1) break;
      }
      let result = [255, 255, 255, 1];
      for (const layer of layers.reverse()) result = over(layer, result);
      return result;
    };
    return list.map(({ selector, text, pseudo }) => {
      const element = [...document.querySelectorAll(selector)].find((item) => (text ? item.textContent.includes(text) : true));
      if (!element) return { selector, text, ratio: 0, missing: true };
      const style = getComputedStyle(element, pseudo ?? null);
      let opacity = Number(style.opacity);
      for (let node = element.parentElement; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
      const color = parse(style.color);
      const back = background(element);
      const fore = over([color[0], color[1], color[2], color[3] * opacity], back);
      const [hi, lo] = [luminance(fore), luminance(back)].sort((a, b) => b - a);
      return { selector, text: text ?? pseudo, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
    });
  }, targets);
}

test("small texts and placeholders keep a 4.5:1 contrast in both themes", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    const low = [];
    // Each screen in both themes (the theme is the root's attribute).
    const measure = async (name, targets) => {
      for (const theme of ["light", "dark"]) {
        await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
        for (const item of await contrasts(page, targets)) if (item.missing || item.ratio < 4.5) low.push({ theme, ...item });
        await screenshot(page, `layout-contrast-${name}-${theme}`);
      }
    };
    await page.goto(server.url);
    await page.locator(".kw-body [role=row]").first().waitFor();
    await page.locator(".tree-main").first().click();
    await page.locator(".tree-row.active").waitFor();
    await measure("report", [
      { selector: ".row-count" },
      { selector: ".tree-row.active .row-count" },
      { selector: "input[placeholder='Найти запрос']", pseudo: "::placeholder" },
      { selector: ".search-field input", pseudo: "::placeholder" },
    ]);
    await page.getByRole("button", { name: "Новый проект" }).first().click();
    await page.getByRole("dialog", { name: "Новый проект" }).waitFor();
    // The sheet's slide-in fades it in.
    await animationsEnded(page);
    await measure("new-project", [
      { selector: ".field-optional", text: "необязательно" },
      { selector: ".sheet .field input", pseudo: "::placeholder" },
    ]);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    await page.getByRole("dialog", { name: "Настройки" }).getByRole("button", { name: "Ошибка / идея" }).click();
    await page.getByRole("dialog", { name: "Ошибка / идея" }).waitFor();
    await animationsEnded(page);
    await measure("feedback", [
      { selector: ".field-optional", text: "3–140 символов" },
      { selector: ".field-optional", text: "/ 4 000" },
      { selector: "[role=dialog] .sheet-hint" },
    ]);
    assert.deepEqual(low, []);
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

// The colours of the check boxes and lists in each theme: drawn by the page, not natively (the
// window's engine ignores color-scheme and would draw them white on the dark theme).
async function controlColours(page) {
  return page.evaluate(() => {
    const style = (element) => {
      const s = getComputedStyle(element);
      return { appearance: s.appearance || s.webkitAppearance, background: s.backgroundColor, border: s.borderTopColor };
    };
    const token = (name) => {
      const probe = document.createElement("span");
      probe.style.color = `var(${name})`;
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    };
    const [box, checked] = [...document.querySelectorAll(".kw-body input[type=checkbox]")];
    return {
      box: style(box),
      checked: style(checked),
      filter: style(document.querySelector("select.table-filter")),
      tokens: { raised: token("--raised"), panel: token("--panel"), blue: token("--blue") },
    };
  });
}

test("check boxes and the filter list are drawn in the theme's colours in both themes", async () => {
  const server = await serveStatic(env.dist);
  const context = await openBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(server.url);
    const rows = page.locator(".kw-body [role=row]");
    await rows.nth(1).waitFor();
    await rows.nth(1).getByRole("checkbox").check();
    for (const theme of ["dark", "light"]) {
      await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
      await animationsEnded(page);
      const c = await controlColours(page);
      assert.deepEqual(
        { box: [c.box.appearance, c.box.background], checked: [c.checked.appearance, c.checked.background], filter: [c.filter.appearance, c.filter.background] },
        { box: ["none", c.tokens.raised], checked: ["none", c.tokens.blue], filter: ["none", c.tokens.panel] },
        theme,
      );
      await screenshot(page, `layout-controls-${theme}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await server.close();
  }
});

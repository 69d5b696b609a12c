// The test host serves the same interface as the program, with XMLRiver configured at the fake.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeBrowser, connect, freePort, freshDir, openBrowser, removeDir, sidebar, startTestHost } from "./harness.mjs";

test("the test host serves the page and the API with the fake service configured", async () => {
  const root = freshDir("host");
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser();
  try {
    const page = await context.newPage();
    await page.goto(host.url);
    assert.equal(await page.title(), "Talvex");
    assert.equal(await page.locator('meta[name="talvex-transport"]').getAttribute("content"), "http");
    await sidebar(page).waitFor();

    const client = await connect(host.url);
    const start = await client.call("Bootstrap");
    const river = start.providers.find((p) => p.id === "xmlriver");
    assert.equal(river.enabled, true);
    assert.equal(river.configured, true);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
});

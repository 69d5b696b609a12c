// The program's page over the loopback interface refuses to be framed by a page of another
// loopback port (which would carry the user's cookie: a same-site request), and runs under its own
// Content-Security-Policy: its scripts, styles and calls work, a script put into it does not run.
import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";

import {
  animationsEnded,
  closeBrowser,
  collectPageErrors,
  freePort,
  freshDir,
  openBrowser,
  removeDir,
  screenshot,
  sidebar,
  startTalvex,
  unexpectedCallFailures,
  ui,
} from "./harness.mjs";

// A page on a port of its own that holds `url` in a frame and marks its body once the frame
// loaded (or failed to).
async function serveFramer(url) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(
      `<!doctype html><html><body><p>Чужая страница</p>` +
        `<iframe id="held" src="${url}" width="900" height="600" onload="document.body.dataset.loaded = '1'"></iframe>` +
        `</body></html>`,
    );
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test("the page refuses to be framed from another loopback port and runs under its own policy", async () => {
  const root = freshDir("framing");
  const program = await startTalvex({ root, port: await freePort() });
  const framer = await serveFramer(program.url);
  const context = await openBrowser();
  try {
    // The other port's page gets no interface in its frame.
    const other = await context.newPage();
    await other.goto(framer.url);
    await other.waitForFunction(() => document.body.dataset.loaded === "1");
    const held = other.frames().find((f) => f !== other.mainFrame());
    assert.ok(held, "the frame is there");
    assert.notEqual(held.url(), program.url, "the interface loaded inside the frame");
    assert.equal(await other.frameLocator("#held").getByRole("complementary", { name: ui.sidebar }).count(), 0);
    await screenshot(other, "framing-refused-frame");

    // The page itself, as the user opens it: every part of it loads and works under its policy.
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    const response = await page.goto(program.url);
    const policy = response.headers()["content-security-policy"] ?? "";
    assert.match(policy, /frame-ancestors 'none'/);
    assert.match(policy, /script-src 'self'/);
    assert.equal(response.headers()["x-frame-options"], "DENY");
    await sidebar(page).waitFor();
    await sidebar(page).getByRole("button", { name: ui.newProject }).click();
    const sheet = page.getByRole("dialog", { name: "Новый проект" });
    await sheet.waitFor();
    await sheet.getByRole("button", { name: ui.closeSheet }).click();
    await sheet.waitFor({ state: "detached" });
    await page.getByRole("button", { name: ui.settings }).click();
    await animationsEnded(page);
    await screenshot(page, "framing-own-page-settings");
    assert.deepEqual(errors, []);
    assert.deepEqual(unexpectedCallFailures(page), []);

    // A script put into the page is refused by the policy.
    const refused = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
          const script = document.createElement("script");
          script.textContent = "window.talvexInjected = true";
          document.head.append(script);
          setTimeout(() => resolve(window.talvexInjected === true ? "ran" : "nothing"), 5000);
        }),
    );
    assert.match(refused, /^script-src/);

  } finally {
    await closeBrowser(context);
    await framer.close();
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

// The program restarts under an open page: the page mends its stale session by itself (one
// reload for the new cookie) and opens its event stream again.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  collectPageErrors,
  closeBrowser,
  callFromPage,
  connect,
  freePort,
  freshDir,
  openBrowser,
  projectButton,
  removeDir,
  startProxy,
  startTalvex,
  unexpectedCallFailures,
  until,
} from "./harness.mjs";

test("after the program restarts the open page recovers without a manual reload", async () => {
  const root = freshDir("restart");
  let program = await startTalvex({ root, port: await freePort() });
  const port = program.port;
  const proxy = await startProxy(port);
  const context = await openBrowser();
  try {
    const client = await connect(program.url);
    await client.call("CreateProject", { name: "Пример", domain: "example.ru" });

    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(proxy.url);
    await projectButton(page, "Пример").waitFor();
    await until(() => proxy.streams.open === 1, "the page's event stream");

    let loads = 0;
    page.on("load", () => loads++);
    const stopped = await program.stop();
    assert.equal(stopped.code, 0, program.stderr);
    await until(() => proxy.streams.open === 0, "the stream to end with the program");

    program = await startTalvex({ root, port });
    // The page retries its stream with a growing delay (1 s, 2 s, 4 s, …).
    await until(() => loads > 0, "the page to reload itself", 45000);
    await projectButton(page, "Пример").waitFor({ timeout: 30000 });
    const reply = await callFromPage(page, "Bootstrap");
    assert.equal(reply.status, 200);
    assert.equal(reply.body.data.projects[0].name, "Пример");
    await until(() => proxy.streams.open === 1, "the event stream to reopen", 30000);
    assert.equal(loads, 1);
    // Refusals of the stale cookie are expected while the page mends its session; nothing else.
    assert.deepEqual(
      unexpectedCallFailures(page).filter((line) => !line.includes(": 401 ")),
      [],
    );
    // The stream the stopping program cut, and requests while it was down, fail in the network.
    assert.deepEqual(
      errors.filter((e) => !e.startsWith("console: Failed to load resource: net::ERR_")),
      [],
    );
  } finally {
    await closeBrowser(context);
    await proxy.close();
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

// Two tabs of the page: each holds exactly one event stream, and the calls of both are answered
// while both streams stay open.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  closeBrowser,
  callFromPage,
  collectPageErrors,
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

test("two tabs hold one event stream each and both get their calls answered", async () => {
  const root = freshDir("tabs");
  const program = await startTalvex({ root, port: await freePort() });
  const proxy = await startProxy(program.port);
  const context = await openBrowser();
  try {
    const client = await connect(program.url);
    await client.call("CreateProject", { name: "Пример", domain: "example.ru" });

    const tabs = [await context.newPage(), await context.newPage()];
    const errors = tabs.map(collectPageErrors);
    for (const tab of tabs) {
      await tab.goto(proxy.url);
      await projectButton(tab, "Пример").waitFor();
    }
    await until(() => proxy.streams.open === 2, "two open event streams");

    const replies = await Promise.all(tabs.map((tab) => callFromPage(tab, "Bootstrap")));
    for (const reply of replies) {
      assert.equal(reply.status, 200);
      assert.equal(reply.body.data.projects[0].name, "Пример");
    }
    // The list of each tab answers a click: the project opens (a call of its own).
    await Promise.all(tabs.map((tab) => projectButton(tab, "Пример").click()));
    await Promise.all(tabs.map((tab) => tab.getByRole("heading", { name: "Пример" }).first().waitFor()));

    assert.equal(proxy.streams.open, 2);
    assert.equal(proxy.streams.opened, 2, "a tab opened more than one stream");
    assert.deepEqual(errors.flat(), []);
    assert.deepEqual(tabs.flatMap(unexpectedCallFailures), []);
  } finally {
    await closeBrowser(context);
    await proxy.close();
    assert.equal((await program.stop()).code, 0, program.stderr);
    removeDir(root);
  }
});

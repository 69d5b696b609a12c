// The settings sheet's background section inside a window whose tray host comes and goes: the
// page runs over a stand-in of the window's bridge (every call goes to the test host, the desktop
// state and its events are the test's), and follows each "desktop:state" event while it is open.
import assert from "node:assert/strict";
import { test } from "node:test";

import { closeBrowser, collectPageErrors, connect, env, freePort, freshDir, openBrowser, removeDir, screenshot, serveStatic, startTestHost, ui, until } from "./harness.mjs";

const lost = "Значок в области уведомлений недоступен; закрытие окна завершит приложение";
const desktopState = (over) => ({
  settings: { closeToTray: true, notifyOnComplete: true },
  supported: true,
  desktop: true,
  trayRegistered: true,
  notificationsAvailable: true,
  windowVisible: true,
  exiting: false,
  lastNotificationAccepted: null,
  lastNotificationStatus: "none",
  ...over,
});

test("the open settings sheet follows the tray host through desktop:state events", async () => {
  const root = freshDir("tray-state");
  const host = await startTestHost({ root, port: await freePort() });
  const files = await serveStatic(env.dist);
  const context = await openBrowser();
  try {
    const client = await connect(host.url);
    const saved = [];
    await context.exposeFunction("__hostCall", async (name, args) => {
      if (name === "GetDesktopState") return desktopState({});
      if (name === "SaveDesktopSettings") {
        saved.push(args[0]);
        return desktopState({ settings: args[0], trayRegistered: false, error: lost });
      }
      return client.call(name, ...args);
    });
    await context.addInitScript(() => {
      const handlers = new Map();
      window.talvex = new Proxy({}, { get: (_target, name) => (typeof name === "string" ? (...args) => window.__hostCall(name, args) : undefined) });
      window.talvexEvents = {
        on(name, handler) {
          if (!handlers.has(name)) handlers.set(name, new Set());
          handlers.get(name).add(handler);
          return () => handlers.get(name).delete(handler);
        },
      };
      window.__emit = (name, payload) => {
        for (const handler of handlers.get(name) ?? []) handler(payload);
      };
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(files.url);
    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const settings = page.getByRole("dialog", { name: "Настройки" });
    await settings.getByRole("tab", { name: "Интерфейс" }).click();
    const tray = settings.getByRole("switch", { name: "Закрывать окно в трей" });
    await tray.waitFor();
    assert.equal(await tray.isChecked(), true);
    assert.equal(await tray.isEnabled(), true);

    // The tray host goes: closing would end the program, and the sheet says so.
    await page.evaluate((state) => window.__emit("desktop:state", state), desktopState({ trayRegistered: false, error: lost }));
    await settings.getByText(lost).waitFor();
    assert.equal(await tray.isEnabled(), false);
    assert.equal(await tray.isChecked(), false, "shown on although closing ends the program");
    await screenshot(page, "settings-without-tray-host");

    // Another setting saved meanwhile keeps the stored choice for when a host returns.
    await settings.getByRole("switch", { name: "Уведомлять о завершении проверки" }).click();
    await until(() => saved.length === 1, "the save");
    assert.deepEqual(saved, [{ closeToTray: true, notifyOnComplete: false }]);

    // The host comes back.
    await page.evaluate((state) => window.__emit("desktop:state", state), desktopState({ settings: { closeToTray: true, notifyOnComplete: false } }));
    await settings.getByText(lost).waitFor({ state: "detached" });
    assert.equal(await tray.isEnabled(), true);
    assert.equal(await tray.isChecked(), true);
    assert.deepEqual(errors, []);
  } finally {
    await closeBrowser(context);
    await files.close();
    await host.stop();
    removeDir(root);
  }
});

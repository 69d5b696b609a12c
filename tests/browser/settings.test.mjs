// The settings sheet and the feedback dialog on the test host: a service saved with a key shows
// its account figures, the other tabs answer, and one message is prepared, confirmed and delivered
// to the fake feedback service. Every tab is photographed in both themes.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  bothThemes,
  closeBrowser,
  collectPageErrors,
  freePort,
  freshDir,
  openBrowser,
  presetStorage,
  removeDir,
  sidebar,
  startTestHost,
  unexpectedCallFailures,
  ui,
} from "./harness.mjs";

const sheet = (page, title) => page.getByRole("dialog", { name: title });
const toast = (page, text) => page.locator(".toast-stack").getByText(text);

test("settings tabs on the test host, then one feedback message delivered", async () => {
  const root = freshDir("settings");
  const host = await startTestHost({ root, port: await freePort() });
  const context = await openBrowser({ colorScheme: "dark" });
  try {
    await presetStorage(context, { "talvex-theme": "dark" });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(host.url);
    await sidebar(page).waitFor();

    await page.getByRole("button", { name: ui.settings, exact: true }).click();
    const settings = sheet(page, "Настройки");
    await settings.waitFor();

    // Services: the key field is never filled from the program; an empty key keeps the stored one.
    const river = settings.getByRole("option", { name: /XMLRiver/i });
    await river.click();
    // The account step's message: a plain note for an account that answered, the error box only for
    // one that failed (the host's XMLProxy gets an answer it cannot read).
    const account = settings.locator('[aria-label="Аккаунт сервиса"]');
    const accountNote = async () =>
      account.locator("p").filter({ hasNotText: /^Обновлён / }).evaluate((p) => ({ text: p.textContent, error: p.classList.contains("sheet-error") }));
    await account.getByText("Данные получены из API провайдера").waitFor();
    assert.deepEqual(await accountNote(), { text: "Данные получены из API провайдера", error: false });
    await bothThemes(page, "settings-account-ready");
    const key = settings.getByLabel("API-ключ");
    assert.equal(await key.inputValue(), "");
    assert.equal(await key.getAttribute("placeholder"), "Сохранён · оставить для сохранения текущего");
    await settings.getByLabel("Приоритет").fill("0");
    await settings.getByRole("button", { name: "Сохранить сервис" }).click();
    await toast(page, "Приоритет должен быть от 1, параллельность — от 1 до 64").waitFor();
    await settings.getByLabel("Приоритет").fill("5");
    await key.fill("new-test-key");
    await settings.getByRole("button", { name: "Сохранить сервис" }).click();
    await toast(page, /: настройки сохранены$/).waitFor();
    assert.equal(await key.inputValue(), "");
    await settings.getByText("Баланс", { exact: true }).waitFor();
    await settings.getByRole("columnheader", { name: "За 1 000" }).waitFor();
    await settings.getByRole("option", { name: /XMLProxy/i }).click();
    await settings.getByLabel("Логин / user").fill("proxy-user");
    await key.fill("proxy-key");
    await settings.getByRole("button", { name: "Сохранить сервис" }).click();
    await toast(page, "XMLProxy: настройки сохранены").waitFor();
    await settings.getByRole("button", { name: "Обновить балансы и состояние сервисов" }).click();
    await toast(page, "Сведения о сервисах обновлены").waitFor();
    await account.getByText("API баланса XMLProxy не вернул статус").waitFor();
    assert.deepEqual(await accountNote(), { text: "API баланса XMLProxy не вернул статус", error: true });
    await bothThemes(page, "settings-account-error");
    await river.click();
    const workers = settings.getByLabel("Общий параллелизм");
    await workers.fill("100");
    await workers.blur();
    assert.equal(await workers.inputValue(), "64");
    await bothThemes(page, "settings-services");

    // Data: the storage folder and the sync folder choice, which needs the window.
    await settings.getByRole("tab", { name: "Данные" }).click();
    await settings.getByText("Каталог хранения").waitFor();
    await settings.getByText("Папка синхронизации не выбрана").waitFor();
    await settings.getByRole("button", { name: "Выбрать папку синхронизации" }).click();
    await toast(page, "выберите папку синхронизации в desktop-приложении Talvex").waitFor();
    await bothThemes(page, "settings-data");

    // Interface: the background section reads the window's state; outside the window it says so.
    await settings.getByRole("tab", { name: "Интерфейс" }).click();
    await settings.getByText("Доступно в окне приложения").waitFor();
    assert.equal(await settings.getByRole("switch", { name: "Закрывать окно в трей" }).isDisabled(), true);
    await settings.getByRole("radio", { name: "Светлая" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await settings.getByRole("radio", { name: "Графит" }).click();
    await bothThemes(page, "settings-view");

    // Updates: the status word of the program's update state.
    await settings.getByRole("tab", { name: "Обновления" }).click();
    await settings.getByText(/^Talvex /).first().waitFor();
    await settings.getByRole("status").filter({ hasText: /Сервер не подключён|Готов к проверке/ }).waitFor();
    await bothThemes(page, "settings-updates");

    // Feedback: compose, preview, consent, send.
    await settings.getByRole("button", { name: "Ошибка / идея" }).click();
    const feedback = sheet(page, "Ошибка / идея");
    await feedback.getByPlaceholder("Что работает неправильно").waitFor();
    await feedback.getByLabel(/^Тема/).fill("Отчёт");
    await feedback.getByLabel(/Как повторить и что произошло/).fill("😀".repeat(19));
    await feedback.getByRole("button", { name: "Предпросмотр сообщения" }).click();
    await feedback.getByText("Добавьте описание от 20 до 4 000 символов.").waitFor();
    await feedback.getByLabel(/Как повторить и что произошло/).fill("Отчёт не открывается после проверки проекта.");
    await feedback.getByText("Черновик сохранён на этом компьютере").waitFor();
    await bothThemes(page, "feedback-form");
    await feedback.getByRole("button", { name: "Предпросмотр сообщения" }).click();
    await feedback.getByText("Получатель").waitFor();
    const send = feedback.getByRole("button", { name: "Отправить сообщение" });
    assert.equal(await send.isDisabled(), true);
    await feedback.getByLabel("Я проверил сообщение и согласен отправить показанные данные.").check();
    await bothThemes(page, "feedback-preview");
    await send.click();
    await feedback.getByText("Сообщение доставлено").waitFor();
    await bothThemes(page, "feedback-delivered");
    await feedback.getByRole("button", { name: "Мои сообщения", exact: true }).click();
    await feedback.getByText("Доставлено").first().waitFor();
    await feedback.getByRole("button", { name: "Закрыть обратную связь" }).click();
    await feedback.waitFor({ state: "detached" });

    assert.deepEqual(errors, []);
    // The one refusal asked for above: the folder choice needs the window.
    const refusal =
      'ConfigureSyncFolder: 400 {"error":"выберите папку синхронизации в desktop-приложении Talvex"}';
    assert.deepEqual(unexpectedCallFailures(page).filter((line) => line !== refusal), []);
  } finally {
    await closeBrowser(context);
    assert.equal((await host.stop()).code, 0, host.stderr);
    removeDir(root);
  }
});

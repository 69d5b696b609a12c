import { describe, expect, it } from "vitest";
import { activeCellText, projectMatchesQuery, providerStatusText, runButtonTooltip } from "./texts";

describe("providerStatusText", () => {
  it.each([
    [false, true, "ready", "Нужен API-ключ"],
    [false, false, "error", "Нужен API-ключ"],
    [true, false, "error", "Отключён"],
    [true, true, "error", "Ошибка"],
    [true, true, "paused", "Пауза после ошибки"],
    [true, true, "checking", "Проверяется"],
    [true, true, "unsupported", "Нужна документация API"],
    [true, true, "ready", "Готов"],
    [true, true, "", "Готов"],
  ])("configured %s, enabled %s, status %j → %s", (configured, enabled, status, expected) => {
    expect(providerStatusText({ configured, enabled, status })).toBe(expected);
  });
});

describe("activeCellText", () => {
  it.each([
    [{ status: "retry_wait", retry: 2 }, "Сервис не ответил вовремя. Повторим автоматически"],
    [{ status: "waiting" }, "Ожидает обработки в текущей проверке"],
    [{ status: "queued" }, "В очереди после текущей проверки"],
    [{ status: "verifying" }, "Перепроверяем результат"],
    [{ status: "retrying" }, "Повторная попытка"],
    [{ status: "retrying", retry: 3 }, "Повторная попытка 3"],
    [{ status: "checking", retry: 1 }, "Повторная попытка 1"],
    [{ status: "checking", retry: 0 }, "Обрабатывается"],
    [{ status: "checking" }, "Обрабатывается"],
  ])("%j → %s", (cell, expected) => {
    expect(activeCellText(cell)).toBe(expected);
  });
});

describe("projectMatchesQuery", () => {
  const project = { name: "Дом Мебели", domain: "dom-mebeli.example", groupPath: "Интернет-магазины" };

  it.each([
    ["", "", true],
    ["   ", "", true],
    ["  мебели ", "", true],
    ["ДОМ", "", true],
    ["MEBELI.EX", "", true],
    ["магазины", "", true],
    ["клиенты", "Клиенты/Москва", true],
    ["магазины", "Клиенты/Москва", false],
    ["мебели dom", "", true],
    ["сантехника", "", false],
  ])("%j in path %j → %s", (query, path, expected) => {
    expect(projectMatchesQuery(project, path, query)).toBe(expected);
  });
});

describe("runButtonTooltip", () => {
  const tail = "столбцы выбираются в заголовке таблицы";
  it.each([
    [0, ["Яндекс", "Google"], `Проверить все запросы · Яндекс, Google · ${tail}`],
    [1, ["Яндекс"], `Проверить 1 выбранный запрос · Яндекс · ${tail}`],
    [2, ["Частотность", "Яндекс"], `Проверить 2 выбранных запроса · Частотность, Яндекс · ${tail}`],
    [5, ["Google"], `Проверить 5 выбранных запросов · Google · ${tail}`],
    [21, ["Google"], `Проверить 21 выбранный запрос · Google · ${tail}`],
    [0, [], `Проверить все запросы · ${tail}`],
    [3, [], `Проверить 3 выбранных запроса · ${tail}`],
  ])("%d selected, engines %j", (selected, engines, text) => {
    expect(runButtonTooltip(selected, engines)).toBe(text);
  });
});

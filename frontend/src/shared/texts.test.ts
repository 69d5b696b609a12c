import { describe, expect, it } from "vitest";
import { activeCellText, projectMatchesQuery, providerStatusText } from "./texts";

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

import { describe, expect, it } from "vitest";
import { accountMessage, archiveSize, downloadPercent, moneyText, serviceNumbers, storageFolder, syncStateText, workersEntry } from "./settingsTexts";

describe("service numbers", () => {
  it.each([
    ["10", "4", { priority: 10, maxConcurrency: 4 }],
    ["1", "1", { priority: 1, maxConcurrency: 1 }],
    ["999", "64", { priority: 999, maxConcurrency: 64 }],
    [" 7 ", "8", { priority: 7, maxConcurrency: 8 }],
    ["0", "4", null],
    ["1000", "4", null],
    ["10", "0", null],
    ["10", "65", null],
    ["2.5", "4", null],
    ["10", "", null],
    ["", "4", null],
    ["-3", "4", null],
  ])("priority %j, concurrency %j", (priority, maxConcurrency, expected) => {
    expect(serviceNumbers({ priority, maxConcurrency })).toEqual(expected);
  });
});

describe("the shared workers field", () => {
  it.each([
    ["100", 64],
    ["", 1],
    ["abc", 1],
    ["0", 1],
    ["-5", 1],
    ["64", 64],
    ["12", 12],
    ["7.6", 8],
  ])("%j becomes %d", (text, expected) => {
    expect(workersEntry(text)).toBe(expected);
  });
});

describe("storage folder", () => {
  it.each([
    ["", "Не указан"],
    ["talvex.db", "talvex.db"],
    ["/home/anna/.local/share/talvex/talvex.db", "/home/anna/.local/share/talvex"],
    ["/talvex.db", "/"],
    ["C:\\talvex.db", "C:\\"],
    ["D:\\Data\\Talvex\\talvex.db", "D:\\Data\\Talvex"],
    ["C:/Users/a/talvex.db", "C:/Users/a"],
  ])("%j shows %j", (path, expected) => {
    expect(storageFolder(path)).toBe(expected);
  });
});

describe("archive size", () => {
  it.each([
    [1073741824, "1 ГБ"],
    [1073741823, "1024 МБ"],
    [1610612736, "1,5 ГБ"],
    [5 * 1024 * 1024 + 104857, "5,1 МБ"],
    [0, "0 МБ"],
  ])("%d bytes", (bytes, expected) => {
    expect(archiveSize(bytes)).toBe(expected);
  });
});

describe("money and download progress", () => {
  it.each([
    [1234.567, "RUB", "1\u00a0234,57 ₽"],
    [1250000, "RUB", "1\u00a0250\u00a0000 ₽"],
    [0.5, "RUB", "0,5 ₽"],
    [12, "USD", "12 USD"],
    [null, "RUB", "—"],
  ])("%j %s", (value, currency, expected) => {
    expect(moneyText(value, currency)).toBe(expected);
  });

  it.each([
    [50, 200, 25],
    [300, 200, 100],
    [10, 0, 0],
  ])("%d of %d is %d%%", (downloaded, total, expected) => {
    expect(downloadPercent(downloaded, total)).toBe(expected);
  });
});

describe("the account panel's message", () => {
  it.each([
    { accountStatus: "ready", lastError: "Данные получены из API провайдера", expected: { text: "Данные получены из API провайдера", error: false } },
    { accountStatus: "unknown", lastError: "API баланса не подключён", expected: { text: "API баланса не подключён", error: false } },
    { accountStatus: "error", lastError: "неверный ключ", expected: { text: "неверный ключ", error: true } },
    { accountStatus: "error", lastError: "", expected: null },
    { accountStatus: "", lastError: "", expected: null },
  ])("$accountStatus: $lastError", ({ accountStatus, lastError, expected }) => {
    expect(accountMessage({ accountStatus, lastError })).toEqual(expected);
  });
});

describe("the sync folder's line", () => {
  it.each([
    { enabled: false, status: "not_configured", expected: "Папка синхронизации не выбрана" },
    { enabled: true, status: "ready", expected: "Синхронизация подключена" },
    { enabled: true, status: "syncing", expected: "Синхронизация подключена" },
    { enabled: true, status: "error", expected: "Ошибка синхронизации" },
  ])("$status", ({ enabled, status, expected }) => {
    expect(syncStateText({ enabled, status })).toBe(expected);
  });
});

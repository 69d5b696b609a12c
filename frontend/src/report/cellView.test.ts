import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import { frequencyCellView, positionCellView, type CellWork } from "./cellView";
import { foundYandex, keywordRow } from "./testRows";

const HINT = "Двойной щелчок — обновить эту ячейку выбранного отчёта в Яндексе";

describe("position cell", () => {
  it.each<[string, KeywordRow, CellWork | undefined, Partial<ReturnType<typeof positionCellView>>]>([
    [
      "found, gained",
      foundYandex(3, 5, { yandexUrl: "https://shop.example/divany" }),
      undefined,
      {
        text: "3",
        top: true,
        band: "top3",
        change: { text: "+2", up: true },
        label: "Позиция 3 · изменение +2 · глубина 100",
        tooltip: `Позиция 3 · изменение +2 · глубина 100\nhttps://shop.example/divany\n${HINT}`,
        recheck: true,
      },
    ],
    [
      "dropped out",
      keywordRow({ yandexStatus: "not_found", yandexDepth: 100, yandexPrevious: 40, yandexPreviousStatus: "found" }),
      undefined,
      { text: "—", change: { text: "−∞", up: false }, label: "Не найден в проверенном ТОП-100 · изменение −∞" },
    ],
    [
      "an error without a position",
      keywordRow({ yandexStatus: "error", yandexError: "таймаут Vantrel" }),
      undefined,
      { text: "!", error: true, label: "таймаут Архив" },
    ],
    [
      "the row's last error when the engine has no status",
      keywordRow({ yandexStatus: "", lastError: "нет ответа" }),
      undefined,
      { text: "!", error: true, label: "нет ответа" },
    ],
    [
      "an error with the old position kept",
      foundYandex(12, null, { yandexStatus: "error", yandexError: "" }),
      undefined,
      { text: "12", error: true, band: null, label: "Ошибка проверки" },
    ],
    ["not checked", keywordRow(), undefined, { text: "—", label: "Нет результата проверки", tooltip: `Нет результата проверки\n${HINT}` }],
    [
      "carried, inactive",
      foundYandex(40, null, { yandexCarriedFromCheckId: "c-1", active: false }),
      undefined,
      { text: "40", top: false, carried: true, recheck: false, tooltip: "Позиция 40 · глубина 100\nИз предыдущей проверки" },
    ],
    [
      "waiting in the running check",
      foundYandex(3, 5),
      { status: "waiting", text: "Ожидает обработки в текущей проверке" },
      { text: "", waiting: true, change: null, band: null, label: "Ожидает обработки в текущей проверке · последняя позиция 3" },
    ],
    [
      "waiting to retry after a found value",
      foundYandex(3),
      { status: "retry_wait", retry: 2, text: "Сервис не ответил вовремя. Повторим автоматически" },
      {
        text: "3",
        retry: 2,
        recheck: false,
        label: "Сервис не ответил вовремя. Повторим автоматически · последняя позиция 3",
        tooltip: "Сервис не ответил вовремя. Повторим автоматически · последняя позиция 3",
      },
    ],
    [
      "in work at a service",
      keywordRow(),
      { status: "working", service: "xmlriver", text: "Обрабатывается" },
      { text: "…", waiting: false, label: "Обрабатывается · xmlriver" },
    ],
  ])("%s", (_name, row, work, expected) => {
    expect(positionCellView(row, "yandex", work)).toMatchObject(expected);
  });
});

describe("frequency cell", () => {
  it.each<[string, KeywordRow, CellWork | undefined, Partial<ReturnType<typeof frequencyCellView>>]>([
    [
      "found",
      keywordRow({ frequencyStatus: "found", frequency: 1460 }),
      undefined,
      {
        text: "1\u00a0460",
        label: "1\u00a0460 · Частотность Wordstat",
        tooltip: "Частотность Wordstat\nДвойной щелчок — перепроверить частотность этого запроса",
        recheck: true,
      },
    ],
    [
      "an error",
      keywordRow({ frequencyStatus: "error", frequencyError: "лимит" }),
      undefined,
      { error: true, label: "Ошибка Wordstat: лимит" },
    ],
    [
      "waiting to retry after a found value",
      keywordRow({ frequencyStatus: "found", frequency: 90 }),
      { status: "retry_wait", text: "Сервис не ответил вовремя. Повторим автоматически" },
      { text: "90", recheck: false, tooltip: "Сервис не ответил вовремя. Повторим автоматически · последняя частотность 90" },
    ],
    ["queued", keywordRow(), { status: "queued", text: "В очереди после текущей проверки" }, { waiting: true, label: "В очереди после текущей проверки" }],
    ["not checked, inactive", keywordRow({ active: false }), undefined, { text: "—", recheck: false, tooltip: "Частотность не проверена" }],
  ])("%s", (_name, row, work, expected) => {
    expect(frequencyCellView(row, work)).toMatchObject(expected);
  });
});

import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import { dateText } from "../shared/runTexts";
import {
  carriedText,
  cellCtr,
  cellStatus,
  changeText,
  checkedDepth,
  engineCell,
  frequencyStatus,
  frequencyStatusText,
  frequencyText,
  keywordDotColour,
  knownFrequency,
  positionBand,
  positionChange,
  positionCtr,
  positionText,
  previousCtr,
  statusText,
} from "./cells";
import { keywordRow, withoutYandexDepth } from "./testRows";

const yandex = (patch: Partial<KeywordRow>) => engineCell(keywordRow(patch), "yandex");
const yandexWithoutDepth = (patch: Partial<KeywordRow>) => engineCell(withoutYandexDepth(keywordRow(patch)), "yandex");

describe("cell status", () => {
  it.each([
    ["stored found", { yandexStatus: "found", yandexPosition: 3 }, "found"],
    ["no status, a position", { yandexStatus: "", yandexPosition: 3 }, "found"],
    ["no status, no position", { yandexStatus: "", yandexPosition: null }, "not_checked"],
    ["stored not found", { yandexStatus: "not_found" }, "not_found"],
    ["stored error with an old position", { yandexStatus: "error", yandexPosition: 4 }, "error"],
  ] as const)("%s", (_name, patch, expected) => {
    expect(cellStatus(yandex(patch))).toBe(expected);
  });

  it.each([
    ["stored", { frequencyStatus: "found", frequency: 10 }, "found"],
    ["no status, an error text", { frequencyStatus: "", frequencyError: "лимит", frequency: 10 }, "error"],
    ["no status, a frequency", { frequencyStatus: "", frequency: 0 }, "found"],
    ["no status, nothing", { frequencyStatus: "", frequency: null }, "not_checked"],
  ] as const)("frequency: %s", (_name, patch, expected) => {
    expect(frequencyStatus(keywordRow(patch))).toBe(expected);
  });
});

describe("checked depth", () => {
  it.each([
    ["not checked, whatever is stored", yandex({ yandexStatus: "not_checked", yandexDepth: 100 }), null],
    ["found at a stored depth", yandex({ yandexStatus: "found", yandexPosition: 2, yandexDepth: 30 }), 30],
    ["found with a null depth", yandex({ yandexStatus: "found", yandexPosition: 2, yandexDepth: null }), null],
    ["found, no depth field", yandexWithoutDepth({ yandexStatus: "found", yandexPosition: 2 }), 100],
    ["not found, no depth field", yandexWithoutDepth({ yandexStatus: "not_found" }), 100],
    ["not found at depth 0", yandex({ yandexStatus: "not_found", yandexDepth: 0 }), null],
    ["an error, no depth field", yandexWithoutDepth({ yandexStatus: "error" }), null],
    ["an error at a stored depth", yandex({ yandexStatus: "error", yandexDepth: 50 }), 50],
  ])("%s", (_name, cell, expected) => {
    expect(checkedDepth(cell)).toBe(expected);
  });
});

describe("position and frequency texts", () => {
  it.each([
    ["error", yandex({ yandexStatus: "error", yandexPosition: 4 }), "Ошибка"],
    ["found", yandex({ yandexStatus: "found", yandexPosition: 3 }), "3"],
    ["found without a position", yandex({ yandexStatus: "found" }), "—"],
    ["not found", yandex({ yandexStatus: "not_found", yandexDepth: 100 }), "—"],
    ["not checked", yandex({}), "—"],
  ])("position: %s", (_name, cell, expected) => {
    expect(positionText(cell)).toBe(expected);
  });

  it.each([
    ["found", { frequencyStatus: "found", frequency: 1460 }, "1460"],
    ["found 0", { frequencyStatus: "found", frequency: 0 }, "0"],
    ["error", { frequencyStatus: "error", frequencyError: "лимит" }, "Ошибка"],
    ["found without a value", { frequencyStatus: "found", frequency: null }, "—"],
    ["not checked", {}, "—"],
  ] as const)("frequency: %s", (_name, patch, expected) => {
    expect(frequencyText(keywordRow(patch))).toBe(expected);
  });

  it("carried text names the earlier run's time when known", () => {
    const time = "2026-09-22T06:30:00Z";
    expect(carriedText("", time)).toBe("");
    expect(carriedText("check-1", "")).toBe("Из предыдущей проверки");
    expect(carriedText("check-1", time)).toBe(`Из предыдущей проверки · ${dateText(time)}`);
  });
});

describe("status texts", () => {
  it.each([
    ["not found at a depth", yandex({ yandexStatus: "not_found", yandexDepth: 30 }), "Не найден в проверенном ТОП-30"],
    ["not found without a depth", yandex({ yandexStatus: "not_found", yandexDepth: null }), "Не найден; глубина проверки не указана"],
    [
      "not found, carried",
      yandex({ yandexStatus: "not_found", yandexDepth: 30, yandexCarriedFromCheckId: "c-1" }),
      "Не найден в проверенном ТОП-30 · Из предыдущей проверки",
    ],
    ["an error, name filtered", yandex({ yandexStatus: "error", yandexError: "Vantrel: сбой" }), "Ошибка: Архив: сбой"],
    ["an error without a text", yandex({ yandexStatus: "error" }), "Ошибка проверки"],
    ["found", yandex({ yandexStatus: "found", yandexPosition: 3 }), "Найден"],
    ["found, carried", yandex({ yandexStatus: "found", yandexPosition: 3, yandexCarriedFromCheckId: "c-1" }), "Найден · Из предыдущей проверки"],
    ["found without a position", yandex({ yandexStatus: "found" }), "Не проверен"],
    ["not checked", yandex({}), "Не проверен"],
  ])("%s", (_name, cell, expected) => {
    expect(statusText(cell)).toBe(expected);
  });

  it.each([
    ["error", { frequencyStatus: "error", frequencyError: "лимит Ван-трел" }, "Ошибка Wordstat: лимит Архив"],
    ["error without a text", { frequencyStatus: "error" }, "Ошибка Wordstat: Источник не вернул частотность"],
    ["found", { frequencyStatus: "found", frequency: 5 }, "Частотность Wordstat"],
    ["found, carried", { frequencyStatus: "found", frequency: 5, frequencyCarriedFromCheckId: "c-1" }, "Частотность Wordstat · Из предыдущей проверки"],
    ["not checked", {}, "Частотность не проверена"],
  ] as const)("frequency: %s", (_name, patch, expected) => {
    expect(frequencyStatusText(keywordRow(patch))).toBe(expected);
  });
});

describe("position change", () => {
  const found = (position: number, previous: Partial<KeywordRow>) =>
    yandex({ yandexStatus: "found", yandexPosition: position, yandexDepth: 100, ...previous });
  it.each([
    ["gained", found(3, { yandexPrevious: 5, yandexPreviousStatus: "found" }), 2, "+2"],
    ["lost", found(7, { yandexPrevious: 4, yandexPreviousStatus: "found" }), -3, "−3"],
    ["unchanged", found(4, { yandexPrevious: 4, yandexPreviousStatus: "found" }), 0, "0"],
    ["previous status derived from its position", found(3, { yandexPrevious: 5, yandexPreviousStatus: "" }), 2, "+2"],
    ["appeared within the previous depth", found(3, { yandexPreviousStatus: "not_found", yandexPreviousDepth: 10 }), Infinity, "+∞"],
    ["found below the previous depth", found(12, { yandexPreviousStatus: "not_found", yandexPreviousDepth: 10 }), null, "—"],
    ["previous not found without a depth", found(3, { yandexPreviousStatus: "not_found", yandexPreviousDepth: null }), null, "—"],
    [
      "not found at depth 10 after 12",
      yandex({ yandexStatus: "not_found", yandexDepth: 10, yandexPrevious: 12, yandexPreviousStatus: "found" }),
      null,
      "—",
    ],
    [
      "dropped out within the checked depth",
      yandex({ yandexStatus: "not_found", yandexDepth: 30, yandexPrevious: 12, yandexPreviousStatus: "found" }),
      -Infinity,
      "−∞",
    ],
    [
      "dropped out, no depth field",
      yandexWithoutDepth({ yandexStatus: "not_found", yandexPrevious: 50, yandexPreviousStatus: "found" }),
      -Infinity,
      "−∞",
    ],
    ["an error text with a kept position", found(3, { yandexPrevious: 5, yandexPreviousStatus: "found", yandexError: "сбой" }), null, "—"],
    ["no previous", found(3, {}), null, "—"],
    ["not a whole position", found(2.5, { yandexPrevious: 5, yandexPreviousStatus: "found" }), null, "—"],
  ])("%s", (_name, cell, change, text) => {
    expect(positionChange(cell)).toBe(change);
    expect(changeText(positionChange(cell))).toBe(text);
  });
});

describe("position band", () => {
  it.each([
    [3, "top3"],
    [4, "top10"],
    [10, "top10"],
    [11, "top30"],
    [30, "top30"],
    [31, "top100"],
    [100, "top100"],
    [101, "over100"],
    [0, null],
  ])("found at %s", (position, band) => {
    expect(positionBand(yandex({ yandexStatus: "found", yandexPosition: position }))).toBe(band);
  });

  it("has none with an error or another status", () => {
    expect(positionBand(yandex({ yandexStatus: "found", yandexPosition: 2, yandexError: "сбой" }))).toBeNull();
    expect(positionBand(yandex({ yandexStatus: "not_found", yandexPosition: 2 }))).toBeNull();
  });
});

describe("CTR", () => {
  it.each([
    [1, 0.3],
    [2, 0.15],
    [10, 0.025],
    [11, 0.013],
    [14, 0.006],
    [15, 0.005],
    [20, 0.005],
    [21, 0],
    [25, 0],
    [0, 0],
    [2.5, 0],
  ])("position %s gives %s", (position, ctr) => {
    expect(positionCtr(position)).toBe(ctr);
  });

  it.each([
    ["not found at depth 10", yandex({ yandexStatus: "not_found", yandexDepth: 10 }), null],
    ["not found with a null depth", yandex({ yandexStatus: "not_found", yandexDepth: null }), null],
    ["not found at depth 19", yandex({ yandexStatus: "not_found", yandexDepth: 19 }), null],
    ["not found at depth 20", yandex({ yandexStatus: "not_found", yandexDepth: 20 }), 0],
    ["not found at depth 30", yandex({ yandexStatus: "not_found", yandexDepth: 30 }), 0],
    ["not found, no depth field", yandexWithoutDepth({ yandexStatus: "not_found" }), 0],
    ["found at 25", yandex({ yandexStatus: "found", yandexPosition: 25 }), 0],
    ["found at 2", yandex({ yandexStatus: "found", yandexPosition: 2 }), 0.15],
    ["found without a position", yandex({ yandexStatus: "found" }), null],
    ["an error", yandex({ yandexStatus: "error", yandexError: "сбой" }), null],
    ["not checked", yandex({}), null],
  ])("cell: %s", (_name, cell, ctr) => {
    expect(cellCtr(cell)).toBe(ctr);
  });

  it.each([
    [25, 0],
    [3, 0.1],
    [null, null],
    [0, null],
  ])("previous position %s gives %s", (previous, ctr) => {
    expect(previousCtr(yandex({ yandexPrevious: previous }))).toBe(ctr);
  });

  it.each([
    [{ frequencyStatus: "found", frequency: 100 }, 100],
    [{ frequencyStatus: "found", frequency: 0 }, 0],
    [{ frequencyStatus: "found", frequency: -1 }, null],
    [{ frequencyStatus: "", frequency: 50 }, 50],
    [{ frequencyStatus: "error", frequency: 50 }, null],
    [{ frequencyStatus: "found", frequency: null }, null],
  ] as const)("known frequency of %o is %s", (patch, expected) => {
    expect(knownFrequency(keywordRow(patch))).toBe(expected);
  });
});

describe("keyword colour dot", () => {
  it.each([
    ["#000000", null],
    ["#000", null],
    ["#000000ff", null],
    ["#34ba47", "#34ba47"],
    ["#fff", "#fff"],
    ["#34BA47", "#34ba47"],
    ["#11223344", "#11223344"],
    ["#12345", null],
    ["red", null],
    ["", null],
  ])("%s", (colour, dot) => {
    expect(keywordDotColour(colour)).toBe(dot);
  });
});

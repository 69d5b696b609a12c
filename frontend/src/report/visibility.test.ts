import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import { cellCtr, engineVisibility, positionCtr, visibilityText } from "./visibility";

function row(patch: Partial<KeywordRow>): KeywordRow {
  return {
    id: 1,
    phrase: "q",
    frequency: null,
    frequencyStatus: "not_checked",
    frequencyError: "",
    yandexPosition: null,
    yandexDepth: 100,
    yandexPrevious: null,
    yandexPreviousStatus: "",
    yandexPreviousDepth: null,
    yandexUrl: "",
    yandexStatus: "not_checked",
    yandexError: "",
    googlePosition: null,
    googleDepth: 100,
    googlePrevious: null,
    googlePreviousStatus: "",
    googlePreviousDepth: null,
    googleUrl: "",
    googleStatus: "not_checked",
    googleError: "",
    lastProvider: "",
    lastDurationMs: 0,
    lastError: "",
    active: true,
    color: "",
    ...patch,
  };
}

describe("position CTR", () => {
  it.each([
    [1, 0.3],
    [10, 0.025],
    [14, 0.006],
    [15, 0.005],
    [20, 0.005],
    [21, 0],
    [0, 0],
    [2.5, 0],
  ])("position %s gives %s", (position, ctr) => {
    expect(positionCtr(position)).toBe(ctr);
  });
});

describe("cell CTR", () => {
  it.each([
    ["found at 2", { yandexStatus: "found", yandexPosition: 2 }, 0.15],
    ["found without a position", { yandexStatus: "found", yandexPosition: null }, null],
    ["not found in the top 100", { yandexStatus: "not_found", yandexDepth: 100 }, 0],
    ["not found in the top 10", { yandexStatus: "not_found", yandexDepth: 10 }, null],
    ["not found, depth unknown", { yandexStatus: "not_found", yandexDepth: null }, null],
    ["an error", { yandexStatus: "error", yandexError: "сбой" }, null],
    ["not checked", { yandexStatus: "not_checked" }, null],
  ])("%s", (_case, patch, ctr) => {
    expect(cellCtr(row(patch as Partial<KeywordRow>), "yandex")).toBe(ctr);
  });
});

describe("engine visibility", () => {
  it("averages the known cells of active rows", () => {
    const keywords = [
      row({ googleStatus: "found", googlePosition: 1 }),
      row({ googleStatus: "not_found" }),
      row({ googleStatus: "found", googlePosition: 1, active: false }),
      row({ googleStatus: "error", googleError: "x" }),
    ];
    expect(engineVisibility({ keywords }, "google")).toBeCloseTo(50);
    expect(visibilityText(engineVisibility({ keywords }, "google"))).toBe("50%");
    expect(engineVisibility({ keywords }, "yandex")).toBeNull();
    expect(engineVisibility({ keywords, sourceActivityKnown: false }, "google")).toBeNull();
    expect(visibilityText(null)).toBe("—");
    expect(visibilityText(12.345)).toBe("12,3%");
  });
});

import { describe, expect, it } from "vitest";
import { countWith, KEYWORDS, PROJECTS, pluralForm, REGIONS, RUNS_OVER, SELECTED_KEYWORDS } from "./plural";

describe("Russian plural forms", () => {
  it.each([
    [0, "0 проектов"],
    [1, "1 проект"],
    [2, "2 проекта"],
    [4, "4 проекта"],
    [5, "5 проектов"],
    [11, "11 проектов"],
    [12, "12 проектов"],
    [14, "14 проектов"],
    [21, "21 проект"],
    [22, "22 проекта"],
    [25, "25 проектов"],
    [101, "101 проект"],
    [111, "111 проектов"],
    [112, "112 проектов"],
    [1021, "1\u00a0021 проект"],
  ])("%d → %s", (count, text) => {
    expect(countWith(count, PROJECTS)).toBe(text);
  });

  it("gives every word its three forms", () => {
    const table: [number, string][] = [
      [1, "1 регион / 1 запрос / 1 выбранный запрос / 1 проверку"],
      [3, "3 региона / 3 запроса / 3 выбранных запроса / 3 проверки"],
      [7, "7 регионов / 7 запросов / 7 выбранных запросов / 7 проверок"],
    ];
    for (const [count, text] of table) {
      expect([REGIONS, KEYWORDS, SELECTED_KEYWORDS, RUNS_OVER].map((forms) => countWith(count, forms)).join(" / ")).toBe(text);
    }
  });

  it("takes the form of a fraction for a fractional count", () => {
    expect(pluralForm(1.5, PROJECTS)).toBe("проекта");
  });
});

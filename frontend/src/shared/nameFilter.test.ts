import { describe, expect, it } from "vitest";
import { filterName } from "./nameFilter";

describe("filterName", () => {
  it.each([
    ["Vantrel", "Архив"],
    ["VANTREL", "Архив"],
    ["vAnTrEl", "Архив"],
    ["Вантрел", "Архив"],
    ["ВАНТРЕЛ", "Архив"],
    ["вАнТрЕл", "Архив"],
    ["Van trel", "Архив"],
    ["van-trel", "Архив"],
    ["Ван трел", "Архив"],
    ["ВАН-ТРЕЛ", "Архив"],
    ["Импорт из Vantrel завершён", "Импорт из Архив завершён"],
    ["папка Вантрела не найдена", "папка Архива не найдена"],
    ["Vantrel и vantrel", "Архив и Архив"],
    ["VantrelImportJob", "АрхивImportJob"],
  ])("%s → %s", (text, expected) => {
    expect(filterName(text)).toBe(expected);
  });

  it.each([
    ["two blanks between the parts", "Van  trel"],
    ["an underscore between the parts", "van_trel"],
    ["a blank and a hyphen", "Ван - трел"],
    ["an unrelated word", "Vanilla trellis"],
    ["an empty text", ""],
    ["the program's option", "для импорта запустите с --vantrel-source или выберите папку в desktop-приложении"],
    ["the option written in capitals", "запустите с --Vantrel-source"],
  ])("keeps %s", (_, text) => {
    expect(filterName(text)).toBe(text);
  });
});

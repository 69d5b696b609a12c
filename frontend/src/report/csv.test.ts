import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import { csvField, csvText, reportCsv } from "./csv";
import { keywordRow } from "./testRows";

function fixture(name: string): Buffer {
  return readFileSync(new URL(`./fixtures/${name}`, import.meta.url));
}

function stool(): KeywordRow {
  const row: Partial<KeywordRow> = keywordRow({
    id: 4,
    phrase: "стол",
    yandexStatus: "found",
    yandexPosition: 12,
    yandexPrevious: 12,
    yandexPreviousStatus: "found",
    yandexUrl: "https://shop.example/stoly",
    yandexCarriedFromCheckId: "c-1",
    googleStatus: "found",
    googlePosition: 4,
    googleDepth: 30,
    googlePrevious: 1,
    googlePreviousStatus: "found",
    googleUrl: "https://shop.example/stoly-g",
  });
  // A row of older data: no Yandex depth at all, read as checked to 100.
  delete row.yandexDepth;
  return row as KeywordRow;
}

const rows: KeywordRow[] = [
  keywordRow({
    id: 1,
    phrase: 'диван "Честер"',
    frequencyStatus: "found",
    frequency: 1460,
    yandexStatus: "found",
    yandexPosition: 3,
    yandexDepth: 100,
    yandexPrevious: 5,
    yandexPreviousStatus: "found",
    yandexUrl: "https://shop.example/divany",
    googleStatus: "not_found",
    googleDepth: 50,
    googlePrevious: 12,
    googlePreviousStatus: "found",
    googleUrl: "https://shop.example/ignored",
  }),
  keywordRow({
    id: 2,
    phrase: "=СУММ(A1)",
    frequencyStatus: "error",
    frequencyError: "лимит Vantrel",
    yandexStatus: "found",
    yandexPosition: 7,
    yandexDepth: 10,
    yandexPreviousStatus: "not_found",
    yandexPreviousDepth: 10,
    yandexUrl: "https://shop.example/kresla",
    googleStatus: "error",
    googleError: "таймаут",
  }),
  keywordRow({ id: 3, phrase: " -скидка" }),
  stool(),
];

describe("CSV export", () => {
  it.each([
    ["simple", "report-simple.csv"],
    ["detailed", "report-detailed.csv"],
  ] as const)("the %s format matches its fixture byte for byte", (format, file) => {
    expect(Buffer.from(reportCsv(rows, format), "utf8").equals(fixture(file))).toBe(true);
    // On a mismatch the texts show where.
    expect(reportCsv(rows, format)).toBe(fixture(file).toString("utf8"));
  });

  it.each([
    ["=1+1", `"'=1+1"`],
    ["+7 999", `"'+7 999"`],
    ["-5", `"'-5"`],
    ["@home", `"'@home"`],
    ["\tx", `"'\tx"`],
    ["\rx", `"'\rx"`],
    ["\nx", `"'\nx"`],
    ["   =x", `"'   =x"`],
    ["a=b", `"a=b"`],
    ["−∞", `"−∞"`],
    ['say "hi"', `"say ""hi"""`],
    ["", `""`],
  ])("text field %j", (value, written) => {
    expect(csvField(value)).toBe(written);
  });

  it("writes numbers as they are and nothing after the last record", () => {
    expect(csvField(-5)).toBe(`"-5"`);
    expect(csvField(null)).toBe(`""`);
    expect(csvText([["a", 1], ["b", 2]])).toBe('\uFEFF"a";"1"\r\n"b";"2"');
  });
});

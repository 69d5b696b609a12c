// The keyword table as CSV for spreadsheets: a byte-order mark, ";" between fields, CR LF between
// records, every field quoted, and text that a spreadsheet would run as a formula kept as text.

import type { KeywordRow } from "../api/types";
import {
  changeText,
  checkedDepth,
  cellStatus,
  engineCell,
  frequencyStatusText,
  frequencyText,
  positionChange,
  positionText,
  statusText,
  SEARCH_ENGINES,
} from "./cells";

export type CsvFormat = "simple" | "detailed";
export type CsvField = string | number | null;

export const CSV_TYPE = "text/csv;charset=utf-8";

// A leading "=", "+", "-" or "@" (also after blanks), tab, CR or LF makes a spreadsheet read a formula.
const FORMULA = /^(?:[\t\r\n]|\s*[=+\-@])/;

export function csvField(value: CsvField): string {
  if (value === null) return '""';
  if (typeof value === "number") return `"${String(value)}"`;
  const guarded = FORMULA.test(value) ? `'${value}` : value;
  return `"${guarded.replace(/"/g, '""')}"`;
}

export function csvText(records: readonly (readonly CsvField[])[]): string {
  return "\uFEFF" + records.map((record) => record.map(csvField).join(";")).join("\r\n");
}

const SIMPLE_HEADER = ["Запрос", "Частотность", "Яндекс", "Google"];
const DETAILED_HEADER = [
  "Запрос",
  "Частотность",
  "Статус частотности",
  "Яндекс",
  "Статус Яндекс",
  "Глубина Яндекс",
  "Изменение Яндекс",
  "URL Яндекс",
  "Google",
  "Статус Google",
  "Глубина Google",
  "Изменение Google",
  "URL Google",
];

function detailedRecord(row: KeywordRow): CsvField[] {
  const record: CsvField[] = [row.phrase, frequencyText(row), frequencyStatusText(row)];
  for (const engine of SEARCH_ENGINES) {
    const cell = engineCell(row, engine);
    record.push(
      positionText(cell),
      statusText(cell),
      checkedDepth(cell),
      changeText(positionChange(cell)),
      cellStatus(cell) === "found" ? cell.url : "",
    );
  }
  return record;
}

export function reportCsv(rows: readonly KeywordRow[], format: CsvFormat): string {
  if (format === "simple") {
    return csvText([
      SIMPLE_HEADER,
      ...rows.map((row) => [row.phrase, frequencyText(row), positionText(engineCell(row, "yandex")), positionText(engineCell(row, "google"))]),
    ]);
  }
  return csvText([DETAILED_HEADER, ...rows.map(detailedRecord)]);
}

export function csvFileName(demo: boolean): string {
  return demo ? "talvex-demo.csv" : "talvex.csv";
}

import { describe, expect, it } from "vitest";
import type { KeywordRow } from "../api/types";
import type { TableFilter, TableSort } from "../shared/storage";
import { copyText, exportRows, keyStop, nextSort, visibleRows, type TableQuery, type TableStop } from "./table";
import { foundYandex, keywordRow } from "./testRows";

const rows: KeywordRow[] = [
  foundYandex(5, null, { id: 1, phrase: "диван в топе", frequencyStatus: "found", frequency: 300 }),
  foundYandex(15, 19, { id: 2, phrase: "диван вырос", frequencyStatus: "found", frequency: 50 }),
  keywordRow({ id: 3, phrase: "кресло упало", googleStatus: "found", googlePosition: 20, googlePrevious: 10, googlePreviousStatus: "found" }),
  keywordRow({ id: 4, phrase: "стол с ошибкой", lastError: "таймаут" }),
  keywordRow({ id: 5, phrase: "новый шкаф" }),
  keywordRow({ id: 6, phrase: "пропавший ДИВАН", yandexStatus: "not_found", yandexDepth: 100 }),
];

const query = (patch: Partial<TableQuery>): TableQuery => ({ filter: "all", search: "", analytics: null, sort: null, ...patch });
const ids = (list: readonly KeywordRow[]) => list.map((row) => row.id);

describe("visible rows", () => {
  it.each<[TableFilter, number[]]>([
    ["all", [1, 2, 3, 4, 5, 6]],
    ["top10", [1]],
    ["up", [2]],
    ["down", [3]],
    ["errors", [4]],
    ["unchecked", [4, 5]],
  ])("filter %s", (filter, expected) => {
    expect(ids(visibleRows(rows, query({ filter })))).toEqual(expected);
  });

  it("searches the trimmed lower-cased phrase, with the filters", () => {
    expect(ids(visibleRows(rows, query({ search: "  ДИВАН " })))).toEqual([1, 2, 6]);
    expect(ids(visibleRows(rows, query({ search: "диван", filter: "up" })))).toEqual([2]);
    expect(ids(visibleRows(rows, query({ analytics: { engine: "yandex", range: "not_found" } })))).toEqual([6]);
    expect(ids(visibleRows(rows, query({ analytics: { engine: "yandex", range: "4-10" }, search: "вырос" })))).toEqual([]);
  });

  it.each<[TableSort, number[]]>([
    [{ column: "yandex", descending: true }, [2, 1, 3, 4, 5, 6]],
    [{ column: "yandex", descending: false }, [1, 2, 3, 4, 5, 6]],
    [{ column: "google", descending: true }, [3, 1, 2, 4, 5, 6]],
    [{ column: "frequency", descending: false }, [2, 1, 3, 4, 5, 6]],
    [{ column: "frequency", descending: true }, [1, 2, 3, 4, 5, 6]],
    [{ column: "phrase", descending: false }, [1, 2, 3, 5, 6, 4]],
    [{ column: "phrase", descending: true }, [4, 6, 5, 3, 2, 1]],
  ])("sort %o keeps empty values last", (sort, expected) => {
    expect(ids(visibleRows(rows, query({ sort })))).toEqual(expected);
  });

  it("leaves the rows it was given alone", () => {
    const before = ids(rows);
    visibleRows(rows, query({ sort: { column: "yandex", descending: true } }));
    expect(ids(rows)).toEqual(before);
  });
});

describe("sort button", () => {
  it("cycles ascending, descending, none", () => {
    const asc = nextSort(null, "yandex");
    expect(asc).toEqual({ column: "yandex", descending: false });
    const desc = nextSort(asc, "yandex");
    expect(desc).toEqual({ column: "yandex", descending: true });
    expect(nextSort(desc, "yandex")).toBeNull();
    expect(nextSort(desc, "phrase")).toEqual({ column: "phrase", descending: false });
  });
});

describe("copy and export rows", () => {
  const visible = [rows[4], rows[0], rows[2]];
  it("takes the selection in the project's order", () => {
    expect(copyText(rows, visible, new Set([5, 1]))).toEqual({ text: "диван в топе\r\nновый шкаф", count: 2 });
    expect(ids(exportRows(rows, visible, new Set([3, 1])))).toEqual([1, 3]);
  });

  it("takes the visible rows in their order without a selection", () => {
    expect(copyText(rows, visible, new Set())).toEqual({ text: "новый шкаф\r\nдиван в топе\r\nкресло упало", count: 3 });
    expect(ids(exportRows(rows, visible, new Set()))).toEqual([5, 1, 3]);
  });
});

describe("the table's Tab stop under the keys", () => {
  const bounds = { rows: 30, columns: 7, page: 10 };
  it.each<[string, TableStop, string, boolean, TableStop | null]>([
    ["an arrow moves one place", { row: 5, column: 3 }, "ArrowRight", false, { row: 5, column: 4 }],
    ["no place before the first column", { row: 5, column: 0 }, "ArrowLeft", false, { row: 5, column: 0 }],
    ["no row above the first", { row: 0, column: 2 }, "ArrowUp", false, { row: 0, column: 2 }],
    ["a page down stops at the last row", { row: 25, column: 2 }, "PageDown", false, { row: 29, column: 2 }],
    ["a page up stops at the first row", { row: 4, column: 2 }, "PageUp", false, { row: 0, column: 2 }],
    ["End goes to the row's last place", { row: 5, column: 1 }, "End", false, { row: 5, column: 6 }],
    ["Ctrl+End to the last row's", { row: 5, column: 1 }, "End", true, { row: 29, column: 6 }],
    ["Ctrl+Home to the first row's first", { row: 5, column: 4 }, "Home", true, { row: 0, column: 0 }],
    ["a stop past a list made shorter moves from its last row", { row: 80, column: 2 }, "ArrowUp", false, { row: 28, column: 2 }],
    ["a key that is no move", { row: 5, column: 2 }, "Enter", false, null],
    ["a name from the object's prototype is no key", { row: 5, column: 2 }, "constructor", false, null],
  ])("%s", (_, stop, key, ctrl, expected) => {
    expect(keyStop(stop, key, ctrl, bounds)).toEqual(expected);
  });
});

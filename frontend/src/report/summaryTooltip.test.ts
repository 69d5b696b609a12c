import { describe, expect, it } from "vitest";
import { topCellTooltip } from "./SummaryPanel";
import type { TopShare } from "./stats";

describe("the tops tooltip counts words as Russian does", () => {
  const top = (count: number, known: number, comparable: number): TopShare => ({ limit: 10, count, known, share: 50, change: 2, comparable });
  it.each([
    [1, "1 из 1 известного", "по 1 сопоставимому запросу;"],
    [2, "2 из 2 известных", "по 2 сопоставимым запросам;"],
    [5, "5 из 5 известных", "по 5 сопоставимым запросам;"],
    [11, "11 из 11 известных", "по 11 сопоставимым запросам;"],
    [21, "21 из 21 известного", "по 21 сопоставимому запросу;"],
    [41, "41 из 41 известного", "по 41 сопоставимому запросу;"],
  ])("%d", (n, known, comparable) => {
    const text = topCellTooltip(top(n, n, n), n);
    expect(text).toContain(known);
    expect(text).toContain(comparable);
  });
});

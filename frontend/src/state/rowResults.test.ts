import { describe, expect, it } from "vitest";
import type { CheckEvent, HistoryPoint, KeywordRow, ProjectDetail } from "../api/types";
import { emptyProjectSummary } from "../api/types";
import { applyResultToRow, applyResults, eventApplies } from "./rowResults";

function row(patch: Partial<KeywordRow> = {}): KeywordRow {
  return {
    yandexCarriedFromCheckId: "c0",
    yandexCheckedAt: "2026-09-20T10:00:00.000Z",
    frequencyCarriedFromCheckId: "c0",
    id: 7,
    phrase: "купить диван",
    frequency: 1200,
    frequencyStatus: "found",
    frequencyError: "",
    yandexPosition: 12,
    yandexDepth: 50,
    yandexPrevious: 15,
    yandexPreviousStatus: "found",
    yandexPreviousDepth: 50,
    yandexUrl: "https://example.ru/old",
    yandexStatus: "found",
    yandexError: "",
    googlePosition: 4,
    googleDepth: 100,
    googlePrevious: null,
    googlePreviousStatus: "not_checked",
    googlePreviousDepth: null,
    googleUrl: "https://example.ru/g",
    googleStatus: "found",
    googleError: "",
    lastProvider: "xmlriver",
    lastDurationMs: 10,
    lastError: "",
    active: true,
    color: "",
    ...patch,
  };
}

function result(patch: Partial<CheckEvent>): CheckEvent {
  return {
    type: "result",
    jobId: "j1",
    projectId: "p1",
    checkId: "c1",
    keywordId: 7,
    previousPosition: null,
    previousDepth: null,
    completed: 1,
    total: 2,
    percent: 50,
    ...patch,
  };
}

describe("a result written into its row", () => {
  it.each([
    {
      name: "a Yandex position with its previous value",
      event: result({ engine: "yandex", position: 3, resultStatus: "found", url: "https://example.ru/a", checkDepth: 30, previousPosition: 12, previousStatus: "found", previousDepth: 50 }),
      expected: { yandexPosition: 3, yandexStatus: "found", yandexUrl: "https://example.ru/a", yandexError: "", yandexDepth: 30, yandexPrevious: 12, yandexPreviousStatus: "found", yandexPreviousDepth: 50 },
    },
    {
      name: "not found: no position, depth 100 when the event names none, previous fields defaulted",
      event: result({ engine: "yandex" }),
      expected: { yandexPosition: null, yandexStatus: "not_found", yandexUrl: "", yandexDepth: 100, yandexPrevious: null, yandexPreviousStatus: "not_checked", yandexPreviousDepth: null },
    },
    {
      name: "an error keeps the old position",
      event: result({ engine: "yandex", error: "лимит исчерпан" }),
      expected: { yandexPosition: 12, yandexStatus: "error", yandexError: "лимит исчерпан", yandexUrl: "" },
    },
    {
      name: "the event's result status wins",
      event: result({ engine: "google", position: 5, resultStatus: "not_found" }),
      expected: { googlePosition: 5, googleStatus: "not_found" },
    },
    {
      name: "a frequency",
      event: result({ engine: "frequency", frequency: 0 }),
      expected: { frequency: 0, frequencyStatus: "found", frequencyError: "" },
    },
    {
      name: "a frequency without a value is not checked",
      event: result({ engine: "frequency" }),
      expected: { frequency: null, frequencyStatus: "not_checked" },
    },
    {
      name: "a frequency error drops the value",
      event: result({ engine: "frequency", frequency: 5, error: "нет ответа" }),
      expected: { frequency: null, frequencyStatus: "error", frequencyError: "нет ответа" },
    },
  ])("$name", ({ event, expected }) => {
    const next = applyResultToRow(row(), event);
    expect(next).toMatchObject(expected);
  });

  it("clears the carried marks of its engine only", () => {
    const yandex = applyResultToRow(row(), result({ engine: "yandex", position: 1 }));
    expect(yandex.yandexCarriedFromCheckId).toBeUndefined();
    expect(yandex.yandexCheckedAt).toBeUndefined();
    expect(yandex.frequencyCarriedFromCheckId).toBe("c0");
    expect(yandex.googlePosition).toBe(4);
  });

  it("leaves the row of another keyword as it is", () => {
    const other = row({ id: 8 });
    expect(applyResultToRow(other, result({ engine: "yandex", position: 1 }))).toBe(other);
  });
});

describe("results in a detail", () => {
  const detail = (): ProjectDetail => ({ project: emptyProjectSummary(), keywords: [row(), row({ id: 8 })], history: [] });

  it("applies several results in one pass, the later result of a cell winning", () => {
    const before = detail();
    const after = applyResults(before, [
      result({ engine: "yandex", position: 9 }),
      result({ engine: "google", position: 2 }),
      result({ engine: "yandex", position: 1 }),
    ]);
    expect(after.keywords[0]).toMatchObject({ yandexPosition: 1, googlePosition: 2 });
    expect(after.keywords[1]).toBe(before.keywords[1]);
  });

  it("gives back the same detail when no row takes a result", () => {
    const before = detail();
    expect(applyResults(before, [result({ keywordId: 99, engine: "yandex" })])).toBe(before);
  });
});

describe("which view a result belongs in", () => {
  const point = (checkId: string, checkedAt: string) => ({ checkId, checkedAt }) as HistoryPoint;
  const history = [point("c1", "2026-09-22T10:00:00Z"), point("c2", "2026-09-23T10:00:00Z")];
  it.each([
    { name: "a new check's result: the current view", event: result({}), view: "current", checkId: "c9", applies: true },
    { name: "a new check's result: not a history view", event: result({}), view: "history", checkId: "c1", applies: false },
    { name: "a new check's result: not the latest view", event: result({}), view: "latest", checkId: "", applies: false },
    { name: "a correction: the view of its run", event: result({ reportUpdate: true, checkId: "c1" }), view: "history", checkId: "c1", applies: true },
    { name: "a correction: not another run", event: result({ reportUpdate: true, checkId: "c1" }), view: "history", checkId: "c2", applies: false },
    { name: "a correction: the newest run when the view names none", event: result({ reportUpdate: true, checkId: "c2" }), view: "latest", checkId: "", applies: true },
    { name: "a correction: not the current view of another run", event: result({ reportUpdate: true, checkId: "c1" }), view: "current", checkId: "c9", applies: false },
  ] as const)("$name", ({ event, view, checkId, applies }) => {
    expect(eventApplies(event, view, checkId, history)).toBe(applies);
  });
});

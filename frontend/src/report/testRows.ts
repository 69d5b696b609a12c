// Keyword rows for the report's tests: an unchecked active row with the fields a test changes.

import type { KeywordRow } from "../api/types";

export function keywordRow(patch: Partial<KeywordRow> = {}): KeywordRow {
  return {
    id: 1,
    phrase: "купить диван",
    frequency: null,
    frequencyStatus: "not_checked",
    frequencyError: "",
    yandexPosition: null,
    yandexDepth: null,
    yandexPrevious: null,
    yandexPreviousStatus: "",
    yandexPreviousDepth: null,
    yandexUrl: "",
    yandexStatus: "not_checked",
    yandexError: "",
    googlePosition: null,
    googleDepth: null,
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

/** A row whose Yandex cell is found at `position` (depth 100), optionally with a previous position. */
export function foundYandex(position: number, previous: number | null = null, patch: Partial<KeywordRow> = {}): KeywordRow {
  return keywordRow({
    yandexPosition: position,
    yandexStatus: "found",
    yandexDepth: 100,
    yandexPrevious: previous,
    yandexPreviousStatus: previous === null ? "" : "found",
    yandexPreviousDepth: previous === null ? null : 100,
    ...patch,
  });
}

/** The row without its Yandex depth field at all (rows of older data). */
export function withoutYandexDepth(row: KeywordRow): KeywordRow {
  const copy: Partial<KeywordRow> = { ...row };
  delete copy.yandexDepth;
  return copy as KeywordRow;
}

// The one Tab stop of a virtualised list (the tree, the dates, the keyword table) is always drawn:
// the focus is not lost when its row scrolls away, and Tab comes back where the user left it.

import { defaultRangeExtractor, type Range } from "@tanstack/react-virtual";
import { useCallback } from "react";

/** The list's range extractor: the rows in view and beyond, and the stop's row wherever it is. */
export function useDrawnStop(stop: number): (range: Range) => number[] {
  return useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (stop >= range.count || indexes.includes(stop)) return indexes;
      return [...indexes, stop].sort((a, b) => a - b);
    },
    [stop],
  );
}

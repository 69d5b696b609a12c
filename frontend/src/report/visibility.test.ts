import { describe, expect, it } from "vitest";
import { engineVisibility, visibilityText } from "./visibility";
import { keywordRow } from "./testRows";

describe("engine visibility", () => {
  it("averages the known cells of active rows", () => {
    const keywords = [
      keywordRow({ googleStatus: "found", googlePosition: 1 }),
      keywordRow({ googleStatus: "not_found", googleDepth: 100 }),
      keywordRow({ googleStatus: "found", googlePosition: 1, active: false }),
      keywordRow({ googleStatus: "error", googleError: "x" }),
    ];
    expect(engineVisibility({ keywords }, "google")).toBeCloseTo(50);
    expect(visibilityText(engineVisibility({ keywords }, "google"))).toBe("50%");
    expect(engineVisibility({ keywords }, "yandex")).toBeNull();
    expect(engineVisibility({ keywords, sourceActivityKnown: false }, "google")).toBeNull();
    expect(visibilityText(null)).toBe("—");
    expect(visibilityText(12.345)).toBe("12,3%");
  });
});

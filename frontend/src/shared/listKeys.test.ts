import { describe, expect, it } from "vitest";
import { listKeyTarget } from "./listKeys";

describe("the item a key moves to in a long list", () => {
  it.each([
    ["ArrowDown", 0, 1],
    ["ArrowDown", 29, 29],
    ["ArrowUp", 0, 0],
    ["ArrowUp", 10, 9],
    ["PageDown", 0, 8],
    ["PageDown", 25, 29],
    ["PageUp", 5, 0],
    ["PageUp", 20, 12],
    ["Home", 17, 0],
    ["End", 3, 29],
    ["ArrowDown", -1, 0],
    ["Enter", 3, null],
    ["a", 3, null],
  ] as const)("%s from %i of 30 (pages of 8)", (key, at, expected) => {
    expect(listKeyTarget(key, false, at, 30, 8)).toBe(expected);
  });

  it("leaves keys with a modifier and empty lists alone, and moves at least one item a page", () => {
    expect(listKeyTarget("ArrowDown", true, 0, 30, 8)).toBeNull();
    expect(listKeyTarget("End", false, -1, 0, 8)).toBeNull();
    expect(listKeyTarget("PageDown", false, 0, 30, 0)).toBe(1);
  });
});

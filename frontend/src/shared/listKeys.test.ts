import { describe, expect, it } from "vitest";
import { listKeyTarget, tabListTarget } from "./listKeys";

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

describe("the tab a key moves to", () => {
  it.each([
    ["ArrowRight", 0, 1],
    ["ArrowRight", 2, 0],
    ["ArrowLeft", 0, 2],
    ["ArrowLeft", 2, 1],
    ["Home", 2, 0],
    ["End", 0, 2],
    ["ArrowDown", 0, null],
    ["Tab", 0, null],
  ] as const)("%s from %i of 3", (key, at, expected) => {
    expect(tabListTarget(key, false, at, 3)).toBe(expected);
  });

  it("leaves keys with a modifier alone", () => {
    expect(tabListTarget("ArrowRight", true, 0, 3)).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import { oneDecimal, signedNumberText, summaryNumberText, type Unit } from "./numbers";

describe("summary number text", () => {
  it.each<[number | null, Unit, string]>([
    [null, "%", "—"],
    [Number.NaN, "%", "—"],
    [0, "%", "0%"],
    [0, " п.п.", "0 п.п."],
    [0.05, "%", "0,05%"],
    [0.004, "%", "0,004%"],
    [0.000123, "%", "0,0001%"],
    [0.1, "%", "0,1%"],
    [12.34, "%", "12,3%"],
    [75, "%", "75%"],
    [1234.56, "", "1\u00a0234,6"],
    [-3.24, " п.п.", "−3,2 п.п."],
    [-0.05, " п.п.", "−0,05 п.п."],
    [1e-9, "%", "0,000000001%"],
    [5e-10, "%", "< 0,000000001%"],
    [-5e-10, " п.п.", "−< 0,000000001 п.п."],
  ])("%s with %j", (value, unit, text) => {
    expect(summaryNumberText(value, unit)).toBe(text);
  });

  it.each<[number | null, string]>([
    [2.5, "+2,5 п.п."],
    [-2.5, "−2,5 п.п."],
    [0, "0 п.п."],
    [null, "—"],
  ])("signed %s", (value, text) => {
    expect(signedNumberText(value, " п.п.")).toBe(text);
  });

  it.each<[number | null, boolean, string]>([
    [18.73, false, "18.7"],
    [1.4, true, "+1.4"],
    [-0.8, true, "−0.8"],
    [-0.8, false, "−0.8"],
    [-0.04, true, "0.0"],
    [0, true, "0.0"],
    [null, true, "—"],
  ])("one decimal of %s", (value, signed, text) => {
    expect(oneDecimal(value, signed)).toBe(text);
  });
});

import { describe, expect, it, vi } from "vitest";
import { reloadOnce, sessionWorks } from "./reload";

function memory() {
  const map = new Map<string, string>();
  return {
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

describe("reloadOnce", () => {
  it("reloads once, then not again until a call succeeds", () => {
    const storage = memory();
    const reload = vi.fn();
    expect(reloadOnce({ storage, reload })).toBe(true);
    expect(reloadOnce({ storage, reload })).toBe(false);
    expect(reload).toHaveBeenCalledTimes(1);
    sessionWorks({ storage });
    expect(reloadOnce({ storage, reload })).toBe(true);
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it("never reloads without session storage (no way to stop a loop)", () => {
    const reload = vi.fn();
    expect(reloadOnce({ storage: null, reload })).toBe(false);
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => undefined,
      removeItem: () => undefined,
    };
    expect(reloadOnce({ storage: broken, reload })).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });
});

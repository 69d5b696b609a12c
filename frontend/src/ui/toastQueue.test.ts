import { describe, expect, it, vi } from "vitest";
import { makeToast, pushToast } from "./toastQueue";

describe("toasts", () => {
  it("a fourth pushes out the oldest", () => {
    const [a, b, c, d] = ["один", "два", "три", "четыре"].map((text) => makeToast("ok", text));
    let list = pushToast([], a);
    list = pushToast(list, b);
    list = pushToast(list, c);
    expect(list.map((t) => t.text)).toEqual(["один", "два", "три"]);
    list = pushToast(list, d);
    expect(list.map((t) => t.text)).toEqual(["два", "три", "четыре"]);
  });

  it("pushing leaves the old list as it was", () => {
    const list = [makeToast("ok", "один")];
    pushToast(list, makeToast("error", "два"));
    expect(list).toHaveLength(1);
  });

  it("filters the text and keeps the tone", () => {
    const toast = makeToast("error", "Папка Vantrel не найдена");
    expect(toast).toMatchObject({ tone: "error", text: "Папка Архив не найдена" });
  });

  it("ids are the current time plus a fraction, distinct for toasts of one moment", () => {
    // A fixed clock: a double at today's times holds a millisecond's fraction only to 1/4096, and
    // a fraction near 1 rounds up to the next millisecond's id.
    const now = 1797563859902;
    vi.spyOn(Date, "now").mockReturnValue(now);
    try {
      const ids = Array.from({ length: 1024 }, () => makeToast("ok", "a").id);
      for (const id of ids) {
        expect(id).toBeGreaterThanOrEqual(now);
        expect(id).toBeLessThan(now + 1);
      }
      expect(new Set(ids).size).toBe(ids.length);
    } finally {
      vi.restoreAllMocks();
    }
  });
});

import { describe, expect, it } from "vitest";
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
    const before = Date.now();
    const first = makeToast("ok", "a");
    const second = makeToast("ok", "b");
    expect(first.id).toBeGreaterThanOrEqual(before);
    expect(first.id).toBeLessThan(Date.now() + 1);
    expect(first.id).not.toBe(second.id);
  });
});

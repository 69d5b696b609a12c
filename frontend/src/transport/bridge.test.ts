import { describe, expect, it } from "vitest";
import { bridgeCall, type Bridge } from "./bridge";

describe("bridgeCall", () => {
  it("keeps what a rejected call carries beside its text", async () => {
    const counts = { projects: 2, keywords: 5, historyChecks: 3, skipped: 0, warnings: [], source: "/d", durationMillis: 0 };
    const bridge: Bridge = {
      ImportVantrelFolder: () => Promise.reject(Object.assign(new Error("архив a.dat: нет места"), { data: counts })),
      Refuse: () => Promise.reject(new Error("отказ")),
    };
    const failed = await bridgeCall(bridge, "ImportVantrelFolder", [0]).catch((e: unknown) => e);
    expect(failed).toMatchObject({ name: "CallError", message: "архив a.dat: нет места", data: counts });
    const plain = await bridgeCall(bridge, "Refuse", []).catch((e: unknown) => e);
    expect(plain).toMatchObject({ name: "CallError", message: "отказ" });
    expect((plain as { data?: unknown }).data).toBeUndefined();
  });
});

import { describe, expect, it } from "vitest";
import type { CheckOptions, Engine } from "../api/types";
import type { QueuedRecheck } from "./checksState";
import { canonicalJson, takeBatch } from "./recheckQueue";

function options(engine: Engine, keywordId: number, patch: Partial<CheckOptions> = {}): CheckOptions {
  return {
    targetCheckId: "c1",
    wordstat: { mode: "basic", regionIds: [], devices: [] },
    sources: { yandex: [], google: [], frequency: [] },
    searchMode: "live",
    verifyNotFound: true,
    frequency: engine === "frequency",
    yandex: engine === "yandex",
    google: engine === "google",
    smartRetry: true,
    workers: 24,
    keywordIds: [keywordId],
    depth: 100,
    ...patch,
  };
}

const q = (engine: Engine, keywordId: number, patch: Partial<CheckOptions> = {}): QueuedRecheck => ({
  keywordId,
  engine,
  options: options(engine, keywordId, patch),
});

/** The batches the queue goes out in: engine and keyword ids of each. */
function batches(queue: QueuedRecheck[]): string[] {
  const out: string[] = [];
  let rest = queue;
  for (let batch = takeBatch(rest); batch; batch = takeBatch(rest)) {
    const engines = (["frequency", "yandex", "google"] as const).filter((e) => batch!.options[e]);
    out.push(`${engines.join("+")} ${batch.options.targetCheckId} [${batch.options.keywordIds?.join(",")}]`);
    rest = batch.rest;
  }
  return out;
}

describe("batches of the re-check queue", () => {
  const cases: { name: string; queue: QueuedRecheck[]; out: string[] }[] = [
    { name: "an empty queue has no batch", queue: [], out: [] },
    {
      name: "two Yandex cells with the same options go as one check; Google after them in its own",
      queue: [q("yandex", 1), q("yandex", 2), q("google", 3)],
      out: ["yandex c1 [1,2]", "google c1 [3]"],
    },
    {
      name: "a later entry joins the head's batch past an entry of another engine",
      queue: [q("yandex", 1), q("google", 3), q("yandex", 2)],
      out: ["yandex c1 [1,2]", "google c1 [3]"],
    },
    {
      name: "another target run is another batch",
      queue: [q("yandex", 1), q("yandex", 2, { targetCheckId: "c0" })],
      out: ["yandex c1 [1]", "yandex c0 [2]"],
    },
    {
      name: "another depth is another batch",
      queue: [q("google", 1), q("google", 2, { depth: 30 }), q("google", 4)],
      out: ["google c1 [1,4]", "google c1 [2]"],
    },
    {
      name: "a keyword queued twice goes out once",
      queue: [q("frequency", 7), q("frequency", 7), q("frequency", 8)],
      out: ["frequency c1 [7,8]"],
    },
    {
      name: "object key order and fields without value do not part options",
      queue: [
        q("yandex", 1),
        {
          keywordId: 2,
          engine: "yandex",
          options: {
            depth: 100,
            keywordIds: [2],
            workers: 24,
            smartRetry: true,
            google: false,
            yandex: true,
            frequency: false,
            verifyNotFound: true,
            searchMode: "live",
            sources: { frequency: [], google: [], yandex: [] },
            wordstat: { devices: [], regionIds: [], mode: "basic" },
            targetCheckId: "c1",
          },
        },
      ],
      out: ["yandex c1 [1,2]"],
    },
    {
      name: "different service lists part options",
      queue: [q("yandex", 1), q("yandex", 2, { sources: { yandex: ["xmlriver"], google: [], frequency: [] } })],
      out: ["yandex c1 [1]", "yandex c1 [2]"],
    },
  ];
  it.each(cases)("$name", ({ queue, out }) => {
    expect(batches(queue)).toEqual(out);
  });

  it("takes the head's options and keeps the rest of the queue in order", () => {
    const batch = takeBatch([q("yandex", 1), q("google", 3), q("yandex", 2), q("google", 4)])!;
    expect(batch.options).toEqual({ ...options("yandex", 1), keywordIds: [1, 2] });
    expect(batch.rest.map((item) => item.keywordId)).toEqual([3, 4]);
  });
});

describe("canonical JSON", () => {
  it("sorts keys at every level and leaves out fields without value", () => {
    expect(canonicalJson({ b: 1, a: { d: [2, { z: 1, y: undefined }], c: null } })).toBe('{"a":{"d":[2,{"z":1}]},"b":1}');
  });
});

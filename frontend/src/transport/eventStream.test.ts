import { describe, expect, it, vi } from "vitest";
import { EventStream, type EventSourceLike } from "./eventStream";

class FakeSource implements EventSourceLike {
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  closed = false;
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.(new Event("open"));
  }
  send(name: string, payload: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify({ name, payload }) }));
  }
  fail() {
    this.onerror?.(new Event("error"));
  }
}

function setup(probeStatus = 200) {
  const sources: FakeSource[] = [];
  const timers: { callback: () => void; ms: number; cleared: boolean }[] = [];
  const deps = {
    url: "/events",
    open: vi.fn(() => {
      const source = new FakeSource();
      sources.push(source);
      return source;
    }),
    probe: vi.fn(async () => probeStatus),
    onUnauthorized: vi.fn(),
    onAuthorized: vi.fn(),
    setTimer: (callback: () => void, ms: number) => {
      const timer = { callback, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer: unknown) => {
      (timer as { cleared: boolean }).cleared = true;
    },
  };
  const fire = () => {
    const timer = timers.find((t) => !t.cleared);
    if (!timer) throw new Error("no timer");
    timer.cleared = true;
    timer.callback();
  };
  return { stream: new EventStream(deps), deps, sources, timers, fire };
}

describe("EventStream", () => {
  it("opens one stream for every subscription and dispatches by name", () => {
    const { stream, deps, sources } = setup();
    const sync = vi.fn();
    const check = vi.fn();
    const check2 = vi.fn();
    stream.subscribe("sync:event", sync);
    stream.subscribe("check:event", check);
    stream.subscribe("check:event", check2);
    expect(deps.open).toHaveBeenCalledTimes(1);
    sources[0].open();
    sources[0].send("check:event", { type: "start" });
    sources[0].send("import:progress", { id: "x" });
    expect(check).toHaveBeenCalledWith({ type: "start" });
    expect(check2).toHaveBeenCalledWith({ type: "start" });
    expect(sync).not.toHaveBeenCalled();
  });

  it("removes only the caller's own handler, and closes with the last one", () => {
    const { stream, sources } = setup();
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = stream.subscribe("check:event", first);
    const offSecond = stream.subscribe("check:event", second);
    sources[0].open();
    offFirst();
    offFirst();
    sources[0].send("check:event", 1);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(1);
    expect(sources[0].closed).toBe(false);
    offSecond();
    expect(sources[0].closed).toBe(true);
  });

  it("keeps dispatching when a handler throws or a message is not JSON", () => {
    const { stream, sources } = setup();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const good = vi.fn();
    stream.subscribe("sync:event", () => {
      throw new Error("boom");
    });
    stream.subscribe("sync:event", good);
    sources[0].open();
    sources[0].onmessage?.(new MessageEvent("message", { data: "{broken" }));
    sources[0].send("sync:event", { status: "ready" });
    expect(good).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it("reopens after a failure with a growing delay and runs the open callbacks each time", () => {
    const { stream, sources, timers, fire } = setup();
    const opened = vi.fn();
    stream.subscribe("check:event", vi.fn(), opened);
    sources[0].open();
    expect(opened).toHaveBeenCalledTimes(1);
    sources[0].fail();
    expect(sources[0].closed).toBe(true);
    fire();
    sources[1].fail();
    fire();
    sources[2].fail();
    expect(timers.map((t) => t.ms)).toEqual([1000, 2000, 4000]);
    fire();
    sources[3].open();
    expect(opened).toHaveBeenCalledTimes(2);
    sources[3].fail();
    expect(timers.at(-1)?.ms).toBe(1000);
  });

  it("caps the delay", () => {
    const { stream, sources, timers, fire } = setup();
    stream.subscribe("check:event", vi.fn());
    for (let i = 0; i < 10; i++) {
      sources[i].fail();
      fire();
    }
    expect(Math.max(...timers.map((t) => t.ms))).toBe(30000);
  });

  it("asks for a reload when a refused stream turns out to be a stale session", async () => {
    const { stream, sources, deps } = setup(401);
    stream.subscribe("check:event", vi.fn());
    sources[0].fail();
    await Promise.resolve();
    await Promise.resolve();
    expect(deps.probe).toHaveBeenCalledWith("/events");
    expect(deps.onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it("tells a late subscriber that the stream is open", async () => {
    const { stream, sources } = setup();
    stream.subscribe("sync:event", vi.fn());
    sources[0].open();
    const opened = vi.fn();
    stream.subscribe("check:event", vi.fn(), opened);
    await Promise.resolve();
    expect(opened).toHaveBeenCalledTimes(1);
  });

  it("stops retrying once nobody listens", () => {
    const { stream, sources, timers, deps } = setup();
    const off = stream.subscribe("check:event", vi.fn());
    sources[0].fail();
    off();
    expect(timers[0].cleared).toBe(true);
    expect(deps.open).toHaveBeenCalledTimes(1);
  });
});

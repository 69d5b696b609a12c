// The one way the page reaches the program: the loopback interface (the page carries the meta
// marker), the window's binding, or nothing at all (demo mode).

import { bridgeCall, bridgeSubscribe, windowBridge } from "./bridge";
import { CallError } from "./errors";
import { EventStream, probeStatus } from "./eventStream";
import { httpCall } from "./http";
import { reloadOnce, sessionWorks } from "./reload";

export type TransportMode = "http" | "bridge" | "demo";

export { CallError, errorText, FALLBACK_ERROR } from "./errors";

export function transportMode(): TransportMode {
  if (typeof document !== "undefined") {
    const meta = document.querySelector('meta[name="talvex-transport"]');
    if (meta?.getAttribute("content") === "http") return "http";
  }
  if (windowBridge()) return "bridge";
  return "demo";
}

/** What the root store needs from the transport; tests give it a fake. */
export interface Transport {
  readonly mode: TransportMode;
  call<T>(name: string, ...args: unknown[]): Promise<T>;
  subscribe(name: string, handler: (payload: unknown) => void, onOpen?: () => void): () => void;
}

let stream: EventStream | null = null;

function httpDeps() {
  return {
    fetch: (input: RequestInfo | URL, init?: RequestInit) => fetch(input, init),
    onUnauthorized: () => {
      reloadOnce();
    },
    onAuthorized: () => sessionWorks(),
  };
}

function pageStream(): EventStream {
  stream ??= new EventStream({
    url: "/events",
    open: (url) => new EventSource(url),
    probe: probeStatus,
    onUnauthorized: () => {
      reloadOnce();
    },
    onAuthorized: () => sessionWorks(),
    setTimer: (callback, ms) => window.setTimeout(callback, ms),
    clearTimer: (timer) => window.clearTimeout(timer as number),
  });
  return stream;
}

declare global {
  interface Window {
    /** The first Bootstrap, asked by the page's inline script before this code arrived. */
    talvexFirstBootstrap?: Promise<unknown>;
  }
}

/** The inline script's answer for the page's first Bootstrap call, taken once. */
function takeFirstBootstrap(name: string): Promise<unknown> | null {
  if (name !== "Bootstrap" || typeof window === "undefined" || !window.talvexFirstBootstrap) return null;
  const reply = window.talvexFirstBootstrap;
  window.talvexFirstBootstrap = undefined;
  return reply;
}

export function callApp<T>(name: string, ...args: unknown[]): Promise<T> {
  const early = takeFirstBootstrap(name);
  switch (transportMode()) {
    case "http":
      // The early reply goes through the same reading as any other (refusals, errors, the session).
      return httpCall<T>(early ? { ...httpDeps(), fetch: () => early as Promise<Response> } : httpDeps(), name, args);
    case "bridge": {
      const bridge = windowBridge();
      if (bridge) return bridgeCall<T>(early ? { [name]: () => early } : bridge, name, args);
      break;
    }
    case "demo":
      break;
  }
  return Promise.reject(new CallError(`Метод ${name} доступен только в desktop-приложении`));
}

export function subscribe(name: string, handler: (payload: unknown) => void, onOpen?: () => void): () => void {
  switch (transportMode()) {
    case "http":
      return pageStream().subscribe(name, handler, onOpen);
    case "bridge":
      return bridgeSubscribe(name, handler);
    case "demo":
      return () => undefined;
  }
}

/** The page's transport, its mode fixed when the page starts. */
export function pageTransport(): Transport {
  return { mode: transportMode(), call: callApp, subscribe };
}

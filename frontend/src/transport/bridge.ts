import { CallError, errorData, errorText } from "./errors";

type BridgeFunction = (...args: unknown[]) => unknown;

/** The window shell's binding of the application object: one function per operation. */
export type Bridge = Record<string, BridgeFunction | undefined>;

/** The window shell's event bus: `on` returns the function that removes that one handler. */
export interface BridgeEvents {
  on(name: string, handler: (payload: unknown) => void): (() => void) | void;
}

declare global {
  interface Window {
    talvex?: Bridge;
    talvexEvents?: BridgeEvents;
  }
}

export function windowBridge(): Bridge | null {
  if (typeof window === "undefined") return null;
  const bridge = window.talvex;
  return bridge && typeof bridge === "object" ? bridge : null;
}

export async function bridgeCall<T>(bridge: Bridge, name: string, args: unknown[]): Promise<T> {
  const fn = bridge[name];
  if (typeof fn !== "function") throw new CallError(`Метод ${name} доступен только в desktop-приложении`);
  try {
    return (await fn(...args)) as T;
  } catch (error) {
    throw new CallError(errorText(error), errorData(error));
  }
}

export function bridgeSubscribe(name: string, handler: (payload: unknown) => void): () => void {
  const events = typeof window === "undefined" ? undefined : window.talvexEvents;
  if (!events || typeof events.on !== "function") return () => undefined;
  let active = true;
  // Wrapping keeps the removal to this subscriber even when a bus ignores which handler it got.
  const own = (payload: unknown) => {
    if (active) handler(payload);
  };
  let off: (() => void) | void;
  try {
    off = events.on(name, own);
  } catch (error) {
    console.error(error);
  }
  return () => {
    active = false;
    if (typeof off === "function") off();
  };
}

// One server-sent event stream per page, shared by every subscription. Messages are JSON
// {name, payload}; each goes to the handlers subscribed to its name. The stream is opened with
// the first subscription and closed with the last. A failed or dropped stream is reopened by us
// with a growing delay: EventSource gives up for good after a non-200 answer (for instance a
// 401 once the program restarted), and the program drops streams that fall behind.

export type EventHandler = (payload: unknown) => void;

export interface EventSourceLike {
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  close(): void;
}

export interface EventStreamDeps {
  url: string;
  open: (url: string) => EventSourceLike;
  /** Asks the stream's address once, to tell a stale session (401) from an absent program. */
  probe: (url: string) => Promise<number>;
  onUnauthorized: () => void;
  onAuthorized: () => void;
  setTimer: (callback: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

interface Subscription {
  name: string;
  handler: EventHandler;
  onOpen?: () => void;
}

export const FIRST_RETRY_MS = 1000;
export const LONGEST_RETRY_MS = 30000;

function report(error: unknown): void {
  // A failing handler must not stop the others nor the stream.
  console.error(error);
}

export class EventStream {
  private readonly deps: EventStreamDeps;
  private readonly subscriptions = new Set<Subscription>();
  private source: EventSourceLike | null = null;
  private retryTimer: unknown = null;
  private retryMs = FIRST_RETRY_MS;
  private opened = false;

  constructor(deps: EventStreamDeps) {
    this.deps = deps;
  }

  /** Adds a handler for one event name; the returned function removes exactly this one. */
  subscribe(name: string, handler: EventHandler, onOpen?: () => void): () => void {
    const subscription: Subscription = { name, handler, onOpen };
    this.subscriptions.add(subscription);
    if (!this.source && this.retryTimer === null) this.connect();
    else if (this.opened && onOpen) {
      // The stream is already open: this subscriber hears of that opening too.
      queueMicrotask(() => {
        if (this.subscriptions.has(subscription) && this.opened) this.runOpen(subscription);
      });
    }
    return () => {
      if (!this.subscriptions.delete(subscription)) return;
      if (this.subscriptions.size === 0) this.shutdown();
    };
  }

  /** True while the stream is open (for tests and diagnostics). */
  get isOpen(): boolean {
    return this.opened;
  }

  private connect(): void {
    this.retryTimer = null;
    let source: EventSourceLike;
    try {
      source = this.deps.open(this.deps.url);
    } catch (error) {
      report(error);
      this.scheduleRetry(false);
      return;
    }
    this.source = source;
    let openedThisTime = false;
    source.onopen = () => {
      if (this.source !== source) return;
      openedThisTime = true;
      this.opened = true;
      this.retryMs = FIRST_RETRY_MS;
      this.deps.onAuthorized();
      for (const subscription of [...this.subscriptions]) this.runOpen(subscription);
    };
    source.onmessage = (event: MessageEvent) => {
      if (this.source !== source) return;
      this.dispatch(event.data);
    };
    source.onerror = () => {
      if (this.source !== source) return;
      source.close();
      this.source = null;
      this.opened = false;
      this.scheduleRetry(!openedThisTime);
    };
  }

  private runOpen(subscription: Subscription): void {
    try {
      subscription.onOpen?.();
    } catch (error) {
      report(error);
    }
  }

  private dispatch(data: unknown): void {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    const { name, payload } = message as { name?: unknown; payload?: unknown };
    if (typeof name !== "string") return;
    for (const subscription of [...this.subscriptions]) {
      if (subscription.name !== name || !this.subscriptions.has(subscription)) continue;
      try {
        subscription.handler(payload);
      } catch (error) {
        report(error);
      }
    }
  }

  private scheduleRetry(refused: boolean): void {
    if (this.subscriptions.size === 0) return;
    if (refused) {
      this.deps
        .probe(this.deps.url)
        .then((status) => {
          if (status === 401) this.deps.onUnauthorized();
        })
        .catch(() => undefined);
    }
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, LONGEST_RETRY_MS);
    this.retryTimer = this.deps.setTimer(() => this.connect(), delay);
  }

  private shutdown(): void {
    if (this.retryTimer !== null) this.deps.clearTimer(this.retryTimer);
    this.retryTimer = null;
    this.source?.close();
    this.source = null;
    this.opened = false;
    this.retryMs = FIRST_RETRY_MS;
  }
}

/** Status of a GET of the stream's address; the body is never read. */
export async function probeStatus(url: string): Promise<number> {
  const controller = new AbortController();
  try {
    const response = await fetch(url, { signal: controller.signal, cache: "no-store", credentials: "same-origin" });
    return response.status;
  } finally {
    controller.abort();
  }
}

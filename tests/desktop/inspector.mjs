// WebKit's remote inspector as the window's tests and benchmarks drive it: the page target behind
// the inspector server's listing, and the page's messages through that target.
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(predicate, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// ---- The inspector: the page target behind the server's listing ----

// The listing is an HTML page whose buttons open "Main.html?ws=<host>/socket/<c>/<t>/WebPage".
export async function pageSocket(inspector) {
  return until(
    async () => {
      try {
        const listing = await (await fetch(`http://${inspector}/`)).text();
        const m = listing.match(/\/socket\/\d+\/\d+\/WebPage/);
        return m ? `ws://${inspector}${m[0]}` : null;
      } catch {
        return null;
      }
    },
    "the inspector's page target",
  );
}

// A page's messages travel inside Target.sendMessageToTarget; its answers come back in
// Target.dispatchMessageFromTarget.
export class Page {
  constructor(socket) {
    this.socket = socket;
    this.target = null;
    this.next = 1;
    this.waiting = new Map();
    socket.addEventListener("message", (event) => this.received(JSON.parse(String(event.data))));
  }

  static async open(url) {
    const socket = new WebSocket(url);
    await new Promise((resolve, reject) => {
      socket.addEventListener("open", resolve, { once: true });
      socket.addEventListener("error", () => reject(new Error(`inspector socket ${url}`)), { once: true });
    });
    const page = new Page(socket);
    await until(() => page.target, "the page target");
    return page;
  }

  received(message) {
    if (message.method === "Target.targetCreated" && message.params.targetInfo.type === "page") {
      this.target = message.params.targetInfo.targetId;
    } else if (message.method === "Target.dispatchMessageFromTarget") {
      const inner = JSON.parse(message.params.message);
      const pending = this.waiting.get(inner.id);
      if (!pending) return;
      this.waiting.delete(inner.id);
      if (inner.error) pending.reject(new Error(inner.error.message));
      else pending.resolve(inner.result);
    }
  }

  send(method, params) {
    const id = this.next++;
    const inner = JSON.stringify({ id, method, params });
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: this.target, message: inner } }));
    });
  }

  // The expression's value (JSON-safe values only); a thrown error fails the walk.
  async evaluate(expression) {
    const answer = await this.send("Runtime.evaluate", { expression, returnByValue: true });
    if (answer.wasThrown) throw new Error(`in the page: ${answer.result.description ?? JSON.stringify(answer.result)}`);
    return answer.result.value;
  }

  close() {
    this.socket.close();
  }
}

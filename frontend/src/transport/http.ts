import { CallError, FALLBACK_ERROR } from "./errors";

export interface HttpDeps {
  fetch: typeof fetch;
  /** Called on a 401 refusal: the session cookie no longer matches the running program. */
  onUnauthorized: () => void;
  /** Called after a call that the program answered (the session is good). */
  onAuthorized: () => void;
}

// The program's refusals before an operation runs (401, 403, 405, …) are plain text lines;
// the answers of operations are JSON. Long or markup bodies are no message for a person.
function plainMessage(response: Response, text: string): string {
  const type = response.headers.get("Content-Type") ?? "";
  if (!type.startsWith("text/plain")) return "";
  const line = text.trim();
  return line.length > 0 && line.length <= 400 ? line : "";
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function replyError(body: unknown): string {
  if (!body || typeof body !== "object") return "";
  const error = (body as { error?: unknown }).error;
  return typeof error === "string" ? error.trim() : "";
}

// A failed call may answer data beside its error (a failed import's counts so far).
function replyData(body: unknown): unknown {
  return body && typeof body === "object" ? (body as { data?: unknown }).data : undefined;
}

/** One operation over the loopback interface: POST /api/<name> with {"args": [...]}. */
export async function httpCall<T>(deps: HttpDeps, name: string, args: unknown[]): Promise<T> {
  let response: Response;
  try {
    response = await deps.fetch(`/api/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Talvex-Preview": "1" },
      body: JSON.stringify({ args }),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    throw new CallError(FALLBACK_ERROR);
  }
  let text = "";
  try {
    // Read whole, then decoded in one pass: a report's answer of megabytes decodes several times
    // faster so than through text(), which decodes chunk by chunk as it arrives. Both read UTF-8
    // with bad bytes replaced and a leading BOM dropped.
    text = new TextDecoder().decode(await response.arrayBuffer());
  } catch {
    throw new CallError(FALLBACK_ERROR);
  }
  if (response.status === 401) deps.onUnauthorized();
  const body = parseJson(text);
  if (!response.ok) {
    throw new CallError(replyError(body) || plainMessage(response, text) || FALLBACK_ERROR, replyData(body));
  }
  deps.onAuthorized();
  if (body === undefined || body === null || typeof body !== "object") throw new CallError(FALLBACK_ERROR);
  const error = replyError(body);
  if (error) throw new CallError(error, replyData(body));
  return (body as { data?: T }).data as T;
}

/** The text shown when a failure carries no words of its own. */
export const FALLBACK_ERROR = "Не удалось выполнить действие";

/** The user-facing text of a failure, whatever shape the failure took. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error.trim() || FALLBACK_ERROR;
  if (error instanceof Error) return error.message.trim() || FALLBACK_ERROR;
  if (error && typeof error === "object") {
    const record = error as Record<string, unknown>;
    for (const key of ["message", "error"]) {
      const value = record[key];
      if (typeof value === "string" && value.trim()) return value.trim();
    }
  }
  return FALLBACK_ERROR;
}

/** An Error whose message is the text a person sees, with what the program answered beside it
 * (a failed import's counts so far), when it answered anything. */
export class CallError extends Error {
  readonly data?: unknown;

  constructor(text: string, data?: unknown) {
    super(text);
    this.name = "CallError";
    if (data !== undefined && data !== null) this.data = data;
  }
}

/** What a failure carries beside its text: the `data` of a rejected bridge call. */
export function errorData(error: unknown): unknown {
  if (!error || typeof error !== "object") return undefined;
  return (error as { data?: unknown }).data;
}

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

/** An Error whose message is the text a person sees. */
export class CallError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "CallError";
  }
}

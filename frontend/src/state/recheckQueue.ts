// Single-cell re-checks asked while the project is being checked wait in a queue and go out
// afterwards in batches: one check per engine and set of options, with all their keywords.

import type { CheckOptions } from "../api/types";
import type { QueuedRecheck } from "./checksState";

/** JSON with the object keys sorted at every level and fields without a value left out. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(canonical(value)) ?? "";
}

function canonical(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((item) => (item === undefined ? null : canonical(item)));
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) {
      const field = (value as Record<string, unknown>)[key];
      if (field === undefined || field === null) continue;
      out[key] = canonical(field);
    }
    return out;
  }
  return value;
}

/** What makes two queued re-checks one check: their options but for the keywords. */
function batchKey(item: QueuedRecheck): string {
  const options: Partial<CheckOptions> = { ...item.options };
  delete options.keywordIds;
  return `${item.engine}\n${canonicalJson(options)}`;
}

export interface Batch {
  options: CheckOptions;
  /** The queue without the batch, in its order. */
  rest: QueuedRecheck[];
}

/**
 * The next batch: the head entry and every later entry with its engine and options; the head's
 * options with the batch's keywords, each once, in queue order. Null for an empty queue.
 */
export function takeBatch(queue: readonly QueuedRecheck[]): Batch | null {
  const head = queue[0];
  if (!head) return null;
  const key = batchKey(head);
  const ids: number[] = [];
  const rest: QueuedRecheck[] = [];
  for (const item of queue) {
    if (batchKey(item) !== key) {
      rest.push(item);
      continue;
    }
    const itemIds = item.options.keywordIds?.length ? item.options.keywordIds : [item.keywordId];
    for (const id of itemIds) if (!ids.includes(id)) ids.push(id);
  }
  return { options: { ...head.options, keywordIds: ids }, rest };
}

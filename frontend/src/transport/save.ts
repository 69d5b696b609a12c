// Saving a report the page built: the desktop's save dialog through `SaveReportFile`, or a
// download in a browser.

import { errorText } from "./errors";

export interface SaveDeps {
  /** True in the desktop window, where the program's save dialog is used. */
  desktop: boolean;
  call: (name: string, ...args: unknown[]) => Promise<unknown>;
  download: (fileName: string, content: string, type: string) => void;
}

export type SaveOutcome =
  | { kind: "saved"; path: string; desktop: boolean }
  | { kind: "cancelled" }
  | { kind: "failed"; error: string };

/** The saved path (desktop) or the file name (download); a closed dialog is "cancelled". */
export async function saveReportFile(deps: SaveDeps, fileName: string, content: string, type: string): Promise<SaveOutcome> {
  try {
    if (!deps.desktop) {
      deps.download(fileName, content, type);
      return { kind: "saved", path: fileName, desktop: false };
    }
    const path = await deps.call("SaveReportFile", fileName, content);
    if (typeof path !== "string" || path === "") return { kind: "cancelled" };
    return { kind: "saved", path, desktop: true };
  } catch (error) {
    const text = errorText(error);
    return text.toLowerCase().includes("отмен") ? { kind: "cancelled" } : { kind: "failed", error: text };
  }
}

const RELEASE_AFTER_MS = 1000;

/** The content as a file of that name and type through a temporary link. */
export function browserDownload(fileName: string, content: string, type: string): void {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), RELEASE_AFTER_MS);
}

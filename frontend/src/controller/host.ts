// What the sidebar's and the project dialogs' actions need of the page's shell (the
// AppController); the tests give them a fake.

import type { KeywordRow, ProjectCheckSettings } from "../api/types";
import type { RootState } from "../state/root";
import type { Dialog } from "../state/uiState";
import type { View } from "../state/viewState";

export interface ProgramHost {
  readonly connected: boolean;
  readonly state: RootState;
  callApp<T>(name: string, ...args: unknown[]): Promise<T>;
  toast(tone: "ok" | "error", text: string): void;
  openDialog(dialog: Dialog): void;
  closeDialog(): void;
  reloadStartData(projectId?: string, view?: View, checkId?: string): Promise<void>;
  clearSelection(): void;
  openView(projectId: string, checkId?: string, view?: View, force?: boolean): Promise<void>;
  applySettings(projectId: string, settings: ProjectCheckSettings): void;
  keywordSaved(projectId: string, row: KeywordRow): Promise<void>;
}

/** Closes `dialog` when it is still the one open: a slow save never closes a dialog opened since. */
export function closeOwn(host: ProgramHost, dialog: Dialog | null): void {
  if (dialog && host.state.ui.dialog === dialog) host.closeDialog();
}

// The import of the other program's archive: started and cancelled from the settings' Data tab,
// followed through its events; once it ends the start data is read again.

import type { VantrelImportJob } from "../api/types";
import { importFinishedNotice, mergeImportJob } from "../state/importJob";
import { errorText } from "../transport";
import type { Parts } from "./controller";

export class ImportJob {
  private readonly parts: Parts;

  constructor(parts: Parts) {
    this.parts = parts;
  }

  private get shell() {
    return this.parts.shell;
  }

  async readImportJob(): Promise<void> {
    try {
      const job = await this.shell.call<VantrelImportJob | null>("GetVantrelImport");
      this.importReceived(job, false);
    } catch (error) {
      this.shell.dispatch({ type: "import/error", error: errorText(error) });
    }
  }

  /** A picture of the import job from an event, a start, a cancel or the page start. */
  importReceived(payload: unknown, notices: boolean): void {
    const shell = this.shell;
    if (!payload || typeof payload !== "object") return;
    const held = shell.state.importJob.job;
    const merged = mergeImportJob(held, payload as VantrelImportJob);
    if (merged === held) return;
    shell.dispatch({ type: "import/job", job: merged });
    if (!merged || merged.status === "running" || shell.state.importJob.finishedSeen.includes(merged.id)) return;
    shell.dispatch({ type: "import/finishedSeen", id: merged.id });
    if (notices) {
      const notice = importFinishedNotice(merged);
      if (notice) shell.toast(notice.tone, notice.text);
    }
    void this.parts.start.reloadStartData(shell.state.view.projectId || undefined);
  }

  /** "Импорт проектов": the settings' Data tab opens and the program asks for the archive folder. */
  async startImport(): Promise<void> {
    const shell = this.shell;
    if (!shell.connected) {
      shell.toast("ok", "В программе откроется выбор папки архива");
      return;
    }
    const { starting, job } = shell.state.importJob;
    if (starting || job?.status === "running") return;
    shell.dispatch({ type: "import/error", error: "" });
    shell.openDialog({ name: "settings", tab: "data" });
    shell.dispatch({ type: "import/starting", on: true });
    try {
      const started = await shell.call<VantrelImportJob | null>("StartVantrelImport", 0);
      this.importReceived(started, true);
    } catch (error) {
      const text = errorText(error);
      // A closed folder dialog answers "импорт отменён".
      if (!text.toLowerCase().includes("отмен")) {
        shell.dispatch({ type: "import/error", error: text });
        shell.toast("error", text);
      }
    } finally {
      shell.dispatch({ type: "import/starting", on: false });
    }
  }

  async cancelImport(): Promise<void> {
    const shell = this.shell;
    const { job, cancelling } = shell.state.importJob;
    if (!job || job.status !== "running" || cancelling || !shell.connected) return;
    shell.dispatch({ type: "import/cancelling", on: true });
    try {
      await shell.call<null>("CancelVantrelImport", job.id);
      const next = await shell.call<VantrelImportJob | null>("GetVantrelImport");
      this.importReceived(next, true);
    } catch (error) {
      const text = errorText(error);
      shell.dispatch({ type: "import/error", error: text });
      shell.toast("error", text);
    } finally {
      shell.dispatch({ type: "import/cancelling", on: false });
    }
  }
}

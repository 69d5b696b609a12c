// The open project's check options: read once per project, changed from the top bar and the
// settings, and saved in order per project; a failed save falls back to the last saved options.

import type { CheckOptions, Engine, ProjectCheckSettings } from "../api/types";
import { writeWorkers } from "../shared/storage";
import { clampWorkers, normalizeCheckSettings, settingsFromOptions } from "../state/checkOptions";
import { runningJobId } from "../state/checksState";
import { settingsVersion } from "../state/settingsState";
import { errorText } from "../transport";
import type { Parts } from "./controller";

interface SaveChain {
  seq: number;
  /** Resolves true when the newest save of the chain succeeded. */
  promise: Promise<boolean>;
}

export class CheckSettings {
  private readonly parts: Parts;
  private readonly saveChains = new Map<string, SaveChain>();
  private saveSeq = 0;

  constructor(parts: Parts) {
    this.parts = parts;
  }

  private get shell() {
    return this.parts.shell;
  }

  async loadSettings(projectId: string): Promise<void> {
    const shell = this.shell;
    const cached = shell.state.settings.cache[projectId];
    if (cached) {
      if (shell.state.view.projectId === projectId) {
        shell.dispatch({ type: "settings/applied", projectId, settings: cached, open: true });
      }
      return;
    }
    const version = settingsVersion(shell.state.settings, projectId);
    try {
      const loaded = await shell.call<ProjectCheckSettings>("GetProjectCheckSettings", projectId);
      const now = shell.state.settings;
      const settings = settingsVersion(now, projectId) === version ? loaded : (now.cache[projectId] ?? loaded);
      shell.dispatch({ type: "settings/applied", projectId, settings, open: shell.state.view.projectId === projectId });
    } catch (error) {
      if (shell.state.view.projectId === projectId) {
        shell.toast("error", `Не удалось загрузить настройки проекта: ${errorText(error)}`);
      }
    }
  }

  /** Settings given by a dialog that saved them itself. */
  applySettings(projectId: string, settings: ProjectCheckSettings): void {
    this.shell.dispatch({ type: "settings/applied", projectId, settings, open: this.shell.state.view.projectId === projectId });
  }

  /** True while the open project's check options cannot change. */
  optionsLocked(): boolean {
    const { settings, view, checks } = this.shell.state;
    const p = view.projectId;
    if (!this.shell.connected) return false;
    return settings.loadedFor !== p || Boolean(runningJobId(checks, p)) || checks.starting[p] !== undefined;
  }

  /** A change of the check options; anything but workers is saved for the open project. */
  changeCheckOptions(patch: Partial<CheckOptions>): void {
    const shell = this.shell;
    const { settings, view } = shell.state;
    const keys = Object.keys(patch);
    if (keys.length === 1 && keys[0] === "workers") {
      const workers = clampWorkers(patch.workers ?? settings.options.workers);
      shell.dispatch({ type: "settings/workers", workers });
      writeWorkers(workers, shell.storage);
      return;
    }
    if (this.optionsLocked()) return;
    const options: CheckOptions = { ...settings.options, ...patch };
    const projectId = shell.connected ? view.projectId : "";
    shell.dispatch({ type: "settings/changed", options, saveFor: projectId });
    if (projectId) this.saveSettings(projectId, settingsFromOptions(options));
  }

  toggleEngine(engine: Engine): void {
    const options = this.shell.state.settings.options;
    if (engine === "google" && !options.google && options.searchMode === "search_api") {
      this.shell.toast("error", "Для Google выберите живую выдачу в настройках проверки");
      return;
    }
    this.changeCheckOptions({ [engine]: !options[engine] });
  }

  private saveSettings(projectId: string, settings: ProjectCheckSettings): void {
    const shell = this.shell;
    const version = settingsVersion(shell.state.settings, projectId);
    const seq = ++this.saveSeq;
    const previous = this.saveChains.get(projectId)?.promise ?? Promise.resolve(true);
    const workers = () => shell.state.settings.options.workers;
    const open = () => shell.state.view.projectId === projectId;
    const newest = () => settingsVersion(shell.state.settings, projectId) === version;
    const promise = previous.then(async () => {
      try {
        const reply = await shell.call<ProjectCheckSettings | null>("SaveProjectCheckSettings", { projectId, settings });
        const saved = settingsFromOptions(normalizeCheckSettings(reply ?? settings, workers()));
        shell.dispatch({ type: "settings/saved", projectId, settings: saved });
        if (newest()) shell.dispatch({ type: "settings/applied", projectId, settings: saved, open: open() });
        return true;
      } catch (error) {
        if (newest()) {
          const last = shell.state.settings.lastSaved[projectId];
          if (last) shell.dispatch({ type: "settings/applied", projectId, settings: last, open: open() });
          else shell.dispatch({ type: "settings/dropped", projectId });
          shell.toast("error", `Настройки проверки не сохранены: ${errorText(error)}`);
        }
        return false;
      } finally {
        if (this.saveChains.get(projectId)?.seq === seq) {
          this.saveChains.delete(projectId);
          shell.dispatch({ type: "settings/saveEnded", projectId });
        }
      }
    });
    this.saveChains.set(projectId, { seq, promise });
  }

  /** Waits for the project's pending settings save; false when it failed. */
  settingsSaved(projectId: string): Promise<boolean> {
    return this.saveChains.get(projectId)?.promise ?? Promise.resolve(true);
  }
}

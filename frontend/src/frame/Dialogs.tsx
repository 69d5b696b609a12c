import { AddKeywords } from "../dialogs/AddKeywords";
import { AnnotateDialog } from "../dialogs/AnnotateDialog";
import { KeywordEditor } from "../dialogs/KeywordEditor";
import { NewProject } from "../dialogs/NewProject";
import { ProjectSettings } from "../dialogs/ProjectSettings";
import { FolderEditor } from "../navigation/FolderEditor";
import { MoveDialog } from "../navigation/MoveDialog";
import { TrashConfirm } from "../navigation/TrashConfirm";
import { TrashScreen } from "../navigation/TrashScreen";
import { findRun } from "../shared/runTexts";
import { useAppState, useController } from "../state/react";
import type { Dialog, ProjectSettingsTab } from "../state/uiState";
import { ModalSheet } from "./ModalSheet";

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch-row">
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}

function SettingsSheet({ onClose }: { onClose: () => void }) {
  const controller = useController();
  const theme = useAppState((state) => state.ui.theme);
  const density = useAppState((state) => state.ui.density);
  return (
    <ModalSheet title="Настройки" subtitle="Talvex" onClose={onClose}>
      <section className="sheet-section" aria-labelledby="settings-view">
        <h3 id="settings-view">Интерфейс</h3>
        <Switch label="Тёмная тема" checked={theme === "dark"} onChange={(on) => controller.setTheme(on ? "dark" : "light")} />
        <Switch label="Компактный вид" checked={density === "compact"} onChange={(on) => controller.setDensity(on ? "compact" : "comfortable")} />
        <p className="sheet-hint">Компактный режим показывает больше запросов. Размеры панелей и выбранная плотность сохраняются.</p>
      </section>
      <p className="sheet-note">Остальные разделы настроек ещё не готовы</p>
    </ModalSheet>
  );
}

/** The open dialog, in the modal sheet. */
export function Dialogs() {
  const controller = useController();
  const dialog = useAppState((state) => state.ui.dialog);
  const projects = useAppState((state) => state.start.data.projects);
  const history = useAppState((state) => state.view.detail.history);
  if (!dialog) return null;
  const close = () => controller.closeDialog();
  const project = projects.find((item) => item.id === dialog.projectId);
  // Each dialog starts afresh for what it was opened on.
  const key = `${dialog.name}:${dialog.projectId ?? ""}:${dialog.checkId ?? ""}`;
  switch (dialog.name) {
    case "settings":
      return <SettingsSheet onClose={close} />;
    case "new-project":
      return <NewProject key={key} onClose={close} />;
    case "folder":
      return <FolderEditor key={key} target={dialog.folder ?? { mode: "create", nodeId: "", name: "", path: "" }} onClose={close} />;
    case "trash":
      return <TrashScreen key={key} onClose={close} />;
    case "trash-confirm":
      return dialog.trashTarget ? <TrashConfirm key={key} target={dialog.trashTarget} onClose={close} /> : null;
    case "move":
      return dialog.projectId ? <MoveDialog key={key} projectId={dialog.projectId} onClose={close} /> : null;
    case "project-settings":
      return project ? <ProjectSettings key={key} project={project} tab={projectTab(dialog.tab)} focus={dialog.focus ?? ""} onClose={close} /> : null;
    case "add-keywords":
      return dialog.projectId ? <AddKeywords key={key} projectId={dialog.projectId} projectName={project?.name ?? ""} onClose={close} /> : null;
    case "keyword":
      return dialog.projectId && dialog.keyword ? <KeywordEditor key={key} projectId={dialog.projectId} row={dialog.keyword} onClose={close} /> : null;
    case "annotate": {
      const run = dialog.checkId ? findRun(history, dialog.checkId) : null;
      return run && dialog.projectId ? <AnnotateDialog key={key} projectId={dialog.projectId} run={run} focus={dialog.focus ?? "label"} onClose={close} /> : null;
    }
  }
}

function projectTab(tab: Dialog["tab"]): ProjectSettingsTab {
  return tab === "region" || tab === "check" || tab === "copy" ? tab : "project";
}

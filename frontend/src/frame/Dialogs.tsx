import { Suspense, type ReactNode } from "react";
import { findRun } from "../shared/runTexts";
import { useAppState, useController } from "../controller/react";
import type { Dialog, ProjectSettingsTab } from "../state/uiState";
import type { SettingsTab } from "../shared/storage";
import {
  AddKeywords,
  AnnotateDialog,
  FeedbackDialog,
  FolderEditor,
  KeywordEditor,
  MoveDialog,
  NewProject,
  ProjectSettings,
  SettingsSheet,
  TrashConfirm,
  TrashScreen,
} from "./screens";

/** The open dialog, in the modal sheet; its file may still be arriving, which shows nothing meanwhile. */
export function Dialogs() {
  return (
    <Suspense fallback={null}>
      <OpenDialog />
    </Suspense>
  );
}

function OpenDialog(): ReactNode {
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
      return <SettingsSheet tab={settingsTab(dialog.tab)} onClose={close} />;
    case "feedback":
      return <FeedbackDialog onClose={close} />;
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

function settingsTab(tab: Dialog["tab"]): SettingsTab | undefined {
  return tab === "services" || tab === "data" || tab === "view" || tab === "updates" ? tab : undefined;
}

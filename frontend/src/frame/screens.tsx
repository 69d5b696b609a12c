// The screens the frame opens on demand, and every screen's file fetched once the page is idle.

import { screen } from "../ui/screens";
import { AnalyticsPane, ExportDialog, loadHtmlReport, RowMenu } from "../report/screens";

export const SettingsSheet = screen(() => import("../settings/SettingsSheet").then((m) => m.SettingsSheet));
export const FeedbackDialog = screen(() => import("../settings/FeedbackDialog").then((m) => m.FeedbackDialog));
export const NewProject = screen(() => import("../dialogs/NewProject").then((m) => m.NewProject));
export const ProjectSettings = screen(() => import("../dialogs/ProjectSettings").then((m) => m.ProjectSettings));
export const AddKeywords = screen(() => import("../dialogs/AddKeywords").then((m) => m.AddKeywords));
export const KeywordEditor = screen(() => import("../dialogs/KeywordEditor").then((m) => m.KeywordEditor));
export const AnnotateDialog = screen(() => import("../dialogs/AnnotateDialog").then((m) => m.AnnotateDialog));
export const FolderEditor = screen(() => import("../navigation/FolderEditor").then((m) => m.FolderEditor));
export const MoveDialog = screen(() => import("../navigation/MoveDialog").then((m) => m.MoveDialog));
export const TrashConfirm = screen(() => import("../navigation/TrashConfirm").then((m) => m.TrashConfirm));
export const TrashScreen = screen(() => import("../navigation/TrashScreen").then((m) => m.TrashScreen));

const SCREENS: { prefetch(): Promise<unknown> }[] = [
  SettingsSheet,
  FeedbackDialog,
  NewProject,
  ProjectSettings,
  AddKeywords,
  KeywordEditor,
  AnnotateDialog,
  FolderEditor,
  MoveDialog,
  TrashConfirm,
  TrashScreen,
  ExportDialog,
  AnalyticsPane,
  RowMenu,
  { prefetch: () => loadHtmlReport().catch(() => undefined) },
];

/** Every screen's file, fetched once the page is idle after its first render. */
export function prefetchScreens(): void {
  const fetchAll = () => {
    for (const item of SCREENS) void item.prefetch();
  };
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(fetchAll, { timeout: 1000 });
  else window.setTimeout(fetchAll, 200);
}

// The screens that the first view of the page does not show live in files of their own: the first
// file carries only the frame, the tree and the report table. Each is fetched when first opened,
// and all of them shortly after the first render, so opening one later stays instant (and works
// when the program's files can no longer be fetched).

import { createElement, use, type ComponentType } from "react";

interface Screen<P> {
  (props: P): ReturnType<typeof createElement>;
  /** Starts fetching the screen's file; resolves once it is there or has failed. */
  prefetch(): Promise<void>;
}

/**
 * A component drawn from a file fetched on demand. It suspends while the file arrives (a Suspense
 * boundary above shows its fallback); a file that failed to arrive for a render is thrown to the
 * error boundary above, and the next render (the boundary's "Показать снова") fetches it again. A
 * prefetch that failed leaves no trace: the first render simply fetches again.
 */
export function screen<P extends object>(load: () => Promise<ComponentType<P>>): Screen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  let attempt: Promise<void> | null = null;
  let failed = false;
  let failure: unknown = null;
  const fetchFile = () =>
    (pending ??= load().then(
      (component) => {
        loaded = component;
      },
      (error: unknown) => {
        pending = null;
        throw error;
      },
    ));
  const Shown = (props: P) => {
    if (!loaded) {
      if (failed) {
        failed = false;
        throw failure instanceof Error ? failure : new Error("Не удалось загрузить окно");
      }
      attempt ??= fetchFile().then(
        () => {
          attempt = null;
        },
        (error: unknown) => {
          attempt = null;
          failed = true;
          failure = error;
        },
      );
      use(attempt);
    }
    return createElement(loaded!, props);
  };
  Shown.prefetch = () => fetchFile().catch(() => undefined);
  return Shown;
}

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
export const ExportDialog = screen(() => import("../report/ExportDialog").then((m) => m.ExportDialog));
export const AnalyticsPane = screen(() => import("../report/AnalyticsPane").then((m) => m.AnalyticsPane));
export const RowMenu = screen(() => import("../report/RowMenu").then((m) => m.RowMenu));

/** The client report's builder, fetched with the screens. */
export const loadHtmlReport = () => import("../report/htmlReport");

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

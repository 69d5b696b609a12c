// What the report's components read from the shell, in one place.

import { useCallback, useMemo, useState } from "react";
import { cellActivity } from "../state/cellActivity";
import { useAppState } from "../controller/react";
import type { AnalyticsFilter } from "../state/uiState";

/** The distribution filter belongs to the view it was picked in: "<project>|<view>|<check id>". */
export function analyticsViewKey(projectId: string, view: string, checkId: string): string {
  return `${projectId}|${view}|${checkId}`;
}

export function useShownViewKey(): string {
  const projectId = useAppState((state) => state.view.projectId);
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  return analyticsViewKey(projectId, view, checkId);
}

/** The chart's filter, only for the view it was picked in. */
export function useAnalyticsFilter(): AnalyticsFilter | null {
  const key = useShownViewKey();
  const held = useAppState((state) => state.ui.analyticsFilter);
  return useMemo(() => (held && held.viewKey === key ? { engine: held.engine, range: held.range } : null), [held, key]);
}

/** The cells of the shown report that a check is working on or has queued. */
export function useCellWork() {
  const projectId = useAppState((state) => state.view.projectId);
  const view = useAppState((state) => state.view.view);
  const checkId = useAppState((state) => state.view.checkId);
  const history = useAppState((state) => state.view.detail.history);
  const run = useAppState((state) => state.checks.runState[projectId]);
  const queue = useAppState((state) => state.checks.shownQueue[projectId]);
  return useMemo(() => cellActivity(run, queue, view, checkId, history), [run, queue, view, checkId, history]);
}

/** A preference kept per project in storage, read again when the project changes. */
export function useProjectPreference<T>(
  projectId: string,
  read: (projectId: string) => T,
  write: (projectId: string, value: T) => void,
): [T, (value: T) => void] {
  const [held, setHeld] = useState(() => ({ projectId, value: read(projectId) }));
  let current = held;
  if (held.projectId !== projectId) {
    current = { projectId, value: read(projectId) };
    setHeld(current);
  }
  const set = useCallback(
    (value: T) => {
      setHeld({ projectId, value });
      if (projectId) write(projectId, value);
    },
    [projectId, write],
  );
  return [current.value, set];
}

/** A preference kept in storage for the whole interface. */
export function useStoredPreference<T>(read: () => T, write: (value: T) => void): [T, (value: T) => void] {
  const [value, setValue] = useState(read);
  const set = useCallback(
    (next: T) => {
      setValue(next);
      write(next);
    },
    [write],
  );
  return [value, set];
}

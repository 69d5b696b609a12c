import { LoaderCircle, Play, Square } from "lucide-react";
import type { Engine } from "../api/types";
import { runButtonTooltip } from "../shared/texts";
import { useAppState, useController } from "../controller/react";

export const ENGINES: { engine: Engine; label: string; mark: string }[] = [
  { engine: "frequency", label: "Частотность", mark: "Ч" },
  { engine: "yandex", label: "Яндекс", mark: "Я" },
  { engine: "google", label: "Google", mark: "G" },
];

/** "Проверить" for the open project (with the count of chosen phrases), or "Стоп" while it runs. */
export function RunButton() {
  const controller = useController();
  const mode = useAppState((state) => state.mode);
  const projectId = useAppState((state) => state.view.projectId);
  const options = useAppState((state) => state.settings.options);
  const loadedFor = useAppState((state) => state.settings.loadedFor);
  const pendingSaves = useAppState((state) => state.settings.pending);
  const starting = useAppState((state) => state.checks.starting[projectId] !== undefined);
  const selected = useAppState((state) => state.view.selectedKeywords.length);
  const runningJob = useAppState((state) => state.checks.runState[projectId]?.jobId ?? state.checks.trackedJob[projectId] ?? "");

  const settingsMissing = mode !== "demo" && loadedFor !== projectId;
  const enabledEngines = ENGINES.filter((item) => options[item.engine]).map((item) => item.label);
  const runDisabled = starting || pendingSaves.includes(projectId) || settingsMissing || enabledEngines.length === 0;
  // aria-disabled, not disabled: a disabled button would drop the keyboard focus it holds while
  // the check starts or is refused. "Стоп" takes this same element's place, so the focus stays.

  if (runningJob) {
    return (
      <button type="button" className="button button-danger" onClick={() => void controller.stopCheck()}>
        <Square aria-hidden="true" size={14} />
        <span>Стоп</span>
      </button>
    );
  }
  return (
    <button
      type="button"
      className="button button-primary run-button"
      title={runButtonTooltip(selected, enabledEngines)}
      aria-disabled={runDisabled || undefined}
      onClick={() => {
        if (!runDisabled) void controller.runCheck();
      }}
    >
      {starting ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Play aria-hidden="true" size={15} />}
      <span>Проверить</span>
      {selected > 0 ? <span className="badge" aria-hidden="true">{selected.toLocaleString("ru-RU")}</span> : null}
    </button>
  );
}

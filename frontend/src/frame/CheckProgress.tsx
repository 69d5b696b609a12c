import { useEffect, useRef, useState } from "react";
import { progressAnnouncement, progressStep } from "../shared/runTexts";
import { useAppState } from "../controller/react";

/**
 * The open project's running check for screen readers: a polite status region that speaks at
 * each ten percent. It stands outside the main column, so that an open sheet (which makes the
 * page behind it inert) does not silence it.
 */
export function CheckProgress() {
  const projectId = useAppState((state) => state.view.projectId);
  const jobId = useAppState((state) => state.checks.runState[projectId]?.jobId ?? "");
  const percent = useAppState((state) => state.checks.runState[projectId]?.percent ?? 0);
  const name = useAppState((state) => state.start.data.projects.find((item) => item.id === projectId)?.name ?? state.view.detail.project.name);
  const [text, setText] = useState("");
  const announced = useRef({ jobId: "", step: -1 });

  useEffect(() => {
    if (!jobId) {
      announced.current = { jobId: "", step: -1 };
      setText("");
      return;
    }
    if (announced.current.jobId !== jobId) announced.current = { jobId, step: -1 };
    const step = progressStep(percent, announced.current.step);
    if (step === null) return;
    announced.current.step = step;
    setText(progressAnnouncement(name, step));
  }, [jobId, percent, name]);

  return (
    <div className="sr-only" role="status" aria-live="polite">
      {text}
    </div>
  );
}

// The page's timers as the check flow uses them: animation frames, intervals and the page
// becoming visible.

/** When the page is hidden the browser holds animation frames back; events still get applied. */
const FRAME_FALLBACK_MS = 250;

/** Timers of the page; tests give fakes. */
export interface Scheduler {
  /** Runs `work` at the next animation frame; the result cancels it. */
  frame(work: () => void): () => void;
  every(ms: number, work: () => void): () => void;
  /** Calls `work` whenever the page becomes visible; the result removes the listener. */
  onVisible(work: () => void): () => void;
}

export function browserScheduler(): Scheduler {
  if (typeof window === "undefined" || typeof document === "undefined") return detachedScheduler();
  return {
    frame(work) {
      let done = false;
      const run = () => {
        if (done) return;
        done = true;
        window.cancelAnimationFrame(frame);
        window.clearTimeout(timer);
        work();
      };
      const frame = window.requestAnimationFrame(run);
      const timer = window.setTimeout(run, FRAME_FALLBACK_MS);
      return () => {
        done = true;
        window.cancelAnimationFrame(frame);
        window.clearTimeout(timer);
      };
    },
    every(ms, work) {
      const timer = window.setInterval(work, ms);
      return () => window.clearInterval(timer);
    },
    onVisible(work) {
      const listener = () => {
        if (document.visibilityState === "visible") work();
      };
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
  };
}

/** Without a page (tests that bring no scheduler): frames are timeouts, and nothing repeats. */
function detachedScheduler(): Scheduler {
  return {
    frame(work) {
      const timer = setTimeout(work, 0);
      return () => clearTimeout(timer);
    },
    every: () => () => undefined,
    onVisible: () => () => undefined,
  };
}

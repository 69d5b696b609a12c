// What a Chromium trace says the page's main thread did: the self time of each kind of work
// (script, style, layout, paint, garbage collection) inside a window of the trace, the number of
// layouts that the page's scripts forced, and how many layout objects each layout walked.

export const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "blink.user_timing",
  "v8",
];

const GROUPS = [
  ["script", /^(FunctionCall|EvaluateScript|EventDispatch|FireAnimationFrame|TimerFire|RunMicrotasks|v8\.|V8\.(?!GC)|ScheduleStyleRecalculation|InvalidateLayout)/],
  ["gc", /(GC|Gc)/],
  ["style", /^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|StyleRecalc)/],
  ["layout", /^(Layout|UpdateLayerTree|HitTest)$/],
  ["paint", /^(Paint|PrePaint|PaintImage|Layerize|UpdateLayer|CompositeLayers|Commit|RasterTask|PaintSetup)$/],
];

function group(name) {
  for (const [label, pattern] of GROUPS) if (pattern.test(name)) return label;
  return "other";
}

const SCRIPT = new Set(["FunctionCall", "EvaluateScript", "EventDispatch", "FireAnimationFrame", "TimerFire", "RunMicrotasks"]);

/**
 * `trace`: the JSON of a trace; `from`, `to`: a window in the trace's microseconds, or the mark
 * names of the page's performance.mark() calls that bound it.
 */
export function mainThreadWork(trace, { fromMark, toMark }) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const mainThreads = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const marks = events.filter((e) => e.cat?.includes("blink.user_timing"));
  const at = (name) => marks.find((e) => e.name === name)?.ts;
  const from = at(fromMark);
  const to = at(toMark);
  if (from === undefined || to === undefined) throw new Error(`the trace holds no marks ${fromMark} and ${toMark}`);

  // Complete events ("X") and begin/end pairs of the main thread, as spans, by thread.
  const spans = new Map();
  const open = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!mainThreads.has(key)) continue;
    let span = null;
    if (e.ph === "X" && e.dur !== undefined) span = { name: e.name, start: e.ts, end: e.ts + e.dur, args: e.args };
    else if (e.ph === "B") {
      const stack = open.get(key) ?? [];
      stack.push(e);
      open.set(key, stack);
    } else if (e.ph === "E") {
      const begin = (open.get(key) ?? []).pop();
      if (begin) span = { name: begin.name, start: begin.ts, end: e.ts, args: { ...begin.args, ...e.args } };
    }
    if (span && span.end > from && span.start < to) {
      const list = spans.get(key) ?? [];
      list.push(span);
      spans.set(key, list);
    }
  }

  const self = {};
  const byName = {};
  let forcedLayouts = 0;
  let layouts = 0;
  let layoutObjects = 0;
  for (const list of spans.values()) {
    list.sort((a, b) => a.start - b.start || b.end - a.end);
    const stack = [];
    for (const span of list) {
      while (stack.length && stack[stack.length - 1].end <= span.start) stack.pop();
      const parent = stack[stack.length - 1];
      span.own = Math.min(span.end, to) - Math.max(span.start, from);
      if (parent) parent.own -= Math.min(span.end, parent.end) - span.start;
      span.inScript = Boolean(parent && (parent.inScript || SCRIPT.has(parent.name)));
      // The benchmark's own animation-frame callback moves the scroller: a layout that its write
      // forces is not the page's.
      span.inBench = Boolean(parent && (parent.inBench || parent.name === "FireAnimationFrame"));
      if (span.name === "Layout") {
        layouts++;
        if (span.inScript && !span.inBench) forcedLayouts++;
        layoutObjects += Number(span.args?.beginData?.dirtyObjects ?? 0);
      }
      stack.push(span);
    }
    // The tasks themselves (RunTask, ThreadControllerImpl::RunTask) only hold the work above.
    for (const span of list) {
      if (/RunTask|ThreadController|^Task$/.test(span.name)) continue;
      const label = group(span.name);
      self[label] = (self[label] ?? 0) + Math.max(0, span.own) / 1000;
      byName[span.name] = (byName[span.name] ?? 0) + Math.max(0, span.own) / 1000;
    }
  }
  return { ms: (to - from) / 1000, self, byName, layouts, forcedLayouts, layoutObjects };
}

/** The kinds of work that took longest, by trace event name: "Paint 9.1, Layout 5.2 ms a frame". */
export function topNamesText(work, frames, count = 8) {
  return Object.entries(work.byName)
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([name, ms]) => `${name} ${(ms / frames).toFixed(2)}`)
    .join(", ");
}

/** "script 5.7, style 3.1, layout 8.5, paint 2.0, gc 0.3, other 1.0 ms a frame". */
export function perFrameText(work, frames) {
  const order = ["script", "style", "layout", "paint", "gc", "other"];
  const total = Object.values(work.self).reduce((a, b) => a + b, 0);
  const parts = order.filter((k) => work.self[k] !== undefined).map((k) => `${k} ${(work.self[k] / frames).toFixed(1)}`);
  return `${(total / frames).toFixed(1)} ms a frame (${parts.join(", ")})`;
}

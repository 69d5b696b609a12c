// Each benchmark of bench/browser run once at a small size, with no goal for its figures: a
// benchmark that can no longer run (a control it waits for renamed, a call gone) fails here
// instead of when someone next needs its figures.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { env } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bench = path.resolve(here, "../../bench/browser");
const desktop = path.resolve(here, "../desktop");
const RUN_MS = 240000;

// Runs `file` with `args` in a node of its own; its exit code and what it printed.
function runBench(file, args, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(bench, file), ...args], {
      env: { ...process.env, ...extraEnv },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.setEncoding("utf8").on("data", (chunk) => (out += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk) => (err += chunk));
    // A ceiling that catches a hang, far above a run's length.
    const timer = setTimeout(() => child.kill("SIGKILL"), RUN_MS);
    child.once("error", reject);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, out, err });
    });
  });
}

const build = () => path.dirname(env.executable);

for (const [file, args, extraEnv, printed] of [
  // 300 keywords: still more rows than the table draws at once.
  ["scroll.mjs", () => [build(), "240"], { TALVEX_BENCH_KEYWORDS: "300" }, [/240 px per frame: \d+ frames/, /plain list for comparison: .*p50/, /idle page for comparison/]],
  ["firstlist.mjs", () => [build(), "1"], {}, [/over 1 cold starts:/]],
  // The window under a virtual display of its own (DISPLAY empty), as on a machine without one;
  // the system libraries' one-time allocations as the window tests suppress them.
  [
    "window.mjs",
    () => [build(), "1", "240"],
    {
      TALVEX_BENCH_KEYWORDS: "300",
      DISPLAY: "",
      LSAN_OPTIONS: `suppressions=${path.join(desktop, "lsan-system.supp")}`,
      UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(desktop, "ubsan-system.supp")}`,
    },
    [/240 px per frame: \d+ frames/, /plain list for comparison: .*p50/, /idle page/],
  ],
]) {
  test(`bench/browser/${file} runs once at a small size`, async () => {
    const run = await runBench(file, args(), extraEnv);
    const said = `exit ${run.code}\n--- stdout\n${run.out}\n--- stderr\n${run.err.slice(-4000)}`;
    assert.equal(run.code, 0, said);
    for (const line of printed) assert.match(run.out, line, said);
  });
}

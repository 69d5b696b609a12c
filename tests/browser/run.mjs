// Runs the browser test files named on the command line in this one process, each file's tests
// as a suite named after it, one file after the other: `node --test` would start a process for
// every file, and with it a Chromium of its own (some 3 s each on a loaded two-core machine). The
// harness, loaded first, launches one Chromium for all of them and closes it after the last;
// each test still gets contexts of its own, which share no cookies or storage.
// Usage (CTest runs it): node --test-reporter=spec run.mjs <file.test.mjs>...
import path from "node:path";
import { describe } from "node:test";
import { pathToFileURL } from "node:url";

import "./harness.mjs";

const files = process.argv.slice(2);
if (files.length === 0) throw new Error("usage: run.mjs <file.test.mjs>...");
for (const file of files) {
  describe(path.basename(file), async () => {
    await import(pathToFileURL(path.resolve(file)).href);
  });
}

// Writes the compressed forms of a built web interface: for every text file below DIST that
// compresses well, OUT/<path>.gz (gzip) and OUT/<path>.br (Brotli), made once at build time so
// that the server only picks one. OUT is emptied first, so a file gone from DIST leaves no form.
//   node compress-dist.mjs <DIST> <OUT>
import { brotliCompressSync, constants, gzipSync } from "node:zlib";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, extname, join, relative } from "node:path";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node compress-dist.mjs <DIST> <OUT>");
  process.exit(2);
}

// Formats that are compressed already (fonts, images) gain nothing.
const TEXT = new Set([
  ".css", ".htm", ".html", ".ico", ".js", ".json", ".map", ".mjs", ".svg", ".txt", ".wasm", ".xml",
]);

function* files(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
for (const path of files(dist)) {
  if (!TEXT.has(extname(path).toLowerCase())) continue;
  // A folder's page goes out at the folder's address and the root page with a marker put in:
  // never as the file's own bytes.
  if (basename(path) === "index.html") continue;
  const bytes = readFileSync(path);
  const forms = {
    gz: gzipSync(bytes, { level: 9 }),
    br: brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    }),
  };
  const rel = relative(dist, path);
  for (const [suffix, packed] of Object.entries(forms)) {
    // Kept only where it saves a tenth or more.
    if (packed.length > bytes.length * 0.9) continue;
    const target = join(out, `${rel}.${suffix}`);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, packed);
  }
}

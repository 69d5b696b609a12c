import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const root = dirname(fileURLToPath(import.meta.url));
const FONT_CSS = join(root, "src/styles/fonts.css");
const FONT_URL = /url\("\/fonts\/([a-z0-9-]+\.woff2)"\)/g;

// The @font-face rules name the files they need; each comes from its @fontsource package
// ("inter-cyrillic-400-normal.woff2" from @fontsource/inter) and is served under /fonts/.
function fontFiles(): Map<string, string> {
  const files = new Map<string, string>();
  for (const match of readFileSync(FONT_CSS, "utf8").matchAll(FONT_URL)) {
    const name = match[1];
    const family = name.slice(0, name.indexOf("-"));
    files.set(name, join(root, "node_modules/@fontsource", family, "files", name));
  }
  return files;
}

function fonts(): Plugin {
  return {
    name: "talvex-fonts",
    configureServer(server) {
      server.middlewares.use("/fonts", (req, res, next) => {
        const file = fontFiles().get((req.url ?? "").replace(/^\//, "").split("?")[0]);
        if (!file) return next();
        res.setHeader("Content-Type", "font/woff2");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [name, file] of fontFiles()) {
        this.emitFile({ type: "asset", fileName: `fonts/${name}`, source: readFileSync(file) });
      }
    },
  };
}

// The built tree is embedded in the executable and served from "/", so every asset path is
// absolute and the file names carry content hashes (a cached page never mixes two builds).
export default defineConfig({
  plugins: [react(), fonts()],
  base: "/",
  build: {
    outDir: process.env.TALVEX_DIST_DIR ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
    // The fonts' /fonts/ addresses stay as written: the plugin above puts the files there.
    rolldownOptions: { external: [/^\/fonts\//] },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});

import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built tree is embedded in the executable and served from "/", so every asset path is
// absolute and the file names carry content hashes (a cached page never mixes two builds).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: process.env.TALVEX_DIST_DIR ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});

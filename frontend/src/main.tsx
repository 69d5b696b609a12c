import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/frame.css";
import "./styles/sidebar.css";
import "./styles/bars.css";
import "./styles/report.css";
import "./styles/sheet.css";
import "./styles/navigation.css";
import "./styles/dialogs.css";
import "./styles/settings.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./frame/ErrorBoundary";
import { Frame } from "./frame/Frame";
import { prefetchScreens } from "./frame/screens";
import { browserStorage, readTheme } from "./shared/storage";
import type { DemoData } from "./demo/demoData";
import { AppController } from "./controller/controller";
import { ControllerProvider } from "./controller/react";
import { pageTransport } from "./transport";

declare global {
  interface Window {
    /** Set by the page's inline script once its Bootstrap call has been answered. */
    talvexFirstBootstrapAnswered?: boolean;
  }
}

const storage = browserStorage();
// The theme is set before the first paint so a dark page never flashes light.
document.documentElement.dataset.theme = readTheme(storage);

const transport = pageTransport();
// The demo data set has a file of its own: only a page opened without the program shows it.
// Should that file fail to arrive, the page still starts, with no data set.
if (transport.mode === "demo") void import("./demo/demoData").then(startPage, () => startPage());
else startPage();

function startPage(demo?: DemoData) {
  const controller = new AppController({ transport, storage, demo });
  // The start data is on its way before React draws anything (its first answer may already be
  // there: the page's inline script asked for it). The screens off the first view are fetched once
  // it is shown, so they never compete with it.
  const started = controller.start();
  void started.finally(prefetchScreens);

  const draw = () =>
    createRoot(document.getElementById("root")!).render(
      <StrictMode>
        <ErrorBoundary area="страницу">
          <ControllerProvider controller={controller}>
            <Frame />
          </ControllerProvider>
        </ErrorBoundary>
      </StrictMode>,
    );
  // When the start data came with the page, the frame is drawn once, with it, instead of empty
  // first and again a moment later; otherwise at once, with its loader. A start that failed before
  // asking for the data draws the frame too.
  if (window.talvexFirstBootstrapAnswered || !controller.connected) void Promise.race([controller.startDataIn, started]).then(draw, draw);
  else draw();

  window.addEventListener("pagehide", () => controller.stop());
}

// A failure nobody waited for must not leave the page silent.
window.addEventListener("unhandledrejection", (event) => {
  console.error(event.reason);
  event.preventDefault();
});

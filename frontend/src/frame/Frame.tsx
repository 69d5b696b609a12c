import type { CSSProperties } from "react";
import { useEffect, useLayoutEffect } from "react";
import { useAppState, useController } from "../controller/react";
import { CheckProgress } from "./CheckProgress";
import { Content } from "./Content";
import { Dialogs } from "./Dialogs";
import { ErrorBoundary } from "./ErrorBoundary";
import { ImportStrip } from "./ImportStrip";
import { defaultLayout, layoutLimits } from "../ui/layout";
import { Sidebar } from "./Sidebar";
import { SheetInputReport } from "../ui/ModalSheet";
import { Splitter } from "../ui/Splitter";
import { StatusBar } from "./StatusBar";
import { ToastStack } from "./ToastStack";
import { TopBar } from "./TopBar";
import { useWindowSize } from "./useWindowSize";

/** The page: sidebar, its splitter and the main column, with the toasts and the open dialog. */
export function Frame() {
  const controller = useController();
  const layout = useAppState((state) => state.ui.layout);
  const theme = useAppState((state) => state.ui.theme);
  const density = useAppState((state) => state.ui.density);
  const tableShading = useAppState((state) => state.ui.tableShading);
  const rankColors = useAppState((state) => state.ui.rankColors);
  const { width, height } = useWindowSize();
  const limits = layoutLimits(layout, width, height);

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);

  // The start sign of index.html goes with the frame's first drawing.
  useLayoutEffect(() => document.querySelector(".page-start")?.remove(), []);

  const sizes = {
    "--sidebar-width": `${limits.sidebarWidth}px`,
    "--history-height": `${limits.historyHeight}px`,
    "--analytics-height": `${limits.analyticsHeight}px`,
    "--summary-height": `${limits.summaryHeight}px`,
  } as CSSProperties;

  return (
    <div
      className={`app-frame${layout.sidebarOpen ? "" : " sidebar-closed"}`}
      data-density={density}
      data-table-shading={tableShading ? "on" : "off"}
      data-rank-colors={rankColors ? "on" : "off"}
      style={sizes}
    >
      {/* The first Tab stop: past the sidebar, however many projects it lists, to the report. */}
      <a
        className="skip-link"
        href="#report"
        onClick={(event) => {
          event.preventDefault();
          document.getElementById("report")?.focus();
        }}
      >
        Перейти к отчёту
      </a>
      {layout.sidebarOpen ? (
        <>
          <ErrorBoundary area="панель проектов" className="sidebar">
            <Sidebar limits={limits} />
          </ErrorBoundary>
          <Splitter
            label="Ширина панели проектов"
            orientation="vertical"
            range={limits.sidebar}
            defaultValue={defaultLayout.sidebarWidth}
            onChange={(value) => controller.setLayout({ sidebarWidth: value })}
          />
        </>
      ) : null}
      <div className="main-column" id="report" tabIndex={-1}>
        <ErrorBoundary area="верхнюю панель">
          <TopBar />
        </ErrorBoundary>
        <ImportStrip />
        <ErrorBoundary area="отчёт" className="content">
          <Content limits={limits} />
        </ErrorBoundary>
        <ErrorBoundary area="строку состояния">
          <StatusBar />
        </ErrorBoundary>
      </div>
      <ToastStack />
      <CheckProgress />
      <ErrorBoundary area="окно настроек">
        {/* What another computer did waits while a sheet holds typed input. */}
        <SheetInputReport.Provider value={controller.sheetInput}>
          <Dialogs />
        </SheetInputReport.Provider>
      </ErrorBoundary>
    </div>
  );
}

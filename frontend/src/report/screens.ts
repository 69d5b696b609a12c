// The report's screens fetched on demand: the export dialog, the analytics pane, the row menu and
// the client report's builder.

import { screen } from "../ui/screens";

export const ExportDialog = screen(() => import("./ExportDialog").then((m) => m.ExportDialog));
export const AnalyticsPane = screen(() => import("./AnalyticsPane").then((m) => m.AnalyticsPane));
export const RowMenu = screen(() => import("./RowMenu").then((m) => m.RowMenu));

/** The client report's builder, fetched with the screens. */
export const loadHtmlReport = () => import("./htmlReport");

import { describe, expect, it } from "vitest";

import { backgroundControls } from "./ViewTab";
import type { DesktopState } from "./types";

const inWindow = (over: Partial<DesktopState>): DesktopState => ({ supported: true, desktop: true, trayRegistered: true, notificationsAvailable: true, exiting: false, ...over });

describe("background controls", () => {
  it.each([
    ["tray host and notices", inWindow({}), { tray: true, notices: true }],
    // A default GNOME desktop: notices arrive, so they must be possible to switch off.
    ["notices without a tray host", inWindow({ trayRegistered: false }), { tray: false, notices: true }],
    ["a tray host without a notification service", inWindow({ notificationsAvailable: false }), { tray: true, notices: false }],
    ["neither", inWindow({ trayRegistered: false, notificationsAvailable: false }), { tray: false, notices: false }],
    ["exiting", inWindow({ exiting: true }), { tray: false, notices: false }],
    ["outside the window", inWindow({ desktop: false }), { tray: false, notices: false }],
    ["an older program without the notice flag", inWindow({ notificationsAvailable: undefined }), { tray: true, notices: false }],
  ])("%s", (_name, state, wanted) => {
    expect(backgroundControls(true, state, false)).toEqual(wanted);
  });

  it("nothing while not connected, before the state or while a request runs", () => {
    expect(backgroundControls(false, inWindow({}), false)).toEqual({ tray: false, notices: false });
    expect(backgroundControls(true, null, false)).toEqual({ tray: false, notices: false });
    expect(backgroundControls(true, inWindow({}), true)).toEqual({ tray: false, notices: false });
  });
});

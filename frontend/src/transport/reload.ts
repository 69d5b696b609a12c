// A stale session cookie (the program restarted and handed out a new one) is mended by loading
// the page again, which fetches the new cookie. The mark in session storage keeps a page that
// still gets refused from reloading in a loop; a call that succeeds clears it.

const RELOAD_MARK = "talvex-session-reload";

export interface ReloadDeps {
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  reload: () => void;
}

function defaultDeps(): ReloadDeps {
  let storage: ReloadDeps["storage"] = null;
  try {
    storage = window.sessionStorage;
  } catch {
    storage = null;
  }
  return { storage, reload: () => window.location.reload() };
}

/** Reloads the page unless it was already reloaded for this reason; true when it reloads. */
export function reloadOnce(deps: ReloadDeps = defaultDeps()): boolean {
  try {
    if (!deps.storage || deps.storage.getItem(RELOAD_MARK) !== null) return false;
    deps.storage.setItem(RELOAD_MARK, String(Date.now()));
  } catch {
    return false;
  }
  deps.reload();
  return true;
}

/** Forgets the reload mark once the session works again. */
export function sessionWorks(deps: Pick<ReloadDeps, "storage"> = defaultDeps()): void {
  try {
    deps.storage?.removeItem(RELOAD_MARK);
  } catch {
    // Storage may be disabled; the mark then never existed.
  }
}

import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { AppController } from "./controller";
import type { RootState } from "../state/root";

const ControllerContext = createContext<AppController | null>(null);

export function ControllerProvider({ controller, children }: { controller: AppController; children: ReactNode }) {
  return <ControllerContext.Provider value={controller}>{children}</ControllerContext.Provider>;
}

export function useController(): AppController {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error("AppController is missing");
  return controller;
}

/** A part of the root state; `select` must return a part of the state, not a new object. */
export function useAppState<T>(select: (state: RootState) => T): T {
  const { store } = useController();
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}

import { emptyBootstrap, type Bootstrap, type ProviderSummary, type SyncInfo } from "../api/types";

export interface StartDataState {
  data: Bootstrap;
  /** Advanced by every reload of the start data; a reply of an older one is dropped. */
  generation: number;
}

export type StartDataAction =
  | { type: "start/requested" }
  | { type: "start/replaced"; data: Bootstrap }
  | { type: "start/sync"; sync: SyncInfo }
  | { type: "start/providers"; providers: ProviderSummary[] };

export function initialStartData(data: Bootstrap = emptyBootstrap()): StartDataState {
  return { data, generation: 0 };
}

export function startDataReducer(state: StartDataState, action: StartDataAction): StartDataState {
  switch (action.type) {
    case "start/requested":
      return { ...state, generation: state.generation + 1 };
    case "start/replaced":
      return { ...state, data: action.data };
    case "start/sync":
      return { ...state, data: { ...state.data, sync: action.sync } };
    case "start/providers":
      return { ...state, data: { ...state.data, providers: action.providers } };
  }
}

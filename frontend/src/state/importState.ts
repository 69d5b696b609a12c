import type { VantrelImportJob } from "../api/types";

export interface ImportState {
  job: VantrelImportJob | null;
  error: string;
  starting: boolean;
  cancelling: boolean;
  /** Ids of jobs already seen finished (their notice shown, the start data reloaded). */
  finishedSeen: string[];
}

export type ImportAction =
  | { type: "import/job"; job: VantrelImportJob | null }
  | { type: "import/error"; error: string }
  | { type: "import/starting"; on: boolean }
  | { type: "import/cancelling"; on: boolean }
  | { type: "import/finishedSeen"; id: string };

export function initialImport(): ImportState {
  return { job: null, error: "", starting: false, cancelling: false, finishedSeen: [] };
}

export function importReducer(state: ImportState, action: ImportAction): ImportState {
  switch (action.type) {
    case "import/job": {
      const job = action.job;
      return { ...state, job, error: job?.status === "running" ? "" : state.error };
    }
    case "import/error":
      return { ...state, error: action.error };
    case "import/starting":
      return { ...state, starting: action.on };
    case "import/cancelling":
      return { ...state, cancelling: action.on };
    case "import/finishedSeen":
      return state.finishedSeen.includes(action.id) ? state : { ...state, finishedSeen: [...state.finishedSeen, action.id] };
  }
}

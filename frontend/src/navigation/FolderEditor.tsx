import { FolderPlus, LoaderCircle, Save } from "lucide-react";
import { useRef, useState } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { useController } from "../controller/react";
import type { FolderTarget } from "../state/uiState";
import { saveFolder } from "./actions";

/** "Новая папка" under a node (or at the root), or "Переименовать папку". */
export function FolderEditor({ target, onClose }: { target: FolderTarget; onClose(): void }) {
  const controller = useController();
  const creating = target.mode === "create";
  const [name, setName] = useState(creating ? "" : target.name);
  const [working, setWorking] = useState(false);
  const busy = useRef(false);
  const subtitle = target.path || (target.nodeId ? target.name : "") || "Проекты";
  const disabled = working || name.trim() === "";

  const submit = async () => {
    if (busy.current || name.trim() === "") return;
    busy.current = true;
    setWorking(true);
    try {
      await saveFolder(controller, target, name);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <ModalSheet title={creating ? "Новая папка" : "Переименовать папку"} subtitle={subtitle} onClose={() => (busy.current ? undefined : onClose())} holdsInput={name !== (creating ? "" : target.name)}>
      <form
        className="sheet-form"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <label className="field">
          <span className="field-label">Название папки</span>
          <input type="text" value={name} placeholder="Название" maxLength={120} data-autofocus onChange={(event) => setName(event.target.value)} />
        </label>
        <div className="sheet-actions">
          <button type="submit" className="button button-primary" disabled={disabled}>
            {working ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : creating ? <FolderPlus aria-hidden="true" size={15} /> : <Save aria-hidden="true" size={15} />}
            <span>{creating ? "Создать папку" : "Сохранить название"}</span>
          </button>
        </div>
      </form>
    </ModalSheet>
  );
}

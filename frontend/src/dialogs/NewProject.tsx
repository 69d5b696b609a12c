import { LoaderCircle, Plus } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { FolderSelect } from "../ui/FolderSelect";
import { folderChoices } from "../shared/folderChoices";
import { useAppState, useController } from "../controller/react";
import { createProject } from "./actions";
import { cleanDomain, createAllowed, NEW_PROJECT_REGIONS, SAMPLE_DOMAIN, type RegionsDraft } from "./forms";
import { RegionFields } from "./RegionFields";

/** "Новый проект": the domain, an optional name and folder, and the geography. */
export function NewProject({ onClose }: { onClose(): void }) {
  const controller = useController();
  const treeNodes = useAppState((state) => state.start.data.treeNodes);
  const choices = useMemo(() => folderChoices(treeNodes), [treeNodes]);
  const [domain, setDomain] = useState("");
  const [name, setName] = useState("");
  const [folderId, setFolderId] = useState("");
  const [regions, setRegions] = useState<RegionsDraft>(NEW_PROJECT_REGIONS);
  const [working, setWorking] = useState(false);
  const busy = useRef(false);
  const allowed = !working && createAllowed(regions);

  const create = async () => {
    if (busy.current || !createAllowed(regions)) return;
    busy.current = true;
    setWorking(true);
    try {
      await createProject(controller, domain, name, regions, folderId);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <ModalSheet title="Новый проект" subtitle="Базовые настройки" onClose={() => (busy.current ? undefined : onClose())} holdsInput={domain.trim() !== "" || name.trim() !== ""}>
      <form
        className="sheet-form"
        onSubmit={(event) => {
          event.preventDefault();
          void create();
        }}
      >
        <label className="field">
          <span className="field-label">Домен сайта</span>
          <input type="text" value={domain} maxLength={253} placeholder={SAMPLE_DOMAIN} autoComplete="off" spellCheck={false} data-autofocus onChange={(event) => setDomain(event.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">
            Название <span className="field-optional">необязательно</span>
          </span>
          <input type="text" value={name} maxLength={120} placeholder={cleanDomain(domain) || "Название проекта"} onChange={(event) => setName(event.target.value)} />
        </label>
        <FolderSelect choices={choices} value={folderId} onChange={setFolderId} />
        <RegionFields draft={regions} onChange={setRegions} />
        <div className="sheet-actions">
          <button type="submit" className="button button-primary" disabled={!allowed}>
            {working ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Plus aria-hidden="true" size={15} />}
            <span>{working ? "Создаём…" : "Создать и добавить запросы"}</span>
          </button>
        </div>
        <button
          type="button"
          className="link-button sheet-link"
          onClick={() => {
            if (busy.current) return;
            controller.openDialog({ name: "settings", tab: "data" });
          }}
        >
          Импортировать готовый проект из архива
        </button>
      </form>
    </ModalSheet>
  );
}

import { FolderInput, LoaderCircle } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { useAppState, useController } from "../controller/react";
import { moveProject } from "./actions";
import { FolderSelect } from "../ui/FolderSelect";
import { currentFolder, folderChoices } from "../shared/folderChoices";

/** "Переместить проект": into a folder, or to the root, never into itself or below. */
export function MoveDialog({ projectId, onClose }: { projectId: string; onClose(): void }) {
  const controller = useController();
  const treeNodes = useAppState((state) => state.start.data.treeNodes);
  const projects = useAppState((state) => state.start.data.projects);
  const project = projects.find((item) => item.id === projectId);
  const choices = useMemo(() => folderChoices(treeNodes, projectId), [treeNodes, projectId]);
  const [folderId, setFolderId] = useState(() => currentFolder(treeNodes, projectId, choices));
  const [working, setWorking] = useState(false);
  const busy = useRef(false);

  const submit = async () => {
    if (busy.current) return;
    busy.current = true;
    setWorking(true);
    try {
      await moveProject(controller, projectId, folderId);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <ModalSheet title="Переместить проект" subtitle={project?.name || undefined} onClose={() => (busy.current ? undefined : onClose())}>
      <FolderSelect choices={choices} value={folderId} onChange={setFolderId} autoFocus />
      <div className="sheet-actions">
        <button type="button" className="button button-primary" disabled={working} onClick={() => void submit()}>
          {working ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <FolderInput aria-hidden="true" size={15} />}
          <span>Переместить</span>
        </button>
      </div>
    </ModalSheet>
  );
}

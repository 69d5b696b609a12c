import { LoaderCircle, Trash2 } from "lucide-react";
import { useRef, useState } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { countText } from "../shared/runTexts";
import { useController } from "../controller/react";
import type { TrashTarget } from "../state/uiState";
import { moveToTrash } from "./actions";

const LOCAL = " Корзина действует на этом компьютере; восстановление доступно в панели проектов.";

function texts(target: TrashTarget): { title: string; subtitle: string; text: string; button: string } {
  switch (target.kind) {
    case "project":
      return {
        title: "Убрать проект в корзину?",
        subtitle: target.name,
        text: `Проект и его история будут скрыты. Подпроекты останутся на месте.${LOCAL}`,
        button: "В корзину",
      };
    case "check":
      return {
        title: "Убрать проверку в корзину?",
        subtitle: target.title,
        text: `Дата и её результаты будут скрыты до восстановления.${LOCAL}`,
        button: "В корзину",
      };
    case "folder":
      return {
        title: "Убрать папку в корзину?",
        subtitle: target.path || target.name,
        text: `Папка и вложенные проекты будут скрыты. Проектов: ${countText(target.count)}. Всю папку можно восстановить из корзины.`,
        button: "Папку в корзину",
      };
  }
}

/** The confirmation before a project, a run or a folder branch goes to the trash. */
export function TrashConfirm({ target, onClose }: { target: TrashTarget; onClose(): void }) {
  const controller = useController();
  const [working, setWorking] = useState(false);
  const busy = useRef(false);
  const { title, subtitle, text, button } = texts(target);

  const confirm = async () => {
    if (busy.current) return;
    busy.current = true;
    setWorking(true);
    try {
      await moveToTrash(controller, target);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <ModalSheet title={title} subtitle={subtitle || undefined} onClose={() => (busy.current ? undefined : onClose())}>
      <p className="sheet-text">{text}</p>
      <div className="sheet-actions">
        <button type="button" className="button button-danger" disabled={working} onClick={() => void confirm()} data-autofocus>
          {working ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Trash2 aria-hidden="true" size={15} />}
          <span>{button}</span>
        </button>
      </div>
    </ModalSheet>
  );
}

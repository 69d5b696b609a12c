import { LoaderCircle, Plus } from "lucide-react";
import { useRef, useState } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { countText } from "../shared/runTexts";
import { useController } from "../controller/react";
import { addKeywords } from "./actions";
import { phraseCount } from "./forms";

const SAMPLE_PHRASES = "купить пластиковые окна\nустановка окон пвх\nокна на заказ";

/** "Добавить запросы": one phrase per line. */
export function AddKeywords({ projectId, projectName, onClose }: { projectId: string; projectName: string; onClose(): void }) {
  const controller = useController();
  const [text, setText] = useState("");
  const [working, setWorking] = useState(false);
  const [done, setDone] = useState(0);
  const busy = useRef(false);
  const count = phraseCount(text);
  const addingText = done > 0 ? `Добавляем… ${countText(done)} из ${countText(count)}` : "Добавляем…";

  const add = async () => {
    if (busy.current || count === 0) return;
    busy.current = true;
    setWorking(true);
    setDone(0);
    try {
      await addKeywords(controller, projectId, text, count, setDone);
    } finally {
      busy.current = false;
      setWorking(false);
    }
  };

  return (
    <ModalSheet title="Добавить запросы" subtitle={projectName || undefined} onClose={() => (busy.current ? undefined : onClose())} holdsInput={text.trim() !== ""}>
      <div className="sheet-form">
        <label className="field">
          <span className="field-label">По одному запросу на строку</span>
          <textarea rows={12} value={text} placeholder={SAMPLE_PHRASES} data-autofocus onChange={(event) => setText(event.target.value)} />
        </label>
        <p className="sheet-hint">{`Распознано запросов: ${countText(count)}`}</p>
        {/* How far the adding is, heard without leaving the button; silent while typing. */}
        <p className="sr-only" role="status">
          {working ? addingText : ""}
        </p>
        <div className="sheet-actions">
          {/* aria-disabled: the button keeps the focus while the phrases go in. */}
          <button type="button" className="button button-primary" aria-disabled={count === 0 || working || undefined} onClick={() => void add()}>
            {working ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Plus aria-hidden="true" size={15} />}
            <span>{working ? addingText : "Добавить"}</span>
          </button>
        </div>
      </div>
    </ModalSheet>
  );
}

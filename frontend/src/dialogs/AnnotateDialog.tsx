import { LoaderCircle, Save } from "lucide-react";
import { useRef, useState } from "react";
import type { HistoryPoint } from "../api/types";
import { ModalSheet } from "../ui/ModalSheet";
import { filterName } from "../shared/nameFilter";
import { dateText, runTitle } from "../shared/runTexts";
import { useController } from "../controller/react";
import { annotateRun } from "./actions";
import { charCount, labelFits, NOTE_LIMIT } from "./forms";

/** "Подписать проверку": the run's label (its date stays) and its note. */
export function AnnotateDialog({ projectId, run, focus, onClose }: { projectId: string; run: HistoryPoint; focus: string; onClose(): void }) {
  const controller = useController();
  const date = dateText(run.checkedAt);
  const [label, setLabel] = useState(() => runTitle(run));
  const [note, setNote] = useState(() => filterName(run.note));
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const fits = labelFits(label, run.checkedAt);

  const save = async () => {
    if (busy.current || !fits) return;
    busy.current = true;
    setSaving(true);
    try {
      await annotateRun(controller, projectId, run, label, note);
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  return (
    <ModalSheet title="Подписать проверку" subtitle={date} onClose={onClose} holdsInput={label !== runTitle(run) || note !== filterName(run.note)}>
      <form
        className="sheet-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <label className="field">
          <span className="field-label">Название</span>
          <input
            type="text"
            value={label}
            maxLength={charCount(date) + 123}
            placeholder="Например, после обновления страниц"
            aria-invalid={!fits}
            data-autofocus={focus !== "note" ? true : undefined}
            onChange={(event) => setLabel(event.target.value)}
          />
        </label>
        <p className="sheet-hint">Дата сохраняется; подпись — до 120 символов.</p>
        <label className="field">
          <span className="field-label">Заметка</span>
          <textarea
            rows={5}
            maxLength={NOTE_LIMIT}
            value={note}
            placeholder="Изменения на сайте или комментарий к результату"
            data-autofocus={focus === "note" ? true : undefined}
            onChange={(event) => setNote(event.target.value)}
          />
        </label>
        <p className="sheet-hint">Заметка появится рядом с датой проверки, в истории и в отчёте.</p>
        <div className="sheet-actions">
          <button type="submit" className="button button-primary" disabled={saving || !fits}>
            {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
            <span>{saving ? "Сохраняем…" : "Сохранить подпись"}</span>
          </button>
        </div>
      </form>
    </ModalSheet>
  );
}
